// The write steps on Linux (see write_steps.hpp): unnamed files, extended
// attributes, file flags, file-system attributes and capabilities are used
// where the file system and the kernel have them.
#include "platform/posix.hpp"
#include "platform/write_steps.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::write {

namespace {

using posix::errno_error;
using posix::system_error;

using PathBuffer = char[PATH_MAX];

int descriptor(const File& file)
{
    return static_cast<int>(file.handle());
}

bool copy_path(PathBuffer& to, const char* from, Error& error)
{
    const std::size_t length = std::strlen(from);
    if (length >= sizeof to) {
        error = system_error(ENAMETOOLONG);
        return false;
    }
    std::memcpy(to, from, length + 1);
    return true;
}

// The length of the folder part of `path`, with its slash ("" for a bare name).
std::size_t folder_length(const char* path)
{
    const char* const slash = std::strrchr(path, '/');
    return slash != nullptr ? static_cast<std::size_t>(slash - path) + 1 : 0;
}

// Follows `path` through symbolic links to the name it finally stands for,
// which need not exist yet (a dangling link names the file to create).
// `exists` tells whether it does, and `status` is then its own.
bool follow_links(const char* path, PathBuffer& target, struct stat& status, bool& exists, Error& error)
{
    if (!copy_path(target, path, error)) return false;
    for (int depth = 0;; ++depth) {
        exists = lstat(target, &status) == 0;
        if (!exists) {
            if (errno == ENOENT) return true;
            error = errno_error();
            return false;
        }
        if (!S_ISLNK(status.st_mode)) return true;
        if (depth == 40) {  // as the kernel's own limit on a chain of links
            error = system_error(ELOOP);
            return false;
        }
        PathBuffer link;
        const ssize_t length = readlink(target, link, sizeof link);
        if (length < 0) {
            error = errno_error();
            return false;
        }
        if (static_cast<std::size_t>(length) == sizeof link) {
            error = system_error(ENAMETOOLONG);
            return false;
        }
        link[length] = '\0';
        // A relative link is read from the folder that holds the link.
        const std::size_t keep = link[0] == '/' ? 0 : folder_length(target);
        if (keep + static_cast<std::size_t>(length) >= sizeof target) {
            error = system_error(ENAMETOOLONG);
            return false;
        }
        std::memcpy(target + keep, link, static_cast<std::size_t>(length) + 1);
    }
}

// Opens the folder of `path`, which names the file at the place.
bool open_place(const char* path, Place& place, Error& error)
{
    place.path = path;
    place.folder_part = folder_length(place.path);
    if (place.folder_part >= PATH_MAX) {
        error = system_error(ENAMETOOLONG);
        return false;
    }
    place.name = place.path + place.folder_part;
    PathBuffer folder_path;
    const char* folder = ".";
    if (place.folder_part > 0) {
        std::memcpy(folder_path, place.path, place.folder_part);  // shorter than the whole path
        folder_path[place.folder_part] = '\0';
        folder = folder_path;
    }
    // Read access lets the folder's flags be read; a folder that may only be
    // searched is still a place to write in.
    int handle = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0 && errno == EACCES) handle = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) {
        error = errno_error();
        return false;
    }
    place.folder.hold(handle);
    return true;
}

// Whether a hidden name made in the folder can surely be removed again: not
// in an append-only folder, which lets names be made but never removed or
// renamed, nor where the folder's flags cannot be read.
bool folder_takes_back_names(const File& folder)
{
    int flags = 0;
    if (ioctl(descriptor(folder), FS_IOC_GETFLAGS, &flags) == 0) return (flags & FS_APPEND_FL) == 0;
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL;  // a file system with no such flags
}

