// End to end: a tree's small files read a batch at a time. Through
// io_uring where the kernel allows it, and with the plain calls where it is
// refused or fails midway (strace makes it so): the same lines either way,
// files at the batch buffer's edge and large ones among small ones
// included; and through io_uring, no call of its own for any file.
#include "sealfind_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

#ifndef _WIN32

namespace {

// What the batch reads whole: a file smaller than this.
constexpr std::size_t small_file_limit = 128 * 1024;

// A tree of small files, some holding a record or a marker; a file each
// just under, at and over the batch buffer's part; and a large one in
// chunks, among them. Returns the lines a search prints for it.
std::string make_tree(Sealfind& test)
{
    fs::create_directories(test.work() / "tree" / "sub");
    // By path: here, that is the order of the walk.
    std::map<std::string, std::string> lines_of;
    auto file = [&](const std::string& name, const std::string& bytes, const std::vector<std::string>& found) {
        test.write_file("tree/" + name, bytes);
        for (const std::string& line : found) lines_of["tree/" + name] += "tree/" + name + ":" + line + "\n";
    };
    const std::string big_marker = marker("edge");
    file("a-empty", "", {});
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        const std::size_t before = static_cast<std::size_t>(i) * 997 % 20000;
        if (i % 3 == 0)
            file(name, std::string(before, 'x') + record(name) + "tail", {std::to_string(before) + ":record:" + name});
        else
            file(name, std::string(before + 1, 'y'), {});
    }
    for (const std::size_t size : {small_file_limit - 1, small_file_limit, small_file_limit + 1}) {
        const std::size_t at = size - big_marker.size();
        file("g-" + std::to_string(size), std::string(at, 'z') + big_marker, {std::to_string(at + 1166) + ":marker:edge"});
    }
    // Markers in the first, across the second and in the third chunk.
    std::string large(1300000, 'l');
    const std::size_t across = 2 * 524288 - 600;
    large.replace(100, big_marker.size(), big_marker);
    large.replace(across, big_marker.size(), big_marker);
    large.replace(1250000, record("late").size(), record("late"));
    file("h-large", large,
         {"1266:marker:edge", std::to_string(across + 1166) + ":marker:edge", "1250000:record:late"});
    for (int i = 0; i < 20; ++i) {
        const std::string name = "sub/m" + std::to_string(i);
        file(name, std::string(static_cast<std::size_t>(i) * 50, 'q') + marker(name),
             {std::to_string(i * 50 + 1166) + ":marker:" + name});
    }
    file("z-after", record("last"), {"0:record:last"});
    std::string expected;
    for (const auto& [path, lines] : lines_of) expected += lines;
    return expected;
}

// Whether this kernel lets this process set up an io_uring at all.
bool io_uring_allowed()
{
    io_uring_params params{};
    const long ring = syscall(__NR_io_uring_setup, 4, &params);
    if (ring < 0) return false;
    close(static_cast<int>(ring));
    return true;
}

}  // namespace

TEST_F(Sealfind, SmallFilesGiveTheSameLinesThroughIoUringAndThePlainCalls)
{
    const std::string strace = strace_or_skip();
    if (strace.empty()) GTEST_SKIP() << "strace not found";
    const std::string expected = make_tree(*this);
    struct Case {
        const char* what;
        std::vector<std::string> inject;  // strace's options, none: run as it is
    };
    const Case cases[] = {
        {"as_the_kernel_allows", {}},
        {"io_uring_refused", {"-e", "trace=io_uring_setup", "-e", "inject=io_uring_setup:error=ENOSYS"}},
        {"io_uring_forbidden", {"-e", "trace=io_uring_setup", "-e", "inject=io_uring_setup:error=EPERM"}},
        {"ring_table_refused", {"-e", "trace=io_uring_register", "-e", "inject=io_uring_register:error=EINVAL"}},
        {"wait_cut_by_a_signal", {"-e", "trace=io_uring_enter", "-e", "inject=io_uring_enter:error=EINTR:when=1"}},
        {"ring_failing_after_a_batch", {"-e", "trace=io_uring_enter", "-e", "inject=io_uring_enter:error=EBADF:when=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        if (!c.inject.empty()) {
            std::vector<std::string> trace = {"-f", "-qq", "-o", (scratch() / "strace.log").string()};
            trace.insert(trace.end(), c.inject.begin(), c.inject.end());
            options.wrapper = under_strace(strace, trace);
        }
        ToolResult r = run({"tree"}, options);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        if (!c.inject.empty()) {
            EXPECT_NE(text_of(scratch() / "strace.log").find("INJECTED"), std::string::npos);
        }
        r = run({"-l", "tree"}, options);
        EXPECT_EQ(r.out, "tree/f00\ntree/f03\ntree/f06\ntree/f09\ntree/f12\ntree/f15\ntree/f18\ntree/f21\ntree/f24\n"
                         "tree/f27\ntree/f30\ntree/f33\ntree/f36\ntree/f39\ntree/g-131071\ntree/g-131072\n"
                         "tree/g-131073\ntree/h-large\n"
                         "tree/sub/m0\ntree/sub/m1\ntree/sub/m10\ntree/sub/m11\ntree/sub/m12\ntree/sub/m13\n"
                         "tree/sub/m14\ntree/sub/m15\ntree/sub/m16\ntree/sub/m17\ntree/sub/m18\ntree/sub/m19\n"
                         "tree/sub/m2\ntree/sub/m3\ntree/sub/m4\ntree/sub/m5\ntree/sub/m6\ntree/sub/m7\n"
                         "tree/sub/m8\ntree/sub/m9\ntree/z-after\n");
    }
}

// Through io_uring a batch's opens, reads and closes go to the kernel in
// one call: no file of the tree takes a call of its own. With the plain
// calls, each takes its open, look, read and close.
TEST_F(Sealfind, ATreesSmallFilesTakeNoCallOfTheirOwnThroughIoUring)
{
    const std::string strace = strace_or_skip();
    if (strace.empty()) GTEST_SKIP() << "strace not found";
    if (!io_uring_allowed()) GTEST_SKIP() << "this kernel refuses io_uring here";
    fs::create_directory(work() / "tree");
    const int files = 200;
    for (int i = 0; i < files; ++i) write_file("tree/f" + std::to_string(i), std::string(100 + i, 'x'));
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain calls" : "io_uring");
        const fs::path log = scratch() / "calls.log";
        std::vector<std::string> trace = {"-f", "-qq", "-y", "-o", log.string(), "-e",
                                          "trace=openat,read,pread64,close,newfstatat,fstat,statx,io_uring_setup,"
                                          "io_uring_enter"};
        if (plain) trace.insert(trace.end(), {"-e", "inject=io_uring_setup:error=ENOSYS"});
        RunOptions options;
        options.wrapper = under_strace(strace, trace);
        const ToolResult r = run({"tree"}, options);
        EXPECT_EQ(r.status, 1);
        // Calls on the tree's files, told by the path strace gives each
        // descriptor or name; and calls into the ring.
        const std::string text = text_of(log), file = (work() / "tree" / "f").string();
        std::size_t on_files = 0, enters = 0;
        for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line.find("io_uring_enter(") != std::string::npos)
                ++enters;
            else if (line.find("<" + file) != std::string::npos || line.find("tree>, \"f") != std::string::npos)
                ++on_files;
        }
        if (plain) {
            EXPECT_GE(on_files, 4u * files) << text;
        } else {
            EXPECT_EQ(on_files, 0u) << text;
            EXPECT_LE(enters, static_cast<std::size_t>(files / 8)) << text;
        }
    }
}

#endif
