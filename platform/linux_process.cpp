// Reading a running process's memory on Linux. Everything is read through
// files under /proc that are tied to the process's address space from the
// moment they are opened: its regions from `maps`, which pages it holds
// from `pagemap` (the PAGEMAP_SCAN request, or its entries), and its bytes
// from `mem`. So once the process is open, no read can reach another
// process, even one that later takes its id; and once it has exited, `mem`
// reads nothing at all, where memory that cannot be read gives EIO. The
// kernel applies the ptrace rules to each open: the same user, or the right
// to trace it. Neither stops the process nor attaches to it.
#include "platform/posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// The pagemap's scan request (Linux 6.7; the guard category, 6.14), for
// C library headers that do not have it yet.
#ifndef PAGEMAP_SCAN
struct page_region {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t categories;
};
struct pm_scan_arg {
    std::uint64_t size;
    std::uint64_t flags;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t walk_end;
    std::uint64_t vec;
    std::uint64_t vec_len;
    std::uint64_t max_pages;
    std::uint64_t category_inverted;
    std::uint64_t category_mask;
    std::uint64_t category_anyof_mask;
    std::uint64_t return_mask;
};
#define PAGEMAP_SCAN _IOWR('f', 16, struct pm_scan_arg)
#define PAGE_IS_PRESENT (1 << 3)
#define PAGE_IS_SWAPPED (1 << 4)
#define PAGE_IS_PFNZERO (1 << 5)
#endif
#ifndef PAGE_IS_GUARD
#define PAGE_IS_GUARD (1 << 8)
#endif

