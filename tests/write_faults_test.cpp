// The write path under injected faults (strace -e inject): each of its
// system calls fails in turn, at its first, second, ... occurrence, or the
// run is killed there. Whatever happens, PATH holds the old content or the
// whole new marker, is never removed, and the run's status and messages say
// which. The table runs over every way of writing: a new file renamed over
// the old one or linked in under a new name (unnamed until then, or through
// a hidden name where unnamed files are refused), and the old file written
// in place.
#include "marker_expectations.hpp"
#include "tool_runner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// System calls as strace names them; a pattern covers each variant.
const char* const write_path_calls[] = {
    "/^(open|openat)$",
    "/^write$",
    "/^close$",
    "fchmod",
    "fchown",
    "/^(rename|renameat|renameat2)$",
    "/^(link|linkat)$",
    "/^(unlink|unlinkat)$",
    "/^(stat|lstat|fstat|newfstatat|fstatat64|statx)$",
    "/^(readlink|readlinkat)$",
    "ioctl",
    "/^(flistxattr|fgetxattr|fsetxattr|fremovexattr)$",
    "/^(getrlimit|prlimit64)$",
    "fallocate",
    "ftruncate",
    "getpid",
    "rt_sigprocmask",
};
const char* const opens = "/^(open|openat)$";

const char* const faults[] = {"error=EIO", "signal=SIGKILL"};

constexpr fs::perms mode_0604 = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
constexpr fs::perms mode_0640 = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
constexpr int killed = 128 + SIGKILL;

const std::string old_marker = text_of(marker_bytes("old"));
const std::string new_marker = text_of(marker_bytes("new"));
const std::string longer_content(5000, 'z');

// What PATH is before a run.
struct Start {
    const char* name;
    std::string old_content;  // "" for a name that does not exist yet
    bool second_link;         // a hard link "other.tqv" to it, so it is written in place
    bool hidden_name;         // unnamed files are refused: the new file takes a hidden name from the start
    bool may_leave_hidden_name_when_killed;
};

const Start starts[] = {
    {"over an old marker", old_marker, false, false, true},
    {"new name", "", false, false, false},
    {"over an old marker, through a hidden name", old_marker, false, true, true},
    {"new name, through a hidden name", "", false, true, true},
    {"in place: a second link", old_marker, true, false, false},
    {"in place: a longer file with a second link", longer_content, true, false, false},
};

class WriteFaults : public ToolRun {
protected:
    void SetUp() override
    {
        ToolRun::SetUp();
        strace_ = program_on_path("strace");
        if (strace_.empty()) {
            if (std::getenv("SEALFORGE_REQUIRE_STRACE") != nullptr) FAIL() << "strace is required but not found";
            GTEST_SKIP() << "strace not found";
        }
    }

