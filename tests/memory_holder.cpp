// A process that holds markers and records at known addresses, for the
// tests that search a running process's memory. It places them, prints
// where, and then waits until its standard input ends.
//
//   memory_holder MARKER_FILE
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
// - churn:    a marker in a page that a second thread maps and unmaps all
//             the time, so that it vanishes while it is searched; not
//             printed, since whether it is seen depends on the moment.
//
// No other copy of these records is made: each is built where it stands,
// never in a buffer on the stack and copied.
#include "marker_texture/marker_texture.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mt = marker_texture;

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

const std::uint8_t* map_file(const char* path)
{
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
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
    auto& record = *reinterpret_cast<mt::SignatureRecord*>(at);
    if (!mt::build_signature_record(record, identifier, std::strlen(identifier))) fail("a record");
}

// Builds a whole marker at `at`, in place; its record stands at `at` + 1166.
void place_marker(std::uint8_t* at, const char* identifier)
{
    std::memcpy(at, mt::texture_template.data(), mt::template_size);
    place_record(at + mt::signature_offset, identifier);
}

void print(const char* kind, const void* address, const char* identifier)
{
    std::printf("%s 0x%llx %s\n", kind, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)),
                identifier);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("usage: memory_holder MARKER_FILE\n", stderr);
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

    auto* const heap = static_cast<std::uint8_t*>(std::malloc(mt::template_size));
    if (heap == nullptr) fail("malloc");
    place_marker(heap, heap_id);
    print("marker", heap + mt::signature_offset, heap_id);

    const std::uint8_t* const mapped = map_file(argv[1]);
    if (mapped == nullptr) fail("mapping the marker file");
    print("marker", mapped + mt::signature_offset,
          reinterpret_cast<const char*>(mapped + mt::signature_offset + mt::identifier_field_offset));

    // Three adjacent pages: read-write, read-only, read-write. The record
    // of "split" crosses from the first into the second; the marker of
    // "behind" has its record in the third and its start in the second.
    std::uint8_t* const three = map_pages(3 * page);
    if (three == nullptr) fail("mapping three pages");
    std::uint8_t* const split = three + page - 100;
    place_record(split, split_id);
    std::uint8_t* const behind_record = three + 2 * page + 16;
    place_marker(behind_record - mt::signature_offset, behind_id);
    if (!protect(three + page, page, read_only)) fail("protecting the middle page");
    print("record", split, split_id);
    print("marker", behind_record, behind_id);

    // Two pages, the second inaccessible: the record stops 40 bytes into
    // its 256, after its identifier's terminating zero.
    std::uint8_t* const two = map_pages(2 * page);
    if (two == nullptr) fail("mapping two pages");
    std::uint8_t* const cut = two + page - 40;
    std::memcpy(cut, mt::signature_magic, sizeof mt::signature_magic);
    std::memcpy(cut + mt::identifier_field_offset, cut_id, std::strlen(cut_id) + 1);
    if (!protect(two + page, page, no_access)) fail("protecting the second page");
    print("damaged", cut, cut_id);

    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            std::uint8_t* const pages = map_churn_page(page);
            if (pages == nullptr) continue;
            place_marker(pages, churn_id);
            unmap_churn_page(pages, page);
        }
    });

    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    stop.store(true);
    churn.join();
    return 0;
}
