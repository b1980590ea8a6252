// What the tools need from the operating system, behind one interface.
// The files beside it implement it, one set per system (posix*.cpp and
// linux_*.cpp, windows*.cpp), and write_policy.cpp the same on all; the
// drivers never test for a platform themselves. Nothing is kept between
// calls: what a call returns lives in the caller's memory or an object's.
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
    const char* text = nullptr;     // the reason in words, where no code says it
    bool failed() const { return number != 0 || system_code != 0 || text != nullptr; }
};
// The reason in words, held in the object itself.
struct Reason {
    char text[512];
};
Reason describe(const Error& error);
// The error of a failed C library call (errno), or EIO where none was set.
Error last_library_error();

// How `size` bytes of `text` (an escaped path, an argument, or a name made
// from one) show in a message or a line of text output: on POSIX systems
// the bytes themselves; on Windows their characters in the ANSI code page,
// "?" for each that it lacks, never a look-alike. Returns `text` itself
// where it shows unchanged, else `buffer`, which then holds the bytes shown
// and a zero byte after them; `length` gets their count. Returns nullptr
// where `capacity` bytes are too few, with `length` the capacity needed.
// Nothing is kept between calls.
const char* displayed(const char* text, std::size_t size, char* buffer, std::size_t capacity, std::size_t& length);
// A capacity that is always enough for `size` bytes of text.
constexpr std::size_t displayed_capacity(std::size_t size)
{
    return 2 * size + 1;
}
// A capacity enough for any argument, and any name made from one: on
// Windows at most 32767 UTF-16 units, each at most 3 bytes when shown.
inline constexpr std::size_t argument_display_size = 3 * 32768;

// The bytes an identifier argument is stored as: on POSIX the argument
// itself; on Windows its characters in the ANSI code page (UTF-8 where that
// is the code page), written into `buffer` (argument_display_size bytes
// are enough). False when that conversion is not exact.
bool identifier_bytes(const char* argument, char* buffer, std::size_t capacity, const char*& bytes,
                      std::size_t& length);
// The code page that identifier_bytes converts to; 0 on POSIX systems.
unsigned identifier_code_page();

// Writing a whole file.
// Why a write was refused where no call failed; the program words it.
enum class WriteRefusal {
    none,
    set_id_bits,        // writing it in place would make the system clear its set-user-ID or set-group-ID bits
    file_capabilities,  // ... or drop its file capabilities, which the runner may not put back
    standard_stream,    // it is standard output or error, and would have to be written in place
    kept_changing,      // it was replaced or changed again and again while the run went on
};
// The longest name that WriteOutcome::leftover() gives, with its zero byte.
inline constexpr std::size_t leftover_size = 3 * 32768;
struct WriteOutcome {
    Error error;                                 // why the write failed
    WriteRefusal refusal = WriteRefusal::none;   // or why it was refused
    bool changed = false;  // bytes of the old file were written over in place: after a failure it holds
                           // neither its old content nor the whole new one
    Error leftover_error;  // why a file left behind could not be removed
    bool left_behind = false;
    char leftover_name[leftover_size] = {};
    // A file left behind that could not be removed, or null.
    const char* leftover() const { return left_behind ? leftover_name : nullptr; }
};
// Makes `path` hold exactly `size` bytes, whole or nothing, without changing
// who may use it:
// - a regular file, or a name that does not exist yet (through any chain of
//   symbolic links), gets a new file written in full next to it and then
//   put in its place, where nobody can tell the new file from the old one
//   (same owner, group, mode, ACL and attributes, one link); on failure the
//   old file is untouched. A file the runner may not write is refused. Where
//   a replacing file cannot be made, the old file is written in place,
//   after making sure the whole write fits, and never removed; where that
//   would lose what the runner cannot put back, or the file is standard
//   output or error, it is refused. A name another run takes or replaces
//   meanwhile is looked at again, a few times;
// - anything else (a device, a FIFO) gets one write to the path itself and
//   is never removed.
// A new file's hidden name, where it needs one, is made from `tag`. False
// with `outcome` filled on failure.
bool write_whole_file(const char* path, const void* bytes, std::size_t size, const char* tag, WriteOutcome& outcome);
// What can be known before anything is written: standard_stream where
// standard output or error is the file `path` names and that file would
// have to be written in place; else none.
WriteRefusal refusal_ahead(const char* path);

