// Runs at once, and changes made during a run, over files of other users:
// who may use the file stays as it was, or as the change made it. Each
// race is made certain: one run is held at a chosen call for a second and
// a half (strace's delay injection) while another run, or another user,
// acts; that other side starts when the held run opens the file or its
// folder (inotify). After each: the statuses, the content, and the owner,
// group, mode, ACL and attributes as getfacl and getfattr show them. Many
// runs at once, with no one held, close the table. As root, with strace;
// where either is missing the tests skip, or fail where
// SEALFORGE_REQUIRE_PRIVILEGED or SEALFORGE_REQUIRE_STRACE is set.
#include "file_access.hpp"
#include "marker_expectations.hpp"
#include "tool_runner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Users and groups by number alone: none of them needs an account.
constexpr unsigned owner = 4001, owners_group = 4002, other = 4003;

// Who runs the tool: root, or a user with a group of its own.
struct Runner {
    unsigned uid = 0, gid = 0;
};
const Runner root{};
const Runner as_owner{owner, owners_group};

// The held run's hold, long enough that the other side surely acts within
// it, from the moment the held run opened the file or its folder.
const std::string hold = "delay_enter=1500000";
constexpr auto settle = std::chrono::milliseconds(300);

// Waits until the file or folder at `path` is opened, at most 20 s.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& path) : watch_(inotify_init1(IN_CLOEXEC))
    {
        if (watch_ >= 0 && inotify_add_watch(watch_, path.c_str(), IN_OPEN) < 0) {
            close(watch_);
            watch_ = -1;
        }
    }
    ~OpenWatch()
    {
        if (watch_ >= 0) close(watch_);
    }
    bool opened()
    {
        pollfd event{watch_, POLLIN, 0};
        char buffer[4096];
        return watch_ >= 0 && poll(&event, 1, 20000) == 1 && read(watch_, buffer, sizeof buffer) > 0;
    }

private:
    int watch_;
};

