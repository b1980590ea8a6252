// Writing a whole file on POSIX systems (Linux: unnamed files, extended
// attributes and file flags are used where the file system has them).
#include "platform/posix.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

using posix::errno_error;
using posix::system_error;

using PathBuffer = char[PATH_MAX];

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

// Writes all the bytes at the file's position; `written` counts those that
// got there, also when a later part fails.
bool write_all(int file, const void* bytes, std::size_t size, std::size_t& written, Error& error)
{
    const char* const at = static_cast<const char*>(bytes);
    written = 0;
    while (written < size) {
        const ssize_t count = write(file, at + written, size - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            error = count < 0 ? errno_error() : system_error(EIO);
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

bool write_all(int file, const void* bytes, std::size_t size, Error& error)
{
    std::size_t written;
    return write_all(file, bytes, size, written, error);
}

bool close_checked(int file, Error& error)
{
    if (close(file) == 0) return true;
    error = errno_error();
    return false;
}

// Opens `path` without creating it, writes the bytes, closes: the way to
// reach a device or a FIFO, which are never replaced or removed.
bool write_to_path(const char* path, const void* bytes, std::size_t size, Error& error)
{
    const int file = open(path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        error = errno_error();
        return false;
    }
    Error close_error;
    const bool written = write_all(file, bytes, size, error);
    if (!close_checked(file, close_error) && written) {
        error = close_error;
        return false;
    }
    return written;
}

// Where the file to write sits: its folder, open, and its name there. Every
// other name is made relative to the folder, so any path the system takes
// works, however long, and the folder stays the same one throughout.
struct Place {
    int folder = -1;
    const char* name = nullptr;
    std::size_t folder_part = 0;  // the length of the folder's part of the path
};

bool open_place(const char* target, Place& place, Error& error)
{
    static PathBuffer folder_path;
    place.folder_part = folder_length(target);
    place.name = target + place.folder_part;
    const char* folder = ".";
    if (place.folder_part > 0) {
        std::memcpy(folder_path, target, place.folder_part);  // shorter than the whole path
        folder_path[place.folder_part] = '\0';
        folder = folder_path;
    }
    // Read access lets the folder's flags be read; a folder that may only be
    // searched is still a place to write in.
    place.folder = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (place.folder < 0 && errno == EACCES) place.folder = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (place.folder >= 0) return true;
    error = errno_error();
    return false;
}

// Whether a hidden name made in the folder can surely be removed again: not
// in an append-only folder, which lets names be made but never removed or
// renamed, nor where the folder's flags cannot be read.
bool folder_takes_back_names(int folder)
{
    int flags = 0;
    if (ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0) return (flags & FS_APPEND_FL) == 0;
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL;  // a file system with no such flags
}

// How the folder or the file system turns a new file away (a folder that
// forbids new files, a sticky or append-only folder, a mount point, no room,
// a name too long), as against a failure of the device: where a new file is
// turned away, the old file can still be written in place.
bool refusal(const Error& error)
{
    switch (error.number) {
    case EACCES: case EPERM: case EBUSY: case EXDEV: case ENOSPC: case EDQUOT: case ENAMETOOLONG: case EMLINK:
        return true;
    default:
        return false;
    }
}

// The new file, written before it takes PATH's place.
struct NewFile {
    int file = -1;
    bool named = false;        // it has a name in the folder...
    bool at_path = false;      // ...and that name is PATH's own
    char name[NAME_MAX + 1];   // its hidden name, ".NAME.sealforge-PID-N"
};

// Links the unnamed file `file` into the folder as `name`.
bool link_unnamed(int file, const Place& place, const char* name)
{
    if (linkat(file, "", place.folder, name, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT) return false;
    // Kernels that let only privileged callers link a file by its descriptor
    // still let anyone link it through /proc.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file);
    return linkat(AT_FDCWD, self, place.folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives `made` the first free hidden name, by linking it in where it is
// unnamed, else by creating it under that name with `mode`.
bool give_hidden_name(const Place& place, mode_t mode, NewFile& made, Error& error)
{
    const int base_kept = static_cast<int>(std::min<std::size_t>(std::strlen(place.name), 200));  // NAME_MAX room
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(made.name, sizeof made.name, ".%.*s.sealforge-%ld-%u", base_kept, place.name,
                      static_cast<long>(getpid()), attempt);
        if (made.file >= 0) {
            made.named = link_unnamed(made.file, place, made.name);
        } else {
            made.file = openat(place.folder, made.name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
            made.named = made.file >= 0;
        }
        if (made.named) return true;
        if (errno != EEXIST) break;
    }
    error = errno_error();
    return false;
}

// A new file in the folder, unnamed (so that no failure before it is whole
// can leave a name behind), or created under a hidden name where the file
// system has no unnamed files and the folder lets that name be removed.
bool create_new_file(const Place& place, mode_t mode, NewFile& made, Error& error)
{
    made.file = openat(place.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (made.file >= 0) return true;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        error = errno_error();
        return false;
    }
    if (!folder_takes_back_names(place.folder)) {
        error = system_error(EPERM);
        return false;
    }
    return give_hidden_name(place, mode, made, error);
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

// Gives `to` exactly the extended attributes of `from`, its access ACL
// (system.posix_acl_access) among them: each of `from`'s is set where `to`
// lacks it or holds another value, and each that only `to` has (such as an
// ACL that the folder's default ACL gave the new file) is removed. False
// where any of them cannot be read, set or removed.
bool copy_attributes(int from, int to)
{
    static char from_names[XATTR_LIST_MAX], to_names[XATTR_LIST_MAX];
    static char from_value[XATTR_SIZE_MAX], to_value[XATTR_SIZE_MAX];
    const ssize_t from_length = list_attributes(from, from_names, sizeof from_names);
    const ssize_t to_length = list_attributes(to, to_names, sizeof to_names);
    if (from_length < 0 || to_length < 0) return false;
    for (const char* name = from_names; name < from_names + from_length; name += std::strlen(name) + 1) {
        const ssize_t size = fgetxattr(from, name, from_value, sizeof from_value);
        if (size < 0) return false;
        const ssize_t now = listed(to_names, to_length, name) ? fgetxattr(to, name, to_value, sizeof to_value) : -1;
        if (now == size && std::memcmp(from_value, to_value, static_cast<std::size_t>(size)) == 0) continue;
        if (fsetxattr(to, name, from_value, static_cast<std::size_t>(size), 0) != 0) return false;
    }
    for (const char* name = to_names; name < to_names + to_length; name += std::strlen(name) + 1)
        if (!listed(from_names, from_length, name) && fremovexattr(to, name) != 0) return false;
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

// How an attempt to put a complete new file in PATH's place ended.
enum class Renamed {
    yes,       // PATH is the new file
    failed,    // PATH is as it was, and `outcome` says why
    declined,  // PATH is as it was and may still be written in place
};

// Puts a complete new file in PATH's place. It is written in full while
// unnamed (or under its hidden name), then, for a file it replaces, given
// that file's owner, group, extended attributes (its ACL among them) and,
// last, mode bits, set-id bits included, since both the write and the change
// of owner clear those, and checked to have that file's flags; only then is it linked in under PATH (a new name) or
// renamed over PATH. Where nobody could tell it from the old file, that is;
// else, and where the folder or the file system turns it away, no name is
// left and the attempt is declined. `old` is the open old file or -1.
Renamed put_new_file(const Place& place, int old, const struct stat& old_status, const void* bytes, std::size_t size,
                     WriteOutcome& outcome)
{
    NewFile made;
    Error& error = outcome.error;
    bool whole = create_new_file(place, old >= 0 ? 0600 : 0666, made, error) &&
                 write_all(made.file, bytes, size, error);
    bool declined = !whole && refusal(error);
    if (whole && old >= 0) {
        // The new file has none of the old one's flags and may have taken
        // some from the folder: where they differ, it would show.
        if (fchown(made.file, old_status.st_uid, old_status.st_gid) != 0 || !copy_attributes(old, made.file) ||
            file_flags(made.file) != file_flags(old)) {
            whole = false;
            declined = true;
        } else if (fchmod(made.file, old_status.st_mode & 07777) != 0) {
            whole = false;
            error = errno_error();
        }
    }
    // A new name takes the unnamed file straight away; a file to replace,
    // and a name that has appeared meanwhile, take it through a hidden name.
    if (whole && !made.named) {
        made.at_path = old < 0 && link_unnamed(made.file, place, place.name);
        made.named = made.at_path;
        if (!made.at_path && (old >= 0 || errno == EEXIST)) {
            whole = give_hidden_name(place, 0, made, error);
        } else if (!made.at_path) {
            whole = false;
            error = errno_error();
        }
        declined = !whole && refusal(error);
    }
    if (made.file >= 0) {
        Error close_error;
        if (!close_checked(made.file, close_error) && whole) {
            error = close_error;
            whole = false;
        }
    }
    if (whole && !made.at_path) {
        whole = renameat(place.folder, made.name, place.folder, place.name) == 0;
        if (!whole) {
            error = errno_error();
            declined = refusal(error);
        }
    }
    if (whole) return Renamed::yes;
    if (made.named && unlinkat(place.folder, made.at_path ? place.name : made.name, 0) != 0) {
        static char leftover[PATH_MAX + NAME_MAX + 1];
        std::snprintf(leftover, sizeof leftover, "%.*s%s", static_cast<int>(place.folder_part),
                      place.name - place.folder_part, made.at_path ? place.name : made.name);
        outcome.leftover = leftover;
        outcome.leftover_error = errno_error();
        return Renamed::failed;  // a name is left: the old file stays as it is
    }
    return declined && old >= 0 ? Renamed::declined : Renamed::failed;
}

// Writes the bytes over the old file itself, which keeps everything it has
// but its content: owner, group, mode, ACL, attributes, links. Nothing is
// changed before the whole write is known to fit: the file-size limit, and
// room on the disk, reserved with fallocate (a file system without it gets
// the write as it is, over the blocks the file has). Then one write at
// offset 0 and, last, a longer file is cut to the new size. On failure,
// `outcome.changed` tells whether any of the old content is gone.
bool write_in_place(int file, const struct stat& status, const void* bytes, std::size_t size,
                    WriteOutcome& outcome)
{
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur < size) {
        outcome.error = system_error(EFBIG);
        return false;
    }
    if (fallocate(file, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP) {
        outcome.error = errno_error();
        return false;
    }
    std::size_t written = 0;
    const bool whole = write_all(file, bytes, size, written, outcome.error);
    outcome.changed = written > 0;
    if (!whole) return false;
    if (status.st_size > static_cast<off_t>(size) && ftruncate(file, static_cast<off_t>(size)) != 0) {
        outcome.error = errno_error();
        return false;
    }
    return true;
}

// Makes `target`, a regular file or (with `exists` false) a name that does
// not exist yet, hold the whole new bytes, or leaves it as it was.
//
// The old file is opened for writing first, without truncating it: that is
// the check that the runner may write it, and a file it may not is refused
// with the system's reason. It is then replaced by renaming a complete new
// file over it where nobody could tell the two apart (see put_new_file), and
// only where it has no other link and its folder lets a hidden name be
// removed again. Otherwise it is written in place, never removed.
//
// Every signal that can be caught waits while the new file exists and while
// the old one changes, so only SIGKILL (or a power loss) can cut that short.
bool replace(const char* target, bool exists, const void* bytes, std::size_t size, WriteOutcome& outcome)
{
    Place place;
    if (!open_place(target, place, outcome.error)) return false;
    int old = exists ? openat(place.folder, place.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC) : -1;
    struct stat status {};
    // A file removed meanwhile leaves a new name after all.
    if ((old < 0 && exists && errno != ENOENT) || (old >= 0 && fstat(old, &status) != 0)) {
        outcome.error = errno_error();
        if (old >= 0) close(old);
        close(place.folder);
        return false;
    }
    if (old >= 0 && status.st_nlink == 0) {  // replaced meanwhile: PATH names a file made since
        close(old);
        old = -1;
    }
    if (old >= 0 && !S_ISREG(status.st_mode)) {  // made something else meanwhile: written as it is
        close(place.folder);
        Error close_error;
        const bool written = write_all(old, bytes, size, outcome.error);
        if (close_checked(old, close_error) || !written) return written;
        outcome.error = close_error;
        return false;
    }

    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);

    bool done = false;
    if (old >= 0 && (status.st_nlink != 1 || !folder_takes_back_names(place.folder))) {
        done = write_in_place(old, status, bytes, size, outcome);
    } else {
        const Renamed renamed = put_new_file(place, old, status, bytes, size, outcome);
        done = renamed == Renamed::yes;
        if (renamed == Renamed::declined) {
            outcome.error = Error{};
            done = write_in_place(old, status, bytes, size, outcome);
        }
    }
    close(place.folder);
    if (old >= 0) {
        Error close_error;  // where it was written in place, its close may be the write's last word
        if (!close_checked(old, close_error) && done && outcome.changed) {
            outcome.error = close_error;
            done = false;
        }
    }

    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return done;
}

}  // namespace

bool write_whole_file(const char* path, const void* bytes, std::size_t size, WriteOutcome& outcome)
{
    struct stat status;
    if (lstat(path, &status) != 0) {
        if (errno != ENOENT) {  // a file that cannot be examined is not a new one
            outcome.error = errno_error();
            return false;
        }
        return replace(path, false, bytes, size, outcome);
    }
    if (S_ISREG(status.st_mode)) return replace(path, true, bytes, size, outcome);
    if (S_ISLNK(status.st_mode)) {
        // What the link finally names, and by which name. A link that only
        // the kernel can follow (/dev/stdout into /proc) names no such file:
        // what it leads to is then written as it is, below.
        const bool found = stat(path, &status) == 0;
        if (!found && errno != ENOENT) {
            outcome.error = errno_error();
            return false;
        }
        static PathBuffer target;
        struct stat named;
        bool exists = false;
        if (!follow_links(path, target, named, exists, outcome.error)) return false;
        if (!found && !exists) return replace(target, false, bytes, size, outcome);
        if (found && exists && S_ISREG(status.st_mode) && named.st_dev == status.st_dev &&
            named.st_ino == status.st_ino)
            return replace(target, true, bytes, size, outcome);
    }
    return write_to_path(path, bytes, size, outcome.error);
}

}  // namespace platform
