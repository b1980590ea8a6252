// The write path under injected faults (strace -e inject): each of its
// system calls fails in turn, at its first, second, ... occurrence, or the
// run is killed there. Whatever happens, PATH holds the old marker or the
// whole new one, and the run's status and messages say which.
#include "marker_expectations.hpp"
#include "tool_runner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string strace_program()
{
    const char* const path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0, end; start <= folders.size(); start = end + 1) {
        end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / "strace";
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// System calls as strace names them; a pattern covers each variant.
const char* const write_path_calls[] = {
    "/^(open|openat)$",
    "/^write$",
    "/^close$",
    "/^fchmod$",
    "/^(rename|renameat|renameat2)$",
    "/^(unlink|unlinkat)$",
    "/^(stat|lstat|newfstatat|fstatat64|statx)$",
    "/^(readlink|readlinkat)$",
    "/^rt_sigprocmask$",
};

const char* const faults[] = {"error=EIO", "signal=SIGKILL"};

constexpr fs::perms mode_0604 = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
constexpr fs::perms mode_0640 = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
constexpr int killed = 128 + SIGKILL;

std::string text_of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WriteFaults : public ToolRun {
protected:
    void SetUp() override
    {
        ToolRun::SetUp();
        strace_ = strace_program();
        if (strace_.empty()) {
            if (std::getenv("SEALFORGE_REQUIRE_STRACE") != nullptr) FAIL() << "strace is required but not found";
            GTEST_SKIP() << "strace not found";
        }
    }

    // Runs `sealforge m.tqv new` under strace with the given injections;
    // `on_path_only` limits them to calls that name PATH itself.
    ToolResult run_injected(const std::vector<std::string>& injections, bool on_path_only = false)
    {
        RunOptions options;
        options.umask = 027;
        options.wrapper = {strace_, "-qq", "-o", (scratch() / "strace.log").string()};
        if (on_path_only) options.wrapper.insert(options.wrapper.end(), {"-P", "m.tqv"});
        std::string traced;  // one set: a second trace= would replace the first
        for (const std::string& injection : injections) {
            if (!traced.empty()) traced += ',';
            traced.append(injection, 0, injection.find(':'));
            options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + injection});
        }
        options.wrapper.insert(options.wrapper.end(), {"-e", "trace=" + traced});
        ToolResult result = run({"m.tqv", "new"}, options);
        // strace's own note on where -P's relative path led.
        const std::size_t note = result.err.find("strace: Requested path");
        if (note != std::string::npos) {
            const std::size_t line = result.err.rfind('\n', note) == std::string::npos ? 0 : result.err.rfind('\n', note) + 1;
            result.err.erase(line, result.err.find('\n', note) + 1 - line);
        }
        return result;
    }
    bool injected() const { return text_of(scratch() / "strace.log").find("(INJECTED)") != std::string::npos; }

    // How often a clean run makes the calls `calls` names.
    int count_calls(const std::string& calls)
    {
        RunOptions options;
        options.wrapper = {strace_, "-qq", "-o", (scratch() / "strace.log").string(), "-e", "trace=" + calls};
        const ToolResult r = run({"m.tqv", "new"}, options);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string log = text_of(scratch() / "strace.log");
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    }

    void reset(bool with_old_marker)
    {
        for (const fs::directory_entry& entry : fs::directory_iterator(work())) fs::remove_all(entry.path());
        if (with_old_marker) {
            const std::vector<std::uint8_t> old = marker_bytes("old");
            write_file("m.tqv", std::string(old.begin(), old.end()));
            fs::permissions(work() / "m.tqv", mode_0604);
        }
    }

    std::string strace_;
};

}  // namespace

