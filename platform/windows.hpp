// What the Windows files of the platform layer share; not part of the
// interface. Arguments arrive in UTF-16 and are handed on as UTF-8,
// unpaired surrogates included (the generalised form), so that every name
// converts back exactly; every file call goes through the wide API with
// that exact name. Long paths take the \\?\ form.
#pragma once

#include "platform/platform.hpp"

#include <windows.h>

#include <cstddef>

namespace platform::windows {

// The longest command line, and so the longest argument or path, is 32767
// UTF-16 units; each becomes at most three bytes of UTF-8.
constexpr std::size_t max_units = 32768;
using WidePath = wchar_t[max_units];

// Appends the UTF-8 form of `text`; false if `size` bytes are not enough.
bool to_utf8(const wchar_t* text, char* out, std::size_t size);
// The UTF-16 form of UTF-8 `text` (as made by to_utf8); bytes that are not
// UTF-8 at all stand for themselves, as U+0080..U+00FF would. False if
// `size` units are not enough.
bool to_utf16(const char* text, wchar_t* out, std::size_t size);

// `units` of UTF-16 `wide` (-1: up to its zero) in the ANSI code page, as
// messages show them, into `size` bytes of `out` (0: only counted); the
// bytes written or needed, 0 on failure.
int to_ansi(const wchar_t* wide, int units, char* out, int size);

Error error_from(DWORD code);
Error last_error();

// Gives a name too long for the plain form the \\?\ form, which has no such
// limit, made absolute first (the \\?\ form takes a name as it stands).
bool long_form(WidePath& wide, Error& error);
// `path` as the exact UTF-16 name for a file call, in the long form where
// it needs it.
bool wide_path(const char* path, WidePath& wide, Error& error);

// What an opened file is; `attributes` gets its file attributes (0 for
// anything but a file or folder on a disk).
Kind kind_of_handle(HANDLE file, DWORD& attributes);
// Opens what `path` names, through links, only to look at it.
HANDLE open_to_examine(const wchar_t* path);

}  // namespace platform::windows
