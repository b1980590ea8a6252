// sealfind --pid: the memory of a running process, searched while it runs.
// memory_holder (built beside the tests) places markers and records at
// known addresses: on the heap, in a mapped file, across two adjacent
// regions, next to an inaccessible page; it prints where, and waits.
#include "sealfind_support.hpp"
#include "sanitizers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/personality.h>
#endif

namespace fs = std::filesystem;

namespace {

fs::path beside_tests(const std::string& file_name)
{
#ifdef _WIN32
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    return fs::path(std::wstring(self, length)).parent_path() / file_name;
#else
    return fs::read_symlink("/proc/self/exe").parent_path() / file_name;
#endif
}

// An occurrence memory_holder placed: what sealfind must print for it.
struct Placed {
    std::string kind;
    std::string address;  // 0x and lower-case hex
    std::string identifier;
};

// A running memory_holder, with what else it is asked to hold (see
// memory_holder.cpp); it ends when this goes. With `fixed_layout` (POSIX),
// its addresses are the same at every start.
class Holder {
public:
    explicit Holder(const fs::path& marker_file, const std::vector<std::string>& options = {},
                    bool fixed_layout = false)
    {
        const fs::path program = beside_tests(MEMORY_HOLDER_FILE_NAME);
#ifdef _WIN32
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE in_read, out_write;
        if (!CreatePipe(&in_read, &input_, &inherit, 0) || !CreatePipe(&output_, &out_write, &inherit, 0)) return;
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in_read;
        startup.hStdOutput = out_write;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::wstring command_line = L"\"" + program.wstring() + L"\" \"" + marker_file.wstring() + L"\"";
        for (const std::string& option : options) command_line += L" " + fs::path(option).wstring();
        PROCESS_INFORMATION process{};
        if (CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           nullptr, &startup, &process)) {
            process_ = process.hProcess;
            CloseHandle(process.hThread);
            pid_ = process.dwProcessId;
        }
        CloseHandle(in_read);
        CloseHandle(out_write);
        (void)fixed_layout;
#else
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> words = {program.string(), marker_file.string()};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(126);
            if (fixed_layout && personality(ADDR_NO_RANDOMIZE) < 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        pid_ = pid > 0 ? static_cast<unsigned long>(pid) : 0;
#endif
        // Its lines, up to "ready".
        for (std::string line; (line = read_line()) != "ready" && !line.empty();) {
            std::istringstream fields(line);
            Placed placed;
            fields >> placed.kind >> placed.address >> placed.identifier;
            placed_.push_back(placed);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { end(); }

    unsigned long pid() const { return pid_; }  // 0 once ended
    const std::vector<Placed>& placed() const { return placed_; }
    // Why what `what` names could not be placed ("unsupported WHAT REASON"),
    // or nothing.
    std::string unsupported(const std::string& what) const
    {
        for (const Placed& placed : placed_)
            if (placed.kind == "unsupported" && placed.address == what) return placed.identifier;
        return {};
    }

    // Ends the process and waits for it: its id then names no process.
    void end()
    {
#ifdef _WIN32
        if (input_ != nullptr) CloseHandle(input_);
        input_ = nullptr;
        if (process_ != nullptr) {
            if (WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
            WaitForSingleObject(process_, INFINITE);
            CloseHandle(process_);
        }
        process_ = nullptr;
        if (output_ != nullptr) CloseHandle(output_);
        output_ = nullptr;
#else
        if (input_ >= 0) close(input_);
        input_ = -1;
        if (pid_ != 0) {
            kill(static_cast<pid_t>(pid_), SIGKILL);
            waitpid(static_cast<pid_t>(pid_), nullptr, 0);
        }
        pid_ = 0;
        if (output_ >= 0) close(output_);
        output_ = -1;
#endif
    }

#ifndef _WIN32
    // Ends the process but leaves it unreaped, a zombie: its id still names
    // a process, which has no memory any more.
    void kill_unreaped()
    {
        kill(static_cast<pid_t>(pid_), SIGKILL);
        for (int tries = 0; tries < 30000; ++tries) {
            std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
            const std::string status((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const std::size_t name_end = status.rfind(')');
            if (name_end != std::string::npos && status.compare(name_end, 3, ") Z") == 0) return;
            usleep(1000);
        }
    }
#endif

private:
    std::string read_line()
    {
        std::string line;
        char c;
        for (;;) {
#ifdef _WIN32
            DWORD count = 0;
            if (!ReadFile(output_, &c, 1, &count, nullptr) || count != 1) break;
#else
            if (read(output_, &c, 1) != 1) break;
#endif
            if (c == '\n') break;
            if (c != '\r') line += c;
        }
        return line;
    }

    unsigned long pid_ = 0;
    std::vector<Placed> placed_;
#ifdef _WIN32
    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
#else
    int input_ = -1;
    int output_ = -1;
#endif
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream in(lines(text));
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

// What sealfind prints for what the holder placed, in text.
std::string line_for(unsigned long pid, const Placed& placed)
{
    return "(process " + std::to_string(pid) + "):" + placed.address + ":" + placed.kind + ":" + placed.identifier;
}

// Each occurrence the holder placed is printed once, by a scan that says
// nothing else went wrong.
void expect_all_placed(const Holder& holder, const ToolResult& r)
{
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.err), "");
    const std::vector<std::string> printed = lines_of(r.out);
    for (const Placed& placed : holder.placed()) {
        if (placed.kind == "unsupported") continue;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), line_for(holder.pid(), placed)), 1)
            << line_for(holder.pid(), placed) << " in:\n" << r.out;
    }
}

class SealfindMemory : public Sealfind {
protected:
    void SetUp() override
    {
        Sealfind::SetUp();
        forge("mapped.tqv", "mapped-" + std::to_string(std::random_device{}()));
    }
    fs::path marker_file() const { return work() / "mapped.tqv"; }
};

}  // namespace

TEST_F(SealfindMemory, FindsWhatAProcessHoldsAtItsAddressesWithTheirKinds)
{
    Holder holder(marker_file());
    ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
    const std::string pid = std::to_string(holder.pid());

    ToolResult r = run({"--pid", pid});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.err), "");
    // The heap's marker, the mapped file's, a record across two adjacent
    // regions, a marker whose start lies in the region before its record,
    // a record cut by an inaccessible page, and (Linux) records in the
    // regions after files mapped past their ends, each once, in address order.
    const std::vector<std::string> printed = lines_of(r.out);
    std::vector<std::string> expected;
    for (const Placed& placed : holder.placed()) {
        expected.push_back(line_for(holder.pid(), placed));
        EXPECT_EQ(std::count(printed.begin(), printed.end(), expected.back()), 1) << r.out;
    }
    EXPECT_TRUE(std::is_sorted(printed.begin(), printed.end(), [](const std::string& a, const std::string& b) {
        const auto address = [](const std::string& line) {
            const std::size_t at = line.find("):0x") + 4;
            return std::stoull(line.substr(at, line.find(':', at) - at), nullptr, 16);
        };
        return address(a) < address(b);
    })) << r.out;
    for (const std::string& line : printed) EXPECT_EQ(line.rfind("(process " + pid + "):0x", 0), 0u) << line;

    // --id, as JSON: the address as a number, and the process's id.
    const Placed& heap = holder.placed()[0];
    r = run({"--json", "--id", heap.identifier, "--pid", pid});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), "{\"path\":{\"text\":\"(process " + pid + ")\"},\"pid\":" + pid +
                         ",\"offset\":" + std::to_string(std::stoull(heap.address, nullptr, 16)) +
                         ",\"kind\":\"marker\",\"identifier\":{\"text\":\"" + heap.identifier + "\"}}\n");

    // -l names the process once, however many of its regions hold one; -q
    // prints nothing; an identifier it does not hold gives 1.
    r = run({"-l", "--pid", pid});
    EXPECT_EQ(lines(r.out), "(process " + pid + ")\n");
    EXPECT_EQ(r.status, 0);
    r = run({"-l", "--json", "--pid", pid});
    EXPECT_EQ(lines(r.out), "{\"path\":{\"text\":\"(process " + pid + ")\"},\"pid\":" + pid + "}\n");
    r = run({"-q", "--pid", pid});
    EXPECT_EQ(lines(r.out), "");
    EXPECT_EQ(r.status, 0);
    r = run({"--id", "nobody-has-this", "--pid", pid});
    EXPECT_EQ(lines(r.out), "");
    EXPECT_EQ(lines(r.err), "");
    EXPECT_EQ(r.status, 1);
}