TEST_F(WriteFaults, EveryCallFailingOrKilledLeavesTheOldMarkerOrTheWholeNewOne)
{
    for (const bool with_old_marker : {true, false}) {
        for (const char* calls : write_path_calls) {
            for (const char* fault : faults) {
                for (int when = 1;; ++when) {
                    const std::string injection = std::string(calls) + ":" + fault + ":when=" + std::to_string(when);
                    SCOPED_TRACE(injection + (with_old_marker ? ", over an old marker" : ", no file yet"));
                    reset(with_old_marker);
                    const ToolResult r = run_injected({injection});
                    const bool was_killed = r.status == killed;
                    if (!was_killed && !injected()) {  // past the last such call: a clean run
                        EXPECT_EQ(r.status, 1) << r.err;
                        break;
                    }

                    const std::vector<std::string> names = entries();
                    const bool present = fs::exists(work() / "m.tqv");
                    const std::vector<std::uint8_t> now = present ? read_file("m.tqv") : std::vector<std::uint8_t>{};
                    const bool is_new = present && now == marker_bytes("new");
                    if (with_old_marker) {
                        ASSERT_TRUE(present) << "the old marker is gone";
                        EXPECT_TRUE(is_new || now == marker_bytes("old")) << "PATH holds neither marker whole";
                        EXPECT_EQ(fs::status(work() / "m.tqv").permissions() & fs::perms::mask, mode_0604);
                    } else {
                        EXPECT_TRUE(!present || is_new) << "PATH holds a partial marker";
                        if (is_new) {
                            EXPECT_EQ(fs::status(work() / "m.tqv").permissions() & fs::perms::mask, mode_0640);
                        }
                    }
                    if (r.status == 1) {
                        EXPECT_TRUE(is_new) << "status 1 without the new marker";
                    }
                    EXPECT_EQ(lines(r.out).find("Done\n") != std::string::npos, r.status == 1) << r.out;
                    if (!was_killed) {
                        if (r.status != 1) {
                            EXPECT_NE(r.err, "") << "a failure that says nothing";
                        }
                        EXPECT_EQ(names.size(), present ? 1u : 0u) << "a temporary file was left behind";
                    }
                }
            }
        }
    }
}

// Each step of writing the new file, failing, fails the run: status 2, the
// system's reason under PATH's name, the old marker and its mode as they
// were, and no temporary file.
TEST_F(WriteFaults, EachStepFailingFailsTheRunAndKeepsTheOldMarker)
{
    reset(true);
    // In a clean run the temporary file's open and close are the last of
    // their kind, and the marker is the second of three writes.
    const std::string opens = std::to_string(count_calls("/^(open|openat)$"));
    const std::string closes = std::to_string(count_calls("close"));
    const char* const renames = "/^(rename|renameat|renameat2)$";
    const struct {
        const char* step;
        std::string injection;
        bool on_path_only;
    } steps[] = {
        // A file that cannot be examined is not taken for a new one.
        {"examine", "/^(stat|newfstatat|fstatat64|statx)$:error=EIO:when=1", true},
        {"create", "/^(open|openat)$:error=EIO:when=" + opens, false},
        {"keep the mode", "fchmod:error=EIO:when=1", false},
        {"write", "write:error=EIO:when=2", false},
        {"close", "close:error=EIO:when=" + closes, false},
        {"rename", std::string(renames) + ":error=EIO:when=1", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        reset(true);
        const ToolResult r = run_injected({step.injection}, step.on_path_only);
        ASSERT_TRUE(injected());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, creation_line("m.tqv", "new"));
        EXPECT_EQ(r.err, "sealforge: m.tqv: " + reason(EIO) + "\n");
        EXPECT_EQ(entries(), std::vector<std::string>{"m.tqv"});
        EXPECT_EQ(read_file("m.tqv"), marker_bytes("old"));
        EXPECT_EQ(fs::status(work() / "m.tqv").permissions() & fs::perms::mask, mode_0604);
    }
}

// A signal that would end the run while the new file is being written waits
// until it has been renamed into place: no temporary file is left behind.
TEST_F(WriteFaults, InterruptingSignalWaitsUntilTheMarkerIsInPlace)
{
    for (const char* signal_name : {"SIGINT", "SIGTERM", "SIGHUP"}) {
        SCOPED_TRACE(signal_name);
        reset(true);
        const ToolResult r = run_injected({std::string("write:signal=") + signal_name + ":when=2"});
        EXPECT_GT(r.status, 128) << "the signal ends the run";
        EXPECT_EQ(r.out.find("Done"), std::string::npos);
        EXPECT_EQ(entries(), std::vector<std::string>{"m.tqv"});
        EXPECT_EQ(read_file("m.tqv"), marker_bytes("new"));
    }
}

