// The platform interface on Windows: the program's entry, errors, names
// and conversions; writing and reading files live in windows_write.cpp and
// windows_read.cpp.
#include "platform/windows.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace platform {
namespace windows {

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

namespace {

// The code point that the UTF-8 at `in` starts with, of at most `left`
// bytes; a byte that starts no whole sequence stands for itself. `in` moves
// past it.
std::uint32_t next_point(const unsigned char*& in, std::size_t left)
{
    std::uint32_t point = *in;
    int extra = point < 0x80 ? 0 : point < 0xC2 ? -1 : point < 0xE0 ? 1 : point < 0xF0 ? 2 : point < 0xF5 ? 3 : -1;
    if (extra > 0 && static_cast<std::size_t>(extra) >= left) extra = -1;
    for (int i = 1; i <= extra; ++i)
        if ((in[i] & 0xC0) != 0x80) extra = -1;
    if (extra > 0) {
        point &= 0x3F >> extra;
        for (int i = 1; i <= extra; ++i) point = point << 6 | (in[i] & 0x3F);
    }
    if (extra < 0) extra = 0;  // a stray byte, taken as it is
    in += 1 + extra;
    return point;
}

// Puts `point` in UTF-16 at `out`: the units it takes.
int put_units(std::uint32_t point, wchar_t* out)
{
    if (point < 0x10000) {
        out[0] = static_cast<wchar_t>(point);
        return 1;
    }
    out[0] = static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10));
    out[1] = static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
    return 2;
}

}  // namespace

bool to_utf16(const char* text, wchar_t* out, std::size_t size)
{
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    std::size_t at = 0;
    for (;;) {
        const std::uint32_t point = next_point(in, static_cast<std::size_t>(-1));  // the zero ends every sequence
        if (at + (point >= 0x10000 ? 2 : 1) > size) return false;
        at += static_cast<std::size_t>(put_units(point, out + at));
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

bool long_form(WidePath& wide, Error& error)
{
    if (std::wcslen(wide) < MAX_PATH - 12 || std::wcsncmp(wide, L"\\\\?\\", 4) == 0) return true;
    WidePath full;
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

bool wide_path(const char* path, WidePath& wide, Error& error)
{
    if (!to_utf16(path, wide, max_units)) {
        error = error_from(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return long_form(wide, error);
}

Kind kind_of_handle(HANDLE file, DWORD& attributes)
{
    BY_HANDLE_FILE_INFORMATION information;
    attributes = 0;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information)) return Kind::other;
    attributes = information.dwFileAttributes;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::directory : Kind::regular;
}

HANDLE open_to_examine(const wchar_t* path)
{
    return CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace windows

using namespace windows;

Reason describe(const Error& error)
{
    Reason reason;
    char* const text = reason.text;
    if (error.text != nullptr || error.number != 0) {
        std::snprintf(text, sizeof reason.text, "%s", error.text != nullptr ? error.text : std::strerror(error.number));
        return reason;
    }
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        error.system_code, 0, text, sizeof reason.text, nullptr);
    if (length == 0) {
        std::snprintf(text, sizeof reason.text, "system error %lu", error.system_code);
        return reason;
    }
    std::size_t end = length;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '.'))
        --end;
    text[end] = '\0';
    return reason;
}

Error last_library_error()
{
    Error error;
    error.number = errno != 0 ? errno : EIO;
    return error;
}

int windows::to_ansi(const wchar_t* wide, int units, char* out, int size)
{
    const UINT code_page = GetACP();
    // No best fit: a character the code page lacks shows as "?", never as a
    // look-alike that names something else.
    const DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    return WideCharToMultiByte(code_page, flags, wide, units, out, size, nullptr, nullptr);
}

const char* displayed(const char* text, std::size_t size, char* buffer, std::size_t capacity, std::size_t& length)
{
    // Every ANSI code page shows ASCII as it is.
    std::size_t ascii = 0;
    while (ascii < size && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    length = size;
    if (ascii == size) return text;

    // The rest is converted a piece at a time, each piece whole code points,
    // so that any length takes no more than this small buffer.
    constexpr int piece_units = 256;
    wchar_t piece[piece_units];
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const auto* const end = in + size;
    length = 0;
    bool fits = true;
    while (in < end) {
        int units = 0;
        while (in < end && units <= piece_units - 2)  // room for a pair
            units += put_units(next_point(in, static_cast<std::size_t>(end - in)), piece + units);
        int count = to_ansi(piece, units, nullptr, 0);
        const bool converts = count > 0;
        if (!converts) count = units;  // a piece the code page cannot take at all shows as "?"s
        if (fits && length + static_cast<std::size_t>(count) < capacity) {
            if (!converts || to_ansi(piece, units, buffer + length, count) != count)
                std::memset(buffer + length, '?', static_cast<std::size_t>(count));
        } else {
            fits = false;
        }
        length += static_cast<std::size_t>(count);
    }
    if (!fits) {
        length += 1;
        return nullptr;
    }
    buffer[length] = '\0';
    return buffer;
}

bool identifier_bytes(const char* argument, char* buffer, std::size_t capacity, const char*& bytes,
                      std::size_t& length)
{
    WidePath wide, back;
    if (!to_utf16(argument, wide, max_units)) return false;
    if (wide[0] == 0) {
        bytes = "";
        length = 0;
        return true;
    }
    const UINT code_page = GetACP();
    const int room = static_cast<int>(capacity < 0x7FFFFFFF ? capacity : 0x7FFFFFFF);
    BOOL lossy = FALSE;
    const int count = code_page == CP_UTF8
        ? WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, buffer, room, nullptr, nullptr)
        : WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide, -1, buffer, room, nullptr, &lossy);
    if (count == 0 || lossy) return false;
    // Exact only if the bytes read back as the very same characters.
    if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, buffer, -1, back, max_units) == 0 ||
        std::wcscmp(back, wide) != 0)
        return false;
    bytes = buffer;
    length = static_cast<std::size_t>(count) - 1;
    return true;
}

unsigned identifier_code_page()
{
    return GetACP();
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

}  // namespace platform

// The program's arguments in UTF-16, handed on as UTF-8: no code page on the
// way, so no character is lost or replaced. Their storage is the run's own,
// filled once here, as the C run-time's argv would be.
extern "C" int wmain(int argc, wchar_t* wide_argv[])
{
    using platform::windows::max_units;
    static char arena[3 * max_units + max_units];
    static char* argv[max_units / 2 + 2];
    std::size_t used = 0;
    int count = 0;
    for (; count < argc && count < static_cast<int>(max_units / 2); ++count) {
        argv[count] = arena + used;
        if (!platform::windows::to_utf8(wide_argv[count], arena + used, sizeof arena - used)) {
            std::fputs("command line too long\n", stderr);
            return 2;
        }
        used += std::strlen(arena + used) + 1;
    }
    argv[count] = nullptr;
    return platform::program_main(count, argv);
}
