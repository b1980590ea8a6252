// The write steps' objects on Linux (see write_steps.hpp).
#pragma once

#include <linux/limits.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstddef>

namespace platform::write {

// Where the file to write sits: its folder, open, and its name there.
// Every other name is made relative to the folder, so any path the system
// takes works, however long, and the folder stays the same one throughout.
struct Place {
    File folder;
    const char* path = nullptr;    // the file's path: PATH itself, or `followed`
    char followed[PATH_MAX];       // the path through any links followed
    const char* name = nullptr;    // its last part, within `path`
    std::size_t folder_part = 0;   // the length of the folder's part of `path`, with its slash
};

// The old file, open for writing, and what it was when last looked at.
struct OldFile {
    File file;
    struct stat seen {};
    // Its file capabilities, put back after a write in place made the
    // system drop them; none where `capability_size` is 0.
    char capability[64];
    std::size_t capability_size = 0;
};

// The new file, while it is written: unnamed where the file system has
// such files, else under its hidden name.
struct NewFile {
    File file;
    bool named = false;         // it has a name in the folder...
    bool at_path = false;       // ...and that name is PATH's own
    char name[NAME_MAX + 1];    // its hidden name
};

class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &previous_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

}  // namespace platform::write
