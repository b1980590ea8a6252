// Reading a running process's memory on Windows: its committed, readable
// regions from VirtualQueryEx, their bytes from ReadProcessMemory. Neither
// stops the process; other users' processes need SeDebugPrivilege.
#include "platform/windows.hpp"

#include <cerrno>

namespace platform {
namespace {

using windows::error_from;

// The listing of one process's regions.
struct RegionListing {
    HANDLE handle = nullptr;
    std::uint64_t next = 0;  // where the next region query starts
    bool ended = true;
};

RegionListing listing;

Error no_such_process()
{
    Error error;
    error.number = ESRCH;
    return error;
}

// Whether pages of this protection can be read without a fault.
bool readable(DWORD protection)
{
    if (protection & (PAGE_GUARD | PAGE_NOACCESS)) return false;
    return (protection & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                          PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

bool running(HANDLE handle)
{
    DWORD code = 0;
    return GetExitCodeProcess(handle, &code) && code == STILL_ACTIVE;
}

}  // namespace

bool open_process(std::uint64_t pid, Process& opened, Error& error)
{
    if (pid == 0 || pid > 0xFFFFFFFFu) {
        error = no_such_process();
        return false;
    }
    const HANDLE handle =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
    if (handle == nullptr) {
        const DWORD refused = GetLastError();
        // A process id that names no process is refused as a bad parameter.
        error = refused == ERROR_INVALID_PARAMETER ? no_such_process() : error_from(refused);
        return false;
    }
    // A 32-bit program sees only the low 4 GiB of a 64-bit process: refused,
    // rather than a scan that silently misses most of it.
    BOOL self_emulated = FALSE, target_emulated = FALSE;
    if (IsWow64Process(GetCurrentProcess(), &self_emulated) && self_emulated &&
        IsWow64Process(handle, &target_emulated) && !target_emulated) {
        CloseHandle(handle);
        error.number = 0;
        error.system_code = ERROR_NOT_SUPPORTED;
        error.text = "a 32-bit sealfind cannot read a 64-bit process";
        return false;
    }
    listing.handle = handle;
    listing.next = 0;
    listing.ended = false;
    opened = reinterpret_cast<Process>(handle);
    return true;
}

bool next_memory_region(MemoryRegion& region, Error& error)
{
    error = Error{};
    while (!listing.ended) {
        MEMORY_BASIC_INFORMATION information;
        const void* const at = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(listing.next));
        if (VirtualQueryEx(listing.handle, at, &information, sizeof information) == 0) {
            // Past the highest address, the query is refused: the end.
            listing.ended = true;
            break;
        }
        const std::uint64_t start = reinterpret_cast<std::uintptr_t>(information.BaseAddress);
        const std::uint64_t end = start + information.RegionSize;
        if (end <= listing.next) {  // no progress: the end, whatever the query says
            listing.ended = true;
            break;
        }
        listing.next = end;
        if (information.State == MEM_COMMIT && readable(information.Protect)) {
            region.start = start;
            region.end = end;
            return true;
        }
    }
    return false;
}

std::ptrdiff_t read_memory(Process opened, std::uint64_t address, void* buffer, std::size_t size, Error& error)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(opened);
    SIZE_T count = 0;
    const void* const at = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address));
    if (ReadProcessMemory(handle, at, buffer, size, &count) || count > 0) return static_cast<std::ptrdiff_t>(count);
    // Memory that cannot be read here ends the input at this address; a
    // process that has exited cannot be read at all.
    if (running(handle)) return 0;
    error = no_such_process();
    return -1;
}

bool process_still_there(Process opened, Error& error)
{
    if (running(reinterpret_cast<HANDLE>(opened))) return true;
    error = no_such_process();
    return false;
}

void close_process(Process opened)
{
    CloseHandle(reinterpret_cast<HANDLE>(opened));
}

}  // namespace platform