namespace platform {

namespace {

// A list under /proc read as a stream, a line at a time (the kernel resumes
// each read where the last one stopped).
struct Lines {
    int file = -1;
    char text[16 * 1024];
    std::size_t taken = 0;  // text[taken, filled) is read and not yet taken
    std::size_t filled = 0;
    bool ended = false;
    bool dropping = false;  // the rest of an overlong line
};

// What a region's entry in /proc/PID/smaps says it holds.
struct SmapsEntry {
    std::uint64_t start = 0;
    std::uint64_t held = 0;  // Rss + Swap, in kB
};

enum class PageSource {
    scan,     // the PAGEMAP_SCAN request: the ranges of pages held, in one call
    entries,  // the pagemap's entries, 8 bytes a page
    none,     // neither: a region is held whole where smaps says it holds anything
};

}  // namespace

// An open process: its memory, and the listing of its regions.
struct Process {
    int memory = -1;  // its `mem`: held until the process is closed
    // The listing, the filler's alone, closed at its end.
    int folder = -1;  // the /proc folder the lists are opened in: the process's, or a live thread's
    Lines maps;
    int pagemap = -1;
    PageSource source = PageSource::scan;
    bool scan_guard = true;  // whether the scan may ask for guard pages
    std::size_t page = 4096;
    // The scan's last answer: the ranges found in [scan_from, scan_to), up
    // to scan_end.
    page_region found[64];
    std::size_t found_count = 0;
    std::uint64_t scan_from = 0;
    std::uint64_t scan_to = 0;
    std::uint64_t scan_end = 0;
    // The pagemap's entries last read: those of the pages from `entries_from`.
    std::uint64_t entries[8192];
    std::size_t entry_count = 0;
    std::uint64_t entries_from = 0;
    // smaps, read alongside the maps where the pages cannot be scanned.
    Lines smaps;
    bool smaps_opened = false;
    bool smaps_header = false;  // the next entry's first line is read: it starts at smaps_next
    std::uint64_t smaps_next = 0;
    SmapsEntry smaps_entry;
    bool smaps_has_entry = false;
};

namespace {

using posix::errno_error;
using posix::system_error;

constexpr unsigned long kernel_thread_flag = 0x00200000;  // PF_KTHREAD
constexpr std::uint64_t entry_present = std::uint64_t{1} << 63;
constexpr std::uint64_t entry_swapped = std::uint64_t{1} << 62;
constexpr std::uint64_t entry_guard = std::uint64_t{1} << 58;

Error reason(const char* text)
{
    Error error;
    error.text = text;
    return error;
}

void close_file(int& file)
{
    if (file >= 0) close(file);
    file = -1;
}

// Where the smaps entry that `line` starts begins: its first line is the
// maps' line, "start-end ...", in lower-case hexadecimal; the others are
// "Name: value".
bool entry_start(const char* line, std::uint64_t& start)
{
    unsigned long long first, last;
    const auto digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (!digit(line[0]) || std::sscanf(line, "%llx-%llx", &first, &last) != 2) return false;
    start = first;
    return true;
}

void end_listing(Process& process)
{
    close_file(process.maps.file);
    close_file(process.smaps.file);
    close_file(process.pagemap);
    close_file(process.folder);
}

// The next line, without its line feed; false at the end.
bool next_line(Lines& listing, const char*& line, Error& error)
{
    for (;;) {
        char* const begin = listing.text + listing.taken;
        char* const end = static_cast<char*>(std::memchr(begin, '\n', listing.filled - listing.taken));
        if (end != nullptr) {
            *end = '\0';
            line = begin;
            listing.taken = static_cast<std::size_t>(end - listing.text) + 1;
            return true;
        }
        if (listing.ended) return false;
        // Keep the unfinished line, and read more after it.
        const std::size_t kept = listing.filled - listing.taken;
        if (kept == sizeof listing.text) {
            // No line is this long (a path has at most PATH_MAX bytes); if
            // one were, its start holds all that is needed: the addresses,
            // the protection and the inode. The rest of it is dropped.
            listing.text[sizeof listing.text - 1] = '\0';
            line = listing.text;
            listing.taken = listing.filled = 0;
            listing.dropping = true;
            return true;
        }
        std::memmove(listing.text, begin, kept);
        listing.taken = 0;
        listing.filled = kept;
        ssize_t count;
        do {
            count = read(listing.file, listing.text + kept, sizeof listing.text - kept);
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            error = errno_error();
            return false;
        }
        if (count == 0) {
            listing.ended = true;
            if (kept == 0) return false;
            listing.text[kept] = '\n';  // a last line with no line feed (room: kept < size)
            listing.filled = kept + 1;
            continue;
        }
        listing.filled += static_cast<std::size_t>(count);
        if (listing.dropping) {
            char* const line_end = static_cast<char*>(std::memchr(listing.text, '\n', listing.filled));
            listing.dropping = line_end == nullptr;
            listing.taken = line_end != nullptr ? static_cast<std::size_t>(line_end - listing.text) + 1 : 0;
            if (line_end == nullptr) listing.filled = 0;
        }
    }
}

// Reads a small file of /proc whole, as text; false with the reason.
bool read_small(int folder, const char* name, char* text, std::size_t capacity, Error& error)
{
    const int file = openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        error = errno == ENOENT ? system_error(ESRCH) : errno_error();
        return false;
    }
    std::size_t filled = 0;
    for (;;) {
        const ssize_t count = read(file, text + filled, capacity - 1 - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) error = errno == ENOENT ? system_error(ESRCH) : errno_error();
        if (count <= 0) {
            close(file);
            text[filled] = '\0';
            return count == 0;
        }
        filled += static_cast<std::size_t>(count);
        if (filled == capacity - 1) {
            close(file);
            text[filled] = '\0';
            return true;
        }
    }
}

// What a task's stat says: whether it is a kernel thread, and whether it
// has an address space (its size is 0 where none is).
struct TaskState {
    bool kernel_thread = false;
    bool has_memory = false;
};

bool task_state(int folder, TaskState& state, Error& error)
{
    char stat[1024];
    if (!read_small(folder, "stat", stat, sizeof stat, error)) return false;
    // "pid (name) state ppid ...": the name may hold anything, so the fields
    // are counted from its last ')'. flags is the 9th field, vsize the 23rd.
    const char* at = std::strrchr(stat, ')');
    if (at == nullptr) {
        error = system_error(ESRCH);
        return false;
    }
    ++at;
    unsigned long flags = 0;
    unsigned long long size = 0;
    for (int field = 3; field <= 23 && *at != '\0'; ++field) {
        while (*at == ' ') ++at;
        if (field == 9) flags = std::strtoul(at, nullptr, 10);
        if (field == 23) size = std::strtoull(at, nullptr, 10);
        while (*at != ' ' && *at != '\0') ++at;
    }
    state.kernel_thread = (flags & kernel_thread_flag) != 0;
    state.has_memory = size != 0;
    return true;
}

// Whether /proc numbers this program as it knows itself (it does not show
// it at all where it is mounted for a namespace below this program's).
bool numbers_this_program()
{
    char self[32], own[32];
    const ssize_t length = readlink("/proc/self", self, sizeof self - 1);
    if (length <= 0) return false;
    self[length] = '\0';
    std::snprintf(own, sizeof own, "%ld", static_cast<long>(getpid()));
    return std::strcmp(self, own) == 0;
}

// Whether /proc numbers process `pid` as this program does: it may be
// mounted for another pid namespace, where the same number names another
// process, or none. The process is looked up here by its number (pidfd_open)
// and /proc asked how it numbers that one; where pidfd_open is refused,
// /proc is asked how it numbers this program.
bool same_numbering(std::uint64_t pid, Error& error)
{
    const Error foreign = reason("/proc is not this pid namespace's");
    constexpr unsigned any_thread = O_EXCL;  // PIDFD_THREAD (Linux 6.9): a thread's id too
    long handle = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), any_thread);
    if (handle < 0 && errno == EINVAL) handle = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (handle < 0 && errno == ESRCH) {
        error = system_error(ESRCH);
        return false;
    }
    char path[64], text[1024];
    if (handle < 0) {
        // No pidfd for it (an older kernel, a thread's id, a filter): how
        // /proc numbers this program.
        if (numbers_this_program()) return true;
        error = foreign;
        return false;
    }
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", handle);
    const bool read = read_small(AT_FDCWD, path, text, sizeof text, error);
    close(static_cast<int>(handle));
    if (!read) {
        if (error.number == ESRCH) error = foreign;  // this program is not in its namespace
        return false;
    }
    const char* const field = std::strstr(text, "\nPid:");
    const long long number = field != nullptr ? std::strtoll(field + 5, nullptr, 10) : 0;
    if (number == -1) {
        error = system_error(ESRCH);  // it has exited since
        return false;
    }
    if (number != static_cast<long long>(pid)) {
        error = foreign;
        return false;
    }
    return true;
}

