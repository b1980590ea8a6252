// The steps that the write policy (write_policy.cpp) is made of. Each system
// gives them in its own file (linux_write.cpp, windows_write.cpp), each
// step small and deciding nothing beyond what the system tells; the policy
// alone decides what is written where. Not part of the interface.
//
// The system's own objects (Place, OldFile, NewFile, and SignalsHeld, which
// holds every signal that can be caught while it lives) are defined in
// linux_write.hpp or windows_write.hpp; each closes what it holds.
#pragma once

#include "platform/platform.hpp"

#include <cstddef>
#include <cstdint>

namespace platform::write {

// An open file (a descriptor, or a handle): -1 where none is open.
using Handle = std::intptr_t;
inline constexpr Handle no_handle = -1;

// Closes `handle`: false, with the reason, where the system reports a
// failure, which on some file systems is a write's last word.
bool close_handle(Handle handle, Error& error);
// Writes up to `size` bytes at the file's position: the count, or 0 with
// `error` set.
std::size_t write_some(Handle file, const char* bytes, std::size_t size, Error& error);

// An open file, closed by its owner: by close() where the close is checked,
// else when it goes.
class File {
public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File()
    {
        Error ignored;
        if (is_open()) close_handle(handle_, ignored);
    }
    bool is_open() const { return handle_ != no_handle; }
    Handle handle() const { return handle_; }
    void hold(Handle handle) { handle_ = handle; }
    bool close(Error& error)
    {
        const Handle handle = handle_;
        handle_ = no_handle;
        return close_handle(handle, error);
    }

private:
    Handle handle_ = no_handle;
};

}  // namespace platform::write

#ifdef _WIN32
#include "platform/windows_write.hpp"
#else
#include "platform/linux_write.hpp"
#endif

namespace platform::write {

// What PATH finally names, through any chain of symbolic links.
enum class Found {
    nothing,  // no file yet: a new name
    regular,  // a regular file
    other,    // anything else (a device, a FIFO): written as it is
};
// Finds what `path` finally names, and where: its folder and name there.
bool find_target(const char* path, Place& place, Found& found, Error& error);
// Opens `path` as it is, to write to it: the way to reach a device or a
// FIFO, which are never replaced or removed.
bool open_path(const char* path, const Place& place, File& file, Error& error);

// How an attempt went.
enum class Step {
    done,      // PATH holds the whole new marker
    failed,    // PATH is as it was (or, where `changed` says so, partly written), and the outcome says why
    declined,  // a replacing file was turned away and none is left: PATH may still be written in place
    again,     // PATH was removed, replaced or taken meanwhile: start again from finding it
};

// Opens the regular file at the place for writing, without changing it:
// the system's check that the runner may write it. `again` where it is gone
// or no longer the file that the name holds.
Step open_old(const Place& place, OldFile& old, Error& error);
// Whether the file opened is (still) a regular file.
bool is_regular(const OldFile& old);
// Writes all the bytes at the file's position; `written` counts those that
// got there, also when a later part fails. (The same on every system.)
bool write_all(Handle file, const void* bytes, std::size_t size, std::size_t& written, Error& error);
// Whether a file put in the old one's place could be told from it whatever
// is done: other links, a folder that keeps every name made in it, a
// system whose replace keeps no owner.
bool must_write_in_place(const Place& place, const OldFile& old);

// A new file in the old one's folder, empty and unseen (unnamed, or under
// a hidden name made from `tag`); `old` is null for a new name.
bool create_new(const Place& place, const OldFile* old, const char* tag, NewFile& made, Error& error);
// Gives the new file the old one's owner, group, attributes, flags and,
// last, mode: `declined` where it would still show (the runner cannot give
// it them, or the system adds some of its own).
Step take_access(const OldFile& old, NewFile& made, Error& error);
// What became of the old file since its access was last taken.
enum class Change {
    none,
    access,  // its owner, mode, ACL or attributes may have changed: they are taken again
    links,   // it has other links now: it is written in place
    gone,    // it has lost its name: PATH is looked at again
    failed,  // it cannot be looked at
};
Change change_since_taken(OldFile& old, Error& error);
// Puts the complete new file in the old one's place: `declined` where the
// folder or the file system turns that away, and the old file is then open
// for writing in place.
Step put_over(const Place& place, OldFile& old, NewFile& made, const char* tag, Error& error);
// Links the complete new file in under a new name, where nothing has taken
// the name meanwhile (else `again`).
Step put_new(const Place& place, NewFile& made, Error& error);
// Removes the new file's name, if it has one. False, with its name set in
// `outcome`, where that fails.
bool remove_new(const Place& place, NewFile& made, WriteOutcome& outcome);
// Whether the folder or the file system turned a new file away, as
// against a failure of the device: the old file may still be written in place.
bool refusal(const Error& error);

// Writing in place.
// Whether the old file is standard output or error.
bool is_standard_stream(const OldFile& old);
// Why writing the old file in place would lose what the runner cannot put
// back; `none` where nothing would be lost. Keeps in `old` what is put back after.
WriteRefusal check_privileges(OldFile& old, Error& error);
// Makes sure the whole write fits (a file-size limit, room on the disk)
// before any byte changes.
bool make_room(OldFile& old, std::size_t size, Error& error);
// Cuts a longer old file to `size`, after the write.
bool cut_to(OldFile& old, std::size_t size, Error& error);
// Puts back what the write made the system drop.
bool restore_privileges(OldFile& old, Error& error);

// Before anything is opened for writing: whether standard output or error
// is a file that must be written in place whatever else is so (a file with
// other links, on Linux), which is all that can be known then; and what the
// file at the place is, as open_old would see it.
bool standard_stream_known_in_place();
bool examine_old(const Place& place, OldFile& old);

// Writes ".BASE.TAG-PROCESS-ATTEMPT" into `out`: a hidden name beside
// `base`; false where `size` bytes are too few. (The same on every system.)
bool hidden_name(const char* base, const char* tag, unsigned long process, unsigned attempt, char* out,
                 std::size_t size);

}  // namespace platform::write
