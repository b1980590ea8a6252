// End to end, on Linux: what the system makes of files. Files the kernel
// makes up as they are read (/proc, /sys, and one bound onto a tree's
// entry) are never searched by a walk, which leaves the kernel's log to its
// reader; a file under a lease is read once its holder gives it up; sparse
// files of any size are searched whole, their holes passed over; a file
// sized as empty is read in whole chunks; and a reader of standard output
// that leaves is noticed between files and while a file is read past its
// size.
#include "sealfind_support.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32

#include <sys/klog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// How many bytes of the kernel's log wait for a reader of /proc/kmsg, which
// takes them away as it reads; asking takes nothing.
int kernel_log_unread()
{
    return klogctl(9 /* SYSLOG_ACTION_SIZE_UNREAD */, nullptr, 0);
}

// Puts a line into the kernel's log, so that there is something to take.
bool note_in_kernel_log(const std::string& line)
{
    const int log = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    const bool written = log >= 0 && write(log, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (log >= 0) close(log);
    return written;
}

// A wrapper that runs `then` and the tool in a mount namespace of their
// own, once the shell commands `mounts` have run there (in the run's folder).
std::vector<std::string> with_own_mounts(const std::string& mounts, const std::vector<std::string>& then = {})
{
    std::vector<std::string> wrapper = {"unshare", "--mount", "--propagation", "private",
                                        "sh",      "-c",      mounts + " && exec \"$0\" \"$@\""};
    wrapper.insert(wrapper.end(), then.begin(), then.end());
    return wrapper;
}

bool mounts_allowed()
{
    return geteuid() == 0 && std::system("unshare --mount --propagation private true 2>/dev/null") == 0;
}

// The plain calls for every file of a tree: io_uring refused, under strace.
// A run that hangs is killed before the test's own limit, which would end
// strace alone and leave the run behind (perhaps reading the kernel's log).
std::vector<std::string> plain_calls(const std::string& strace)
{
    return {"env", "ASAN_OPTIONS=detect_leaks=0", strace, "-f", "-qq", "-o", "/dev/null",
            "-e",  "trace=io_uring_setup",        "-e",   "inject=io_uring_setup:error=ENOSYS",
            "timeout", "-s", "KILL", "50"};
}

}  // namespace

