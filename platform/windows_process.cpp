// Reading a running process's memory on Windows: its committed, readable
// regions from VirtualQueryEx, their bytes from ReadProcessMemory. Neither
// stops the process; other users' processes need SeDebugPrivilege.
#include "platform/windows.hpp"

#include <cerrno>
#include <new>

namespace platform {

// An open process: its handle, and where the listing of its regions is.
struct Process {
    HANDLE handle = nullptr;
    std::uint64_t next = 0;  // where the next region query starts
    bool ended = false;
};

namespace {

using windows::error_from;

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

Process* open_process(std::uint64_t pid, Error& error)
{
    if (pid == 0 || pid > 0xFFFFFFFFu) {
        error = no_such_process();
        return nullptr;
    }
    const HANDLE handle =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
    if (handle == nullptr) {
        const DWORD refused = GetLastError();
        // A process id that names no process is refused as a bad parameter.
        error = refused == ERROR_INVALID_PARAMETER ? no_such_process() : error_from(refused);
        return nullptr;
    }
    // A 32-bit program sees only the low 4 GiB of a 64-bit process: refused,
    // rather than a scan that silently misses most of it.
    BOOL self_emulated = FALSE, target_emulated = FALSE;
    if (IsWow64Process(GetCurrentProcess(), &self_emulated) && self_emulated &&
        IsWow64Process(handle, &target_emulated) && !target_emulated) {
        CloseHandle(handle);
        error = Error{};
        error.number = EOVERFLOW;
        error.system_code = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    Process* const process = new (std::nothrow) Process;
    if (process == nullptr) {
        CloseHandle(handle);
        error = Error{};
        error.number = ENOMEM;
        return nullptr;
    }
    process->handle = handle;
    return process;
}

bool next_memory_region(Process& process, MemoryRegion& region, Error& error)
{
    error = Error{};
    while (!process.ended) {
        MEMORY_BASIC_INFORMATION information;
        const void* const at = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(process.next));
        if (VirtualQueryEx(process.handle, at, &information, sizeof information) == 0) {
            // Past the highest address, the query is refused: the end.
            process.ended = true;
            break;
        }
        const std::uint64_t start = reinterpret_cast<std::uintptr_t>(information.BaseAddress);
        const std::uint64_t end = start + information.RegionSize;
        if (end <= process.next) {  // no progress: the end, whatever the query says
            process.ended = true;
            break;
        }
        process.next = end;
        if (information.State == MEM_COMMIT && readable(information.Protect)) {
            region.start = start;
            region.end = end;
            return true;
        }
    }
    return false;
}

bool next_memory_pages(Process&, const MemoryRegion& region, std::uint64_t from, MemoryPages& pages)
{
    // Every committed page is read: which ones the process has touched is
    // not asked.
    if (from >= region.end) return false;
    pages.start = from;
    pages.end = region.end;
    pages.held = true;
    return true;
}

std::ptrdiff_t read_memory(Process& process, std::uint64_t address, void* buffer, std::size_t size, Error& error)
{
    SIZE_T count = 0;
    const void* const at = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address));
    if (ReadProcessMemory(process.handle, at, buffer, size, &count) || count > 0)
        return static_cast<std::ptrdiff_t>(count);
    // Memory that cannot be read here ends the input at this address; a
    // process that has exited cannot be read at all.
    if (running(process.handle)) return 0;
    error = no_such_process();
    return -1;
}

bool process_still_there(Process& process, Error& error)
{
    if (running(process.handle)) return true;
    error = no_such_process();
    return false;
}

void close_process(Process* process)
{
    if (process == nullptr) return;
    CloseHandle(process->handle);
    delete process;
}

bool addresses_too_wide(const Error& error)
{
    return error.number == EOVERFLOW;
}

}  // namespace platform