// Opens the lists and the memory in `folder`, a task's folder of /proc:
// true where that task had an address space when they were opened.
bool open_lists(Process& process, int folder, Error& error)
{
    process.maps.file = openat(folder, "maps", O_RDONLY | O_CLOEXEC);
    if (process.maps.file < 0) {
        error = errno == ENOENT ? system_error(ESRCH) : errno_error();
        return false;
    }
    process.memory = openat(folder, "mem", O_RDONLY | O_CLOEXEC);
    if (process.memory < 0) {
        error = errno == ENOENT ? system_error(ESRCH) : errno_error();
        return false;
    }
    // Without its pages known, every page of a region is read.
    process.pagemap = openat(folder, "pagemap", O_RDONLY | O_CLOEXEC);
    if (process.pagemap < 0) process.source = PageSource::none;
    // Each list holds the address space the task had when it was opened
    // (none, for a thread that has ended): it has one still, so it had one.
    TaskState state;
    if (!task_state(folder, state, error)) return false;
    return state.has_memory;
}

void close_lists(Process& process)
{
    close_file(process.maps.file);
    close_file(process.memory);
    close_file(process.pagemap);
    process.source = PageSource::scan;
}

// A process whose first thread has ended has no address space in its own
// folder: its lists are opened in a thread that has not.
bool open_in_live_thread(Process& process, std::uint64_t pid, Error& error)
{
    const int tasks = openat(process.folder, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* const listing = tasks >= 0 ? fdopendir(tasks) : nullptr;
    if (listing == nullptr) {
        if (tasks >= 0) close(tasks);
        error = system_error(ESRCH);
        return false;
    }
    bool opened = false;
    error = system_error(ESRCH);  // unless a thread with an address space is found
    while (const dirent* const entry = readdir(listing)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || std::strtoull(entry->d_name, nullptr, 10) == pid)
            continue;
        const int thread = openat(tasks, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (thread < 0) continue;  // ended meanwhile
        Error failed;
        if (open_lists(process, thread, failed)) {
            close(process.folder);
            process.folder = thread;
            opened = true;
            break;
        }
        close_lists(process);
        close(thread);
        if (failed.number != ESRCH) {
            error = failed;
            break;
        }
    }
    closedir(listing);
    return opened;
}

bool open_folder_lists(Process& process, std::uint64_t pid, Error& error)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%" PRIu64, pid);
    process.folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (process.folder < 0) {
        // Not there: gone, or not shown by a /proc of another namespace.
        error = errno == ENOENT ? system_error(ESRCH) : errno_error();
        if (errno == ENOENT && !numbers_this_program()) error = reason("/proc is not this pid namespace's");
        return false;
    }
    // The folder stays the one of the process numbered `pid` when it was
    // opened: if /proc numbers that one as this program does, every file
    // opened in it is that process's.
    if (!same_numbering(pid, error)) return false;
    TaskState state;
    if (!task_state(process.folder, state, error)) return false;
    if (state.kernel_thread) {
        error = reason("has no user memory");
        return false;
    }
    if (state.has_memory && open_lists(process, process.folder, error)) return true;
    if (error.failed() && error.number != ESRCH) return false;
    close_lists(process);
    return open_in_live_thread(process, pid, error);
}