// Reading, for a program that searches files and folders. Every function
// here may be called from several threads at once.
enum class Kind { regular, directory, other };
using Input = std::intptr_t;

// Run first thing: a standard stream (0 input, 1 output, 2 error) that is
// closed gets the null device, so that no file opened later takes its place
// and is taken for it. Returns which were closed: bit 1 << stream.
unsigned claim_standard_streams();

// What `path` is, following symbolic links.
bool kind_of(const char* path, Kind& kind, Error& error);
// Opens any kind of file for reading, following symbolic links (a FIFO
// waits for its writer, as for any reader).
bool open_input(const char* path, Input& input, Error& error);
// Standard input (where it was closed at start, it reads the null device
// that claim_standard_streams put there).
Input standard_input();
// What an opened input is, and a regular file's size.
bool examine_input(Input input, Kind& kind, std::uint64_t& size, Error& error);
// Reads up to `size` bytes: the count, 0 at the end, -1 on an error.
std::ptrdiff_t read_input(Input input, void* buffer, std::size_t size, Error& error);
// Reads up to `size` bytes of a regular file at `offset`, whatever the
// input's position (which it may leave anywhere), so that several threads
// can read one file at once: the count, 0 at the end, -1 on an error.
std::ptrdiff_t read_input_at(Input input, std::uint64_t offset, void* buffer, std::size_t size, Error& error);
// Whether a regular file keeps fewer bytes than its size: it may have
// holes (a sparse file), and next_data is worth asking.
bool has_holes(Input input);
// Where the first bytes that may not be zeros stand, at or after `offset`,
// in a regular file of `size` bytes: after a hole, the offset its data
// resumes at, or `size` where none does; `offset` itself where it holds
// data or the system cannot tell. Like read_input_at, may leave the
// input's position anywhere.
std::uint64_t next_data(Input input, std::uint64_t offset, std::uint64_t size);
void close_input(Input input);

// Whether `c` separates the names in a path: '/', and on Windows '\\' too.
bool is_separator(char c);

// Standard output: whether it is a terminal (so that lines go out at once),
// whether it is a pipe or socket whose reader may leave, and whether that
// reader has left (nothing more can be written, though nothing was tried).
bool output_is_terminal();
bool output_is_pipe();
bool output_reader_gone();

// Walking a tree. Entries are opened relative to their open folder, never
// through a symbolic link and never waiting (a FIFO, a device), and
// classified by what was opened. A walk searches no file that the system
// makes up as it is read (on Linux, the files of proc, sysfs, debugfs,
// tracefs, the cgroup file systems and their kind, told by the file
// system's magic number): such a folder is not entered, such a file not
// read.
struct Folder {
    std::intptr_t handle = -1;  // open folder; -1 when none is kept
    std::uint64_t device = 0;   // its identity, to know it again when reopened
    std::uint64_t inode = 0;
};
// What open_entry found.
struct Opened {
    Kind kind = Kind::other;
    Input input = -1;         // a regular file, open for reading; a folder, as a Folder's handle
    std::uint64_t size = 0;   // a regular file's size
    Folder folder;            // a folder
};
// The kind a folder's listing gives an entry; links, FIFOs, sockets and
// devices are not listed at all.
enum class Listed { file, folder, unknown };

// Opens the folder `path` named on the command line, following links.
bool open_folder(const char* path, Folder& folder, Error& error);
// Whether the files below `folder` are made up as they are read: a walk
// does not enter it.
bool generated_files(const Folder& folder);
// Calls `visit` for each entry of `folder` but "." and "..".
bool list_folder(const Folder& folder, void (*visit)(void* context, const char* name, Listed listed), void* context,
                 Error& error);
// Opens the entry named path + name_at in `folder` (whose path comes
// before it) without following a link or waiting, and tells what it is. A
// link, FIFO, socket or device is Kind::other and is not kept open; so is
// an entry that is a mount of a file system whose files are made up as
// they are read (a folder such as /proc below /, or a single such file
// bound onto an ordinary folder's entry). A regular file under a lease is
// opened once its holder has given the lease up, as for any reader; only
// that is waited for.
bool open_entry(const Folder& folder, const char* path, std::size_t name_at, Opened& opened, Error& error);
// Closes the folder's handle; its identity stays.
void close_folder(Folder& folder);
// Opens again the folder `parent` (its identity given, its handle closed)
// as the parent of the open folder `child`. False with `error` set when it
// cannot be opened, and with no error when the folder there is another one
// (the tree was moved meanwhile).
bool reopen_parent(const Folder& child, Folder& parent, Error& error);