TEST_F(SealfindMemory, ProcessesComeFirstThenPathsAndStandardInputIsNotRead)
{
    Holder holder(marker_file());
    ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
    const std::string pid = std::to_string(holder.pid());
    write_file("input", marker("from-standard-input"));

    RunOptions from_input;
    from_input.standard_input = work() / "input";
    ToolResult r = run({"-l", "--pid", pid}, from_input);
    EXPECT_EQ(lines(r.out), "(process " + pid + ")\n");

    const Placed& mapped = holder.placed()[1];
    r = run({"--id", mapped.identifier, "--pid", pid, "mapped.tqv"});
    EXPECT_EQ(lines(r.out), line_for(holder.pid(), mapped) + "\nmapped.tqv:1166:marker:" + mapped.identifier + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(SealfindMemory, AProcessThatIsGoneIsReportedAndTheOtherOperandsStillSearched)
{
    unsigned long gone;
    {
        Holder ended(marker_file());
        ASSERT_GE(ended.placed().size(), 5u) << "memory_holder did not start";
        gone = ended.pid();
        ended.end();
    }
    Holder holder(marker_file());
    ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
    const Placed& heap = holder.placed()[0];

    const ToolResult r = run({"--id", heap.identifier, "--pid", std::to_string(gone), "--pid",
                              std::to_string(holder.pid()), "mapped.tqv"});
    EXPECT_EQ(lines(r.err), "sealfind: process " + std::to_string(gone) + ": No such process\n");
    EXPECT_EQ(lines(r.out), line_for(holder.pid(), heap) + "\n");
    EXPECT_EQ(r.status, 2);
}

TEST_F(SealfindMemory, ProcessIdsThatAreNoNumbersAreUsageErrors)
{
    for (const char* bad : {"", "0", "-1", "12x", "4294967296", " 1"}) {
        const ToolResult r = run({"--pid", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(lines(r.out), "") << bad;
        EXPECT_EQ(r.err.rfind("sealfind: not a process id: '", 0), 0u) << r.err;
    }
    const ToolResult r = run({"--pid"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("sealfind: option needs a process id: '--pid'", 0), 0u) << r.err;
}

// A process lives as long as any of its threads: one whose first thread
// has ended is searched whole, through another.
TEST_F(SealfindMemory, AProcessWhoseFirstThreadHasEndedIsSearchedThroughAnother)
{
    Holder holder(marker_file(), {"first-thread-ends"});
    ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
    expect_all_placed(holder, run({"--pid", std::to_string(holder.pid())}));
}

#ifndef _WIN32

namespace {

// What the system counts a process as holding (kB, from /proc/PID/status):
// what a scan must leave as it found it.
struct Footprint {
    long long resident = 0;  // VmRSS
    long long anonymous = 0;  // RssAnon
    long long shared = 0;     // RssShmem
    long long page_tables = 0;  // VmPTE
};

Footprint footprint_of(unsigned long pid)
{
    Footprint footprint;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string name; status >> name;) {
        long long value = 0;
        if (name == "VmRSS:" && status >> value) footprint.resident = value;
        if (name == "RssAnon:" && status >> value) footprint.anonymous = value;
        if (name == "RssShmem:" && status >> value) footprint.shared = value;
        if (name == "VmPTE:" && status >> value) footprint.page_tables = value;
    }
    return footprint;
}

std::string describe(const Footprint& footprint)
{
    return "VmRSS " + std::to_string(footprint.resident) + " kB, RssAnon " + std::to_string(footprint.anonymous) +
           " kB, RssShmem " + std::to_string(footprint.shared) + " kB, VmPTE " +
           std::to_string(footprint.page_tables) + " kB";
}

// How a scan learns which pages a process holds: the kernel's scan of them
// (PAGEMAP_SCAN), the pagemap's entries where that request is refused, or,
// where the pagemap cannot be read either, smaps (a region that holds any
// page is then read whole). strace refuses the calls on the pagemap.
struct PageSource {
    const char* name;
    std::vector<std::string> refused;  // strace's options
};

const PageSource from_scan{"pages from the scan", {}};
const PageSource from_entries{"pages from the pagemap's entries",
                              {"-e", "trace=ioctl", "-e", "inject=ioctl:error=ENOTTY"}};
const PageSource from_smaps{"regions from smaps, read whole",
                            {"-e", "trace=ioctl,pread64", "-e", "inject=ioctl:error=ENOTTY", "-e",
                             "inject=pread64:error=EIO"}};

// sealfind under strace, the pagemap's calls that `source` names refused.
RunOptions refusing(const PageSource& source, const std::string& strace, const std::string& pid)
{
    RunOptions options;
    if (source.refused.empty()) return options;
    std::vector<std::string> traced = {"-f", "-qq", "-o", "/dev/null", "-P", "/proc/" + pid + "/pagemap"};
    traced.insert(traced.end(), source.refused.begin(), source.refused.end());
    options.wrapper = under_strace(strace, traced);
    return options;
}

// The status of a scan that strace stops, once it ends (a minute at most):
// each of its threads stops at its own count of calls, and every one is
// let go on.
int status_let_go_on(LiveRun& scan, pid_t sealfind)
{
    std::atomic<bool> ended{false};
    std::thread go_on([&] {
        while (!ended) {
            kill(sealfind, SIGCONT);
            usleep(10000);
        }
    });
    const int status = scan.wait(60);
    ended = true;
    go_on.join();
    return status;
}

}  // namespace

// Memory a process has only reserved is never read, nor brought in: 8 TiB
// of private memory and 1 GiB each of shared memory and of a memfd, never
// touched, then a few touched pages in 64 GiB and in 1 GiB of shared
// memory, whose markers are found; a record whose tail lies in an untouched
// page is well-formed, as its zeros make it. The process's resident and
// shared memory and its page tables stay as they were, whichever way the
// pages are known. Read whole (smaps), a region holding a page faults in its
// file pages: only its private and shared memory and page tables are
// looked at then, and it holds no sparse region.
TEST_F(SealfindMemory, MemoryOnlyReservedIsNeverReadNorBroughtIn)
{
    struct Case {
        const PageSource& source;
        std::vector<std::string> holding;
        long long resident_slack;  // kB: a few pages, as the holder's churning page comes and goes
        long long page_table_slack;
    };
    const Case cases[] = {
        {from_scan, {"untouched", "sparse"}, 64, 16},
        {from_entries, {"untouched", "sparse"}, 64, 16},
        // Regions that hold a page are read whole: their untouched pages
        // come in (whole huge pages, where the system makes them).
        {from_smaps, {"untouched"}, 64 * 1024, 256},
    };
    const std::string strace = strace_or_skip();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.name);
        if (!c.source.refused.empty() && strace.empty()) continue;
        Holder holder(marker_file(), c.holding);
        ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
        const std::string pid = std::to_string(holder.pid());
        const Footprint before = footprint_of(holder.pid());
        const ToolResult r = run({"--pid", pid}, refusing(c.source, strace, pid));
        const Footprint after = footprint_of(holder.pid());
        expect_all_placed(holder, r);
        const std::string change = describe(before) + " before, " + describe(after) + " after";
        EXPECT_LE(after.resident, before.resident + c.resident_slack) << change;
        EXPECT_LE(after.anonymous, before.anonymous + c.resident_slack) << change;
        EXPECT_LE(after.shared, before.shared + 64) << change;
        EXPECT_LE(after.page_tables, before.page_tables + c.page_table_slack) << change;
    }
}

// A guard page fails every read of it, though its region is listed readable
// and whole: it ends the input it is in, and reading resumes after it; what
// follows, in its region and the next, is searched. Where the pages are not
// known (smaps), the region is read whole and it is the failed read that
// finds the guard page.
TEST_F(SealfindMemory, AGuardPageEndsOneInputAndTheSearchResumesAfterIt)
{
    const std::string strace = strace_or_skip();
    for (const PageSource* source : {&from_scan, &from_entries, &from_smaps}) {
        SCOPED_TRACE(source->name);
        if (!source->refused.empty() && strace.empty()) continue;
        Holder holder(marker_file(), {"guard"});
        ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
        const std::string unsupported = holder.unsupported("guard-pages");
        if (!unsupported.empty()) GTEST_SKIP() << "no guard pages on this system (Linux 6.13): " << unsupported;
        const std::string pid = std::to_string(holder.pid());
        expect_all_placed(holder, run({"--pid", pid}, refusing(*source, strace, pid)));
    }
}

// A thread's id searches the process it belongs to, named by the id given.
TEST_F(SealfindMemory, AThreadsIdSearchesItsProcess)
{
    Holder holder(marker_file());
    ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
    std::string thread;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(holder.pid()) + "/task"))
        if (task.path().filename() != std::to_string(holder.pid())) thread = task.path().filename().string();
    ASSERT_FALSE(thread.empty()) << "the holder has no second thread";
    const ToolResult r = run({"--pid", thread});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.err), "");
    const std::vector<std::string> printed = lines_of(r.out);
    for (const Placed& placed : holder.placed()) {
        const std::string line = "(process " + thread + "):" + placed.address + ":" + placed.kind + ":" + placed.identifier;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), line), 1) << line << " in:\n" << r.out;
    }
}