// smaps: the entry of the region that starts at `start`, read alongside the
// maps (both in address order); false where it has none, or cannot be read.
bool smaps_entry(Process& process, std::uint64_t start, SmapsEntry& found)
{
    if (!process.smaps_opened) {
        process.smaps_opened = true;
        process.smaps.file = openat(process.folder, "smaps", O_RDONLY | O_CLOEXEC);
    }
    if (process.smaps.file < 0) return false;
    Error ignored;
    const char* line;
    while (!process.smaps_has_entry || process.smaps_entry.start < start) {
        // An entry: its first line (the maps' line), then "Name: value kB" lines.
        while (!process.smaps_header) {
            if (!next_line(process.smaps, line, ignored)) return false;
            process.smaps_header = entry_start(line, process.smaps_next);
        }
        process.smaps_header = false;
        process.smaps_entry = SmapsEntry{process.smaps_next, 0};
        process.smaps_has_entry = true;
        while (next_line(process.smaps, line, ignored)) {
            if (entry_start(line, process.smaps_next)) {
                process.smaps_header = true;
                break;
            }
            unsigned long long value;
            if (std::sscanf(line, "Rss: %llu", &value) == 1 || std::sscanf(line, "Swap: %llu", &value) == 1)
                process.smaps_entry.held += value;
        }
    }
    if (process.smaps_entry.start != start) return false;
    found = process.smaps_entry;
    return true;
}

// The scan: the first range at or after `from`, up to `end`, of pages held
// (present or swapped out, but not the shared zero page) or guard pages.
// False with `failed` where the kernel refuses it.
bool scan_pages(Process& process, std::uint64_t from, std::uint64_t end, MemoryPages& pages, bool& failed)
{
    failed = false;
    for (;;) {
        if (process.scan_end == end && from >= process.scan_from && from < process.scan_to) {
            for (std::size_t at = 0; at < process.found_count; ++at) {
                const page_region& range = process.found[at];
                if (range.end <= from) continue;
                pages.start = range.start > from ? range.start : from;
                pages.end = range.end;
                pages.held = (range.categories & PAGE_IS_GUARD) == 0;
                return true;
            }
            if (process.scan_to >= end) return false;
            from = process.scan_to;
        }
        pm_scan_arg scan{};
        scan.size = sizeof scan;
        scan.start = from;
        scan.end = end;
        scan.vec = reinterpret_cast<std::uintptr_t>(process.found);
        scan.vec_len = sizeof process.found / sizeof process.found[0];
        scan.category_inverted = PAGE_IS_PFNZERO;
        scan.category_mask = PAGE_IS_PFNZERO;
        scan.category_anyof_mask = PAGE_IS_PRESENT | PAGE_IS_SWAPPED | (process.scan_guard ? PAGE_IS_GUARD : 0);
        scan.return_mask = process.scan_guard ? PAGE_IS_GUARD : 0;
        const int count = ioctl(process.pagemap, PAGEMAP_SCAN, &scan);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno == EINVAL && process.scan_guard) {
            process.scan_guard = false;  // a kernel before guard pages were shown
            continue;
        }
        if (count < 0 || scan.walk_end <= from || scan.walk_end > end) {
            failed = true;
            return false;
        }
        process.found_count = static_cast<std::size_t>(count);
        process.scan_from = from;
        process.scan_to = scan.walk_end;
        process.scan_end = end;
    }
}

// What the pagemap's entry for the page at `address` says; false where it
// cannot be read.
bool page_entry(Process& process, std::uint64_t address, std::uint64_t& entry)
{
    const std::uint64_t page = address / process.page;
    if (page < process.entries_from || page >= process.entries_from + process.entry_count) {
        ssize_t count;
        do {
            count = pread(process.pagemap, process.entries, sizeof process.entries,
                          static_cast<off_t>(page * sizeof process.entries[0]));
        } while (count < 0 && errno == EINTR);
        if (count < static_cast<ssize_t>(sizeof process.entries[0])) return false;
        process.entries_from = page;
        process.entry_count = static_cast<std::size_t>(count) / sizeof process.entries[0];
    }
    entry = process.entries[page - process.entries_from];
    return true;
}

