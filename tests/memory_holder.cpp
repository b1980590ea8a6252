// A process that holds markers and records at known addresses, for the
// tests that search a running process's memory. It places them, prints
// where, and then waits until its standard input ends.
//
//   memory_holder MARKER_FILE [fill=MIB] [untouched] [sparse] [guard] [first-thread-ends]
//
// One line per placed occurrence, then "ready":
//
//   KIND ADDRESS IDENTIFIER     (ADDRESS in lower-case hex, with 0x)
//
// - heap:     a whole marker in memory from malloc;
// - mapped:   MARKER_FILE mapped read-only (its identifier read from it);
// - split:    a record across the boundary of two adjacent regions of
//             different protection, so two regions that make one input;
// - behind:   a marker whose record starts in the second of two adjacent
//             regions and whose 1166 bytes before it lie in the first;
// - cut:      a record cut short by an inaccessible page after it;
// - after-end, after-unreadable (Linux): a record in a page right after a
//             file mapped past the file's end, whose protection lets it be
//             read but whose pages past the end fault: after one whose first
//             page can be read, and after one that cannot be read at all;
// - churn:    a marker in a page that a second thread maps and unmaps all
//             the time, so that it vanishes while it is searched; not
//             printed, since whether it is seen depends on the moment.
//
// And where asked for (Linux but the last):
// - fill=MIB: that many MiB of pseudo-random bytes with a marker "fill-PID"
//             every 64 MiB (not printed), for measuring a scan;
// - untouched: memory reserved readable and never touched, nothing in it:
//             8 TiB of private memory (as a sanitizer's shadow is), 1 GiB of
//             shared anonymous memory and 1 GiB of a memfd, mapped shared;
// - sparse:   a marker in the one touched page of 64 GiB of private memory,
//             and one in the one touched page of 1 GiB of shared memory; a
//             record whose first 40 bytes end the only other touched page
//             of the 64 GiB, the rest of it in the next page, untouched, so
//             zeros (which it is well-formed with);
// - guard:    guard pages (madvise MADV_GUARD_INSTALL): the first page of a
//             region of six with a marker after it and one in the region
//             that follows; and the middle page of another, with a record
//             it cuts before it and a marker after it. Where the system has
//             no guard pages: "unsupported guard-pages REASON" instead;
// - first-thread-ends: the first thread ends once all is placed; the
//             process lives on in its other threads, one of which prints
//             "ready" once the first has gone, and waits.
//
// No other copy of these records is made: each is built where it stands,
// never in a buffer on the stack and copied. The markers are copies of the
// marker file, made by sealforge, with their identifier changed in place.
//
// It uses nothing of the project's own code, so that it is built plain in
// any build: a holder built with a sanitizer would map terabytes of shadow
// memory, for the scan to wade through.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// The format, as far as placing records needs it.
constexpr std::size_t marker_size = 1428;
constexpr std::size_t record_offset = 1166;  // of the record in a marker
constexpr std::size_t record_size = 256;
constexpr char magic[] = "QELMLIB_MAGIC";    // with its zero byte, 14 bytes
constexpr std::size_t identifier_offset = sizeof magic;

const std::uint8_t* marker_file_bytes;  // a whole marker, mapped

namespace {

enum Access { read_write, read_only, no_access };

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "memory_holder: %s failed\n", what);
    std::exit(2);
}

#ifdef _WIN32
std::size_t page_size()
{
    SYSTEM_INFO information;
    GetSystemInfo(&information);
    return information.dwPageSize;
}

unsigned long process_id()
{
    return GetCurrentProcessId();
}

std::uint8_t* map_pages(std::size_t size)
{
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// A page of its own allocation, which no other region adjoins.
std::uint8_t* map_churn_page(std::size_t size)
{
    return map_pages(size);
}

void unmap_churn_page(std::uint8_t* page, std::size_t)
{
    VirtualFree(page, 0, MEM_RELEASE);
}

bool protect(std::uint8_t* pages, std::size_t size, Access access)
{
    DWORD previous;
    const DWORD protection = access == read_write ? PAGE_READWRITE : access == read_only ? PAGE_READONLY : PAGE_NOACCESS;
    return VirtualProtect(pages, size, protection, &previous) != 0;
}

// The first thread, for another to wait for its end.
HANDLE first_thread()
{
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0);
    return self;
}

void wait_for_end(HANDLE thread)
{
    WaitForSingleObject(thread, INFINITE);
}

[[noreturn]] void end_this_thread()
{
    ExitThread(0);
}

