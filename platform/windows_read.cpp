// Reading files and walking folders on Windows. A tree's folders are kept
// open, listed through their handles, and each entry is opened by its name
// relative to its folder's handle (the native NtCreateFile, as openat
// elsewhere), without following a reparse point, and classified by what the
// handle itself says.
#include "platform/entry_read.hpp"
#include "platform/windows.hpp"

#include <winternl.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

namespace platform {

using namespace windows;

namespace {

bool wide_name(const char* path, WidePath& wide, Error& error)
{
    return wide_path(path, wide, error);
}

std::uint64_t join(DWORD high, DWORD low)
{
    return std::uint64_t{high} << 32 | low;
}

HANDLE standard_handle(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

unsigned claim_standard_streams()
{
    // Handles are not numbered from 0: a file opened later never takes the
    // place of a missing standard handle. Only remember which are missing.
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    unsigned closed = 0;
    for (unsigned stream = 0; stream < 3; ++stream)
        if (standard_handle(which[stream]) == nullptr) closed |= 1u << stream;
    return closed;
}

bool kind_of(const char* path, Kind& kind, Error& error)
{
    WidePath wide;
    if (!wide_name(path, wide, error)) return false;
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
    WidePath wide;
    if (!wide_name(path, wide, error)) return false;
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
    return reinterpret_cast<Input>(standard_handle(STD_INPUT_HANDLE));
}

bool examine_input(Input input, Kind& kind, std::uint64_t& size, Error&)
{
    const HANDLE file = reinterpret_cast<HANDLE>(input);
    BY_HANDLE_FILE_INFORMATION information;
    size = 0;
    kind = Kind::other;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information)) return true;
    kind = information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::directory : Kind::regular;
    if (kind == Kind::regular) size = join(information.nFileSizeHigh, information.nFileSizeLow);
    return true;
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

// NTFS keeps the holes of a sparse file too, but they are read as zeros
// here, as any other bytes.
bool has_holes(Input)
{
    return false;
}

std::uint64_t next_data(Input, std::uint64_t offset, std::uint64_t)
{
    return offset;
}

void close_input(Input input)
{
    if (reinterpret_cast<HANDLE>(input) != standard_handle(STD_INPUT_HANDLE))
        CloseHandle(reinterpret_cast<HANDLE>(input));
}

bool output_is_terminal()
{
    DWORD mode;
    const HANDLE output = standard_handle(STD_OUTPUT_HANDLE);
    return output != nullptr && GetConsoleMode(output, &mode) != 0;
}

bool output_is_pipe()
{
    const HANDLE output = standard_handle(STD_OUTPUT_HANDLE);
    return output != nullptr && GetFileType(output) == FILE_TYPE_PIPE;
}

bool output_reader_gone()
{
    // Windows tells a writer that the reader has gone only when it writes.
    return false;
}

bool open_folder(const char* path, Folder& folder, Error& error)
{
    WidePath wide;
    if (!wide_name(path, wide, error)) return false;
    // Synchronous (no FILE_FLAG_OVERLAPPED), so that it can be listed.
    const HANDLE handle = CreateFileW(wide, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
        error = last_error();
        CloseHandle(handle);
        return false;
    }
    folder.handle = reinterpret_cast<std::intptr_t>(handle);
    folder.device = information.dwVolumeSerialNumber;
    folder.inode = join(information.nFileIndexHigh, information.nFileIndexLow);
    return true;
}

// Windows has no file system whose files are made up as they are read.
bool generated_files(const Folder&)
{
    return false;
}

bool list_folder(const Folder& folder, void (*visit)(void* context, const char* name, Listed listed), void* context,
                 Error& error)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(folder.handle);
    alignas(8) unsigned char batch[16384];
    for (FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;; what = FileIdBothDirectoryInfo) {
        if (!GetFileInformationByHandleEx(handle, what, batch, sizeof batch)) {
            const DWORD ended = GetLastError();
            if (ended == ERROR_NO_MORE_FILES) return true;
            error = error_from(ended);
            return false;
        }
        for (std::size_t at = 0;;) {
            const auto& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(batch + at);
            wchar_t wide[MAX_PATH];  // a name has at most 255 units
            const std::size_t units = entry.FileNameLength / sizeof(wchar_t);
            char name[3 * MAX_PATH + 1];
            const DWORD attributes = entry.FileAttributes;
            if (units < MAX_PATH) {
                std::wmemcpy(wide, entry.FileName, units);
                wide[units] = L'\0';
                const bool dots = std::wcscmp(wide, L".") == 0 || std::wcscmp(wide, L"..") == 0;
                // Links and devices are not listed; what the rest is, the opening tells.
                if (!dots && !(attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) &&
                    to_utf8(wide, name, sizeof name))
                    visit(context, name, attributes & FILE_ATTRIBUTE_DIRECTORY ? Listed::folder : Listed::file);
            }
            if (entry.NextEntryOffset == 0) break;
            at += entry.NextEntryOffset;
        }
    }
}

bool open_entry(const Folder& folder, const char* path, std::size_t name_at, Opened& opened, Error& error)
{
    opened = Opened{};
    wchar_t wide[MAX_PATH];
    if (!to_utf16(path + name_at, wide, MAX_PATH)) {
        error = error_from(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // The name within its open folder, so that no folder above it can be
    // swapped for a junction meanwhile, and the entry itself, never what a
    // reparse point (a link, a junction) leads to; a folder opens too, to
    // be looked at and listed.
    UNICODE_STRING name;
    name.Buffer = wide;
    name.Length = static_cast<USHORT>(std::wcslen(wide) * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, 0, reinterpret_cast<HANDLE>(folder.handle), nullptr);
    IO_STATUS_BLOCK status_block;
    HANDLE file;
    const NTSTATUS status =
        NtCreateFile(&file, GENERIC_READ | SYNCHRONIZE, &attributes, &status_block, nullptr, 0,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                     FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT |
                         FILE_SEQUENTIAL_ONLY,
                     nullptr, 0);
    if (status < 0) {
        error = error_from(RtlNtStatusToDosError(status));
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return true;
    }
    if (!GetFileInformationByHandle(file, &information)) {
        error = last_error();
        CloseHandle(file);
        return false;
    }
    const DWORD kind = information.dwFileAttributes;
    if (kind & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
        CloseHandle(file);
    } else if (kind & FILE_ATTRIBUTE_DIRECTORY) {
        opened.kind = Kind::directory;
        opened.folder.handle = reinterpret_cast<std::intptr_t>(file);
        opened.folder.device = information.dwVolumeSerialNumber;
        opened.folder.inode = join(information.nFileIndexHigh, information.nFileIndexLow);
    } else {
        opened.kind = Kind::regular;
        opened.input = reinterpret_cast<Input>(file);
        opened.size = join(information.nFileSizeHigh, information.nFileSizeLow);
    }
    return true;
}

void close_folder(Folder& folder)
{
    if (folder.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(folder.handle));
    folder.handle = -1;
}

bool reopen_parent(const Folder& child, Folder& parent, Error& error)
{
    // Windows opens no ".." relative to a folder: the child's own full name,
    // as the system has it now, less its last name, is the parent; the
    // identity check makes sure that it is still the folder that was
    // searched, not the child's new parent after a move.
    WidePath wide;
    const DWORD length = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(child.handle), wide, max_units,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= max_units) {
        error = length == 0 ? last_error() : error_from(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    wchar_t* const last = std::wcsrchr(wide, L'\\');
    if (last == nullptr) return false;  // no parent: not the folder it was
    last[last - wide == 6 ? 1 : 0] = L'\0';  // \\?\C:\ keeps its separator
    const HANDLE handle = CreateFileW(wide, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION information;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information)) {
        error = last_error();
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        return false;
    }
    if (information.dwVolumeSerialNumber != parent.device ||
        join(information.nFileIndexHigh, information.nFileIndexLow) != parent.inode) {
        CloseHandle(handle);
        return false;
    }
    parent.handle = reinterpret_cast<std::intptr_t>(handle);
    return true;
}

// Windows has no call that opens and reads many files at once: each entry
// is opened, looked at, read and closed in turn.
struct EntryReader {};

EntryReader* open_entry_reader()
{
    return new (std::nothrow) EntryReader;
}

void close_entry_reader(EntryReader* reader)
{
    delete reader;
}

void read_entries(EntryReader&, EntryRead* entries, std::size_t count)
{
    for (std::size_t at = 0; at < count && at < entry_batch_limit; ++at) read_entry(entries[at]);
}

}  // namespace platform