class WriteRaces : public ToolRun {
protected:
    void SetUp() override
    {
        ToolRun::SetUp();
        if (geteuid() != 0) return cannot_run("SEALFORGE_REQUIRE_PRIVILEGED", "not root: no other users");
        for (const char* tool : {"setpriv", "getfacl", "setfacl", "getfattr"})
            if (program_on_path(tool).empty())
                return cannot_run("SEALFORGE_REQUIRE_PRIVILEGED", std::string(tool) + " not found");
        strace_ = program_on_path("strace");
        if (strace_.empty()) return cannot_run("SEALFORGE_REQUIRE_STRACE", "strace not found");
        // The tool, and a folder for strace's log, where every runner reaches them.
        fs::permissions(scratch(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        tool_ = scratch() / "sealforge";
        fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / SEALFORGE_FILE_NAME, tool_);
        logs_ = scratch() / "logs";
        fs::create_directory(logs_);
        fs::permissions(logs_, fs::perms::all);
        path_ = (work() / "m.tqv").string();
        fs::permissions(work(), fs::perms::all);  // every runner may make new files there
    }

    void cannot_run(const char* required, const std::string& why)
    {
        if (std::getenv(required) != nullptr) {
            FAIL() << why << ", and " << required << " is set";
        } else {
            GTEST_SKIP() << why;
        }
    }

    // Starts `sealforge m.tqv ID` in work() as `runner`, under strace with
    // `injections` (each "CALLS:WHAT", and traced) where there are any.
    pid_t launch(const Runner& runner, const std::string& id, const std::vector<std::string>& injections = {},
                const std::vector<std::string>& strace_options = {})
    {
        std::vector<std::string> words;
        if (runner.uid != 0) {
            words = {program_on_path("setpriv"), "--reuid=" + std::to_string(runner.uid),
                     "--regid=" + std::to_string(runner.gid), "--clear-groups"};
        }
        if (!injections.empty()) {
            fs::remove(logs_ / id);  // another runner's log could not be written over
            // A sanitized build's leak check cannot run under a tracer: off.
            words.insert(words.end(), {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", strace_, "-qq", "-o",
                                       (logs_ / id).string()});
            words.insert(words.end(), strace_options.begin(), strace_options.end());
            std::string traced;
            for (const std::string& injection : injections) {
                words.insert(words.end(), {"-e", "inject=" + injection});
                if (!traced.empty()) traced += ',';
                traced.append(injection, 0, injection.find(':'));
            }
            words.insert(words.end(), {"-e", "trace=" + traced});
        }
        words.insert(words.end(), {tool_.string(), "m.tqv", id});
        const std::string errors = (scratch() / ("err-" + id)).string();
        const pid_t child = fork();
        if (child == 0) {
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            const int null = open("/dev/null", O_RDWR);
            const int error = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (null < 0 || error < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(error, 2) < 0 ||
                chdir(work().c_str()) != 0)
                _exit(126);
            umask(022);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return child;
    }

    // The exit status of a run started, and what it wrote on standard error.
    int finish(pid_t child, const std::string& id, std::string& errors)
    {
        int status = 0;
        if (waitpid(child, &status, 0) != child) return -1;
        errors = text_of(scratch() / ("err-" + id));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int finish(pid_t child, const std::string& id)
    {
        std::string errors;
        const int status = finish(child, id, errors);
        EXPECT_EQ(errors, "") << id;
        return status;
    }

    // PATH holds an old marker, with this owner, group and mode.
    void make_old_file(unsigned uid, unsigned gid, unsigned mode)
    {
        for (const fs::directory_entry& entry : fs::directory_iterator(work())) fs::remove_all(entry.path());
        write_file("m.tqv", text_of(marker_bytes("old")));
        ASSERT_EQ(chown(path_.c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    }

    void run_command(const std::string& command)
    {
        const std::string output = command_output(command);
        ASSERT_EQ(output.rfind("failed", 0), std::string::npos) << output;
    }

    std::string strace_;
    fs::path tool_, logs_;
    std::string path_;
};

// What PATH is before the race.
struct Start {
    const char* name;
    Runner runner;
    unsigned uid, gid, mode;
    const char* acl;  // an entry setfacl adds, or nullptr
};

const Start other_users_files[] = {
    {"root_over_another_users_private_file", root, owner, owners_group, 0600, nullptr},
    {"owner_over_own_file_with_an_acl_entry", as_owner, owner, owners_group, 0640, "u:4004:rw"},
};

}  // namespace

// Another run replaces PATH after the held run opened the old file: the
// held run finds its file without a name and starts over, over the file
// the other run made, whose access is the old one's.
TEST_F(WriteRaces, FileReplacedAfterItWasOpenedSendsTheRunBackToPath)
{
    const std::string stat_calls = "/^(stat|lstat|fstat|newfstatat|fstatat64|statx)$";
    for (const Start& row : other_users_files) {
        SCOPED_TRACE(row.name);
        make_old_file(row.uid, row.gid, row.mode);
        if (row.acl != nullptr) run_command("setfacl -m " + std::string(row.acl) + " " + path_);
        const Access before = access_of(path_);
        OpenWatch watch(path_);
        // Held at its first look at the old file it opened (strace matches
        // the open file by its full path, the name looked at before by the
        // relative one).
        const pid_t held = launch(row.runner, "held", {stat_calls + ":" + hold + ":when=1"}, {"-P", path_});
        ASSERT_TRUE(watch.opened());
        EXPECT_EQ(finish(launch(row.runner, "other"), "other"), 1);
        EXPECT_EQ(finish(held, "held"), 1);
        EXPECT_EQ(access_of(path_), before);
        EXPECT_EQ(read_file("m.tqv"), marker_bytes("held"));
        EXPECT_EQ(entries(), std::vector<std::string>{"m.tqv"});
    }
}

// Another user makes PATH, a new name, while the held run is about to link
// its new file in: the link fails, and the run looks at PATH again, as an
// existing file, opened for writing first: refused to a user who may not
// write it, written by root keeping that user's owner and mode.
TEST_F(WriteRaces, NameMadeDuringTheLinkIsLookedAtAgain)
{
    const struct {
        const char* name;
        Runner runner;
        int status;
        std::string errors;
        std::string content;
    } rows[] = {
        {"owner_refused", as_owner, 2, "sealforge: m.tqv: " + reason(EACCES) + "\n", "theirs"},
        {"root_writes_keeping_their_access", root, 1, "", text_of(marker_bytes("held"))},
    };
    ASSERT_EQ(chmod(work().c_str(), 01777), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const fs::directory_entry& entry : fs::directory_iterator(work())) fs::remove_all(entry.path());
        OpenWatch watch(work());
        const pid_t held = launch(row.runner, "held", {"linkat:" + hold + ":when=1"});
        ASSERT_TRUE(watch.opened());
        std::this_thread::sleep_for(settle);
        const int theirs = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(theirs, 0);
        ASSERT_EQ(write(theirs, "theirs", 6), 6);
        ASSERT_EQ(fchown(theirs, other, other), 0);
        close(theirs);
        const Access made = access_of(path_);
        std::string errors;
        EXPECT_EQ(finish(held, "held", errors), row.status);
        EXPECT_EQ(errors, row.errors);
        EXPECT_EQ(access_of(path_), made);
        EXPECT_EQ(text_of(path_), row.content);
        EXPECT_EQ(entries(), std::vector<std::string>{"m.tqv"});
    }
}

// The owner's mode, an ACL entry or the owner itself changes while the
// held run gives its new file the old one's access: the change stands.
TEST_F(WriteRaces, AccessChangedDuringTheReplaceStands)
{
    const struct {
        const char* name;
        std::string change;
    } changes[] = {
        {"chmod", "chmod 600 "},
        {"setfacl", "setfacl -m u:4004:r "},
        {"chown", "chown 4003 "},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        make_old_file(owner, owners_group, 0644);
        OpenWatch watch(path_);
        const pid_t held = launch(as_owner, "held", {"fchmod:" + hold + ":when=1"});
        ASSERT_TRUE(watch.opened());
        std::this_thread::sleep_for(settle);
        run_command(change.change + path_);
        const Access changed = access_of(path_);
        EXPECT_EQ(finish(held, "held"), 1);
        EXPECT_EQ(access_of(path_), changed);
        EXPECT_EQ(read_file("m.tqv"), marker_bytes("held"));
        EXPECT_EQ(entries(), std::vector<std::string>{"m.tqv"});
    }
}

// Six runs at once, round after round, with nothing held: every one ends
// with the whole marker of one of them, and the access as it was.
TEST_F(WriteRaces, ManyRunsAtOnceKeepWhoMayUseTheFile)
{
    constexpr int rounds = 12, runs = 6;
    for (const Start& row : other_users_files) {
        SCOPED_TRACE(row.name);
        make_old_file(row.uid, row.gid, row.mode);
        if (row.acl != nullptr) run_command("setfacl -m " + std::string(row.acl) + " " + path_);
        const Access before = access_of(path_);
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            std::vector<pid_t> children;
            for (int run = 0; run < runs; ++run) children.push_back(launch(row.runner, "run-" + std::to_string(run)));
            for (int run = 0; run < runs; ++run) EXPECT_EQ(finish(children[run], "run-" + std::to_string(run)), 1);
            ASSERT_EQ(access_of(path_), before);
            const std::vector<std::uint8_t> now = read_file("m.tqv");
            int whole = 0;
            for (int run = 0; run < runs; ++run) whole += now == marker_bytes("run-" + std::to_string(run));
            ASSERT_EQ(whole, 1);
            ASSERT_EQ(entries(), std::vector<std::string>{"m.tqv"});
        }
    }
}