const std::uint8_t* map_file(const char*)
{
    // The path as given, in UTF-16: the narrow one went through the ANSI
    // code page, which may not hold every character of it.
    int count = 0;
    wchar_t** const arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr || count < 2) return nullptr;
    const HANDLE file =
        CreateFileW(arguments[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return nullptr;
    return static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
}
#else
std::size_t page_size()
{
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

unsigned long process_id()
{
    return static_cast<unsigned long>(getpid());
}

std::uint8_t* map_pages(std::size_t size)
{
    void* const pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(pages);
}

// A page between two inaccessible ones, so that it never joins a readable
// neighbour: where it vanishes, nothing but itself is cut short.
std::uint8_t* map_churn_page(std::size_t size)
{
    static std::uint8_t* const guarded = [size] {
        void* const pages = mmap(nullptr, 3 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (pages == MAP_FAILED) fail("reserving the churned page");
        munmap(static_cast<std::uint8_t*>(pages) + size, size);  // the hole the page comes and goes in
        return static_cast<std::uint8_t*>(pages);
    }();
    void* const page = mmap(guarded + size, size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return page == guarded + size ? static_cast<std::uint8_t*>(page) : nullptr;
}

void unmap_churn_page(std::uint8_t* page, std::size_t size)
{
    munmap(page, size);
}

bool protect(std::uint8_t* pages, std::size_t size, Access access)
{
    const int protection = access == read_write ? PROT_READ | PROT_WRITE : access == read_only ? PROT_READ : PROT_NONE;
    return mprotect(pages, size, protection) == 0;
}

pthread_t first_thread()
{
    return pthread_self();
}

// Waits for the thread to end, and for the process to have let go of the
// address space it had there: /proc/PID/stat then shows a size of 0.
void wait_for_end(pthread_t thread)
{
    pthread_join(thread, nullptr);
    for (;;) {
        char stat[1024] = {};
        const int file = open("/proc/self/stat", O_RDONLY);
        const ssize_t count = file >= 0 ? read(file, stat, sizeof stat - 1) : -1;
        if (file >= 0) close(file);
        const char* at = count > 0 ? std::strrchr(stat, ')') : nullptr;
        if (at == nullptr) fail("reading /proc/self/stat");
        for (int field = 2; field < 23 && at != nullptr; ++field) at = std::strchr(at + 1, ' ');
        if (at != nullptr && std::strtoull(at + 1, nullptr, 10) == 0) return;
        usleep(1000);
    }
}

[[noreturn]] void end_this_thread()
{
    pthread_exit(nullptr);
}

const std::uint8_t* map_file(const char* path)
{
    const int file = open(path, O_RDONLY);
    struct stat status;
    if (file < 0 || fstat(file, &status) != 0) return nullptr;
    void* const view = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, file, 0);
    close(file);
    return view == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(view);
}
#endif

// Builds the record for `identifier` at `at`, in place.
void place_record(std::uint8_t* at, const char* identifier)
{
    std::memset(at, 0, record_size);
    std::memcpy(at, magic, sizeof magic);
    std::memcpy(at + identifier_offset, identifier, std::strlen(identifier));
}

// Builds a whole marker at `at`, in place; its record stands at `at` + 1166.
void place_marker(std::uint8_t* at, const char* identifier)
{
    std::memcpy(at, marker_file_bytes, marker_size);
    place_record(at + record_offset, identifier);
}

void print(const char* kind, const void* address, const char* identifier)
{
    std::printf("%s 0x%llx %s\n", kind, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)),
                identifier);
}

// `size` bytes of pseudo-random data, touched so that they are resident,
// with a marker every 64 MiB.
void fill(std::size_t size, unsigned long pid)
{
    auto* const bytes = static_cast<std::uint8_t*>(std::malloc(size));
    if (bytes == nullptr) fail("allocating the fill");
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes + at, &state, 8);
    }
    static char fill_id[32];
    std::snprintf(fill_id, sizeof fill_id, "fill-%lu", pid);
    for (std::size_t at = 12345; at + marker_size <= size; at += std::size_t{64} << 20) place_marker(bytes + at, fill_id);
}

#ifdef _WIN32
void place_after_file_ends(const char*, std::size_t, unsigned long)
{
    // A view of a file never reaches past the file's end here.
}

void place_untouched() {}

void place_sparse(std::size_t, unsigned long) {}

void place_guard_pages(std::size_t, unsigned long)
{
    std::puts("unsupported guard-pages not-on-windows");
}
#else
std::uint8_t* reserve(std::size_t size, int protection, int flags)
{
    void* const pages = mmap(nullptr, size, protection, flags | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) fail("reserving memory");
    return static_cast<std::uint8_t*>(pages);
}

constexpr std::size_t gib = std::size_t{1} << 30;