// A folder that forbids new files (here the temporary file's creation is
// refused) still lets a writable file be rewritten in place; if that fails
// too, the cut-short file goes, and what could not be removed is named.
TEST_F(WriteFaults, RefusedTemporaryFileFallsBackToRewritingInPlace)
{
    reset(true);
    const int opens = count_calls("/^(open|openat)$");  // the temporary file's is the last
    const std::string refuse_temporary = "/^(open|openat)$:error=EACCES:when=" + std::to_string(opens);
    const int writes = count_calls("write");  // creation line, marker, "Done"
    ASSERT_EQ(writes, 3);
    const int closes = count_calls("close");  // the rewritten file's is the last

    struct Case {
        const char* name;
        std::vector<std::string> injections;
        int status;
        const char* remains;  // "new", "" (removed) or "old"
        std::string err;
    };
    const Case cases[] = {
        {"rewritten in place", {refuse_temporary}, 1, "new", ""},
        {"in-place write fails: removed",
         {refuse_temporary, "write:error=ENOSPC:when=2"},
         2,
         "",
         "sealforge: m.tqv: " + reason(ENOSPC) + "\n"},
        {"in-place close fails: removed",
         {refuse_temporary, "close:error=EIO:when=" + std::to_string(closes)},
         2,
         "",
         "sealforge: m.tqv: " + reason(EIO) + "\n"},
        {"in-place write fails and the file cannot be removed",
         {refuse_temporary, "write:error=ENOSPC:when=2", "/^(unlink|unlinkat)$:error=EPERM:when=1"},
         2,
         nullptr,  // cut short, and said so
         "sealforge: m.tqv: " + reason(ENOSPC) + "\nsealforge: m.tqv: left behind: " + reason(EPERM) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(true);
        const ToolResult r = run_injected(c.injections);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.remains == nullptr) continue;
        if (std::string(c.remains).empty()) {
            EXPECT_TRUE(entries().empty());
        } else {
            EXPECT_EQ(read_file("m.tqv"), marker_bytes(c.remains));
            EXPECT_EQ(fs::status(work() / "m.tqv").permissions() & fs::perms::mask, mode_0604);
        }
    }
}

// When the temporary file cannot be removed after a failure, the old
// marker still stands and the leftover is named.
TEST_F(WriteFaults, TemporaryFileThatCannotBeRemovedIsNamed)
{
    const std::string unremovable = "/^(unlink|unlinkat)$:error=EPERM:when=1";
    for (const char* failure : {"write:error=EIO:when=2", "/^(rename|renameat|renameat2)$:error=EIO:when=1"}) {
        SCOPED_TRACE(failure);
        reset(true);
        const ToolResult r = run_injected({failure, unremovable});
        EXPECT_EQ(r.status, 2);
        const std::string first = "sealforge: m.tqv: " + reason(EIO) + "\n";
        EXPECT_EQ(r.err.substr(0, first.size()), first);
        const std::string second = r.err.substr(std::min(first.size(), r.err.size()));
        EXPECT_EQ(second.rfind("sealforge: .m.tqv.sealforge-", 0), 0u) << second;
        EXPECT_NE(second.find(": left behind: " + reason(EPERM) + "\n"), std::string::npos) << second;
        EXPECT_EQ(read_file("m.tqv"), marker_bytes("old"));
        EXPECT_EQ(entries().size(), 2u);
    }
}

// "Done" that cannot be written fails the run, but the marker, complete by
// then, stays.
TEST_F(WriteFaults, DoneThatCannotBeWrittenFailsTheRunButKeepsTheMarker)
{
    reset(true);
    const ToolResult r = run_injected({"write:error=EIO:when=3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "sealforge: standard output: " + reason(EIO) + "\n");
    EXPECT_EQ(r.out, creation_line("m.tqv", "new"));
    EXPECT_EQ(read_file("m.tqv"), marker_bytes("new"));
}
