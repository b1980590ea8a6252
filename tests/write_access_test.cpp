// Who may use PATH after a run. The tool runs as other users (setpriv, as
// root; no accounts needed) over files of other owners and groups, with
// ACLs, extended attributes and set-id bits, in sticky, set-group-id,
// append-only and read-only folders, and, in a mount namespace of the
// test's own, over a bind mount and on a full file system. After each run:
// its status and messages, the content, the owner, group and mode, the ACL
// and attributes as getfacl and getfattr show them before and after, and no
// stray file in the folder. Rows that cannot run here (not root, a tool
// missing, a file system without the flag) say so and skip; with
// SEALFORGE_REQUIRE_PRIVILEGED set, as in CI, they fail instead.
#include "file_access.hpp"
#include "marker_expectations.hpp"
#include "tool_runner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Users and groups by number alone: none of them needs an account.
constexpr unsigned owner = 4001, other = 4002, third = 4003;
constexpr unsigned users = 4100, team = 5000;

// Who runs the tool: root itself, or a user with a primary group and, where
// given, supplementary groups ("4100,5000").
struct Runner {
    unsigned uid = 0, gid = 0;
    const char* groups = nullptr;
};
const Runner root{};
const Runner as_owner{owner, owner};
const Runner as_other{other, other};

// A folder's or a file's mode and owners, as root makes them.
struct Node {
    unsigned mode, uid, gid;
};

class WriteAccess;

struct AccessCase {
    const char* name;
    Node folder;          // "d"
    bool file_exists;     // "d/m.tqv", holding an old marker
    Node file;
    Runner runner;
    int status;           // 1, or 2 with the system's reason `error`
    int error;
    void (*more)(WriteAccess&);  // what else the row sets up, or nullptr
    const char* needs = "";      // tools it needs beyond setpriv, getfacl and getfattr
    const char* refusal = nullptr;  // with status 2: the reason the tool gives instead of the system's
};

void PrintTo(const AccessCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriteAccess : public ToolRun, public testing::WithParamInterface<AccessCase> {
public:
    // A row that cannot run here: skipped, or failed where it must run.
    void cannot_run(const std::string& why)
    {
        if (std::getenv("SEALFORGE_REQUIRE_PRIVILEGED") != nullptr) {
            FAIL() << why << ", and SEALFORGE_REQUIRE_PRIVILEGED is set";
        } else {
            GTEST_SKIP() << why;
        }
    }

    // A row that cannot run on this kernel: skipped, required or not.
    void skip_for_the_kernel(const std::string& why) { GTEST_SKIP() << why; }

    // A mount that the row made itself, undone at the end; only ever in
    // the test's own mount namespace.
    bool has_private_mounts() const { return private_mounts_; }
    void note_mounted(const std::string& target) { mounted_.push_back(target); }

    void run_command(const std::string& command)
    {
        const std::string output = command_output(command);
        ASSERT_EQ(output.rfind("failed", 0), std::string::npos) << output;
    }

    // A mount of the row's own, in the test's private mount namespace.
    void mount_here(const char* source, const std::string& target, const char* type, unsigned long flags,
                    const char* options)
    {
        if (!private_mounts_) return cannot_run("no private mount namespace here");
        ASSERT_EQ(mount(source, target.c_str(), type, flags, options), 0) << target << ": " << std::strerror(errno);
        mounted_.push_back(target);
    }

    std::string path = "d/m.tqv";  // relative to work(), which is the current folder
    std::string folder = "d";
    std::string append_only;      // a folder made append-only, made plain again at the end
    unsigned umask = 022;
    std::uint64_t file_size_limit = 0;
    void (*check)(WriteAccess&) = nullptr;  // what the row checks beyond the common checks

protected:
    void SetUp() override
    {
        ToolRun::SetUp();
        if (geteuid() != 0) return cannot_run("not root: the tool cannot be run as other users");
        for (const char* tool : {"setpriv", "getfacl", "setfacl", "getfattr", "setfattr"})
            if (program_on_path(tool).empty()) return cannot_run(std::string(tool) + " not found (apt-get install util-linux acl attr)");
        if (std::string(GetParam().needs) == "chattr" && program_on_path("chattr").empty())
            return cannot_run("chattr not found (apt-get install e2fsprogs)");
        if (std::string(GetParam().needs) == "xfs" && (program_on_path("mkfs.xfs").empty() || program_on_path("xfs_io").empty()))
            return cannot_run("mkfs.xfs or xfs_io not found (apt-get install xfsprogs)");
        // The tool, copied where every runner may start it.
        fs::permissions(scratch(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        const fs::path copy = scratch() / "sealforge";
        fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / SEALFORGE_FILE_NAME, copy);
        program = copy.string();
        private_mounts_ = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        ASSERT_EQ(chdir(work().c_str()), 0);
        ASSERT_EQ(chmod(".", 0755), 0);
    }

    void TearDown() override
    {
        if (!append_only.empty()) command_output("chattr -a '" + append_only + "'");
        for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at) umount2(at->c_str(), MNT_DETACH);
        if (chdir("/") != 0) ADD_FAILURE() << "cannot leave the work folder";
        ToolRun::TearDown();
    }

private:
    bool private_mounts_ = false;
    std::vector<std::string> mounted_;
};

void make(const std::string& path, const Node& node)
{
    ASSERT_EQ(chown(path.c_str(), node.uid, node.gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), node.mode), 0) << path;  // after chown, which clears set-id bits
}

