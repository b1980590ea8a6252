/*
 * Sorts one entry into an outcome: skipped unless it is a regular file, failed on an error, whole
 * when it was read entire, or opened with its input left open for the caller.
 */
#include "platform/entry_read.hpp"

namespace platform {

void read_entry(EntryRead& entry)
{
    Opened opened;
    entry.outcome = EntryRead::Outcome::skipped;
    if (!open_entry(*entry.folder, entry.path, entry.name_at, opened, entry.error)) {
        entry.outcome = EntryRead::Outcome::failed;
        return;
    }
    // A folder opened here is closed at once, and the entry stays skipped.
    if (opened.kind == Kind::directory) close_folder(opened.folder);
    if (opened.kind != Kind::regular) return;
    if (opened.size < entry.capacity) {
        const std::size_t expected = static_cast<std::size_t>(opened.size);
        // A byte more than the size, or as much as fits where the size says empty.
        const std::size_t asked = expected == 0 ? entry.capacity : expected + 1;
        std::size_t filled = 0;
        std::ptrdiff_t count;
        do {
            count = read_input_at(opened.input, filled, entry.buffer + filled, asked - filled, entry.error);
            if (count > 0) filled += static_cast<std::size_t>(count);
        } while (count > 0 && filled < expected);
        // Filling past the size means the file grew. For example, with a size of 10 it asks for
        // 11, and if 11 bytes arrive the input stays open and the entry is handed on as opened.
        if (count < 0 || filled <= expected) {
            close_input(opened.input);
            entry.outcome = count < 0 ? EntryRead::Outcome::failed : EntryRead::Outcome::whole;
            entry.size = filled;
            return;
        }
    }
    entry.outcome = EntryRead::Outcome::opened;
    entry.opened = opened;
}

}  // namespace platform
