// Reading files and listing folders on POSIX systems.
#include "platform/posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

using posix::errno_error;

// Uses stat, so a symbolic link reports the kind of the file it finally names; anything neither
// regular nor a folder is Kind::other.
bool kind_of(const char* path, Kind& kind, Error& error)
{
    struct stat status;
    if (stat(path, &status) != 0) {
        error = errno_error();
        return false;
    }
    kind = S_ISREG(status.st_mode) ? Kind::regular : S_ISDIR(status.st_mode) ? Kind::directory : Kind::other;
    return true;
}

bool open_input(const char* path, Input& input, Error& error)
{
    // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of programs this one executes.
    const int file = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        error = errno_error();
        return false;
    }
    input = file;
    return true;
}

Input standard_input()
{
    return STDIN_FILENO;
}

// Retries reads cut short by a signal; 0 means end of input, -1 an error set in `error`.
std::ptrdiff_t read_input(Input input, void* buffer, std::size_t size, Error& error)
{
    for (;;) {
        const ssize_t count = read(static_cast<int>(input), buffer, size);
        if (count >= 0) return count;
        if (errno != EINTR) {
            error = errno_error();
            return -1;
        }
    }
}

std::ptrdiff_t read_input_at(Input input, std::uint64_t offset, void* buffer, std::size_t size, Error& error)
{
    for (;;) {
        // pread leaves the descriptor's own position unmoved.
        const ssize_t count = pread(static_cast<int>(input), buffer, size, static_cast<off_t>(offset));
        if (count >= 0) return count;
        if (errno != EINTR) {
            error = errno_error();
            return -1;
        }
    }
}

void close_input(Input input)
{
    // Standard input stays open for the rest of the run.
    if (input != STDIN_FILENO) close(static_cast<int>(input));
}

bool list_directory(const char* path, void (*visit)(void* context, const char* name, Kind kind), void* context,
                    Error& error)
{
    DIR* const folder = opendir(path);
    if (folder == nullptr) {
        error = errno_error();
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, so errno is cleared before each
        // call to tell them apart.
        errno = 0;
        const dirent* const entry = readdir(folder);
        if (entry == nullptr) break;
        const char* const name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {  // some file systems leave the kind to a stat
            struct stat status;
            // AT_SYMLINK_NOFOLLOW makes a link report as a link (Kind::other); if fstatat fails,
            // the type stays DT_UNKNOWN and is also reported as other.
            if (fstatat(dirfd(folder), name, &status, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_LNK;
        }
        visit(context, name, type == DT_REG ? Kind::regular : type == DT_DIR ? Kind::directory : Kind::other);
    }
    const bool complete = errno == 0;
    // The error is taken before closedir, which may change errno.
    if (!complete) error = errno_error();
    closedir(folder);
    return complete;
}

}  // namespace platform
