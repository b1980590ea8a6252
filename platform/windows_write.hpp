// The write steps' objects on Windows (see write_steps.hpp).
#pragma once

#include "platform/windows.hpp"

#include <cstddef>

namespace platform::write {

// Where the file to write sits: its full path, through any links, and how
// much of that is its folder.
struct Place {
    windows::WidePath path;
    std::size_t folder_part = 0;       // with its separator
    DWORD disposition = OPEN_EXISTING;  // how open_path opens PATH: CREATE_ALWAYS through a dangling link
};

// The old file, open for writing, and what it was when last looked at.
struct OldFile {
    File file;
    bool removable = false;  // opened with the right to remove it
    Kind kind = Kind::other;
    BY_HANDLE_FILE_INFORMATION seen = {};
    LARGE_INTEGER changed = {};  // when its owner, attributes or content last changed
    LARGE_INTEGER size = {};     // its size before a write in place
};

// The new file, while it is written: under its hidden name, beside the old.
struct NewFile {
    File file;
    bool named = false;
    bool keep = false;  // the only whole copy left: never removed
    windows::WidePath name;
};

// Windows has no signals that a write must hold back.
class SignalsHeld {
public:
    SignalsHeld() {}  // user-provided, so that holding one is no unused variable
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

}  // namespace platform::write