void write_old_marker(const std::string& path)
{
    const std::string old = text_of(marker_bytes("old"));
    std::ofstream(path, std::ios::binary) << old;
}

// The rows' extra set-ups.

void give_acl_and_user_attribute(WriteAccess& t)
{
    t.run_command("setfacl -m u:" + std::to_string(third) + ":rw " + t.path);
    t.run_command("setfattr -n user.note -v kept " + t.path);
}

void give_attributes_only_root_sees(WriteAccess& t)
{
    give_acl_and_user_attribute(t);
    t.run_command("setfattr -n trusted.note -v kept " + t.path);
}

void give_the_folder_a_default_acl(WriteAccess& t)
{
    t.run_command("setfacl -d -m u:" + std::to_string(third) + ":rwx " + t.folder);
}

void give_the_file_flags(WriteAccess& t)
{
    const std::string output = command_output("chattr +dA " + t.path);
    if (output.rfind("failed", 0) == 0) return t.cannot_run("the file system of the test folder keeps no file flags: " + output);
}

// The folder gives new files the nodump flag, which the old file lacks.
void give_the_folder_an_inherited_flag(WriteAccess& t)
{
    const std::string output = command_output("chattr +d " + t.folder);
    if (output.rfind("failed", 0) == 0) return t.cannot_run("the file system of the test folder keeps no file flags: " + output);
}

void give_a_second_link(WriteAccess& t)
{
    ASSERT_EQ(link(t.path.c_str(), "d/other.tqv"), 0);
    t.check = [](WriteAccess& t) {
        struct stat one, two;
        ASSERT_EQ(stat(t.path.c_str(), &one), 0);
        ASSERT_EQ(stat("d/other.tqv", &two), 0);
        EXPECT_EQ(one.st_ino, two.st_ino) << "the two names part";
        EXPECT_EQ(one.st_nlink, 2u);
    };
}

void limit_file_size_to_one_block(WriteAccess& t)
{
    t.file_size_limit = 512;  // ulimit -f 1
}

void bind_mount_another_file_over_it(WriteAccess& t)
{
    write_old_marker("mounted.tqv");
    t.mount_here("mounted.tqv", t.path, nullptr, MS_BIND, nullptr);
    t.check = [](WriteAccess&) { EXPECT_EQ(text_of("mounted.tqv"), text_of(marker_bytes("new"))); };
}

// A tiny file system of its own, filled up, with the old marker in it.
void fill_the_file_system(WriteAccess& t)
{
    t.mount_here("none", t.folder, "tmpfs", 0, "size=64k,mode=0755,uid=4001,gid=4001");
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) return;
    write_old_marker(t.path);
    make(t.path, {0644, owner, owner});
    const int filler = open("d/filler", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'f');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(filler);
}