// Links the unnamed file `file` into the folder as `name`.
bool link_unnamed(const File& file, const Place& place, const char* name)
{
    if (linkat(descriptor(file), "", descriptor(place.folder), name, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT) return false;
    // Kernels that let only privileged callers link a file by its descriptor
    // still let anyone link it through /proc.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", descriptor(file));
    return linkat(AT_FDCWD, self, descriptor(place.folder), name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives `made` the first free hidden name, by linking it in where it is
// unnamed, else by creating it under that name with `mode`.
bool give_hidden_name(const Place& place, mode_t mode, const char* tag, NewFile& made, Error& error)
{
    const unsigned long process = static_cast<unsigned long>(getpid());
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!hidden_name(place.name, tag, process, attempt, made.name, sizeof made.name)) {
            error = system_error(ENAMETOOLONG);
            return false;
        }
        if (made.file.is_open()) {
            made.named = link_unnamed(made.file, place, made.name);
        } else {
            const int file =
                openat(descriptor(place.folder), made.name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
            made.named = file >= 0;
            if (made.named) made.file.hold(file);
        }
        if (made.named) return true;
        if (errno != EEXIST) break;
    }
    error = errno_error();
    return false;
}

// The names of a file's extended attributes, each ended by a zero byte; none
// where the file system keeps none.
ssize_t list_attributes(int file, char* names, std::size_t size)
{
    const ssize_t length = flistxattr(file, names, size);
    return length < 0 && errno == ENOTSUP ? 0 : length;
}

bool listed(const char* names, ssize_t length, const char* name)
{
    for (const char* at = names; at < names + length; at += std::strlen(at) + 1)
        if (std::strcmp(at, name) == 0) return true;
    return false;
}

// Room for two files' lists of extended attributes and a value of each.
struct AttributeRoom {
    char from_names[XATTR_LIST_MAX], to_names[XATTR_LIST_MAX];
    char from_value[XATTR_SIZE_MAX], to_value[XATTR_SIZE_MAX];
};

// Gives `to` exactly the extended attributes of `from`, its access ACL
// (system.posix_acl_access) among them: each of `from`'s is set where `to`
// lacks it or holds another value, and each that only `to` has (such as an
// ACL that the folder's default ACL gave the new file) is removed. False
// where any of them cannot be read, set or removed.
bool copy_attributes(int from, int to)
{
    AttributeRoom room;  // on the stack: only the pages used are touched
    const ssize_t from_length = list_attributes(from, room.from_names, sizeof room.from_names);
    const ssize_t to_length = list_attributes(to, room.to_names, sizeof room.to_names);
    if (from_length < 0 || to_length < 0) return false;
    for (const char* name = room.from_names; name < room.from_names + from_length; name += std::strlen(name) + 1) {
        const ssize_t size = fgetxattr(from, name, room.from_value, sizeof room.from_value);
        if (size < 0) return false;
        const ssize_t now = listed(room.to_names, to_length, name)
                                ? fgetxattr(to, name, room.to_value, sizeof room.to_value)
                                : -1;
        if (now == size && std::memcmp(room.from_value, room.to_value, static_cast<std::size_t>(size)) == 0) continue;
        if (fsetxattr(to, name, room.from_value, static_cast<std::size_t>(size), 0) != 0) return false;
    }
    for (const char* name = room.to_names; name < room.to_names + to_length; name += std::strlen(name) + 1)
        if (!listed(room.from_names, from_length, name) && fremovexattr(to, name) != 0) return false;
    return true;
}

// A file's flags (nodump, noatime, no copy-on-write and the like), less
// those the file system sets itself from how the file is laid out; -1 where
// the file system keeps no flags.
int file_flags(int file)
{
    constexpr int layout = FS_EXTENT_FL | FS_HUGE_FILE_FL | FS_INLINE_DATA_FL | FS_EOFBLOCKS_FL | FS_COMPRBLK_FL |
                           FS_DIRTY_FL;
    int flags = 0;
    return ioctl(file, FS_IOC_GETFLAGS, &flags) == 0 ? flags & ~layout : -1;
}

// Whether two files have the same file-system attributes beyond the flags
// (the extended flags, extent-size hints and project id that XFS, for one,
// keeps), less the flags that say how the file is laid out; the same where
// the file system keeps none for either.
bool same_file_system_attributes(int one, int two)
{
    fsxattr first{}, second{};
    const bool first_known = ioctl(one, FS_IOC_FSGETXATTR, &first) == 0;
    const bool second_known = ioctl(two, FS_IOC_FSGETXATTR, &second) == 0;
    if (!first_known || !second_known) return first_known == second_known;
    constexpr unsigned layout = FS_XFLAG_PREALLOC | FS_XFLAG_HASATTR;
    return (first.fsx_xflags & ~layout) == (second.fsx_xflags & ~layout) && first.fsx_extsize == second.fsx_extsize &&
           first.fsx_projid == second.fsx_projid && first.fsx_cowextsize == second.fsx_cowextsize;
}

bool has_capability(int capability)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[capability / 32].effective >> (capability % 32) & 1) != 0;
}

