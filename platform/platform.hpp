// What the tools need from the operating system, behind one interface.
// posix*.cpp and windows*.cpp beside it implement it; the drivers
// never test for a platform themselves.
//
// Paths and arguments cross this interface as bytes. On POSIX systems they
// are the bytes the program was given. On Windows the program takes its
// arguments in UTF-16 and hands them on as UTF-8 (unpaired surrogates in
// the generalised form, so that every name survives); every file call turns
// them back into the exact UTF-16 name, so no character is lost or
// "best-fitted" on the way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Each program defines this; the platform's entry point calls it once, with
// SIGPIPE and SIGXFSZ ignored where they exist, so that a closed pipe or a
// file-size limit shows up as a failed write instead of killing the run.
int program_main(int argc, char* argv[]);

// A failed system call. Renders as the system's reason, in the same words
// as the C library's strerror where one applies.
struct Error {
    int number = 0;              // errno value; 0 when only `system_code` is known
    unsigned long system_code = 0;  // Windows: the GetLastError code behind it
    bool failed() const { return number != 0 || system_code != 0; }
};
const char* describe(const Error& error);
// The error of a failed C library call (errno), or EIO where none was set.
Error last_library_error();

// `text` (an argument, or a path built from one) as it can be shown in a
// message: itself on POSIX; on Windows its characters in the ANSI code page,
// "?" for those that code page lacks. Writes into `buffer` and returns it.
const char* shown(const char* text, char* buffer, std::size_t size);
inline constexpr std::size_t shown_size = 3 * 32768;

// The bytes an identifier argument is stored as: on POSIX the argument
// itself; on Windows its characters in the ANSI code page (UTF-8 where that
// is the code page). False when that conversion is not exact.
bool identifier_bytes(const char* argument, const char*& bytes, std::size_t& length);
// The code page that identifier_bytes converts to; 0 on POSIX systems.
unsigned identifier_code_page();

// Writing a whole file.
struct WriteOutcome {
    Error error;                   // why the write failed
    bool changed = false;          // bytes of the old file were written over in place: after a failure
                                   // it holds neither its old content nor the whole new one
    const char* leftover = nullptr;  // a file left behind that could not be removed
    Error leftover_error;          // why it could not be removed
};
// Makes `path` hold exactly `size` bytes, whole or nothing, without changing
// who may use it:
// - a regular file, or a name that does not exist yet (through any chain of
//   symbolic links), gets a new file written in full next to it and then
//   put in its place, where nobody can tell the new file from the old one
//   (same owner, group, mode, ACL and attributes, one link); on failure the
//   old file is untouched. A file the runner may not write is refused. Where
//   a replacing file cannot be made, the old file is written in place,
//   after making sure the whole write fits, and never removed;
// - anything else (a device, a FIFO) gets one write to the path itself and
//   is never removed.
// False with `outcome` filled on failure.
bool write_whole_file(const char* path, const void* bytes, std::size_t size, WriteOutcome& outcome);

// Reading, for a program that searches files.
enum class Kind { regular, directory, other };
using Input = std::intptr_t;
// What `path` is, following symbolic links.
bool kind_of(const char* path, Kind& kind, Error& error);
// Opens any kind of file for reading, following symbolic links.
bool open_input(const char* path, Input& input, Error& error);
Input standard_input();
// Reads up to `size` bytes: the count, 0 at the end, -1 on an error.
std::ptrdiff_t read_input(Input input, void* buffer, std::size_t size, Error& error);
// Reads up to `size` bytes of a regular file at `offset`, whatever the
// input's position (which it may leave anywhere), so that two threads can
// read one file at once: the count, 0 at the end, -1 on an error.
std::ptrdiff_t read_input_at(Input input, std::uint64_t offset, void* buffer, std::size_t size, Error& error);
void close_input(Input input);

// Whether `c` separates the names in a path: '/', and on Windows '\\' too.
bool is_separator(char c);

// Calls `visit` for each entry of the folder `path`, except "." and "..",
// with the entry's name and kind. Symbolic links are not followed: they are
// Kind::other, as are devices, FIFOs and sockets.
bool list_directory(const char* path, void (*visit)(void* context, const char* name, Kind kind),
                    void* context, Error& error);

}  // namespace platform
