// The write steps on Windows (see write_steps.hpp). A new file is made
// under a hidden name beside the old one and put in its place by
// ReplaceFileW, which gives it the old file's ACL, attributes and streams,
// but not its owner. Under Wine the replace keeps none of the Unix owner,
// mode or ACL, and Wine shows those only in part: there an existing file is
// always written in place.
#include "platform/write_steps.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

// The owner of a file, from the native API (the advapi32 calls are not
// among the DLLs the tools may import).
extern "C" {
NTSYSAPI LONG NTAPI NtQuerySecurityObject(HANDLE handle, SECURITY_INFORMATION information,
                                          PSECURITY_DESCRIPTOR descriptor, ULONG length, PULONG needed);
NTSYSAPI LONG NTAPI RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID* owner, PBOOLEAN defaulted);
NTSYSAPI BOOLEAN NTAPI RtlEqualSid(PSID one, PSID two);
}

namespace platform::write {

namespace {

using namespace windows;

HANDLE handle_of(const File& file)
{
    return reinterpret_cast<HANDLE>(file.handle());
}

// The length of the folder part of `path`, with its separator.
std::size_t folder_length(const wchar_t* path)
{
    std::size_t length = 0;
    for (std::size_t at = 0; path[at] != 0; ++at)
        if (path[at] == L'\\' || path[at] == L'/' || (path[at] == L':' && at == 1)) length = at + 1;
    return length;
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

// Opens the old file for writing, and with `access` besides.
HANDLE open_for_writing(const wchar_t* path, DWORD access = 0)
{
    return CreateFileW(path, GENERIC_WRITE | access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Looks at the open old file: what it is, its links, its change time.
bool look_at(OldFile& old, Error& error)
{
    const HANDLE file = handle_of(old.file);
    DWORD attributes = 0;
    old.kind = kind_of_handle(file, attributes);
    if (old.kind != Kind::regular) return true;
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(file, &old.seen) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        error = last_error();
        return false;
    }
    old.changed = basic.ChangeTime;
    return true;
}

// Whether the open file has lost its name: no links left, or on its way out.
bool lost_its_name(const OldFile& old)
{
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(handle_of(old.file), FileStandardInfo, &standard, sizeof standard)) return false;
    return standard.NumberOfLinks == 0 || standard.DeletePending;
}

// Under Wine: its ntdll says so.
bool under_wine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether two open files have the same owner; not where either cannot be read.
bool same_owner(HANDLE one, HANDLE two)
{
    alignas(8) unsigned char first[1024], second[1024];
    ULONG needed = 0;
    PSID first_owner = nullptr, second_owner = nullptr;
    BOOLEAN defaulted = FALSE;
    return NtQuerySecurityObject(one, OWNER_SECURITY_INFORMATION, first, sizeof first, &needed) >= 0 &&
           NtQuerySecurityObject(two, OWNER_SECURITY_INFORMATION, second, sizeof second, &needed) >= 0 &&
           RtlGetOwnerSecurityDescriptor(first, &first_owner, &defaulted) >= 0 &&
           RtlGetOwnerSecurityDescriptor(second, &second_owner, &defaulted) >= 0 && first_owner != nullptr &&
           second_owner != nullptr && RtlEqualSid(first_owner, second_owner);
}

// Whether `file` is the standard stream `which`.
bool is_stream(DWORD which, const BY_HANDLE_FILE_INFORMATION& file)
{
    const HANDLE stream = GetStdHandle(which);
    BY_HANDLE_FILE_INFORMATION information;
    return stream != nullptr && stream != INVALID_HANDLE_VALUE && GetFileType(stream) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(stream, &information) &&
           information.dwVolumeSerialNumber == file.dwVolumeSerialNumber &&
           information.nFileIndexHigh == file.nFileIndexHigh && information.nFileIndexLow == file.nFileIndexLow;
}

// The stream `which`, where it is a file on a disk that must be written in
// place whatever else is so.
bool stream_known_in_place(DWORD which)
{
    const HANDLE stream = GetStdHandle(which);
    BY_HANDLE_FILE_INFORMATION information;
    return stream != nullptr && stream != INVALID_HANDLE_VALUE && GetFileType(stream) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(stream, &information) &&
           (information.nNumberOfLinks != 1 || under_wine());
}

// The file attributes a replacing file is made with, from the one it
// replaces, for a system whose ReplaceFileW does not merge them.
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

bool close_handle(Handle handle, Error& error)
{
    if (CloseHandle(reinterpret_cast<HANDLE>(handle))) return true;
    error = last_error();
    return false;
}

std::size_t write_some(Handle file, const char* bytes, std::size_t size, Error& error)
{
    DWORD count = 0;
    const DWORD chunk = size < 0x40000000 ? static_cast<DWORD>(size) : 0x40000000;
    if (WriteFile(reinterpret_cast<HANDLE>(file), bytes, chunk, &count, nullptr) && count > 0) return count;
    error = count == 0 && GetLastError() == 0 ? error_from(ERROR_WRITE_FAULT) : last_error();
    return 0;
}

bool find_target(const char* path, Place& place, Found& found, Error& error)
{
    WidePath wide;
    if (!wide_path(path, wide, error)) return false;
    const HANDLE examined = open_to_examine(wide);
    if (examined == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        if (failure != ERROR_FILE_NOT_FOUND && failure != ERROR_PATH_NOT_FOUND) {
            error = error_from(failure);  // a file that cannot be examined is not a new one
            return false;
        }
        // A dangling link names the file to create: it is reached through the link.
        const DWORD attributes = GetFileAttributesW(wide);
        if (attributes != INVALID_FILE_ATTRIBUTES && attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            found = Found::other;
            place.disposition = CREATE_ALWAYS;
            return true;
        }
        found = Found::nothing;
        if (!full_path(wide, place.path, error)) return false;
        place.folder_part = folder_length(place.path);
        return true;
    }
    DWORD attributes = 0;
    const Kind kind = kind_of_handle(examined, attributes);
    // Through links, the file they finally name, in its own folder: the
    // final path of what was opened. (Wine gives none for a long path, and
    // shows no link as one: the path itself is then the file's.)
    const DWORD length =
        kind == Kind::regular ? GetFinalPathNameByHandleW(examined, place.path, max_units, FILE_NAME_NORMALIZED) : 0;
    CloseHandle(examined);
    found = kind == Kind::regular ? Found::regular : Found::other;
    if (found == Found::other) return true;
    if ((length == 0 || length >= max_units) && !full_path(wide, place.path, error)) return false;
    place.folder_part = folder_length(place.path);
    return true;
}

bool open_path(const char* path, const Place& place, File& file, Error& error)
{
    WidePath wide;
    if (!wide_path(path, wide, error)) return false;
    const HANDLE handle = CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ, nullptr, place.disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return false;
    }
    file.hold(reinterpret_cast<Handle>(handle));
    return true;
}

// Opened with the right to remove it where another program holding it
// open, or the runner's rights, allow; else for writing alone. A read-only
// file is refused here too, since not every system refuses the open to an
// administrator (Wine run as root does not).
Step open_old(const Place& place, OldFile& old, Error& error)
{
    HANDLE file = open_for_writing(place.path, DELETE);
    old.removable = file != INVALID_HANDLE_VALUE;
    if (!old.removable && (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED))
        file = open_for_writing(place.path);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        if (failure == ERROR_FILE_NOT_FOUND) return Step::again;  // removed meanwhile
        error = error_from(failure);
        return Step::failed;
    }
    old.file.hold(reinterpret_cast<Handle>(file));
    if (!look_at(old, error)) return Step::failed;
    if (old.kind == Kind::regular && old.seen.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        error = error_from(ERROR_ACCESS_DENIED);
        return Step::failed;
    }
    return old.kind == Kind::regular && lost_its_name(old) ? Step::again : Step::done;
}

bool is_regular(const OldFile& old)
{
    return old.kind == Kind::regular;
}

bool must_write_in_place(const Place&, const OldFile& old)
{
    return !old.removable || old.seen.nNumberOfLinks != 1 || under_wine();
}

bool create_new(const Place& place, const OldFile* old, const char* tag, NewFile& made, Error& error)
{
    char base[1024], hidden[1100];
    if (!to_utf8(place.path + place.folder_part, base, sizeof base)) {
        error = error_from(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const DWORD attributes = old != nullptr ? old->seen.dwFileAttributes & kept_attributes : 0;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::wmemcpy(made.name, place.path, place.folder_part);
        if (!hidden_name(base, tag, GetCurrentProcessId(), attempt, hidden, sizeof hidden) ||
            !to_utf16(hidden, made.name + place.folder_part, max_units - place.folder_part)) {
            error = error_from(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        if (!long_form(made.name, error)) return false;
        const HANDLE file = CreateFileW(made.name, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            made.file.hold(reinterpret_cast<Handle>(file));
            made.named = true;
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            error = last_error();
            return false;
        }
    }
    error = error_from(ERROR_FILE_EXISTS);
    return false;
}

// The replace gives the new file the old one's ACL, attributes and streams,
// but not its owner: a new file of another owner would show.
Step take_access(const OldFile& old, NewFile& made, Error&)
{
    return same_owner(handle_of(old.file), handle_of(made.file)) ? Step::done : Step::declined;
}

Change change_since_taken(OldFile& old, Error& error)
{
    const LARGE_INTEGER was = old.changed;
    if (!look_at(old, error)) return Change::failed;
    if (lost_its_name(old)) return Change::gone;
    if (old.seen.nNumberOfLinks != 1) return Change::links;
    return old.changed.QuadPart == was.QuadPart ? Change::none : Change::access;
}

// ReplaceFileW needs both files closed. Where it turns the new file away,
// the old one is opened for writing again, to be written in place.
Step put_over(const Place& place, OldFile& old, NewFile& made, const char*, Error& error)
{
    Error ignored;
    if (!made.file.close(error)) return Step::failed;
    old.file.close(ignored);
    if (ReplaceFileW(place.path, made.name, nullptr, 0, nullptr, nullptr)) {
        made.named = false;
        return Step::done;
    }
    const DWORD failure = GetLastError();
    // The old file has left PATH already and the new one still has its
    // own name: moving it in is the way to the whole new marker, and where
    // that fails too, it is all that is left and stays.
    if (failure == ERROR_UNABLE_TO_MOVE_REPLACEMENT || failure == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        if (MoveFileExW(made.name, place.path, MOVEFILE_REPLACE_EXISTING)) {
            made.named = false;
            return Step::done;
        }
        error = last_error();
        made.keep = true;
        return Step::failed;
    }
    error = error_from(failure);
    if (!refusal(error)) return Step::failed;
    const HANDLE file = open_for_writing(place.path);
    if (file == INVALID_HANDLE_VALUE) {
        error = last_error();
        return Step::failed;
    }
    old.file.hold(reinterpret_cast<Handle>(file));
    return Step::declined;
}

// Once PATH holds the new content, the hidden name that also holds it goes.
Step drop_hidden_name(NewFile& made, Error& error)
{
    if (!DeleteFileW(made.name)) {
        error = last_error();
        return Step::failed;
    }
    made.named = false;
    return Step::done;
}

// Linked in under the new name, which fails where the name exists (on a
// file system without links: moved there, without replacing). A name that
// exists but cannot be seen is Wine's view of a dangling symbolic link: the
// new content is copied through it, which creates the file it names.
Step put_new(const Place& place, NewFile& made, Error& error)
{
    if (!made.file.close(error)) return Step::failed;
    if (CreateHardLinkW(place.path, made.name, nullptr)) return drop_hidden_name(made, error);
    DWORD failure = GetLastError();
    if (failure != ERROR_ALREADY_EXISTS && failure != ERROR_FILE_EXISTS) {
        if (MoveFileExW(made.name, place.path, 0)) {
            made.named = false;
            return Step::done;
        }
        failure = GetLastError();
    }
    if (failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS) {
        if (GetFileAttributesW(place.path) != INVALID_FILE_ATTRIBUTES || GetLastError() != ERROR_FILE_NOT_FOUND)
            return Step::again;  // taken meanwhile
        if (CopyFileW(made.name, place.path, FALSE)) return drop_hidden_name(made, error);
        failure = GetLastError();
    }
    error = error_from(failure);
    return Step::failed;
}

bool remove_new(const Place&, NewFile& made, WriteOutcome& outcome)
{
    if (!made.named) return true;
    if (!made.keep && DeleteFileW(made.name)) {
        made.named = false;
        return true;
    }
    outcome.leftover_error = made.keep ? outcome.error : last_error();
    if (!to_utf8(made.name, outcome.leftover_name, sizeof outcome.leftover_name))
        std::snprintf(outcome.leftover_name, sizeof outcome.leftover_name, "%s", "temporary file");
    outcome.left_behind = true;
    return false;
}

// The folder forbids new files, the old file is in use, no room, a name too
// long.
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

bool standard_stream_known_in_place()
{
    return stream_known_in_place(STD_OUTPUT_HANDLE) || stream_known_in_place(STD_ERROR_HANDLE);
}

bool examine_old(const Place& place, OldFile& old)
{
    const HANDLE file = open_to_examine(place.path);
    if (file == INVALID_HANDLE_VALUE) return false;
    old.file.hold(reinterpret_cast<Handle>(file));
    old.removable = true;  // as far as can be known without asking for it
    Error ignored;
    return look_at(old, ignored) && is_regular(old);
}

bool is_standard_stream(const OldFile& old)
{
    return is_stream(STD_OUTPUT_HANDLE, old.seen) || is_stream(STD_ERROR_HANDLE, old.seen);
}

WriteRefusal check_privileges(OldFile&, Error&)
{
    return WriteRefusal::none;
}

// Room for the whole write is reserved first; a file system that cannot
// reserve it (Wine's answers that the call is not implemented) gets the
// write as it is.
bool make_room(OldFile& old, std::size_t size, Error& error)
{
    const HANDLE file = handle_of(old.file);
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (!GetFileSizeEx(file, &old.size)) {
        error = last_error();
        return false;
    }
    if (old.size.QuadPart < room.AllocationSize.QuadPart &&
        !SetFileInformationByHandle(file, FileAllocationInfo, &room, sizeof room)) {
        const DWORD failure = GetLastError();
        if (failure != ERROR_INVALID_PARAMETER && failure != ERROR_NOT_SUPPORTED && failure != ERROR_INVALID_FUNCTION &&
            failure != ERROR_CALL_NOT_IMPLEMENTED) {
            error = error_from(failure);
            return false;
        }
    }
    return true;
}

bool cut_to(OldFile& old, std::size_t size, Error& error)
{
    if (old.size.QuadPart <= static_cast<LONGLONG>(size) || SetEndOfFile(handle_of(old.file))) return true;
    error = last_error();
    return false;
}

bool restore_privileges(OldFile&, Error&)
{
    return true;
}

}  // namespace platform::write