void make_the_folder_append_only(WriteAccess& t)
{
    const std::string output = command_output("chattr +a " + t.folder);
    if (output.rfind("failed", 0) == 0) return t.cannot_run("the file system of the test folder keeps no append-only flag: " + output);
    t.append_only = t.folder;
}

// A path of 4090 bytes, short of PATH_MAX: folders of 250-byte names, to
// which the old marker, if any, moves.
void lengthen_the_path_to_4090_bytes(WriteAccess& t)
{
    const std::string name = "/m.tqv";
    std::string chain = "d";
    while (chain.size() + 1 + 250 + name.size() <= 4090) chain.append(1, '/').append(250, 'n');
    const std::size_t last = 4090 - chain.size() - 1 - name.size();
    chain.append(1, '/').append(last, 'n');
    ASSERT_TRUE(fs::create_directories(chain));
    if (fs::exists(t.path)) {
        ASSERT_EQ(rename(t.path.c_str(), (chain + name).c_str()), 0);
    }
    t.folder = chain;
    t.path = chain + name;
    ASSERT_EQ(t.path.size(), 4090u);
}

void narrow_the_umask(WriteAccess& t)
{
    t.umask = 027;
}

// cap_net_raw, permitted and effective, as setcap writes it (revision 2).
void give_file_capabilities(WriteAccess& t)
{
    t.run_command("setfattr -n security.capability -v 0x0100000200200000000000000000000000000000 " + t.path);
}

void give_file_capabilities_and_a_second_link(WriteAccess& t)
{
    give_file_capabilities(t);
    give_a_second_link(t);
}

// The folder becomes an XFS file system of its own, a loop-mounted image
// (a sparse file), and the old marker is made there, an empty file first
// given `attributes` by xfs_io, then its content.
void make_an_xfs_file(WriteAccess& t, const std::string& attributes)
{
    if (!t.has_private_mounts()) return t.cannot_run("no private mount namespace here");
    const std::string image = (t.scratch() / "xfs.img").string();
    t.run_command("truncate -s 320M " + image + " && mkfs.xfs -q " + image);
    if (testing::Test::HasFatalFailure()) return;
    const std::string mounted = command_output("mount -o loop " + image + " " + t.folder);
    if (mounted.rfind("failed", 0) == 0) {
        if (mounted.find("unknown filesystem type") != std::string::npos) {
            return t.skip_for_the_kernel("the kernel has no XFS: " + mounted);
        }
        return t.cannot_run("no loop mount of an XFS image here: " + mounted);
    }
    t.note_mounted(t.folder);
    ASSERT_EQ(chmod(t.folder.c_str(), 0755), 0);
    std::ofstream(t.path).close();
    t.run_command("xfs_io -c '" + attributes + "' " + t.path);
    write_old_marker(t.path);
    make(t.path, {0644, root.uid, root.gid});
}