// The pagemap's entries, page by page: as scan_pages.
bool entry_pages(Process& process, std::uint64_t from, std::uint64_t end, MemoryPages& pages, bool& failed)
{
    failed = false;
    const auto kind = [](std::uint64_t entry) {
        if (entry & entry_guard) return 2;
        return (entry & (entry_present | entry_swapped)) != 0 ? 1 : 0;
    };
    std::uint64_t entry = 0;
    std::uint64_t at = from;
    for (; at < end; at += process.page) {
        if (!page_entry(process, at, entry)) {
            failed = true;
            return false;
        }
        if (kind(entry) != 0) break;
    }
    if (at >= end) return false;
    const int found = kind(entry);
    pages.start = at;
    pages.held = found == 1;
    for (at += process.page; at < end; at += process.page)
        if (!page_entry(process, at, entry) || kind(entry) != found) break;
    pages.end = at < end ? at : end;
    return true;
}

}  // namespace

Process* open_process(std::uint64_t pid, Error& error)
{
    if (pid == 0 || static_cast<std::uint64_t>(static_cast<pid_t>(pid)) != pid) {
        error = system_error(ESRCH);
        return nullptr;
    }
    error = Error{};
    Process* const process = new (std::nothrow) Process;
    if (process == nullptr) {
        error = system_error(ENOMEM);
        return nullptr;
    }
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) process->page = static_cast<std::size_t>(page);
    if (!open_folder_lists(*process, pid, error)) {
        close_process(process);
        return nullptr;
    }
    return process;
}

bool next_memory_region(Process& process, MemoryRegion& region, Error& error)
{
    error = Error{};
    const char* line;
    while (process.maps.file >= 0 && next_line(process.maps, line, error)) {
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        unsigned major = 0, minor = 0;
        char protection[5] = {};
        int name_at = 0;
        // start-end perms offset major:minor inode path
        if (std::sscanf(line, "%llx-%llx %4s %llx %x:%x %llu %n", &start, &end, protection, &offset, &major,
                        &minor, &inode, &name_at) < 7 ||
            end <= start)
            continue;
        if (protection[0] != 'r') continue;
        region.start = start;
        region.end = end;
        // Private memory of its own: no file, no name but these. Its
        // untouched pages read as zeros. (The kernel's own mappings, the
        // vDSO's data among them, have names of their own.)
        const char* const name = line + name_at;
        region.untouched_read_zero = protection[3] == 'p' && inode == 0 && major == 0 && minor == 0 &&
                                     (name[0] == '\0' || std::strcmp(name, "[heap]") == 0 ||
                                      std::strncmp(name, "[stack", 6) == 0 || std::strncmp(name, "[anon:", 6) == 0);
        return true;
    }
    end_listing(process);
    return false;
}

bool next_memory_pages(Process& process, const MemoryRegion& region, std::uint64_t from, MemoryPages& pages)
{
    if (from >= region.end) return false;
    bool failed = false;
    SmapsEntry entry;
    if (process.source == PageSource::scan) {
        if (scan_pages(process, from, region.end, pages, failed)) return true;
        if (!failed) return false;
        process.source = PageSource::entries;
    }
    // Without the scan: a region that holds no page at all is passed over
    // whole, whatever its size, where smaps tells it.
    const bool known = smaps_entry(process, region.start, entry);
    if (known && entry.held == 0) return false;
    if (process.source == PageSource::entries) {
        if (entry_pages(process, from, region.end, pages, failed)) return true;
        if (!failed) return false;
        process.source = PageSource::none;
    }
    pages.start = from;
    pages.end = region.end;
    pages.held = true;
    return true;
}

std::ptrdiff_t read_memory(Process& process, std::uint64_t address, void* buffer, std::size_t size, Error& error)
{
    if (size == 0) return 0;
    for (;;) {
        const ssize_t count = pread(process.memory, buffer, size, static_cast<off_t>(address));
        if (count > 0) return count;
        // Its address space is gone: it has exited.
        if (count == 0) {
            error = system_error(ESRCH);
            return -1;
        }
        if (errno == EINTR) continue;
        // Memory that cannot be read here (unmapped meanwhile, a mapped
        // file's end, a device's pages, a guard page).
        if (errno == EIO || errno == EFAULT) return 0;
        error = errno_error();
        return -1;
    }
}

bool process_still_there(Process& process, Error& error)
{
    // An address space that is gone reads nothing, wherever; a live one
    // reads a byte, or fails where nothing is mapped.
    char byte;
    return read_memory(process, 0, &byte, 1, error) >= 0;
}

void close_process(Process* process)
{
    if (process == nullptr) return;
    end_listing(*process);
    close_file(process->memory);
    delete process;
}

bool addresses_too_wide(const Error& error)
{
    return error.number == EOVERFLOW;
}

}  // namespace platform