    // Runs `sealforge m.tqv new` under strace with the given injections,
    // tracing those calls and `traced` too; `on_path_only` limits them to
    // calls that name PATH itself.
    ToolResult run_injected(const std::vector<std::string>& injections, bool on_path_only = false,
                            RunOptions options = {}, std::string traced = {})
    {
        options.umask = 027;
        options.wrapper = {strace_, "-qq", "-o", (scratch() / "strace.log").string()};
        if (on_path_only) options.wrapper.insert(options.wrapper.end(), {"-P", "m.tqv"});
        for (const std::string& injection : injections) {  // one set: a second trace= would replace the first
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
    // Whether the last run met an injection (an injected failure, where `what` names it).
    bool injected(const std::string& what = "(INJECTED)") const
    {
        return text_of(scratch() / "strace.log").find(what) != std::string::npos;
    }

    // The lines of the trace of a run with `injections` that traces `calls`.
    std::vector<std::string> trace(const std::string& calls, const std::vector<std::string>& injections = {})
    {
        run_injected(injections, false, {}, calls);
        std::istringstream log(text_of(scratch() / "strace.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        return lines;
    }

    // Which occurrence of the call `call` the first line of `lines` that
    // holds `text` is (1 for the first); 0 where none does.
    static int occurrence(const std::vector<std::string>& lines, const std::string& call, const std::string& text)
    {
        int count = 0;
        for (const std::string& line : lines) {
            if (line.rfind(call + "(", 0) != 0) continue;
            ++count;
            if (line.find(text) != std::string::npos) return count;
        }
        return 0;
    }

    // The descriptor that the first open in `lines` holding `text` returned.
    static std::string descriptor_of(const std::vector<std::string>& lines, const std::string& text)
    {
        for (const std::string& line : lines)
            if (line.rfind("openat(", 0) == 0 && line.find(text) != std::string::npos)
                return line.substr(line.rfind("= ") + 2);
        return "none";
    }

    // The occurrence of the open that makes the unnamed new file, and that
    // file's descriptor, in a clean run.
    void find_unnamed_file(int& open_occurrence, std::string& descriptor)
    {
        const std::vector<std::string> lines = trace("openat");
        open_occurrence = occurrence(lines, "openat", "O_TMPFILE");
        ASSERT_GT(open_occurrence, 0) << "no unnamed file made";
        descriptor = descriptor_of(lines, "O_TMPFILE");
    }

    // Unnamed files refused, as a file system without them refuses them.
    std::string refuse_unnamed_files()
    {
        int at = 0;
        std::string descriptor;
        find_unnamed_file(at, descriptor);
        return std::string(opens) + ":error=EOPNOTSUPP:when=" + std::to_string(at);
    }

    void reset(const Start& start)
    {
        for (const fs::directory_entry& entry : fs::directory_iterator(work())) fs::remove_all(entry.path());
        if (start.old_content.empty()) return;
        write_file("m.tqv", start.old_content);
        fs::permissions(work() / "m.tqv", mode_0604);
        attribute_kept_ = setxattr((work() / "m.tqv").c_str(), "user.note", "kept", 4, 0) == 0;
        if (start.second_link) fs::create_hard_link(work() / "m.tqv", work() / "other.tqv");
    }

    // The old file is still there, with its mode, its attribute and its other link.
    void expect_old_file_kept(const Start& start)
    {
        EXPECT_EQ(fs::status(work() / "m.tqv").permissions() & fs::perms::mask, mode_0604);
        if (attribute_kept_) {
            char value[16] = {};
            EXPECT_EQ(getxattr((work() / "m.tqv").c_str(), "user.note", value, sizeof value), 4);
            EXPECT_STREQ(value, "kept");
        }
        if (start.second_link) {
            EXPECT_TRUE(fs::equivalent(work() / "m.tqv", work() / "other.tqv")) << "the two names part";
        }
    }

    std::vector<std::string> names_after(const Start& start, bool present) const
    {
        std::vector<std::string> names;
        if (present) names.push_back("m.tqv");
        if (start.second_link) names.push_back("other.tqv");
        return names;
    }

    std::string strace_;
    bool attribute_kept_ = false;
};

}  // namespace

TEST_F(WriteFaults, EveryCallFailingOrKilledLeavesTheOldMarkerOrTheWholeNewOne)
{
    for (const Start& start : starts) {
        std::vector<std::string> setup;  // what every run of this start gets injected
        if (start.hidden_name) {
            reset(start);
            setup.push_back(refuse_unnamed_files());
        }
        for (const char* calls : write_path_calls) {
            for (const char* fault : faults) {
                for (int when = 1;; ++when) {
                    std::vector<std::string> injections = setup;
                    std::string injection = std::string(calls) + ":" + fault + ":when=" + std::to_string(when);
                    if (start.hidden_name && std::string(calls) == opens) {
                        // One injection per call: the opens from the refused unnamed file on all fail.
                        if (std::string(fault) != faults[0] || when > 1) break;
                        injection = setup[0] + "+";
                        injections.clear();
                    }
                    injections.push_back(injection);
                    SCOPED_TRACE(injection + ", " + start.name);
                    reset(start);
                    const ToolResult r = run_injected(injections);
                    const bool was_killed = r.status == killed;
                    // Met: killed there, or that call's failure shows in the trace (not the setup's).
                    const bool own = injections.size() > setup.size();
                    const bool met = was_killed || injected(own ? "EIO (Input/output error) (INJECTED)" : "(INJECTED)");
                    if (!met) {  // past the last such call: a clean run
                        EXPECT_EQ(r.status, 1) << r.err;
                        break;
                    }

                    const std::vector<std::string> names = entries();
                    const bool present = fs::exists(work() / "m.tqv");
                    const std::string now = present ? text_of(read_file("m.tqv")) : std::string();
                    const bool is_new = present && now == new_marker;
                    const bool partly_written = r.err.find("sealforge: m.tqv: left partly written\n") != std::string::npos;
                    if (!start.old_content.empty()) {
                        ASSERT_TRUE(present) << "the old file is gone";
                        if (now != start.old_content && !is_new) {
                            // Only where a longer file was written in place but not yet cut
                            // short: the whole marker, then the rest of the old content.
                            EXPECT_TRUE(start.second_link && (partly_written || was_killed)) << "neither whole";
                            EXPECT_EQ(now, new_marker + start.old_content.substr(new_marker.size()));
                        }
                        expect_old_file_kept(start);
                    } else {
                        EXPECT_TRUE(!present || is_new) << "PATH holds a partial marker";
                        if (is_new) {
                            EXPECT_EQ(fs::status(work() / "m.tqv").permissions() & fs::perms::mask, mode_0640);
                        }
                    }
                    if (r.status == 1) {
                        EXPECT_TRUE(is_new) << "status 1 without the new marker";
                    }
                    if (partly_written) {
                        EXPECT_EQ(r.status, 2);
                    }
                    EXPECT_EQ(lines(r.out).find("Done\n") != std::string::npos, r.status == 1) << r.out;
                    if (!was_killed && r.status != 1) {
                        EXPECT_NE(r.err, "") << "a failure that says nothing";
                    }
                    if (!was_killed || !start.may_leave_hidden_name_when_killed) {
                        EXPECT_EQ(names, names_after(start, present)) << "a temporary file was left behind";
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
    reset(starts[0]);
    int create = 0;
    std::string descriptor;
    find_unnamed_file(create, descriptor);
    const int close = occurrence(trace("openat,close"), "close", "close(" + descriptor + ")");
    ASSERT_GT(close, 0);
    const char* const renames = "/^(rename|renameat|renameat2)$";
    const struct {
        const char* step;
        std::string injection;
        bool on_path_only;
    } steps[] = {
        // A file that cannot be examined is not taken for a new one.
        {"examine", "/^(stat|newfstatat|fstatat64|statx)$:error=EIO:when=1", true},
        {"open the old file", std::string(opens) + ":error=EIO:when=1", true},
        {"create", std::string(opens) + ":error=EIO:when=" + std::to_string(create), false},
        {"keep the mode", "fchmod:error=EIO:when=1", false},
        {"write", "write:error=EIO:when=2", false},
        {"name", "/^(link|linkat)$:error=EIO:when=1", false},
        {"close", "close:error=EIO:when=" + std::to_string(close), false},
        {"rename", std::string(renames) + ":error=EIO:when=1", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        reset(starts[0]);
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
// until it has been renamed into place, and one that comes while the old
// file is written in place waits until that is done: no temporary file is
// left behind, and PATH holds the whole marker.
TEST_F(WriteFaults, InterruptingSignalWaitsUntilTheMarkerIsInPlace)
{
    for (const Start& start : {starts[0], starts[4]}) {
        for (const char* signal_name :
             {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGXCPU", "SIGVTALRM"}) {
            SCOPED_TRACE(std::string(signal_name) + ", " + start.name);
            reset(start);
            const ToolResult r = run_injected({std::string("write:signal=") + signal_name + ":when=2"});
            EXPECT_GT(r.status, 128) << "the signal ends the run";
            EXPECT_EQ(r.out.find("Done"), std::string::npos);
            EXPECT_EQ(entries(), names_after(start, true));
            EXPECT_EQ(read_file("m.tqv"), marker_bytes("new"));
            expect_old_file_kept(start);
        }
    }
}

// Wherever the folder or the file system turns the new file away (a folder
// that forbids new files, a sticky folder, a mount point, no room, another
// owner that cannot be given to it, an attribute that cannot be set), the
// old file is written in place instead: the whole marker, its mode and
// attribute kept, no hidden file left.
TEST_F(WriteFaults, RefusedNewFileFallsBackToWritingInPlace)
{
    reset(starts[0]);
    ASSERT_TRUE(attribute_kept_) << "the test folder's file system takes no user attributes";
    int create = 0;
    std::string descriptor;
    find_unnamed_file(create, descriptor);
    const std::string create_call = std::string(opens) + ":error=EACCES:when=" + std::to_string(create);
    const std::vector<std::string> refusals[] = {
        {create_call},
        {"write:error=ENOSPC:when=2"},
        {"write:error=EDQUOT:when=2"},
        {"fchown:error=EPERM:when=1"},
        {"fsetxattr:error=EPERM:when=1"},
        {"/^(link|linkat)$:error=ENOSPC:when=1"},
        {"/^(rename|renameat|renameat2)$:error=EBUSY:when=1"},
        {"/^(rename|renameat|renameat2)$:error=EPERM:when=1"},
        {"/^(rename|renameat|renameat2)$:error=EXDEV:when=1"},
        {std::string(opens) + ":error=EPERM:when=" + std::to_string(create)},
        {std::string(opens) + ":error=EDQUOT:when=" + std::to_string(create)},
        {std::string(opens) + ":error=ENAMETOOLONG:when=" + std::to_string(create)},
    };
    for (const std::vector<std::string>& injections : refusals) {
        SCOPED_TRACE(injections.back());
        reset(starts[0]);
        const ToolResult r = run_injected(injections);
        ASSERT_TRUE(injected());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(entries(), std::vector<std::string>{"m.tqv"});
        EXPECT_EQ(read_file("m.tqv"), marker_bytes("new"));
        expect_old_file_kept(starts[0]);
    }
}

// Writing in place fails before anything changes where the whole write
// would not fit (a file-size limit, no room), and says so when it fails
// after the old content began to change; the file is never removed, and its
// other link still shares it.
TEST_F(WriteFaults, WritingInPlaceChangesNothingUntilItCanAllHappen)
{
    const Start& marker = starts[4];
    const Start& longer = starts[5];
    reset(marker);
    const std::vector<std::string> clean = trace("openat,close");
    const std::string old_file = descriptor_of(clean, "\"m.tqv\", O_WRONLY");
    const int old_file_close = occurrence(clean, "close", "close(" + old_file + ")");
    ASSERT_GT(old_file_close, 0);
    const std::string partly = "sealforge: m.tqv: left partly written\n";
    struct Case {
        const char* name;
        const Start& start;
        std::vector<std::string> injections;
        std::uint64_t file_size_limit;
        int status;
        std::string err;
        std::string remains;
    };
    const Case cases[] = {
        {"file-size limit below the marker", marker, {}, 1000, 2, "sealforge: m.tqv: " + reason(EFBIG) + "\n",
         old_marker},
        {"no room", marker, {"fallocate:error=ENOSPC:when=1"}, 0, 2, "sealforge: m.tqv: " + reason(ENOSPC) + "\n",
         old_marker},
        {"no room reserved on a file system without fallocate", marker, {"fallocate:error=EOPNOTSUPP:when=1"}, 0, 1,
         "", new_marker},
        {"the write fails", marker, {"write:error=EIO:when=2"}, 0, 2, "sealforge: m.tqv: " + reason(EIO) + "\n",
         old_marker},
        {"the close fails", marker, {"close:error=EIO:when=" + std::to_string(old_file_close)}, 0, 2,
         "sealforge: m.tqv: " + reason(EIO) + "\n" + partly, new_marker},
        {"a longer file is cut short", longer, {}, 0, 1, "", new_marker},
        {"a longer file cannot be cut short", longer, {"ftruncate:error=EIO:when=1"}, 0, 2,
         "sealforge: m.tqv: " + reason(EIO) + "\n" + partly,
         new_marker + longer_content.substr(new_marker.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.start);
        RunOptions options;
        if (c.file_size_limit != 0) options = RunOptions::file_size_limited_to(c.file_size_limit);
        const ToolResult r = run_injected(c.injections, false, options, "write");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(entries(), names_after(c.start, true));
        EXPECT_EQ(text_of(read_file("m.tqv")), c.remains);
        expect_old_file_kept(c.start);
    }
}

// When the hidden file cannot be removed after a failure, the old marker
// still stands and the leftover is named: a file created under a hidden name
// where unnamed files are refused, or an unnamed one linked in before the
// rename that failed.
TEST_F(WriteFaults, TemporaryFileThatCannotBeRemovedIsNamed)
{
    reset(starts[0]);
    const std::string unremovable = "/^(unlink|unlinkat)$:error=EPERM:when=1";
    const std::vector<std::string> failures[] = {
        {refuse_unnamed_files(), "write:error=EIO:when=2"},
        {"/^(rename|renameat|renameat2)$:error=EIO:when=1"},
    };
    for (std::vector<std::string> injections : failures) {
        SCOPED_TRACE(injections.back());
        reset(starts[0]);
        injections.push_back(unremovable);
        const ToolResult r = run_injected(injections);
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

// A new name that another run takes between the look at PATH and the link
// (injected as the link's EEXIST) is replaced as an old file would be,
// through a hidden name: the whole marker, no hidden file left.
TEST_F(WriteFaults, NameTakenMeanwhileIsRenamedOver)
{
    reset(starts[1]);
    const ToolResult r = run_injected({"/^(link|linkat)$:error=EEXIST:when=1"});
    ASSERT_TRUE(injected());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(entries(), std::vector<std::string>{"m.tqv"});
    EXPECT_EQ(read_file("m.tqv"), marker_bytes("new"));
}

// A file that is gone each time the run opens it (as if other runs kept
// replacing it) is looked at again a few times, then left as it is, with
// a status 2 that says so.
TEST_F(WriteFaults, FileThatKeepsChangingIsLeftAlone)
{
    reset(starts[0]);
    const ToolResult r = run_injected({std::string(opens) + ":error=ENOENT:when=1+"}, true);
    ASSERT_TRUE(injected());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, creation_line("m.tqv", "new"));
    EXPECT_EQ(r.err, "sealforge: m.tqv: it kept changing during the run; left as it was\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"m.tqv"});
    EXPECT_EQ(read_file("m.tqv"), marker_bytes("old"));
    expect_old_file_kept(starts[0]);
}

// Standard output redirected into PATH, where the new file turns out not to
// be one that nobody could tell from the old one (another owner cannot be
// given to it), would put the messages inside the marker written in place:
// the run is refused then, and only the creation line, written before, is
// in the file.
TEST_F(WriteFaults, StandardOutputThatMustBeWrittenInPlaceIsRefused)
{
    reset(starts[0]);
    const ToolResult r = run_injected({"fchown:error=EPERM:when=1"}, false, RunOptions::output_to(work() / "m.tqv"));
    ASSERT_TRUE(injected());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "sealforge: m.tqv: it is standard output or standard error, and would have to be written in "
                     "place\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"m.tqv"});
    EXPECT_EQ(text_of(read_file("m.tqv")), creation_line("m.tqv", "new"));
    expect_old_file_kept(starts[0]);
}

// "Done" that cannot be written fails the run, but the marker, complete by
// then, stays.
TEST_F(WriteFaults, DoneThatCannotBeWrittenFailsTheRunButKeepsTheMarker)
{
    reset(starts[0]);
    const ToolResult r = run_injected({"write:error=EIO:when=3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "sealforge: standard output: " + reason(EIO) + "\n");
    EXPECT_EQ(r.out, creation_line("m.tqv", "new"));
    EXPECT_EQ(read_file("m.tqv"), marker_bytes("new"));
}