// Ids that name no process with memory this program can read say why: a
// kernel thread; a /proc that numbers processes for another pid namespace
// (this program in a namespace of its own, under the /proc of the one
// above; and under the /proc of a namespace below, which does not show
// this program at all). The other operands are still searched.
TEST_F(SealfindMemory, IdsOfNoProcessWithUserMemorySaySo)
{
    Holder holder(marker_file());
    ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
    const std::string heap = holder.placed()[0].identifier;
    write_file("input", marker(heap));

    // A kernel thread: its stat's flags have PF_KTHREAD.
    std::string kernel_thread;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t after_name = text.rfind(')');
        if (after_name == std::string::npos) continue;
        std::istringstream fields(text.substr(after_name + 2));
        std::string field;
        for (int at = 3; at < 9; ++at) fields >> field;
        unsigned long flags = 0;
        if (fields >> flags && (flags & 0x00200000) != 0) {
            kernel_thread = entry.path().filename().string();
            break;
        }
    }
    if (kernel_thread.empty()) {
        ADD_FAILURE() << "no kernel thread in /proc";
    } else {
        const ToolResult r = run({"--pid", kernel_thread, "input"});
        EXPECT_EQ(lines(r.err), "sealfind: process " + kernel_thread + ": has no user memory\n");
        EXPECT_EQ(lines(r.out), "input:1166:marker:" + heap + "\n");
        EXPECT_EQ(r.status, 2);
    }

    if (geteuid() != 0) {
        if (std::getenv("SEALFORGE_REQUIRE_PRIVILEGED") != nullptr)
            FAIL() << "needs root to make pid namespaces, and SEALFORGE_REQUIRE_PRIVILEGED is set";
        GTEST_SKIP() << "needs root to make pid namespaces";
    }
    // In a namespace of its own, under the /proc above: its process 1 is
    // itself, which that /proc numbers otherwise.
    RunOptions own_namespace;
    own_namespace.wrapper = {"unshare", "--pid", "--fork", "--"};
    ToolResult r = run({"--pid", "1", "input"}, own_namespace);
    EXPECT_EQ(lines(r.err), "sealfind: process 1: /proc is not this pid namespace's\n");
    EXPECT_EQ(lines(r.out), "input:1166:marker:" + heap + "\n");
    EXPECT_EQ(r.status, 2);

    // Under the /proc of a namespace below: a process there holds it, in
    // a mount namespace that sealfind enters. That /proc does not show
    // sealfind itself, where a sanitizer's runtime reads its options and
    // lists its threads: not in a sanitized build.
    if (sanitized) GTEST_SKIP() << "a sanitizer's runtime needs a /proc that shows its process";
    const pid_t below = fork();
    if (below == 0) {
        execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(below, 0);
    pid_t sleeper = -1;
    for (int tries = 0; tries < 30000 && sleeper < 0; ++tries) {
        std::ifstream children("/proc/" + std::to_string(below) + "/task/" + std::to_string(below) + "/children");
        if (!(children >> sleeper)) sleeper = -1;
        std::ifstream mounts(sleeper > 0 ? "/proc/" + std::to_string(sleeper) + "/mountinfo" : "/nonexistent");
        const std::string text((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
        if (sleeper > 0 && text.find(" /proc ") == std::string::npos) sleeper = -1;
        if (sleeper < 0) usleep(1000);
    }
    RunOptions namespace_below;
    namespace_below.wrapper = {"nsenter", "--target", std::to_string(sleeper), "--mount", "--wd=" + work().string(),
                               "--"};
    r = run({"--pid", std::to_string(holder.pid()), "input"}, namespace_below);
    kill(sleeper, SIGKILL);
    kill(below, SIGKILL);
    waitpid(below, nullptr, 0);
    ASSERT_GT(sleeper, 0) << "no process in a namespace below";
    EXPECT_EQ(lines(r.err), "sealfind: process " + std::to_string(holder.pid()) + ": /proc is not this pid namespace's\n");
    EXPECT_EQ(lines(r.out), "input:1166:marker:" + heap + "\n");
    EXPECT_EQ(r.status, 2);
}

// A process is searched from the scan's start to its end, never another
// that takes its id meanwhile: the scan is stopped at its first read of the
// memory, the process ended, and another started with its id (and the same
// addresses); the scan goes on and reads nothing of the other. It runs in a
// pid namespace of its own, where ns_last_pid hands out the id: this test
// starts itself again there.
TEST_F(SealfindMemory, AnIdTakenByAnotherProcessDuringTheScanIsNeverRead)
{
    const char* const inside = "SEALFIND_TEST_IN_PID_NAMESPACE";
    if (std::getenv(inside) == nullptr) {
        if (geteuid() != 0) {
            if (std::getenv("SEALFORGE_REQUIRE_PRIVILEGED") != nullptr)
                FAIL() << "needs root to make a pid namespace, and SEALFORGE_REQUIRE_PRIVILEGED is set";
            GTEST_SKIP() << "needs root to make a pid namespace";
        }
        const std::string strace = strace_or_skip();
        if (strace.empty()) GTEST_SKIP() << "strace not found";
        RunOptions in_namespace;
        in_namespace.wrapper = {"env", std::string(inside) + "=1", "unshare", "--pid", "--fork", "--mount-proc", "--"};
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string test = "--gtest_filter=SealfindMemory.AnIdTakenByAnotherProcessDuringTheScanIsNeverRead";
        const std::string program_before = program;
        program = self;
        const ToolResult r = run({test}, in_namespace);
        program = program_before;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
        return;
    }
    const std::string strace = strace_program();
    ASSERT_FALSE(strace.empty());
    Holder first(marker_file(), {}, true);
    ASSERT_GE(first.placed().size(), 5u) << "memory_holder did not start";
    const std::string pid = std::to_string(first.pid());
    const fs::path log = scratch() / "strace.log";
    LiveRun scan(work(), scratch() / "errors", {"--pid", pid},
                 under_strace(strace, {"-f", "-qq", "-o", log.string(), "-P", "/proc/" + pid + "/mem", "-e",
                                       "trace=pread64", "-e", "inject=pread64:signal=SIGSTOP:when=1"}));
    const pid_t sealfind = sealfind_child_of(scan.pid());
    ASSERT_GT(sealfind, 0);
    ASSERT_TRUE(stopped(log)) << "the scan did not stop";
    first.end();
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << std::stoul(pid) - 1;
    }
    Holder second(marker_file(), {}, true);
    ASSERT_EQ(std::to_string(second.pid()), pid) << "the id was not handed out again";
    ASSERT_EQ(second.placed()[0].address, first.placed()[0].address) << "not the same addresses";
    const int status = status_let_go_on(scan, sealfind);
    EXPECT_EQ(scan.read_all(), "");
    EXPECT_EQ(lines(scan.errors()), "sealfind: process " + pid + ": No such process\n");
    EXPECT_EQ(status, 2);
}

// A process that exits in the middle of the scan: strace stops sealfind,
// the process is ended, and the scan goes on. What was found before is
// printed, then the reason, once; never a scan that seems complete.
TEST_F(SealfindMemory, AProcessThatExitsDuringTheScanGivesWhatWasFoundThenTheReason)
{
    const std::string strace = strace_or_skip();
    if (strace.empty()) GTEST_SKIP() << "strace not found";
    struct Stop {
        const char* where;
        std::vector<std::string> options;  // what strace traces, and where it stops the run
        bool reaped;                       // the process is gone, or left a zombie
    };
    const std::vector<std::string> at_memory = {"-P", "MEM", "-e", "trace=pread64", "-e",
                                                "inject=pread64:signal=SIGSTOP:when=3"};
    const std::vector<std::string> at_regions = {"-P", "MAPS", "-e", "trace=read", "-e",
                                                 "inject=read:signal=SIGSTOP:when=1"};
    const Stop stops[] = {
        {"at an early read of its memory, then reaped", at_memory, true},
        {"at an early read of its memory, left a zombie", at_memory, false},
        {"at the first read of its regions, then reaped", at_regions, true},
        {"at the first read of its regions, left a zombie", at_regions, false},
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.where);
        Holder holder(marker_file());
        ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
        const std::string pid = std::to_string(holder.pid());
        // The page that comes and goes may be seen by one scan and not another.
        const auto steady_lines = [](const std::string& text) {
            std::string kept;
            for (const std::string& line : lines_of(text))
                if (line.find(":churn-") == std::string::npos) kept += line + "\n";
            return kept;
        };
        const std::string full = steady_lines(run({"--pid", pid}).out);

        const fs::path log = scratch() / "strace.log";
        std::vector<std::string> options = {"-f", "-qq", "-o", log.string()};
        for (const std::string& option : stop.options)
            options.push_back(option == "MAPS" || option == "MEM" ? "/proc/" + pid + (option == "MAPS" ? "/maps" : "/mem")
                                                                  : option);
        LiveRun scan(work(), scratch() / "errors", {"--pid", pid}, under_strace(strace, options));
        const pid_t sealfind = sealfind_child_of(scan.pid());
        ASSERT_GT(sealfind, 0);
        ASSERT_TRUE(stopped(log)) << "the scan did not stop";
        if (stop.reaped)
            holder.end();
        else
            holder.kill_unreaped();
        const int status = status_let_go_on(scan, sealfind);
        const std::string out = steady_lines(scan.read_all());
        EXPECT_EQ(status, 2);
        EXPECT_EQ(lines(scan.errors()), "sealfind: process " + pid + ": No such process\n");
        EXPECT_EQ(full.compare(0, out.size(), out), 0) << "printed what the whole scan does not:\n" << out;
    }
}

// The kernel's rules for tracing decide who may read a process: a process
// of another user is refused, with the reason, and the rest still searched.
TEST_F(SealfindMemory, AnotherUsersProcessIsRefusedWithTheReason)
{
    if (geteuid() != 0) {
        if (std::getenv("SEALFORGE_REQUIRE_PRIVILEGED") != nullptr)
            FAIL() << "needs root to run as another user, and SEALFORGE_REQUIRE_PRIVILEGED is set";
        GTEST_SKIP() << "needs root to run sealfind as another user";
    }
    Holder holder(marker_file());
    ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
    fs::permissions(work(), fs::perms::all);
    fs::permissions(work() / "mapped.tqv", fs::perms::owner_read | fs::perms::others_read);
    const std::string pid = std::to_string(holder.pid());

    RunOptions as_nobody;
    as_nobody.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const ToolResult r = run({"--pid", pid, "mapped.tqv"}, as_nobody);
    EXPECT_EQ(lines(r.err), "sealfind: process " + pid + ": Permission denied\n");
    EXPECT_EQ(lines(r.out), "mapped.tqv:1166:marker:" + holder.placed()[1].identifier + "\n");
    EXPECT_EQ(r.status, 2);
}

#endif