const AccessCase access_cases[] = {
    // The folder forbids new files: the file is written in place, unless the
    // file-size limit is below the marker's size, when nothing changes.
    {"folder_forbidding_new_files", {0555, root.uid, root.gid}, true, {0666, other, other}, as_owner, 1, 0, nullptr},
    {"folder_forbidding_new_files_under_a_file_size_limit", {0555, root.uid, root.gid}, true, {0666, other, other},
     as_owner, 2, EFBIG, limit_file_size_to_one_block},
    // Root over a user's private file: it stays the user's.
    {"root_over_a_users_private_file", {0700, owner, owner}, true, {0600, owner, owner}, root, 1, 0, nullptr},
    {"root_over_a_users_set_id_file", {0755, owner, owner}, true, {06755, owner, owner}, root, 1, 0, nullptr},
    {"owner_over_own_set_id_file", {0755, owner, owner}, true, {06755, owner, owner}, as_owner, 1, 0, nullptr},
    // A member of `users` (primary) and `team` over another member's file
    // of group `team`: it keeps its owner and group.
    {"group_member_over_anothers_group_file", {0775, owner, team}, true, {0660, owner, team},
     {other, users, "4100,5000"}, 1, 0, nullptr},
    // ACL entries and attributes are kept exactly, the ACL's mask too.
    {"acl_entry_and_user_attribute", {0755, owner, owner}, true, {0640, owner, owner}, as_owner, 1, 0,
     give_acl_and_user_attribute},
    {"acl_entry_and_trusted_attribute_root_runs", {0755, owner, owner}, true, {0640, owner, owner}, root, 1, 0,
     give_attributes_only_root_sees},
    {"folder_default_acl_not_given_to_the_file", {0755, owner, owner}, true, {0644, owner, owner}, as_owner, 1, 0,
     give_the_folder_a_default_acl},
    // File flags are kept, and a folder's flags are not given to the file.
    {"file_flags", {0755, owner, owner}, true, {0644, owner, owner}, as_owner, 1, 0, give_the_file_flags, "chattr"},
    {"folder_flag_not_given_to_the_file", {0755, owner, owner}, true, {0644, owner, owner}, as_owner, 1, 0,
     give_the_folder_an_inherited_flag, "chattr"},
    // A file the runner may not write is refused, in a folder it may write.
    {"own_read_only_file", {0755, owner, owner}, true, {0444, owner, owner}, as_owner, 2, EACCES, nullptr},
    {"anothers_file_in_a_writable_folder", {0777, other, other}, true, {0644, other, other}, as_owner, 2, EACCES,
     nullptr},
    // Sticky folders: another user's writable file is written in place.
    {"sticky_folder", {01777, root.uid, root.gid}, true, {0666, other, other}, as_owner, 1, 0, nullptr},
    {"sticky_set_group_id_folder", {03775, root.uid, team}, true, {0666, other, team}, {owner, owner, "4001,5000"},
     1, 0, nullptr},
    {"bind_mounted_file", {0755, root.uid, root.gid}, true, {0644, root.uid, root.gid}, root, 1, 0,
     bind_mount_another_file_over_it},
    // (The old marker is made on the file system mounted there.)
    {"full_file_system_over_an_old_marker", {0755, owner, owner}, false, {}, as_owner, 1, 0, fill_the_file_system},
    {"path_of_4090_bytes", {0755, root.uid, root.gid}, true, {0644, root.uid, root.gid}, root, 1, 0,
     lengthen_the_path_to_4090_bytes},
    {"new_file_at_a_path_of_4090_bytes", {0755, root.uid, root.gid}, false, {}, root, 1, 0,
     lengthen_the_path_to_4090_bytes},
    {"append_only_folder", {0755, root.uid, root.gid}, true, {0644, root.uid, root.gid}, root, 1, 0,
     make_the_folder_append_only, "chattr"},
    {"new_file_in_an_append_only_folder", {0755, root.uid, root.gid}, false, {}, root, 1, 0,
     make_the_folder_append_only, "chattr"},
    {"hard_links", {0755, owner, owner}, true, {0644, owner, owner}, as_owner, 1, 0, give_a_second_link},
    // Written in place, a set-ID file loses its bits where the runner lacks
    // CAP_FSETID, and a file its capabilities whoever writes it: refused
    // where they cannot be put back, kept by root.
    {"owner_over_own_set_user_id_file_with_a_second_link", {0755, owner, owner}, true, {04755, owner, owner},
     as_owner, 2, 0, give_a_second_link, "", "writing it would clear its set-ID bits"},
    {"owner_over_own_set_group_id_file_with_a_second_link", {0755, owner, owner}, true, {02755, owner, owner},
     as_owner, 2, 0, give_a_second_link, "", "writing it would clear its set-ID bits"},
    {"owner_over_own_set_id_file_with_a_second_link", {0755, owner, owner}, true, {06755, owner, owner}, as_owner,
     2, 0, give_a_second_link, "", "writing it would clear its set-ID bits"},
    {"root_over_a_users_set_id_file_with_a_second_link", {0755, owner, owner}, true, {06755, owner, owner}, root, 1,
     0, give_a_second_link},
    {"owner_over_own_file_with_capabilities", {0755, owner, owner}, true, {0755, owner, owner}, as_owner, 2, 0,
     give_file_capabilities, "", "writing it would clear its file capabilities"},
    {"root_over_a_file_with_capabilities", {0755, owner, owner}, true, {0755, owner, owner}, root, 1, 0,
     give_file_capabilities},
    {"root_over_a_file_with_capabilities_and_a_second_link", {0755, owner, owner}, true, {0755, owner, owner}, root,
     1, 0, give_file_capabilities_and_a_second_link},
    // XFS keeps attributes that a new file would not have: written in place.
    {"xfs_extent_size_hint", {0755, root.uid, root.gid}, false, {}, root, 1, 0,
     [](WriteAccess& t) { make_an_xfs_file(t, "extsize 1m"); }, "xfs"},
    {"xfs_no_defrag_flag", {0755, root.uid, root.gid}, false, {}, root, 1, 0,
     [](WriteAccess& t) { make_an_xfs_file(t, "chattr +f"); }, "xfs"},
    {"xfs_project_id", {0755, root.uid, root.gid}, false, {}, root, 1, 0,
     [](WriteAccess& t) { make_an_xfs_file(t, "chproj 42"); }, "xfs"},
    // A new file is the runner's, with 0666 less the umask, in the folder's
    // group where the folder is set-group-id.
    {"new_file", {0777, root.uid, root.gid}, false, {}, as_owner, 1, 0, narrow_the_umask},
    {"new_file_in_a_set_group_id_folder", {02775, root.uid, team}, false, {}, {owner, owner, "4001,5000"}, 1, 0,
     narrow_the_umask},
    {"new_file_where_the_folder_forbids_new_files", {0555, root.uid, root.gid}, false, {}, as_owner, 2, EACCES,
     nullptr},
};

