// The platform interface on Windows. Arguments arrive in UTF-16 and are
// handed on as UTF-8, unpaired surrogates included (the generalised form),
// so that every name converts back exactly; every file call goes through
// the wide API with that exact name. Long paths take the \\?\ form.
#include "tool/platform.hpp"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace platform {
namespace {

// The longest command line, and so the longest argument or path, is 32767
// UTF-16 units; each becomes at most three bytes of UTF-8.
constexpr std::size_t max_units = 32768;
using WidePath = wchar_t[max_units];

// Appends the UTF-8 form of `text`; false if `size` bytes are not enough.
bool to_utf8(const wchar_t* text, char* out, std::size_t size)
{
    std::size_t at = 0;
    for (const wchar_t* in = text;; ++in) {
        std::uint32_t unit = static_cast<std::uint16_t>(*in);
        if (unit >= 0xD800 && unit < 0xDC00 && in[1] >= 0xDC00 && in[1] < 0xE000)
            unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint16_t>(*++in) - 0xDC00);
        char bytes[4];
        int count;
        if (unit < 0x80) {
            bytes[0] = static_cast<char>(unit);
            count = 1;
        } else if (unit < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | unit >> 6);
            bytes[1] = static_cast<char>(0x80 | (unit & 0x3F));
            count = 2;
        } else if (unit < 0x10000) {  // a lone surrogate takes this form too
            bytes[0] = static_cast<char>(0xE0 | unit >> 12);
            bytes[1] = static_cast<char>(0x80 | (unit >> 6 & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (unit & 0x3F));
            count = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | unit >> 18);
            bytes[1] = static_cast<char>(0x80 | (unit >> 12 & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (unit >> 6 & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (unit & 0x3F));
            count = 4;
        }
        if (at + count > size) return false;
        std::memcpy(out + at, bytes, count);
        at += count;
        if (unit == 0) return true;
    }
}

// The UTF-16 form of UTF-8 `text` (as made by to_utf8); bytes that are not
// UTF-8 at all stand for themselves, as U+0080..U+00FF would. False if
// `size` units are not enough.
bool to_utf16(const char* text, wchar_t* out, std::size_t size)
{
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    std::size_t at = 0;
    for (;;) {
        std::uint32_t point = *in;
        int extra = point < 0x80 ? 0 : point < 0xC2 ? -1 : point < 0xE0 ? 1 : point < 0xF0 ? 2 : point < 0xF5 ? 3 : -1;
        for (int i = 1; i <= extra; ++i)
            if ((in[i] & 0xC0) != 0x80) extra = -1;
        if (extra > 0) {
            point &= 0x3F >> extra;
            for (int i = 1; i <= extra; ++i) point = point << 6 | (in[i] & 0x3F);
        }
        if (extra < 0) extra = 0;  // a stray byte, taken as it is
        in += 1 + extra;
        const bool pair = point >= 0x10000;
        if (at + (pair ? 2 : 1) > size) return false;
        if (pair) {
            out[at++] = static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10));
            out[at++] = static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out[at++] = static_cast<wchar_t>(point);
        }
        if (point == 0) return true;
    }
}

Error error_from(DWORD code)
{
    // The C library's words for the usual failures, as its own calls gave them.
    struct Mapping {
        DWORD code;
        int number;
    };
    static const Mapping mappings[] = {
        {ERROR_FILE_NOT_FOUND, ENOENT},       {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_INVALID_DRIVE, ENOENT},        {ERROR_BAD_NETPATH, ENOENT},
        {ERROR_BAD_NET_NAME, ENOENT},         {ERROR_BAD_PATHNAME, ENOENT},
        {ERROR_TOO_MANY_OPEN_FILES, EMFILE},  {ERROR_ACCESS_DENIED, EACCES},
        {ERROR_SHARING_VIOLATION, EACCES},    {ERROR_LOCK_VIOLATION, EACCES},
        {ERROR_WRITE_PROTECT, EACCES},        {ERROR_CANNOT_MAKE, EACCES},
        {ERROR_FILE_EXISTS, EEXIST},          {ERROR_ALREADY_EXISTS, EEXIST},
        {ERROR_DISK_FULL, ENOSPC},            {ERROR_HANDLE_DISK_FULL, ENOSPC},
        {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG}, {ERROR_NOT_SAME_DEVICE, EXDEV},
        {ERROR_BROKEN_PIPE, EPIPE},           {ERROR_NO_DATA, EPIPE},
        {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},    {ERROR_OUTOFMEMORY, ENOMEM},
        {ERROR_INVALID_NAME, EINVAL},         {ERROR_INVALID_PARAMETER, EINVAL},
        {ERROR_DIRECTORY, ENOTDIR},
    };
    Error error;
    error.system_code = code != 0 ? code : ERROR_GEN_FAILURE;
    for (const Mapping& mapping : mappings)
        if (mapping.code == code) error.number = mapping.number;
    return error;
}

