// Writing a whole file on Windows.
#include "platform/windows.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace platform {
namespace {

using namespace windows;

bool write_all(HANDLE file, const void* bytes, std::size_t size, Error& error)
{
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = size < 0x40000000 ? static_cast<DWORD>(size) : 0x40000000;
        if (!WriteFile(file, at, chunk, &written, nullptr) || written == 0) {
            error = written == 0 && GetLastError() == 0 ? error_from(ERROR_WRITE_FAULT) : last_error();
            return false;
        }
        at += written;
        size -= written;
    }
    return true;
}

bool close_checked(HANDLE file, Error& error)
{
    if (CloseHandle(file)) return true;
    error = last_error();
    return false;
}

// Opens `path` as it is (creating a file only where a dangling link names
// one), writes the bytes, closes: the way to reach a device or
// a pipe, and a file that cannot be replaced. `opened` tells whether the
// file was reached (and a regular one emptied).
bool write_in_place(const wchar_t* path, DWORD disposition, const void* bytes, std::size_t size, Error& error,
                    bool& opened)
{
    const HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    opened = file != INVALID_HANDLE_VALUE;
    if (!opened) {
        error = last_error();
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

// The length of the folder part of `path`, with its separator.
std::size_t folder_length(const wchar_t* path)
{
    std::size_t length = 0;
    for (std::size_t at = 0; path[at] != 0; ++at)
        if (path[at] == L'\\' || path[at] == L'/' || (path[at] == L':' && at == 1)) length = at + 1;
    return length;
}

// A new file next to `target`, created exclusively under a hidden name
// derived from the target's: ".NAME.sealforge-PID-N".
HANDLE create_temporary(const wchar_t* target, DWORD attributes, WidePath& name, Error& error)
{
    const std::size_t folder = folder_length(target);
    const wchar_t* const base = target + folder;
    const int base_kept = static_cast<int>(std::wcslen(base) < 200 ? std::wcslen(base) : 200);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const int length = _snwprintf(name, max_units, L"%.*ls.%.*ls.sealforge-%lu-%u", static_cast<int>(folder),
                                      target, base_kept, base, GetCurrentProcessId(), attempt);
        if (length < 0 || static_cast<std::size_t>(length) >= max_units) {
            error = error_from(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        if (!long_form(name, error)) return INVALID_HANDLE_VALUE;
        const HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            if (file == INVALID_HANDLE_VALUE) error = last_error();
            return file;
        }
    }
    error = error_from(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

// Whole or nothing: the bytes go to a new file next to the target, which
// is moved over the target only once every byte is written and the file
// closed. On any failure the new file goes and the target stays as it was.
// `created` tells whether the new file could be made at all.
bool write_then_rename(const wchar_t* target, DWORD attributes, const void* bytes, std::size_t size,
                       WriteOutcome& outcome, bool& created)
{
    static WidePath temporary;
    const HANDLE file = create_temporary(target, attributes, temporary, outcome.error);
    created = file != INVALID_HANDLE_VALUE;
    if (!created) return false;

    Error close_error;
    bool whole = write_all(file, bytes, size, outcome.error);
    if (!close_checked(file, close_error) && whole) {
        outcome.error = close_error;
        whole = false;
    }
    if (whole && MoveFileExW(temporary, target, MOVEFILE_REPLACE_EXISTING)) return true;
    if (whole) outcome.error = last_error();
    if (!DeleteFileW(temporary)) {
        static char leftover[3 * max_units];
        outcome.leftover_error = last_error();
        outcome.leftover = to_utf8(temporary, leftover, sizeof leftover) ? leftover : "temporary file";
    }
    return false;
}

// The last resort for a file in a folder that forbids new files: rewrite
// it in place, and remove it if that fails rather than leave it cut short.
bool rewrite_in_place(const wchar_t* target, const char* path, const void* bytes, std::size_t size,
                      WriteOutcome& outcome)
{
    outcome.error = Error{};
    bool opened = false;
    if (write_in_place(target, TRUNCATE_EXISTING, bytes, size, outcome.error, opened)) return true;
    if (opened && !DeleteFileW(target)) {
        outcome.leftover = path;
        outcome.leftover_error = last_error();
    }
    return false;
}

// The file attributes a replacing file takes over from the one it replaces.
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;


}  // namespace

bool write_whole_file(const char* path, const void* bytes, std::size_t size, WriteOutcome& outcome)
{
    static WidePath wide, target;
    if (!wide_path(path, wide, outcome.error)) return false;

    const HANDLE examined = open_to_examine(wide);
    bool opened = false;
    if (examined == INVALID_HANDLE_VALUE) {
        const DWORD refused = GetLastError();
        if (refused != ERROR_FILE_NOT_FOUND && refused != ERROR_PATH_NOT_FOUND) {
            outcome.error = error_from(refused);  // a file that cannot be examined is not a new one
            return false;
        }
        // A dangling link names the file to create: it is reached through the link.
        const DWORD attributes = GetFileAttributesW(wide);
        if (attributes != INVALID_FILE_ATTRIBUTES && attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return write_in_place(wide, CREATE_ALWAYS, bytes, size, outcome.error, opened);
        bool created = false;
        return write_then_rename(wide, FILE_ATTRIBUTE_NORMAL, bytes, size, outcome, created);
    }

    DWORD found_attributes = 0;
    const Kind kind = kind_of_handle(examined, found_attributes);
    // Through a link, the file it finally names is the one replaced.
    const DWORD own_attributes = GetFileAttributesW(wide);
    const bool linked = own_attributes != INVALID_FILE_ATTRIBUTES && own_attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    const DWORD final_length =
        linked ? GetFinalPathNameByHandleW(examined, target, max_units, FILE_NAME_NORMALIZED) : 0;
    CloseHandle(examined);
    if (kind != Kind::regular) return write_in_place(wide, OPEN_EXISTING, bytes, size, outcome.error, opened);

    const wchar_t* const replaced = final_length > 0 && final_length < max_units ? target : wide;
    const DWORD attributes = found_attributes & kept_attributes;
    bool created = false;
    if (write_then_rename(replaced, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, bytes, size, outcome,
                          created))
        return true;
    if (!created && outcome.error.number == EACCES)
        return rewrite_in_place(replaced, path, bytes, size, outcome);
    return false;
}

}  // namespace platform
