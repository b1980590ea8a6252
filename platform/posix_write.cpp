// Writing a whole file on POSIX systems.
#include "platform/posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

bool write_all(int file, const void* bytes, std::size_t size, Error& error)
{
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t written = write(file, at, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            error = written < 0 ? errno_error() : system_error(EIO);
            return false;
        }
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool close_checked(int file, Error& error)
{
    if (close(file) == 0) return true;
    error = errno_error();
    return false;
}

// Opens `path` without creating it, writes the bytes, closes: the way to
// reach a device or a FIFO, and an existing file that cannot be replaced.
// `opened` tells whether the file was reached (and a regular one emptied).
bool write_in_place(const char* path, const void* bytes, std::size_t size, Error& error, bool& opened)
{
    const int file = open(path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    opened = file >= 0;
    if (!opened) {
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

// A new file next to `target`, created exclusively under a hidden name
// derived from the target's: ".NAME.sealforge-PID-N".
int create_temporary(const char* target, mode_t mode, PathBuffer& name, Error& error)
{
    const std::size_t folder = folder_length(target);
    const char* const base = target + folder;
    const int base_kept = static_cast<int>(std::min<std::size_t>(std::strlen(base), 200));  // NAME_MAX room
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const int length = std::snprintf(name, sizeof name, "%.*s.%.*s.sealforge-%ld-%u", static_cast<int>(folder),
                                         target, base_kept, base, static_cast<long>(getpid()), attempt);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) {
            error = system_error(ENAMETOOLONG);
            return -1;
        }
        const int file = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (file >= 0 || errno != EEXIST) {
            if (file < 0) error = errno_error();
            return file;
        }
    }
    error = system_error(EEXIST);
    return -1;
}

// A replaced file's permission bits carry over to the file that replaces it.
bool keep_mode(int file, const struct stat* old, Error& error)
{
    if (old == nullptr || fchmod(file, old->st_mode & 07777) == 0) return true;
    error = errno_error();
    return false;
}

// Whole or nothing: the bytes go to a new file next to the target, which
// is renamed over the target only once every byte is written and the file
// closed. On any failure the new file goes and the target stays as it was.
// `created` tells whether the new file could be made at all.
bool write_then_rename(const char* target, const struct stat* old, const void* bytes, std::size_t size,
                       WriteOutcome& outcome, bool& created)
{
    static PathBuffer temporary;
    // A new file gets 0666 less the umask, from open(); a replaced one its old bits.
    const int file = create_temporary(target, old != nullptr ? 0600 : 0666, temporary, outcome.error);
    created = file >= 0;
    if (!created) return false;

    Error close_error;
    bool whole = keep_mode(file, old, outcome.error) && write_all(file, bytes, size, outcome.error);
    if (!close_checked(file, close_error) && whole) {
        outcome.error = close_error;
        whole = false;
    }
    if (whole && rename(temporary, target) == 0) return true;
    if (whole) outcome.error = errno_error();
    if (unlink(temporary) != 0) {
        outcome.leftover = temporary;
        outcome.leftover_error = errno_error();
    }
    return false;
}

// The last resort for a file in a folder that forbids new files: rewrite
// it in place, and remove it if that fails rather than leave it cut short.
bool rewrite_in_place(const char* target, const void* bytes, std::size_t size, WriteOutcome& outcome)
{
    outcome.error = Error{};
    bool opened = false;
    if (write_in_place(target, bytes, size, outcome.error, opened)) return true;
    if (opened && unlink(target) != 0) {
        outcome.leftover = target;
        outcome.leftover_error = errno_error();
    }
    return false;
}

// Replaces `target` (a regular file, `old` its status, or none yet).
// Interrupting signals wait until the folder is in a final state.
bool replace(const char* target, const struct stat* old, const void* bytes, std::size_t size,
             WriteOutcome& outcome)
{
    sigset_t interrupting, previous;
    sigemptyset(&interrupting);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&interrupting, signal_number);
    sigprocmask(SIG_BLOCK, &interrupting, &previous);

    bool created = false;
    bool done = write_then_rename(target, old, bytes, size, outcome, created);
    const int refused = outcome.error.number;
    if (!created && old != nullptr && (refused == EACCES || refused == EPERM))
        done = rewrite_in_place(target, bytes, size, outcome);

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
        return replace(path, nullptr, bytes, size, outcome);
    }
    if (S_ISREG(status.st_mode)) return replace(path, &status, bytes, size, outcome);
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
        if (!found && !exists) return replace(target, nullptr, bytes, size, outcome);
        if (found && exists && S_ISREG(status.st_mode) && named.st_dev == status.st_dev &&
            named.st_ino == status.st_ino)
            return replace(target, &status, bytes, size, outcome);
    }
    bool opened;
    return write_in_place(path, bytes, size, outcome.error, opened);
}

}  // namespace platform