// Reading many small files of a tree: each entry opened as open_entry opens
// it and, where it is a regular file that fits the buffer given, read whole
// and closed. Where the system lets it, the opens, reads and closes of a
// batch go to the kernel together, in one call. One reader per thread.
struct EntryReader;
inline constexpr std::size_t entry_batch_limit = 16;
// Null only where memory ran out.
EntryReader* open_entry_reader();
void close_entry_reader(EntryReader* reader);
struct EntryRead {
    // Given: the entry, as open_entry takes it, and where its bytes go.
    const Folder* folder = nullptr;
    const char* path = nullptr;
    std::size_t name_at = 0;
    std::uint8_t* buffer = nullptr;
    std::size_t capacity = 0;
    // Found.
    enum class Outcome {
        whole,    // a regular file, all `size` bytes of it in the buffer (fewer than its capacity)
        opened,   // a regular file the buffer cannot hold: `opened`, open for reading, with its size
        skipped,  // not a regular file when opened (a link, FIFO, socket, device or folder)
        failed,   // `error`
    };
    Outcome outcome = Outcome::skipped;
    std::size_t size = 0;
    Opened opened;
    Error error;
};
// Reads up to entry_batch_limit entries, as open_entry opens them. A FIFO
// is never read; what else is not a regular file is skipped unread, as by
// open_entry, but for a device put in a regular file's place after the
// listing, whose bytes may be read (without waiting) and then taken for
// the file's. A file sized as empty is read as far as the buffer goes
// (the files of /proc hold bytes though sized so, and some take no read of
// one byte).
void read_entries(EntryReader& reader, EntryRead* entries, std::size_t count);

// Reading the memory of a running process, as a debugger does: the process
// is never stopped and never written to, and no page is brought into its
// memory that it did not hold. An open process carries the listing of its
// regions, as an open folder carries its entries.
struct Process;
// Opens process `pid` for reading, its listing at its first region; null,
// with the reason, where it does not exist, may not be read by this user,
// or has addresses this program cannot name (addresses_too_wide). The
// process is held from here on: every region listed and every byte read is
// that process's, even once its id names another. A thread's id opens the
// process it belongs to; a process whose first thread has ended is read
// through one that has not.
Process* open_process(std::uint64_t pid, Error& error);
// A run of the address space that its protection lets be read: [start, end).
struct MemoryRegion {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Its pages that the process never touched (or gave back) read as zeros:
    // private memory of its own. Elsewhere such pages would show a file's
    // or shared memory's bytes, which are not read.
    bool untouched_read_zero = false;
};
// The next readable region of the process's listing, in address order:
// true with `region` filled; false at the end of the address space (`error`
// unset), or on a failure (`error` set). One thread at a time lists.
bool next_memory_region(Process& process, MemoryRegion& region, Error& error);
// Pages of a region that are not untouched: those the process holds (in
// memory, or swapped out), which are read; and those that fault when read
// though the region is readable (guard pages).
struct MemoryPages {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool held = true;  // false: pages that fault
};
// The first stretch of pages at or after `from` in `region` (the one listed
// last) that are not untouched: true with `pages` filled; false where every
// page from `from` to the region's end is untouched. Where the system cannot
// tell, the whole region counts as held. Nothing is brought into memory.
bool next_memory_pages(Process& process, const MemoryRegion& region, std::uint64_t from, MemoryPages& pages);
// Once the listing is over: false, with the reason, when the process ended
// during it, so the regions listed may not be all it had.
bool process_still_there(Process& process, Error& error);
// Reads up to `size` bytes at `address`: the count, short where the memory
// stops being readable there (0 where none is); -1 with `error` when the
// process can no longer be read at all (it has exited). Safe from any
// thread, while the listing goes on.
std::ptrdiff_t read_memory(Process& process, std::uint64_t address, void* buffer, std::size_t size, Error& error);
// The smallest page any system has: where memory that cannot be read ends,
// reading is tried again at each boundary of this size.
inline constexpr std::uint64_t smallest_page = 4096;
void close_process(Process* process);
// Whether `error` says that this program cannot name the process's
// addresses: a 32-bit build, and a 64-bit process.
bool addresses_too_wide(const Error& error);

}  // namespace platform
