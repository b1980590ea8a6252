// Reading files and listing folders on Windows.
#include "platform/windows.hpp"

#include <cstring>
#include <cwchar>

namespace platform {

using namespace windows;

bool kind_of(const char* path, Kind& kind, Error& error)
{
    static WidePath wide;
    if (!wide_path(path, wide, error)) return false;
    const HANDLE file = open_to_examine(wide);
    if (file == INVALID_HANDLE_VALUE) {
        error = last_error();
        return false;
    }
    DWORD attributes;
    kind = kind_of_handle(file, attributes);
    CloseHandle(file);
    return true;
}

bool open_input(const char* path, Input& input, Error& error)
{
    static WidePath wide;
    if (!wide_path(path, wide, error)) return false;
    const HANDLE file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = last_error();
        return false;
    }
    input = reinterpret_cast<Input>(file);
    return true;
}

Input standard_input()
{
    return reinterpret_cast<Input>(GetStdHandle(STD_INPUT_HANDLE));
}

std::ptrdiff_t read_input(Input input, void* buffer, std::size_t size, Error& error)
{
    DWORD count = 0;
    const DWORD chunk = size < 0x40000000 ? static_cast<DWORD>(size) : 0x40000000;
    if (ReadFile(reinterpret_cast<HANDLE>(input), buffer, chunk, &count, nullptr)) return count;
    const DWORD failure = GetLastError();
    if (failure == ERROR_BROKEN_PIPE || failure == ERROR_HANDLE_EOF) return 0;  // the writer has finished
    error = error_from(failure);
    return -1;
}

std::ptrdiff_t read_input_at(Input input, std::uint64_t offset, void* buffer, std::size_t size, Error& error)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    const DWORD chunk = size < 0x40000000 ? static_cast<DWORD>(size) : 0x40000000;
    if (ReadFile(reinterpret_cast<HANDLE>(input), buffer, chunk, &count, &at)) return count;
    const DWORD failure = GetLastError();
    if (failure == ERROR_HANDLE_EOF) return 0;
    error = error_from(failure);
    return -1;
}

void close_input(Input input)
{
    if (input != standard_input()) CloseHandle(reinterpret_cast<HANDLE>(input));
}

bool list_directory(const char* path, void (*visit)(void* context, const char* name, Kind kind), void* context,
                    Error& error)
{
    static char pattern[3 * max_units];
    const std::size_t length = std::strlen(path);
    if (length + 3 > sizeof pattern) {
        error = error_from(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::memcpy(pattern, path, length);
    std::memcpy(pattern + length, "\\*", 3);
    static WidePath wide;  // needed only until the search has begun
    if (!wide_path(pattern, wide, error)) return false;

    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileExW(wide, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                          FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        error = last_error();
        return false;
    }
    do {
        if (std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0) continue;
        char name[3 * MAX_PATH + 1];
        if (!to_utf8(entry.cFileName, name, sizeof name)) continue;
        const DWORD attributes = entry.dwFileAttributes;
        // Links are not followed; a device in a folder is not read.
        const Kind kind = attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE) ? Kind::other
                          : attributes & FILE_ATTRIBUTE_DIRECTORY                             ? Kind::directory
                                                                                              : Kind::regular;
        visit(context, name, kind);
    } while (FindNextFileW(search, &entry));
    const DWORD ended = GetLastError();
    FindClose(search);
    if (ended != ERROR_NO_MORE_FILES) {
        error = error_from(ended);
        return false;
    }
    return true;
}

}  // namespace platform