Error last_error()
{
    return error_from(GetLastError());
}

// Gives a name too long for the plain form the \\?\ form, which has no such
// limit, made absolute first (the \\?\ form takes a name as it stands).
bool long_form(WidePath& wide, Error& error)
{
    if (std::wcslen(wide) < MAX_PATH - 12 || std::wcsncmp(wide, L"\\\\?\\", 4) == 0) return true;
    static WidePath full;
    const DWORD length = GetFullPathNameW(wide, max_units, full, nullptr);
    if (length == 0 || length >= max_units - 8) {
        error = length == 0 ? last_error() : error_from(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const bool unc = full[0] == L'\\' && full[1] == L'\\';  // \\server\share\...
    const wchar_t* const prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
    std::wcscpy(wide, prefix);
    std::wcscat(wide, unc ? full + 1 : full);
    return true;
}

// `path` as the exact UTF-16 name for a file call, in the long form where
// it needs it.
bool wide_path(const char* path, WidePath& wide, Error& error)
{
    if (!to_utf16(path, wide, max_units)) {
        error = error_from(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return long_form(wide, error);
}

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

// What an opened file is; `attributes` gets its file attributes (0 for
// anything but a file or folder on a disk).
Kind kind_of_handle(HANDLE file, DWORD& attributes)
{
    BY_HANDLE_FILE_INFORMATION information;
    attributes = 0;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information)) return Kind::other;
    attributes = information.dwFileAttributes;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::directory : Kind::regular;
}

// Opens what `path` names, through links, only to look at it.
HANDLE open_to_examine(const wchar_t* path)
{
    return CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

const char* describe(const Error& error)
{
    if (error.number != 0) return std::strerror(error.number);
    static char text[512];
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        error.system_code, 0, text, sizeof text, nullptr);
    if (length == 0) {
        std::snprintf(text, sizeof text, "system error %lu", error.system_code);
        return text;
    }
    std::size_t end = length;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '.'))
        --end;
    text[end] = '\0';
    return text;
}

Error last_library_error()
{
    Error error;
    error.number = errno != 0 ? errno : EIO;
    return error;
}

const char* shown(const char* text, char* buffer, std::size_t size)
{
    static WidePath wide;
    const UINT code_page = GetACP();
    // No best fit: a character the code page lacks shows as "?", never as a
    // look-alike that names something else.
    const DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    if (!to_utf16(text, wide, max_units) ||
        (wide[0] != 0 && WideCharToMultiByte(code_page, flags, wide, -1, buffer, static_cast<int>(size), nullptr,
                                             nullptr) == 0)) {
        return text;
    }
    if (wide[0] == 0) buffer[0] = '\0';
    return buffer;
}

bool identifier_bytes(const char* argument, const char*& bytes, std::size_t& length)
{
    static WidePath wide;
    static char stored[3 * max_units];
    if (!to_utf16(argument, wide, max_units)) return false;
    if (wide[0] == 0) {
        bytes = "";
        length = 0;
        return true;
    }
    const UINT code_page = GetACP();
    BOOL lossy = FALSE;
    const int count = code_page == CP_UTF8
        ? WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, stored, sizeof stored, nullptr, nullptr)
        : WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide, -1, stored, sizeof stored, nullptr, &lossy);
    if (count == 0 || lossy) return false;
    // Exact only if the bytes read back as the very same characters.
    static WidePath back;
    if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, stored, -1, back, max_units) == 0 ||
        std::wcscmp(back, wide) != 0)
        return false;
    bytes = stored;
    length = static_cast<std::size_t>(count) - 1;
    return true;
}

unsigned identifier_code_page()
{
    return GetACP();
}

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

bool is_separator(char c)
{
    return c == '/' || c == '\\';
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

// The program's arguments in UTF-16, handed on as UTF-8: no code page on the
// way, so no character is lost or replaced.
extern "C" int wmain(int argc, wchar_t* wide_argv[])
{
    using platform::max_units;
    static char arena[3 * max_units + max_units];
    static char* argv[max_units / 2 + 2];
    std::size_t used = 0;
    int count = 0;
    for (; count < argc && count < static_cast<int>(max_units / 2); ++count) {
        argv[count] = arena + used;
        if (!platform::to_utf8(wide_argv[count], arena + used, sizeof arena - used)) {
            std::fputs("command line too long\n", stderr);
            return 2;
        }
        used += std::strlen(arena + used) + 1;
    }
    argv[count] = nullptr;
    return platform::program_main(count, argv);
}