// Whether the runner is in `group`; with more supplementary groups than are
// looked at, taken as not, so that a bit that may be lost is refused.
bool in_group(gid_t group)
{
    if (getegid() == group) return true;
    gid_t groups[256];
    const int count = getgroups(256, groups);
    for (int at = 0; at < count; ++at)
        if (groups[at] == group) return true;
    return false;
}

bool same_file(int stream, const struct stat& file)
{
    struct stat status;
    return fstat(stream, &status) == 0 && status.st_dev == file.st_dev && status.st_ino == file.st_ino;
}

}  // namespace

bool close_handle(Handle handle, Error& error)
{
    if (close(static_cast<int>(handle)) == 0) return true;
    error = errno_error();
    return false;
}

std::size_t write_some(Handle file, const char* bytes, std::size_t size, Error& error)
{
    for (;;) {
        const ssize_t count = ::write(static_cast<int>(file), bytes, size);
        if (count > 0) return static_cast<std::size_t>(count);
        if (count < 0 && errno == EINTR) continue;
        error = count < 0 ? errno_error() : system_error(EIO);
        return 0;
    }
}

bool find_target(const char* path, Place& place, Found& found, Error& error)
{
    struct stat status;
    if (lstat(path, &status) != 0) {
        if (errno != ENOENT) {  // a file that cannot be examined is not a new one
            error = errno_error();
            return false;
        }
        found = Found::nothing;
        return open_place(path, place, error);
    }
    found = Found::other;
    if (S_ISREG(status.st_mode)) {
        found = Found::regular;
        return open_place(path, place, error);
    }
    if (!S_ISLNK(status.st_mode)) return true;
    // What the link finally names, and by which name. A link that only the
    // kernel can follow (/dev/stdout into /proc) names no such file: what it
    // leads to is then written as it is.
    const bool reached = stat(path, &status) == 0;
    if (!reached && errno != ENOENT) {
        error = errno_error();
        return false;
    }
    struct stat named;
    bool exists = false;
    if (!follow_links(path, place.followed, named, exists, error)) return false;
    if (!reached && !exists) {
        found = Found::nothing;
    } else if (reached && exists && S_ISREG(status.st_mode) && named.st_dev == status.st_dev &&
               named.st_ino == status.st_ino) {
        found = Found::regular;
    } else {
        return true;
    }
    return open_place(place.followed, place, error);
}