TEST_P(WriteAccess, RunLeavesWhoMayUseTheFileAsItWas)
{
    const AccessCase& c = GetParam();
    ASSERT_EQ(mkdir("d", 0755), 0);
    make(folder, c.folder);
    if (c.file_exists) {
        write_old_marker(path);
        make(path, c.file);
    }
    if (c.more != nullptr) c.more(*this);
    if (HasFatalFailure() || IsSkipped()) return;

    const bool existed = access(path.c_str(), F_OK) == 0;
    const Access before = access_of(path);
    const std::string content_before = existed ? text_of(path) : std::string();
    const std::vector<std::string> names_before = names_in(folder);

    RunOptions options;
    options.umask = umask;
    if (file_size_limit != 0) options.file_size_limit = file_size_limit;
    if (c.runner.uid != 0) {
        options.wrapper = {program_on_path("setpriv"), "--reuid=" + std::to_string(c.runner.uid),
                           "--regid=" + std::to_string(c.runner.gid)};
        options.wrapper.push_back(c.runner.groups != nullptr ? std::string("--groups=") + c.runner.groups
                                                             : std::string("--clear-groups"));
    }
    const ToolResult r = run({path, "new"}, options);

    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 1) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, creation_line(path, "new") + "Done\n");
        EXPECT_EQ(text_of(path), text_of(marker_bytes("new")));
    } else {
        const std::string why = c.refusal != nullptr ? std::string(c.refusal) : reason(c.error);
        EXPECT_EQ(r.err, "sealforge: " + path + ": " + why + "\n");
        EXPECT_EQ(text_of(path), content_before);
    }
    std::vector<std::string> names_after = names_before;
    if (!existed && c.status == 1) {
        names_after.push_back("m.tqv");
        std::sort(names_after.begin(), names_after.end());
    }
    EXPECT_EQ(names_in(folder), names_after) << "a stray file in the folder";

    if (existed) {
        EXPECT_EQ(access_of(path), before) << "who may use the file changed";
    } else if (c.status == 1) {
        const Access made = access_of(path);
        struct stat folder_status;
        ASSERT_EQ(stat(folder.c_str(), &folder_status), 0);
        EXPECT_EQ(made.uid, c.runner.uid);
        EXPECT_EQ(made.gid, folder_status.st_mode & S_ISGID ? folder_status.st_gid : c.runner.gid);
        EXPECT_EQ(made.mode, 0666 & ~umask);
    } else {
        EXPECT_FALSE(fs::exists(path));
    }
    if (check != nullptr) check(*this);
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteAccess, testing::ValuesIn(access_cases),
                         [](const testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

}  // namespace
