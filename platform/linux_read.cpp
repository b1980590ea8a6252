// Reading files and walking folders on Linux; a batch of a tree's small
// files through io_uring where the kernel lets it (linux_entries.cpp).
#include "platform/linux_file_systems.hpp"
#include "platform/posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

using posix::errno_error;

namespace {

Kind kind_of_mode(mode_t mode)
{
    return S_ISREG(mode) ? Kind::regular : S_ISDIR(mode) ? Kind::directory : Kind::other;
}

// A read that would block: the descriptor was opened not to wait (an entry
// of a tree, opened so that a FIFO swapped in cannot hold the search). A
// regular file never says so, so the flag costs no call on the way; should
// one ever say so, the descriptor (ours alone) is made to wait. Standard
// input's flags belong to whoever shares it, so there it is waited for.
bool wait_to_read(int file)
{
    if (file == STDIN_FILENO) {
        pollfd readable{file, POLLIN, 0};
        return poll(&readable, 1, -1) >= 0 || errno == EINTR;
    }
    const int flags = fcntl(file, F_GETFL);
    return flags >= 0 && fcntl(file, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool generated(int handle)
{
    struct statfs system;
    return fstatfs(handle, &system) == 0 && linux_fs::generated_on_reading(system.f_type);
}

// An entry whose open would wait: a regular file under a lease, whose
// holder is told to give it up when it is opened (or, swapped in after
// the listing, a device that is busy). What it is comes first, from a
// descriptor that opens nothing (O_PATH: no lease broken, no device
// opened); a regular file is then opened again through that descriptor,
// waiting for the lease to be given up as any reader of it does, and
// nothing else is waited for. Returns the descriptor; or -1 with `failure`
// 0 where the entry is no longer a regular file (skipped), else the
// reason. Where /proc is not there to open it again through, the open
// fails as it did.
int open_waiting_entry(int folder, const char* name, int& failure)
{
    failure = 0;
    const int path = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path < 0) {
        failure = errno;
        return -1;
    }
    struct stat status;
    if (fstat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(path);
        return -1;
    }
    char again[32];
    std::snprintf(again, sizeof again, "/proc/self/fd/%d", path);
    int handle;
    do {
        handle = open(again, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) failure = errno == ENOENT ? EWOULDBLOCK : errno;
    close(path);
    return handle;
}

}  // namespace

unsigned claim_standard_streams()
{
    unsigned closed = 0;
    for (int stream = 0; stream <= 2; ++stream) {
        if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor: this one, as the lower ones are open.
        const int null = open("/dev/null", O_RDWR);
        if (null != stream && null >= 0) close(null);
        closed |= 1u << stream;
    }
    return closed;
}

bool kind_of(const char* path, Kind& kind, Error& error)
{
    struct stat status;
    if (stat(path, &status) != 0) {
        error = errno_error();
        return false;
    }
    kind = kind_of_mode(status.st_mode);
    return true;
}

bool open_input(const char* path, Input& input, Error& error)
{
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

bool examine_input(Input input, Kind& kind, std::uint64_t& size, Error& error)
{
    struct stat status;
    if (fstat(static_cast<int>(input), &status) != 0) {
        error = errno_error();
        return false;
    }
    kind = kind_of_mode(status.st_mode);
    size = kind == Kind::regular ? static_cast<std::uint64_t>(status.st_size) : 0;
    return true;
}

std::ptrdiff_t read_input(Input input, void* buffer, std::size_t size, Error& error)
{
    for (;;) {
        const ssize_t count = read(static_cast<int>(input), buffer, size);
        if (count >= 0) return count;
        if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_to_read(static_cast<int>(input))))
            continue;
        error = errno_error();
        return -1;
    }
}

std::ptrdiff_t read_input_at(Input input, std::uint64_t offset, void* buffer, std::size_t size, Error& error)
{
    for (;;) {
        const ssize_t count = pread(static_cast<int>(input), buffer, size, static_cast<off_t>(offset));
        if (count >= 0) return count;
        if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_to_read(static_cast<int>(input))))
            continue;
        error = errno_error();
        return -1;
    }
}

bool has_holes(Input input)
{
    struct stat status;
    return fstat(static_cast<int>(input), &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_blocks) * 512 < static_cast<std::uint64_t>(status.st_size);
}

std::uint64_t next_data(Input input, std::uint64_t offset, std::uint64_t size)
{
    const off_t data = lseek(static_cast<int>(input), static_cast<off_t>(offset), SEEK_DATA);
    if (data >= 0) return static_cast<std::uint64_t>(data) > offset ? static_cast<std::uint64_t>(data) : offset;
    return errno == ENXIO ? size : offset;  // ENXIO: nothing but a hole from `offset` to the end
}

