// The inputs of a run in the order they are searched: the operands as
// given, and below each folder operand its files, depth first, the entries
// of each folder in byte-wise order of their names.
//
// Entries of a tree are opened relative to their open folder, never
// through a link and never waiting, and kept only if what was opened is a
// regular file or a folder; so no change to the tree during the walk makes
// it follow a link or hang on a FIFO or device. Folders and files that the
// system makes up as they are read (/proc, /sys) are not searched, even
// as a folder operand; only a file operand is read whatever it is. The walk keeps no recursion
// and a bounded number of folders open, whatever the depth: the deepest
// `kept_folders` of the current path; a folder let go is opened again
// through "..", and used only if it is still the same folder. The path
// grows with the depth, unbounded by the system's path limit.
#pragma once

#include "platform/platform.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sealfind {

// One step of the walk: an input, or a failure reported in its place.
struct WalkStep {
    enum class What {
        entry,           // a file of a tree: open it with open_entry in TreeWalk::folder(folder), then release that
        opened,          // a file of a tree, already opened: `opened`
        operand,         // a path named on the command line, not a folder: `kind` is what it is
        standard_input,  // "-"
        memory,          // pages process `pid` holds, adjacent: `size` bytes from `address` (see below)
        failure,         // `path` could not be searched: `error`, or `reason` where the system gave none
    };
    What what = What::failure;
    const char* path = nullptr;  // valid until the next step
    std::size_t path_length = 0;
    std::size_t name_at = 0;     // entry: where its name starts in `path`
    std::uint32_t folder = 0;    // entry: the folder it is opened in
    platform::Kind kind = platform::Kind::other;
    platform::Opened opened;
    platform::Error error;
    const char* reason = nullptr;
    // memory, and a failure of a process: which process (`pid` 0 otherwise),
    // and its number among the processes of the run.
    std::uint64_t pid = 0;
    std::size_t process_number = 0;
    platform::Process* process = nullptr;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    // memory: the first `zeros_before` and the last `zeros_after` of the
    // `size` bytes are pages the process never touched, which read as zeros
    // and are not read: as much of them as an occurrence next to them looks
    // at, so that it is told as in all its memory.
    std::uint64_t zeros_before = 0;
    std::uint64_t zeros_after = 0;
};

class TreeWalk {
public:
    static constexpr std::size_t kept_folders = 32;
    static constexpr std::size_t left_behind = 16;
    static constexpr const char* standard_input_name = "(standard input)";

    TreeWalk() = default;
    TreeWalk(const TreeWalk&) = delete;
    TreeWalk& operator=(const TreeWalk&) = delete;
    ~TreeWalk();

    // The processes `pids` come first, each as the runs of adjacent pages
    // of its readable regions that it holds, in address order; then the
    // operands.
    void start(const std::uint64_t* pids, std::size_t pid_count, char* const* operands, int count);
    // A memory step of process `number` is read no more: the process is
    // closed once its listing is over and no step of it is read.
    void release_process(std::size_t number);
    // Closes the processes still open, once no step of theirs is read any more.
    void close_processes();
    // The next step. Calls to next() and release() come one at a time;
    // folder() may be called meanwhile, for an entry not yet released.
    enum class Taken {
        step,     // `step` is filled
        blocked,  // the folders entries hold leave no room: release some first
        over,     // no more
    };
    Taken next(WalkStep& step);

    // The folder an entry step is opened in, and its release once opened.
    const platform::Folder& folder(std::uint32_t held) const { return held_[held].folder; }
    void release(std::uint32_t held);

private:
    static constexpr std::uint32_t none = ~std::uint32_t{0};

    // A folder held open, by the walk while it is on the current path and
    // by each entry step handed out in it until that is released.
    struct Held {
        platform::Folder folder;
        std::uint32_t users = 0;  // none: free
    };
    struct Entry {
        std::size_t name;  // offset in the level's names
        platform::Listed listed;
    };
    struct Level {
        std::uint32_t held = none;  // none once let go
        std::uint64_t device = 0, inode = 0;
        std::vector<char> names;  // each with its terminating zero
        std::vector<Entry> entries;
        std::size_t next = 0;
        std::size_t path_length = 0;  // of the folder's path
        bool separator_needed = false;
    };

    static constexpr std::size_t held_capacity = kept_folders + 2 + left_behind;

    bool room_for_a_folder() const;
    // A stretch of a process's readable regions: pages it holds, untouched
    // pages that read as zeros, or pages that are not read (untouched pages
    // of a file or of shared memory, guard pages).
    struct Span {
        enum class Kind { held, zeros, unread };
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        Kind kind = Kind::unread;
    };

    bool start_process(WalkStep& step);
    bool next_region_run(WalkStep& step);
    bool take_span(Span& span);
    bool next_span(Span& span);
    void end_process_listing();
    bool process_failure(WalkStep& step, const platform::Error& error);
    bool start_operand(const char* operand, WalkStep& step);
    bool enter_folder(const platform::Folder& folder, WalkStep& step);
    bool leave_folder(WalkStep& step);
    void abandon_operand();
    std::uint32_t hold(const platform::Folder& folder);
    static void collect(void* context, const char* name, platform::Listed listed);
    // A step for the first `path_length` bytes of the walk's path.
    WalkStep& begin(WalkStep& step, WalkStep::What what, std::size_t path_length) const;
    bool failure(WalkStep& step, std::size_t path_length, const platform::Error& error, const char* reason);

    // The processes, and the listing of the one being walked.
    const std::uint64_t* pids_ = nullptr;
    std::size_t pid_count_ = 0;
    std::size_t pid_at_ = 0;  // processes started so far
    std::vector<platform::Process*> processes_;  // by number; null where not open
    std::vector<std::size_t> readers_;           // by number: the memory steps of it still read
    bool listing_ = false;
    bool listing_over_ = false;
    platform::Error listing_error_;
    platform::MemoryRegion region_;  // the region being gone through, from `cursor_`
    bool in_region_ = false;
    std::uint64_t cursor_ = 0;
    platform::MemoryPages pages_;  // its next pages not untouched, from next_memory_pages
    bool has_pages_ = false;
    bool pages_over_ = false;
    Span pending_;   // the span after the last run, not yet in a step
    bool has_pending_ = false;
    Span previous_;  // the span before the next one taken
    bool has_previous_ = false;

    char* const* operands_ = nullptr;
    int operand_count_ = 0;
    int operand_ = 0;
    std::vector<Level> levels_;  // levels_[0, depth_) is the current path
    std::size_t depth_ = 0;
    std::size_t lowest_held_ = 0;  // levels below it have let their folder go
    std::string path_;
    Held held_[held_capacity];
    std::size_t held_in_use_ = 0;
};

}  // namespace sealfind
