// Reading a running process's memory on Linux: its regions come from
// /proc/PID/maps, read as a stream (the kernel resumes each read at the
// address where the last one stopped), and its bytes from process_vm_readv,
// which neither stops the process nor attaches to it. The kernel applies
// the ptrace rules to both: the same user, or the right to trace it.
#include "platform/posix.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace platform {

// An open process: its id, and the listing of its regions from its maps.
struct Process {
    pid_t pid = 0;
    int maps = -1;
    // What was read of the maps and not yet taken, from `taken` to `filled`.
    char lines[16 * 1024];
    std::size_t taken = 0;
    std::size_t filled = 0;
    bool maps_ended = false;
    bool dropping = false;  // the rest of an overlong line
    // A region listed, to ask at the end whether it can still be read.
    std::uint64_t seen = 0;
    bool any_seen = false;
};

namespace {

using posix::errno_error;
using posix::system_error;

void end_listing(Process& process)
{
    if (process.maps >= 0) close(process.maps);
    process.maps = -1;
}

// The next line of the maps, without its line feed; false at their end.
bool next_line(Process& listing, const char*& line, Error& error)
{
    for (;;) {
        char* const begin = listing.lines + listing.taken;
        char* const end = static_cast<char*>(std::memchr(begin, '\n', listing.filled - listing.taken));
        if (end != nullptr) {
            *end = '\0';
            line = begin;
            listing.taken = static_cast<std::size_t>(end - listing.lines) + 1;
            return true;
        }
        if (listing.maps_ended) return false;
        // Keep the unfinished line, and read more after it.
        const std::size_t kept = listing.filled - listing.taken;
        if (kept == sizeof listing.lines) {
            // No line is this long (a path has at most PATH_MAX bytes); if
            // one were, its start holds all that is needed: the addresses
            // and the protection. The rest of it is dropped.
            listing.lines[sizeof listing.lines - 1] = '\0';
            line = listing.lines;
            listing.taken = listing.filled = 0;
            listing.dropping = true;
            return true;
        }
        std::memmove(listing.lines, begin, kept);
        listing.taken = 0;
        listing.filled = kept;
        ssize_t count;
        do {
            count = read(listing.maps, listing.lines + kept, sizeof listing.lines - kept);
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            error = errno_error();
            return false;
        }
        if (count == 0) {
            listing.maps_ended = true;
            if (kept == 0) return false;
            listing.lines[kept] = '\n';  // a last line with no line feed (room: kept < size)
            listing.filled = kept + 1;
            continue;
        }
        listing.filled += static_cast<std::size_t>(count);
        if (listing.dropping) {
            char* const line_end = static_cast<char*>(std::memchr(listing.lines, '\n', listing.filled));
            listing.dropping = line_end == nullptr;
            listing.taken = line_end != nullptr ? static_cast<std::size_t>(line_end - listing.lines) + 1 : 0;
            if (line_end == nullptr) listing.filled = 0;
        }
    }
}

}  // namespace

Process* open_process(std::uint64_t pid, Error& error)
{
    if (pid == 0 || static_cast<std::uint64_t>(static_cast<pid_t>(pid)) != pid) {
        error = system_error(ESRCH);
        return nullptr;
    }
    char maps_path[48];
    std::snprintf(maps_path, sizeof maps_path, "/proc/%" PRIu64 "/maps", pid);
    const int maps = open(maps_path, O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        error = errno == ENOENT ? system_error(ESRCH) : errno_error();
        return nullptr;
    }
    Process* const process = new (std::nothrow) Process;
    if (process == nullptr) {
        close(maps);
        error = system_error(ENOMEM);
        return nullptr;
    }
    process->pid = static_cast<pid_t>(pid);
    process->maps = maps;
    return process;
}

bool next_memory_region(Process& process, MemoryRegion& region, Error& error)
{
    error = Error{};
    const char* line;
    while (process.maps >= 0 && next_line(process, line, error)) {
        unsigned long long start = 0, end = 0;
        char protection[5] = {};
        // start-end perms offset device inode path
        if (std::sscanf(line, "%llx-%llx %4s", &start, &end, protection) != 3 || end <= start) continue;
        if (protection[0] != 'r') continue;
        region.start = start;
        region.end = end;
        process.seen = start;
        process.any_seen = true;
        return true;
    }
    end_listing(process);
    return false;
}

std::ptrdiff_t read_memory(Process& process, std::uint64_t address, void* buffer, std::size_t size, Error& error)
{
    // A 32-bit build cannot name an address of a 64-bit process: said, not
    // cut to 32 bits and read somewhere else.
    if (size != 0 && address + (size - 1) > std::numeric_limits<std::uintptr_t>::max()) {
        error = system_error(EOVERFLOW);
        return -1;
    }
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
    for (;;) {
        const ssize_t count = process_vm_readv(process.pid, &local, 1, &remote, 1, 0);
        if (count >= 0) return count;
        // Memory that cannot be read here (unmapped meanwhile, a mapped
        // file's end, a device's pages) ends the input at this address.
        if (errno == EFAULT || errno == EIO || errno == ENOMEM) return 0;
        if (errno == EINTR) continue;
        error = errno_error();
        return -1;
    }
}

bool process_still_there(Process& process, Error& error)
{
    // Once a process has exited its memory is gone: its maps end early, and
    // reading any address says ESRCH. Ask that of a region it had.
    char byte;
    if (process.any_seen) return read_memory(process, process.seen, &byte, 1, error) >= 0;
    // None was listed: whether it is gone is what its status says.
    char stat_path[48], status[512];
    std::snprintf(stat_path, sizeof stat_path, "/proc/%ld/stat", static_cast<long>(process.pid));
    const int file = open(stat_path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        error = errno == ENOENT ? system_error(ESRCH) : errno_error();
        return false;
    }
    const ssize_t count = read(file, status, sizeof status - 1);
    close(file);
    if (count <= 0) {
        error = system_error(ESRCH);
        return false;
    }
    status[count] = '\0';
    // "pid (name) STATE ...": the name may hold anything, so the state is
    // read after its last ')'.
    const char* const after_name = std::strrchr(status, ')');
    if (after_name != nullptr && (after_name[2] == 'Z' || after_name[2] == 'X')) {
        error = system_error(ESRCH);
        return false;
    }
    return true;
}

void close_process(Process* process)
{
    if (process == nullptr) return;
    end_listing(*process);
    delete process;
}

bool addresses_too_wide(const Error& error)
{
    return error.number == EOVERFLOW;
}

}  // namespace platform