bool open_path(const char* path, const Place&, File& file, Error& error)
{
    const int handle = open(path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (handle < 0) {
        error = errno_error();
        return false;
    }
    file.hold(handle);
    return true;
}

Step open_old(const Place& place, OldFile& old, Error& error)
{
    const int file = openat(descriptor(place.folder), place.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        if (errno == ENOENT || errno == ELOOP) return Step::again;  // removed, or made a link, meanwhile
        error = errno_error();
        return Step::failed;
    }
    old.file.hold(file);
    if (fstat(file, &old.seen) != 0) {
        error = errno_error();
        return Step::failed;
    }
    return old.seen.st_nlink == 0 ? Step::again : Step::done;  // replaced meanwhile: PATH names another file
}

bool is_regular(const OldFile& old)
{
    return S_ISREG(old.seen.st_mode);
}

bool must_write_in_place(const Place& place, const OldFile& old)
{
    return old.seen.st_nlink != 1 || !folder_takes_back_names(place.folder);
}

// A new file in the folder, unnamed (so that no failure before it is whole
// can leave a name behind), or created under a hidden name where the file
// system has no unnamed files and the folder lets that name be removed.
bool create_new(const Place& place, const OldFile* old, const char* tag, NewFile& made, Error& error)
{
    const mode_t mode = old != nullptr ? 0600 : 0666;
    const int file = openat(descriptor(place.folder), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (file >= 0) {
        made.file.hold(file);
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        error = errno_error();
        return false;
    }
    if (!folder_takes_back_names(place.folder)) {
        error = system_error(EPERM);
        return false;
    }
    return give_hidden_name(place, mode, tag, made, error);
}

// The owner and group first, then the extended attributes (the ACL among
// them), compared flags and file-system attributes, and last the mode
// bits, set-ID bits included, since both the write and the change of owner
// clear those; then the mode as the system kept it.
Step take_access(const OldFile& old, NewFile& made, Error& error)
{
    const int from = descriptor(old.file), to = descriptor(made.file);
    const struct stat& was = old.seen;
    // The new file has none of the old one's flags and may have taken some
    // from the folder: where they differ, it would show.
    if (fchown(to, was.st_uid, was.st_gid) != 0 || !copy_attributes(from, to) || file_flags(to) != file_flags(from) ||
        !same_file_system_attributes(from, to))
        return Step::declined;
    struct stat now;
    if (fchmod(to, was.st_mode & 07777) != 0 || fstat(to, &now) != 0) {
        error = errno_error();
        return Step::failed;
    }
    // A set-group-ID bit for a group the runner is not in is not kept.
    return (now.st_mode & 07777) == (was.st_mode & 07777) ? Step::done : Step::declined;
}

Change change_since_taken(OldFile& old, Error& error)
{
    struct stat now;
    if (fstat(descriptor(old.file), &now) != 0) {
        error = errno_error();
        return Change::failed;
    }
    const struct stat was = old.seen;
    old.seen = now;
    if (now.st_nlink == 0) return Change::gone;
    if (now.st_nlink != 1) return Change::links;
    const bool same = now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec &&
                      now.st_mode == was.st_mode && now.st_uid == was.st_uid && now.st_gid == was.st_gid;
    return same ? Change::none : Change::access;
}

Step put_over(const Place& place, OldFile&, NewFile& made, const char* tag, Error& error)
{
    if (!made.named && !give_hidden_name(place, 0, tag, made, error))
        return refusal(error) ? Step::declined : Step::failed;
    if (!made.file.close(error)) return Step::failed;
    if (renameat(descriptor(place.folder), made.name, descriptor(place.folder), place.name) == 0) return Step::done;
    error = errno_error();
    return refusal(error) ? Step::declined : Step::failed;
}

// An unnamed file is linked in, which fails where the name exists; a named
// one is renamed without replacing, or, on a file system that cannot do
// that, linked in and its hidden name removed.
Step put_new(const Place& place, NewFile& made, Error& error)
{
    const int folder = descriptor(place.folder);
    if (!made.named) {
        made.named = made.at_path = link_unnamed(made.file, place, place.name);
        if (made.named) return made.file.close(error) ? Step::done : Step::failed;
    } else if (made.file.close(error)) {
        if (renameat2(folder, made.name, folder, place.name, RENAME_NOREPLACE) == 0) return Step::done;
        if (errno == EINVAL && linkat(folder, made.name, folder, place.name, 0) == 0) {
            if (unlinkat(folder, made.name, 0) == 0) {
                made.named = false;
                return Step::done;
            }
        }
    } else {
        return Step::failed;
    }
    if (errno == EEXIST) return Step::again;  // taken meanwhile
    error = errno_error();
    return Step::failed;
}

bool remove_new(const Place& place, NewFile& made, WriteOutcome& outcome)
{
    if (!made.named) return true;
    const char* const name = made.at_path ? place.name : made.name;
    if (unlinkat(descriptor(place.folder), name, 0) == 0) {
        made.named = false;
        return true;
    }
    outcome.leftover_error = errno_error();
    std::snprintf(outcome.leftover_name, sizeof outcome.leftover_name, "%.*s%s", static_cast<int>(place.folder_part),
                  place.path, name);
    outcome.left_behind = true;
    return false;
}

// How the folder or the file system turns a new file away (a folder that
// forbids new files, a sticky or append-only folder, a mount point, no room,
// a name too long).
bool refusal(const Error& error)
{
    switch (error.number) {
    case EACCES: case EPERM: case EBUSY: case EXDEV: case ENOSPC: case EDQUOT: case ENAMETOOLONG: case EMLINK:
        return true;
    default:
        return false;
    }
}

bool standard_stream_known_in_place()
{
    struct stat output, error;
    return (fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode) && output.st_nlink > 1) ||
           (fstat(STDERR_FILENO, &error) == 0 && S_ISREG(error.st_mode) && error.st_nlink > 1);
}

bool examine_old(const Place& place, OldFile& old)
{
    return fstatat(descriptor(place.folder), place.name, &old.seen, AT_SYMLINK_NOFOLLOW) == 0 && is_regular(old);
}

bool is_standard_stream(const OldFile& old)
{
    return same_file(STDOUT_FILENO, old.seen) || same_file(STDERR_FILENO, old.seen);
}

// The system clears the set-user-ID bit, and the set-group-ID bit where the
// group may execute the file or the runner is not in its group, on a write
// by a runner without CAP_FSETID; and it drops file capabilities on any
// write, which only a runner with CAP_SETFCAP may put back.
WriteRefusal check_privileges(OldFile& old, Error& error)
{
    const mode_t mode = old.seen.st_mode;
    const bool group_bit_cleared = (mode & S_ISGID) != 0 && ((mode & S_IXGRP) != 0 || !in_group(old.seen.st_gid));
    if (((mode & S_ISUID) != 0 || group_bit_cleared) && !has_capability(CAP_FSETID)) return WriteRefusal::set_id_bits;
    const ssize_t size = fgetxattr(descriptor(old.file), "security.capability", old.capability, sizeof old.capability);
    if (size < 0) {
        if (errno != ENODATA && errno != ENOTSUP) error = errno_error();
        return WriteRefusal::none;
    }
    if (!has_capability(CAP_SETFCAP)) return WriteRefusal::file_capabilities;
    old.capability_size = static_cast<std::size_t>(size);
    return WriteRefusal::none;
}

// The file-size limit, and room on the disk, reserved with fallocate (a
// file system without it gets the write as it is, over the blocks the file
// has).
bool make_room(OldFile& old, std::size_t size, Error& error)
{
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur < size) {
        error = system_error(EFBIG);
        return false;
    }
    if (fallocate(descriptor(old.file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP) {
        error = errno_error();
        return false;
    }
    return true;
}

bool cut_to(OldFile& old, std::size_t size, Error& error)
{
    if (old.seen.st_size <= static_cast<off_t>(size) || ftruncate(descriptor(old.file), static_cast<off_t>(size)) == 0)
        return true;
    error = errno_error();
    return false;
}

bool restore_privileges(OldFile& old, Error& error)
{
    if (old.capability_size == 0 ||
        fsetxattr(descriptor(old.file), "security.capability", old.capability, old.capability_size, 0) == 0)
        return true;
    error = errno_error();
    return false;
}

}  // namespace platform::write