void close_input(Input input)
{
    if (input != STDIN_FILENO) close(static_cast<int>(input));
}

bool output_is_terminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

bool output_is_pipe()
{
    struct stat status;
    return fstat(STDOUT_FILENO, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

bool output_reader_gone()
{
    // A pipe whose reader has closed it polls as an error for its writer.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    return poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

bool open_folder(const char* path, Folder& folder, Error& error)
{
    const int handle = open(path, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    struct stat status;
    if (handle < 0 || fstat(handle, &status) != 0) {
        error = errno_error();
        if (handle >= 0) close(handle);
        return false;
    }
    folder.handle = handle;
    folder.device = status.st_dev;
    folder.inode = status.st_ino;
    return true;
}

bool generated_files(const Folder& folder)
{
    return generated(static_cast<int>(folder.handle));
}

bool list_folder(const Folder& folder, void (*visit)(void* context, const char* name, Listed listed), void* context,
                 Error& error)
{
    // The listing takes a descriptor of its own, so that the folder's stays
    // open for opening its entries.
    const int handle = fcntl(static_cast<int>(folder.handle), F_DUPFD_CLOEXEC, 0);
    DIR* const listing = handle >= 0 ? fdopendir(handle) : nullptr;
    if (listing == nullptr) {
        error = errno_error();
        if (handle >= 0) close(handle);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* const entry = readdir(listing);
        if (entry == nullptr) break;
        const char* const name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        switch (entry->d_type) {
        case DT_REG: visit(context, name, Listed::file); break;
        case DT_DIR: visit(context, name, Listed::folder); break;
        case DT_UNKNOWN: visit(context, name, Listed::unknown); break;  // some file systems leave it to an open
        default: break;  // links, FIFOs, sockets, devices
        }
    }
    const bool complete = errno == 0;
    if (!complete) error = errno_error();
    closedir(listing);
    return complete;
}

bool open_entry(const Folder& folder, const char* path, std::size_t name_at, Opened& opened, Error& error)
{
    // O_NOFOLLOW: a link is not opened at all. O_NONBLOCK: a FIFO or a
    // device opens without waiting for a writer or a carrier.
    const int parent = static_cast<int>(folder.handle);
    const char* const name = path + name_at;
    int handle = openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    opened = Opened{};
    if (handle < 0 && errno == EWOULDBLOCK) {
        int failure;
        handle = open_waiting_entry(parent, name, failure);
        if (handle < 0 && failure == 0) return true;
        errno = failure;
    }
    if (handle < 0) {
        // A link (ELOOP), or a socket or device that cannot be opened: not a
        // file or folder, skipped as in the listing.
        if (errno == ELOOP || errno == ENXIO || errno == ENODEV) return true;
        error = errno_error();
        return false;
    }
    struct stat status;
    if (fstat(handle, &status) != 0) {
        error = errno_error();
        close(handle);
        return false;
    }
    opened.kind = kind_of_mode(status.st_mode);
    // An entry on another device than its folder is a mount of its own (a
    // file system, or a single file bound there): one whose files are made
    // up as they are read is skipped, unread, as what is not a file is.
    if (status.st_dev != folder.device && opened.kind != Kind::other && generated(handle)) opened.kind = Kind::other;
    switch (opened.kind) {
    case Kind::regular:
        opened.input = handle;
        opened.size = static_cast<std::uint64_t>(status.st_size);
        break;
    case Kind::directory:
        opened.folder.handle = handle;
        opened.folder.device = status.st_dev;
        opened.folder.inode = status.st_ino;
        break;
    case Kind::other:
        close(handle);
        break;
    }
    return true;
}

void close_folder(Folder& folder)
{
    if (folder.handle >= 0) close(static_cast<int>(folder.handle));
    folder.handle = -1;
}

bool reopen_parent(const Folder& child, Folder& parent, Error& error)
{
    // ".." is never a link; the identity check makes sure that it is still
    // the folder that was searched, not the child's new parent after a move.
    const int handle = openat(static_cast<int>(child.handle), "..", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    struct stat status;
    if (handle < 0 || fstat(handle, &status) != 0) {
        error = errno_error();
        if (handle >= 0) close(handle);
        return false;
    }
    if (status.st_dev != parent.device || status.st_ino != parent.inode) {
        close(handle);
        return false;
    }
    parent.handle = handle;
    return true;
}

}  // namespace platform
