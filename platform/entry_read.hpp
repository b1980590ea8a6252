// What the Linux and Windows files share for reading a tree's small files;
// not part of the interface.
#pragma once

#include "platform/platform.hpp"

namespace platform {

// Reads one entry with the plain calls, open_entry's and read_input_at's.
// A file that fits is read in one read of its size and a byte more, which
// only a file that has grown since its size was taken gives; one that has
// grown is handed on open, as a large one is. One sized as empty is asked
// for the whole buffer: some files that hold bytes though sized so take
// only reads of whole words.
void read_entry(EntryRead& entry);

}  // namespace platform
