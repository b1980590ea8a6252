// Writing a whole file on Windows.
#include "platform/windows.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace platform {
namespace {

using namespace windows;

// Writes all the bytes at the file's position; `written` counts those that
// got there, also when a later part fails.
bool write_all(HANDLE file, const void* bytes, std::size_t size, std::size_t& written, Error& error)
{
    const char* const at = static_cast<const char*>(bytes);
    written = 0;
    while (written < size) {
        DWORD count = 0;
        const DWORD chunk = size - written < 0x40000000 ? static_cast<DWORD>(size - written) : 0x40000000;
        if (!WriteFile(file, at + written, chunk, &count, nullptr) || count == 0) {
            error = count == 0 && GetLastError() == 0 ? error_from(ERROR_WRITE_FAULT) : last_error();
            return false;
        }
        written += count;
    }
    return true;
}

bool write_all(HANDLE file, const void* bytes, std::size_t size, Error& error)
{
    std::size_t written;
    return write_all(file, bytes, size, written, error);
}

bool close_checked(HANDLE file, Error& error)
{
    if (CloseHandle(file)) return true;
    error = last_error();
    return false;
}

// Opens `path` as it is (creating a file only where a dangling link names
// one), writes the bytes, closes: the way to reach a device or a pipe,
// which are never replaced or removed.
bool write_to_path(const wchar_t* path, DWORD disposition, const void* bytes, std::size_t size, Error& error)
{
    const HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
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

// Whether the folder or the file system turned a replacing file away (the
// folder forbids new files, the old file is in use, no room, a name too
// long), as against a failure of the device: the old file can then still be
// written in place.
bool refusal(const Error& error)
{
    switch (error.system_code) {
    case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED: case ERROR_USER_MAPPED_FILE:
    case ERROR_NOT_SAME_DEVICE: case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: case ERROR_FILENAME_EXCED_RANGE:
        return true;
    default:
        return false;
    }
}

// Tells of the new file left at `temporary`, and why.
void leave(const wchar_t* temporary, const Error& why, WriteOutcome& outcome)
{
    static char leftover[3 * max_units];
    outcome.leftover_error = why;
    outcome.leftover = to_utf8(temporary, leftover, sizeof leftover) ? leftover : "temporary file";
}

// Whole or nothing: the bytes go to a new file next to the target, which
// takes the target's place only once every byte is written and the file
// closed: moved there for a new name, put there by ReplaceFileW for an
// existing file (which gives it the old file's ACL, attributes and streams).
// On any failure the new file goes and the target stays as it was.
// `refused` tells that the folder or the file system turned the new file
// away and nothing is left of it, so that the old file may be written in
// place instead.
bool write_then_rename(const wchar_t* target, bool replacing, DWORD attributes, const void* bytes, std::size_t size,
                       WriteOutcome& outcome, bool& refused)
{
    static WidePath temporary;
    refused = false;
    const HANDLE file = create_temporary(target, attributes, temporary, outcome.error);
    if (file == INVALID_HANDLE_VALUE) {
        refused = refusal(outcome.error);
        return false;
    }

    Error close_error;
    bool whole = write_all(file, bytes, size, outcome.error);
    if (!close_checked(file, close_error) && whole) {
        outcome.error = close_error;
        whole = false;
    }
    if (whole) {
        if (replacing ? ReplaceFileW(target, temporary, nullptr, 0, nullptr, nullptr)
                      : MoveFileExW(temporary, target, MOVEFILE_REPLACE_EXISTING))
            return true;
        const DWORD failure = GetLastError();
        // The old file has left PATH already and the new one still has its
        // own name: moving it in is the way to the whole new marker, and
        // where that fails too, it is all that is left and stays.
        if (failure == ERROR_UNABLE_TO_MOVE_REPLACEMENT || failure == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            if (MoveFileExW(temporary, target, MOVEFILE_REPLACE_EXISTING)) return true;
            outcome.error = last_error();
            leave(temporary, outcome.error, outcome);
            return false;
        }
        outcome.error = error_from(failure);
    }
    refused = refusal(outcome.error);
    if (!DeleteFileW(temporary)) {
        leave(temporary, last_error(), outcome);
        refused = false;
    }
    return false;
}

// Opens the old file for writing, and with `access` besides.
HANDLE open_for_writing(const wchar_t* path, DWORD access = 0)
{
    return CreateFileW(path, GENERIC_WRITE | access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// `path` in its full form, as ReplaceFileW takes it (Wine's refuses a
// relative name); the \\?\ form where it is long.
bool full_path(const wchar_t* path, WidePath& full, Error& error)
{
    const DWORD length = GetFullPathNameW(path, max_units, full, nullptr);
    if (length == 0 || length >= max_units) {
        error = length == 0 ? last_error() : error_from(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return long_form(full, error);
}

// Writes the bytes over the old file itself, opened for writing, which
// keeps all it has but its content: room for the whole write is reserved
// first (a file system that cannot reserve it gets the write as it is),
// then one write at offset 0, and last a longer file is cut short.
// `outcome.changed` tells whether any of the old content was written over.
bool write_over(HANDLE file, const void* bytes, std::size_t size, WriteOutcome& outcome)
{
    LARGE_INTEGER old_size{};
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (!GetFileSizeEx(file, &old_size)) {
        outcome.error = last_error();
        return false;
    }
    if (old_size.QuadPart < room.AllocationSize.QuadPart &&
        !SetFileInformationByHandle(file, FileAllocationInfo, &room, sizeof room)) {
        const DWORD failure = GetLastError();
        if (failure != ERROR_INVALID_PARAMETER && failure != ERROR_NOT_SUPPORTED && failure != ERROR_INVALID_FUNCTION) {
            outcome.error = error_from(failure);
            return false;
        }
    }
    std::size_t written = 0;
    const bool whole = write_all(file, bytes, size, written, outcome.error);
    outcome.changed = written > 0;
    if (!whole) return false;
    if (old_size.QuadPart > room.AllocationSize.QuadPart && !SetEndOfFile(file)) {
        outcome.error = last_error();
        return false;
    }
    return true;
}

// The file attributes a replacing file is made with, from the one it
// replaces, for a system whose ReplaceFileW does not merge them.
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Makes the regular file `target` (with file attributes `attributes`) hold
// the whole new bytes, or leaves it as it was. A read-only file is refused,
// and the file is opened for writing first, so that the system's own check
// refuses one the runner may not write, before anything is written. It is
// replaced where it has one link and may be removed (no other program holds
// it open without leave to, and the runner has the right to); otherwise,
// and where the folder or the file system turns its replacement away, it is
// written in place, and never removed.
bool replace(const wchar_t* target, DWORD attributes, const void* bytes, std::size_t size, WriteOutcome& outcome)
{
    // Checked here too, since not every system refuses the open to an
    // administrator (Wine run as root does not).
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        outcome.error = error_from(ERROR_ACCESS_DENIED);
        return false;
    }
    static WidePath full;
    if (!full_path(target, full, outcome.error)) return false;
    HANDLE old = open_for_writing(full, DELETE);
    const bool removable = old != INVALID_HANDLE_VALUE;
    if (!removable && (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED))
        old = open_for_writing(full);
    BY_HANDLE_FILE_INFORMATION information{};
    if (old == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(old, &information)) {
        outcome.error = last_error();
        if (old != INVALID_HANDLE_VALUE) CloseHandle(old);
        return false;
    }
    if (removable && information.nNumberOfLinks == 1) {
        CloseHandle(old);  // the replace needs the file closed
        attributes &= kept_attributes;
        bool refused = false;
        if (write_then_rename(full, true, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, bytes, size, outcome,
                              refused))
            return true;
        if (!refused) return false;
        outcome.error = Error{};
        old = open_for_writing(full);
        if (old == INVALID_HANDLE_VALUE) {
            outcome.error = last_error();
            return false;
        }
    }
    bool done = write_over(old, bytes, size, outcome);
    Error close_error;
    if (!close_checked(old, close_error) && done) {
        outcome.error = close_error;
        done = false;
    }
    return done;
}

}  // namespace

bool write_whole_file(const char* path, const void* bytes, std::size_t size, WriteOutcome& outcome)
{
    static WidePath wide, target;
    if (!wide_path(path, wide, outcome.error)) return false;

    const HANDLE examined = open_to_examine(wide);
    if (examined == INVALID_HANDLE_VALUE) {
        const DWORD refused = GetLastError();
        if (refused != ERROR_FILE_NOT_FOUND && refused != ERROR_PATH_NOT_FOUND) {
            outcome.error = error_from(refused);  // a file that cannot be examined is not a new one
            return false;
        }
        // A dangling link names the file to create: it is reached through the link.
        const DWORD attributes = GetFileAttributesW(wide);
        if (attributes != INVALID_FILE_ATTRIBUTES && attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return write_to_path(wide, CREATE_ALWAYS, bytes, size, outcome.error);
        bool refused_new = false;
        return write_then_rename(wide, false, FILE_ATTRIBUTE_NORMAL, bytes, size, outcome, refused_new);
    }

    DWORD found_attributes = 0;
    const Kind kind = kind_of_handle(examined, found_attributes);
    // Through a link, the file it finally names is the one replaced.
    const DWORD own_attributes = GetFileAttributesW(wide);
    const bool linked = own_attributes != INVALID_FILE_ATTRIBUTES && own_attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    const DWORD final_length =
        linked ? GetFinalPathNameByHandleW(examined, target, max_units, FILE_NAME_NORMALIZED) : 0;
    CloseHandle(examined);
    if (kind != Kind::regular) return write_to_path(wide, OPEN_EXISTING, bytes, size, outcome.error);
    return replace(final_length > 0 && final_length < max_units ? target : wide, found_attributes, bytes, size,
                   outcome);
}

}  // namespace platform