void place_untouched()
{
    reserve(8192 * gib, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    reserve(gib, PROT_READ | PROT_WRITE, MAP_SHARED);
    const int memory = memfd_create("untouched", MFD_CLOEXEC);
    if (memory < 0 || ftruncate(memory, static_cast<off_t>(gib)) != 0) fail("making a memfd");
    if (mmap(nullptr, gib, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0) == MAP_FAILED) fail("mapping the memfd");
    close(memory);
}

// A record's magic, identifier and terminating zero at `at`, the rest of
// its bytes left as they are.
void place_record_start(std::uint8_t* at, const char* identifier)
{
    std::memcpy(at, magic, sizeof magic);
    std::memcpy(at + identifier_offset, identifier, std::strlen(identifier) + 1);
}

void place_sparse(std::size_t page, unsigned long pid)
{
    static char sparse_id[32], shared_id[32], tail_id[32];
    std::snprintf(sparse_id, sizeof sparse_id, "sparse-%lu", pid);
    std::snprintf(shared_id, sizeof shared_id, "shared-%lu", pid);
    std::snprintf(tail_id, sizeof tail_id, "tail-%lu", pid);
    std::uint8_t* const sparse = reserve(64 * gib, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    place_marker(sparse + 32 * gib + 100, sparse_id);
    print("marker", sparse + 32 * gib + 100 + record_offset, sparse_id);
    std::uint8_t* const tail = sparse + 48 * gib - 40;
    place_record_start(tail, tail_id);
    print("record", tail, tail_id);
    std::uint8_t* const shared = reserve(gib, PROT_READ | PROT_WRITE, MAP_SHARED);
    place_marker(shared + gib / 2 + page - marker_size, shared_id);
    print("marker", shared + gib / 2 + page - marker_size + record_offset, shared_id);
}

// Guard pages fault when touched, yet the region they are in stays one,
// readable, in /proc/PID/maps.
void place_guard_pages(std::size_t page, unsigned long pid)
{
    constexpr int guard_install = 102;  // MADV_GUARD_INSTALL, Linux 6.13
    static char start_id[40], next_id[40], cut_id[40], after_id[40];
    std::snprintf(start_id, sizeof start_id, "guard-start-%lu", pid);
    std::snprintf(next_id, sizeof next_id, "guard-next-%lu", pid);
    std::snprintf(cut_id, sizeof cut_id, "guard-cut-%lu", pid);
    std::snprintf(after_id, sizeof after_id, "guard-after-%lu", pid);
    // An inaccessible page, six read-write ones (the region) and a
    // read-only one (the next region).
    std::uint8_t* const pages = reserve(8 * page, PROT_NONE, MAP_PRIVATE);
    std::uint8_t* const region = pages + page;
    if (mprotect(region, 7 * page, PROT_READ | PROT_WRITE) != 0) fail("making a region of six pages");
    if (madvise(region, page, guard_install) != 0) {
        std::printf("unsupported guard-pages madvise-error-%d\n", errno);
        return;
    }
    place_marker(region + page, start_id);
    place_marker(region + 6 * page, next_id);
    if (mprotect(region + 6 * page, page, PROT_READ) != 0) fail("protecting the next region");
    print("marker", region + page + record_offset, start_id);
    print("marker", region + 6 * page + record_offset, next_id);
    std::uint8_t* const middle = reserve(8 * page, PROT_NONE, MAP_PRIVATE) + page;
    if (mprotect(middle, 6 * page, PROT_READ | PROT_WRITE) != 0) fail("making a region of six pages");
    place_record_start(middle + 3 * page - 40, cut_id);
    place_marker(middle + 4 * page, after_id);
    if (madvise(middle + 3 * page, page, guard_install) != 0) fail("placing a guard page");
    print("damaged", middle + 3 * page - 40, cut_id);
    print("marker", middle + 4 * page + record_offset, after_id);
}

// Eight pages: a file of 100 bytes mapped over two (the second past its
// end), a page holding a record; a gap; the file mapped over two more from
// past its end, a page holding a record; a gap. The kernel lists each file
// mapping as readable, though reading past the file's end faults.
void place_after_file_ends(const char* marker_file, std::size_t page, unsigned long pid)
{
    char short_file[4096];
    std::snprintf(short_file, sizeof short_file, "%s.short", marker_file);
    const int file = open(short_file, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (file < 0 || ftruncate(file, 100) != 0) fail("making a short file");
    auto* const pages = static_cast<std::uint8_t*>(
        mmap(nullptr, 8 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (pages == MAP_FAILED) fail("reserving eight pages");
    const auto map_at = [&](std::uint8_t* at, std::size_t size, int protection, int flags, int from, off_t offset) {
        if (mmap(at, size, protection, flags | MAP_FIXED, from, offset) != at) fail("mapping at a place");
    };
    map_at(pages, 2 * page, PROT_READ, MAP_PRIVATE, file, 0);
    map_at(pages + 2 * page, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    map_at(pages + 4 * page, 2 * page, PROT_READ, MAP_PRIVATE, file, static_cast<off_t>(2 * page));
    map_at(pages + 6 * page, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    close(file);
    static char after_end[32], after_unreadable[32];
    std::snprintf(after_end, sizeof after_end, "after-end-%lu", pid);
    std::snprintf(after_unreadable, sizeof after_unreadable, "after-unreadable-%lu", pid);
    place_record(pages + 2 * page + 8, after_end);
    place_record(pages + 6 * page + 8, after_unreadable);
    print("record", pages + 2 * page + 8, after_end);
    print("record", pages + 6 * page + 8, after_unreadable);
}
#endif

}  // namespace

// Once the first thread has ended: "ready", then the wait for the end of
// standard input, and the end of the process.
template <typename Thread>
void wait_then_end(Thread first)
{
    wait_for_end(first);
    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    std::_Exit(0);
}

int main(int argc, char* argv[])
{
    std::size_t fill_mib = 0;
    bool untouched = false, sparse = false, guard = false, first_thread_ends = false;
    for (int at = 2; at < argc; ++at) {
        if (std::strncmp(argv[at], "fill=", 5) == 0)
            fill_mib = std::strtoull(argv[at] + 5, nullptr, 10);
        else if (std::strcmp(argv[at], "untouched") == 0)
            untouched = true;
        else if (std::strcmp(argv[at], "sparse") == 0)
            sparse = true;
        else if (std::strcmp(argv[at], "guard") == 0)
            guard = true;
        else if (std::strcmp(argv[at], "first-thread-ends") == 0)
            first_thread_ends = true;
        else
            argc = 0;
    }
    if (argc < 2) {
        std::fputs("usage: memory_holder MARKER_FILE [fill=MIB] [untouched] [sparse] [guard] [first-thread-ends]\n",
                   stderr);
        return 2;
    }
    const std::size_t page = page_size();
    const unsigned long pid = process_id();
    char heap_id[32], split_id[32], behind_id[32], cut_id[32], churn_id[32];
    std::snprintf(heap_id, sizeof heap_id, "heap-%lu", pid);
    std::snprintf(split_id, sizeof split_id, "split-%lu", pid);
    std::snprintf(behind_id, sizeof behind_id, "behind-%lu", pid);
    std::snprintf(cut_id, sizeof cut_id, "cut-%lu", pid);
    std::snprintf(churn_id, sizeof churn_id, "churn-%lu", pid);

    marker_file_bytes = map_file(argv[1]);
    if (marker_file_bytes == nullptr) fail("mapping the marker file");

    auto* const heap = static_cast<std::uint8_t*>(std::malloc(marker_size));
    if (heap == nullptr) fail("malloc");
    place_marker(heap, heap_id);
    print("marker", heap + record_offset, heap_id);

    print("marker", marker_file_bytes + record_offset,
          reinterpret_cast<const char*>(marker_file_bytes + record_offset + identifier_offset));

    // Three adjacent pages: read-write, read-only, read-write. The record
    // of "split" crosses from the first into the second; the marker of
    // "behind" has its record in the third and its start in the second.
    std::uint8_t* const three = map_pages(3 * page);
    if (three == nullptr) fail("mapping three pages");
    std::uint8_t* const split = three + page - 100;
    place_record(split, split_id);
    std::uint8_t* const behind_record = three + 2 * page + 16;
    place_marker(behind_record - record_offset, behind_id);
    if (!protect(three + page, page, read_only)) fail("protecting the middle page");
    print("record", split, split_id);
    print("marker", behind_record, behind_id);

    // Two pages, the second inaccessible: the record stops 40 bytes into
    // its 256, after its identifier's terminating zero.
    std::uint8_t* const two = map_pages(2 * page);
    if (two == nullptr) fail("mapping two pages");
    std::uint8_t* const cut = two + page - 40;
    std::memcpy(cut, magic, sizeof magic);
    std::memcpy(cut + identifier_offset, cut_id, std::strlen(cut_id) + 1);
    if (!protect(two + page, page, no_access)) fail("protecting the second page");
    print("damaged", cut, cut_id);

    place_after_file_ends(argv[1], page, pid);

    if (fill_mib != 0) fill(fill_mib << 20, pid);
    if (untouched) place_untouched();
    if (sparse) place_sparse(page, pid);
    if (guard) place_guard_pages(page, pid);

    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            std::uint8_t* const pages = map_churn_page(page);
            if (pages == nullptr) continue;
            place_marker(pages, churn_id);
            unmap_churn_page(pages, page);
        }
    });

    if (first_thread_ends) {
        std::thread waiter(wait_then_end<decltype(first_thread())>, first_thread());
        churn.detach();
        waiter.detach();
        end_this_thread();
    }
    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    stop.store(true);
    churn.join();
    return 0;
}