// A walk never enters /proc, /sys and their kind, not even named as a
// folder, nor reads a file of theirs bound onto an ordinary tree's entry
// (through io_uring, which refuses the mount, or the plain calls, which
// see the device change); so it never blocks in /proc/kmsg nor takes the
// kernel's log lines from their reader, nor reads a pagemap of 256 GiB.
// Named as an operand, such a file is read as any other.
TEST_F(Sealfind, AWalkNeverSearchesFilesMadeUpAsTheyAreRead)
{
    if (!mounts_allowed()) GTEST_SKIP() << "needs root and mount namespaces: /proc/kmsg, and mounts in the tree";
    const std::string strace = strace_or_skip();
    fs::create_directories(work() / "tree" / "proc");
    fs::create_directories(work() / "tree" / "sys");
    write_file("tree/a.tqv", marker("a"));
    write_file("tree/kmsg", "");
    write_file("tree/pagemap", "");
    write_file("tree/z.tqv", marker("z"));
    const std::string found = "tree/a.tqv:1166:marker:a\ntree/z.tqv:1166:marker:z\n";
    struct Case {
        const char* what;
        std::string mounts;
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {"proc_named_as_a_folder", "true", {"/proc"}, "", 1},
        {"sys_named_as_a_folder", "true", {"/sys"}, "", 1},
        {"a_process_folder_named", "true", {"/proc/self/"}, "", 1},
        {"kmsg_bound_onto_an_entry", "mount --bind /proc/kmsg tree/kmsg", {"tree"}, found, 0},
        // The shell's own pagemap, which is the run's once the shell has become it.
        {"pagemap_bound_onto_an_entry", "mount --bind /proc/$$/pagemap tree/pagemap", {"tree"}, found, 0},
        {"proc_and_sysfs_mounted_in_the_tree", "mount -t proc proc tree/proc && mount -t sysfs sysfs tree/sys",
         {"tree"}, found, 0},
        {"all_of_them_at_once",
         "mount --bind /proc/kmsg tree/kmsg && mount --bind /proc/$$/pagemap tree/pagemap && "
         "mount -t proc proc tree/proc && mount -t sysfs sysfs tree/sys",
         {"tree", "/proc", "tree"}, found + found, 0},
    };
    for (const bool plain : {false, true}) {
        if (plain && strace.empty()) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (plain ? ", plain calls" : ", io_uring"));
            ASSERT_TRUE(note_in_kernel_log(std::string("sealfind test: ") + c.what + "\n"));
            const int unread = kernel_log_unread();
            RunOptions options;
            options.wrapper = with_own_mounts(c.mounts, plain ? plain_calls(strace) : std::vector<std::string>{});
            const ToolResult r = run(c.args, options);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, c.status);
            // Nothing taken from the log (0 unread: another reader takes it, which this cannot tell from).
            if (unread > 0) {
                EXPECT_GE(kernel_log_unread(), unread);
            }
        }
    }

    // Named as an operand, a file bound there is read, as cat reads it:
    // the run's own command line, whose last argument (a missing file)
    // makes a cut record in it.
    RunOptions options;
    options.wrapper = with_own_mounts("mount --bind /proc/$$/cmdline tree/kmsg");
    const ToolResult r = run({"tree", "tree/kmsg", "QELMLIB_MAGIC"}, options);
    EXPECT_EQ(r.out.substr(0, found.size()), found);
    EXPECT_NE(r.out.find("\ntree/kmsg:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 10)), ":damaged:\n");
    EXPECT_EQ(r.err, "sealfind: QELMLIB_MAGIC: " + reason(ENOENT) + "\n");
    EXPECT_EQ(r.status, 2);
}

namespace {

// A process that holds a write lease on a file, and gives it up `delay_ms`
// after the kernel tells it that someone opens the file. It reports
// through a pipe: 'l' once the lease is held, 'r' once it is given up.
class LeaseHolder {
public:
    LeaseHolder(const fs::path& path, int delay_ms)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        sigset_t break_signal;
        sigemptyset(&break_signal);
        sigaddset(&break_signal, SIGIO);
        pid_ = fork();
        if (pid_ == 0) {
            // Only what is safe after a fork: the signal is waited for, not handled.
            sigprocmask(SIG_BLOCK, &break_signal, nullptr);
            const int file = open(path.c_str(), O_RDONLY);
            if (file < 0 || fcntl(file, F_SETLEASE, F_WRLCK) != 0) _exit(1);
            if (write(ends[1], "l", 1) != 1) _exit(1);
            const timespec limit{60, 0};
            if (sigtimedwait(&break_signal, nullptr, &limit) != SIGIO) _exit(2);
            usleep(static_cast<useconds_t>(delay_ms) * 1000);
            if (fcntl(file, F_SETLEASE, F_UNLCK) != 0 || write(ends[1], "r", 1) != 1) _exit(3);
            _exit(0);
        }
        close(ends[1]);
        report_ = ends[0];
    }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;
    ~LeaseHolder()
    {
        if (report_ >= 0) close(report_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The next report, within 30 s; 0 where none came.
    char next()
    {
        pollfd readable{report_, POLLIN, 0};
        char c = 0;
        if (report_ < 0 || poll(&readable, 1, 30000) != 1 || read(report_, &c, 1) != 1) return 0;
        return c;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

}  // namespace

// A file under a lease in a tree is read as it is as an operand: the open
// tells its holder, waits until it gives the lease up, and the file is
// searched; through io_uring (whose open cannot wait, and hands it to the
// plain calls) and through the plain calls.
TEST_F(Sealfind, AFileUnderALeaseIsReadOnceTheLeaseIsGivenUp)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take a lease on a file it need not own";
    const std::string strace = strace_or_skip();
    fs::create_directories(work() / "tree");
    write_file("tree/a.tqv", marker("a"));
    write_file("tree/leased.tqv", marker("leased"));
    write_file("tree/z.tqv", marker("z"));
    const std::string expected =
        "tree/a.tqv:1166:marker:a\ntree/leased.tqv:1166:marker:leased\ntree/z.tqv:1166:marker:z\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool plain;
        int delay_ms;
        std::string out;
    };
    const Case cases[] = {
        {"in_a_tree", {"tree"}, false, 0, expected},
        {"in_a_tree_given_up_late", {"tree"}, false, 400, expected},
        {"in_a_tree_by_the_plain_calls", {"tree"}, true, 400, expected},
        {"as_an_operand", {"tree/leased.tqv"}, false, 400, "tree/leased.tqv:1166:marker:leased\n"},
    };
    for (const Case& c : cases) {
        if (c.plain && strace.empty()) continue;
        SCOPED_TRACE(c.what);
        LeaseHolder holder(work() / "tree" / "leased.tqv", c.delay_ms);
        ASSERT_EQ(holder.next(), 'l') << "no lease taken";
        RunOptions options;
        if (c.plain) options.wrapper = plain_calls(strace);
        const ToolResult r = run(c.args, options);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(holder.next(), 'r') << "the lease was not broken";
    }
}

namespace {

// A sparse file of `size` bytes holding `pieces` at their offsets, on the
// file system of `path`; false where that cannot be made.
bool make_sparse(const fs::path& path, std::uint64_t size, const std::vector<std::pair<std::uint64_t, std::string>>& pieces)
{
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool made = file >= 0 && ftruncate(file, static_cast<off_t>(size)) == 0;
    for (const auto& [offset, bytes] : pieces)
        made = made && pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                           static_cast<ssize_t>(bytes.size());
    return (file < 0 || close(file) == 0) && made;
}

bool has_holes(const fs::path& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_blocks) * 512 < static_cast<std::uint64_t>(status.st_size);
}

constexpr std::uint64_t chunk = 512 * 1024;

}  // namespace

// A sparse file is searched whole however large: its holes hold zeros,
// which the search passes over instead of reading. A tebibyte with markers
// at both ends (one at 524,388, the second chunk's start) takes moments.
TEST_F(Sealfind, SparseFilesAreSearchedWholeAtAnySize)
{
    const std::uint64_t size = std::uint64_t{1} << 40;
    const std::string m = marker("m");
    const std::vector<std::pair<std::uint64_t, std::string>> pieces = {
        {524388 - 1166, m}, {(size >> 1) + 12345, record("r")}, {size - chunk - 700, m}, {size - 5000, m}};
    if (!make_sparse(work() / "huge", size, pieces) || !has_holes(work() / "huge"))
        GTEST_SKIP() << "no sparse file of a tebibyte here";
    const std::string expected = "huge:524388:marker:m\nhuge:" + std::to_string((size >> 1) + 12345) + ":record:r\nhuge:" +
                                 std::to_string(size - chunk - 700 + 1166) + ":marker:m\nhuge:" +
                                 std::to_string(size - 5000 + 1166) + ":marker:m\n";
    const ToolResult r = run({"huge"});  // one that read the holes would be ended after a minute
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Past 2^51 bytes (2^32 chunks and more), on tmpfs, which keeps files of
// any size: the chunk count and every offset are 64-bit.
TEST_F(Sealfind, SparseFilesPastTwoToTheFiftyOneBytesOnTmpfs)
{
    if (!mounts_allowed()) GTEST_SKIP() << "needs root and mount namespaces, for a tmpfs of its own";
    const std::uint64_t size = (std::uint64_t{1} << 51) + (std::uint64_t{1} << 20);
    const std::uint64_t last = size - 5000;
    write_file("m.bin", marker("m"));
    const std::string place = "dd if=m.bin of=shm/big bs=64K oflag=seek_bytes conv=notrunc status=none seek=";
    RunOptions options;
    options.wrapper = with_own_mounts("mkdir shm && mount -t tmpfs -o size=4m tmpfs shm && truncate -s " +
                                      std::to_string(size) + " shm/big && " + place + std::to_string(524388 - 1166) +
                                      " && " + place + std::to_string(last));
    const std::string expected = "shm/big:524388:marker:m\nshm/big:" + std::to_string(last + 1166) + ":marker:m\n";
    ToolResult r = run({"shm/big"}, options);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    fs::remove(work() / "shm");
    r = run({"--id", "m", "-q", "shm/big"}, options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

// Passing over holes changes nothing: random sparse files, with markers,
// records and cut ones on the edges of their holes and chunks, give
// exactly the lines that reading every byte of them through a pipe gives.
TEST_F(Sealfind, HolesPassedOverGiveWhatReadingEveryByteGives)
{
    std::mt19937 random(51);
    const std::string m = marker("edge"), r = record("rec");
    const std::string pieces_of[] = {m, r, m.substr(0, 1300), r.substr(0, 100), m.substr(1000), std::string(10, '\x01')};
    const std::int64_t nudges[] = {0, 1, -1, -1166, -1300, -262, -14, 5, 4096, -4096, 262144};
    int sparse = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::uint64_t size = chunk * (20 + random() % 60) + random() % 3 * 777;
        std::vector<std::pair<std::uint64_t, std::string>> pieces;
        for (int count = random() % 7; count > 0; --count) {
            const std::string& piece = pieces_of[random() % std::size(pieces_of)];
            const std::int64_t at = static_cast<std::int64_t>(chunk * (random() % (size / chunk))) + nudges[random() % std::size(nudges)];
            pieces.emplace_back(std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(size - piece.size())), piece);
        }
        ASSERT_TRUE(make_sparse(work() / "s.bin", size, pieces));
        sparse += has_holes(work() / "s.bin");
        const ToolResult whole = run({"-"}, RunOptions::input_from(work() / "s.bin"));
        const ToolResult passed = run({"s.bin"});
        std::string expected = whole.out;
        for (std::size_t at = 0; (at = expected.find("(standard input):", at)) != std::string::npos;)
            expected.replace(at, 17, "s.bin:");
        EXPECT_EQ(passed.out, expected);
        EXPECT_EQ(passed.status, whole.status);
    }
    if (sparse == 0) GTEST_SKIP() << "this file system keeps no holes: nothing was passed over";
}

// /proc/PID/pagemap is sized as empty and takes only reads of whole 8-byte
// words: it is read in whole chunks, never asked for one byte. It is as
// large as the address space (256 GiB), so it also shows that a reader
// that leaves is noticed while a file is read past its size.
TEST_F(Sealfind, AFileSizedEmptyIsReadInWholeChunksUntilItsReaderLeaves)
{
    LiveRun run(work(), scratch() / "errors", {"/proc/self/pagemap"});
    usleep(200000);  // well into it
    run.close_output();
    EXPECT_EQ(run.wait(30), 1);
    EXPECT_EQ(run.errors(), "");
}

// `sealfind tree | head -1` on one marker and many empty files: the run
// notices that the reader has gone within a few files, though reading
// empty files gives nothing to write and no chunk of bytes. Each open is
// slowed by strace, so that a run that read on would open them all.
TEST_F(Sealfind, AReaderThatLeavesIsNoticedBetweenFiles)
{
    const std::string strace = strace_or_skip();
    if (strace.empty()) GTEST_SKIP() << "strace not found";
    fs::create_directories(work() / "tree");
    write_file("tree/0.tqv", marker("first"));
    for (int i = 0; i < 1000; ++i) write_file("tree/f" + std::to_string(i), "");
    const auto ignored = signal(SIGPIPE, SIG_IGN);
    for (const bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain calls" : "io_uring");
        const fs::path log = scratch() / "calls.log";
        std::vector<std::string> trace = {"-f", "-qq", "-o", log.string()};
        if (plain)
            trace.insert(trace.end(), {"-e", "trace=openat,io_uring_setup", "-e", "inject=io_uring_setup:error=ENOSYS",
                                       "-e", "inject=openat:delay_enter=3000"});
        else
            trace.insert(trace.end(), {"-e", "trace=io_uring_enter", "-e", "inject=io_uring_enter:delay_enter=30000"});
        LiveRun run(work(), scratch() / "errors", {"tree"}, under_strace(strace, trace));
        EXPECT_EQ(run.read_line(30), "tree/0.tqv:1166:marker:first\n");
        run.close_output();
        EXPECT_EQ(run.wait(60), 0);
        EXPECT_EQ(run.errors(), "");
        // Each open of a file a call of its own, or 16 in one call to the ring.
        const std::string calls = text_of(log);
        std::size_t opened = 0;
        for (std::size_t at = 0; (at = calls.find(plain ? "openat(" : "io_uring_enter(", at)) != std::string::npos; ++at)
            opened += plain ? calls.compare(calls.find('"', at) + 1, 1, "f") == 0 : 16;
        EXPECT_LT(opened, 200u) << "files opened of 1000";
    }
    signal(SIGPIPE, ignored);
}

#endif
