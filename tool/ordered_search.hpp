// Searches the inputs of a run on every core and prints what they hold in
// exactly the order of a search of one input after the other.
//
// Inputs come from the walk in order and are numbered. A regular file is
// read at offsets in chunks; a small one is one chunk, read in one read, as
// its size tells where it ends. Each worker (the caller's thread and one
// more per core) takes the next unit of work, a new input or the next chunk
// of a large one, reads it into its own buffer and searches it there, while
// the bytes are in its core's cache. Chunks of one input are fed to that
// input's finder in order, each in its turn. What an input prints goes
// straight to standard output once every input before it is printed (the
// input is the head); until then it waits in the input's slot, and a
// worker whose slot is full waits for its turn. Failures are printed in the
// same order, after what their input printed. Pipes and devices are read
// only as the head, so that each occurrence is out before the next read.
//
// Memory is fixed: a chunk buffer and a printer per worker, and a ring of
// input slots, each holding at most a bounded amount of waiting output.
#pragma once

#include "marker_texture/marker_texture.hpp"
#include "platform/platform.hpp"
#include "tool/occurrence_printer.hpp"
#include "tool/tree_walk.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sealfind {

// What is printed for the inputs that hold a marker or record.
enum class Report {
    occurrences,         // every occurrence
    files_with_matches,  // each such input's path, once; its search stops at the first
    quiet,               // nothing; the run stops at the first
};

struct SearchSettings {
    Format format = Format::text;
    Report report = Report::occurrences;
    const char* wanted = nullptr;  // --id's bytes, or none
    std::size_t wanted_length = 0;
    bool output_closed = false;  // standard output was closed at start: nothing can be written
};

class OrderedSearch {
public:
    // Small enough that a chunk stays in the cache of the core that read it.
    static constexpr std::size_t chunk_size = 512 * 1024;
    static constexpr unsigned max_workers = 8;
    static constexpr std::size_t slot_count = 16;
    static constexpr std::size_t slot_output_limit = 64 * 1024;

    OrderedSearch();
    OrderedSearch(const OrderedSearch&) = delete;
    OrderedSearch& operator=(const OrderedSearch&) = delete;

    // Searches the operands in order ("-" is standard input) and prints.
    // One run per object.
    // The processes `pids` come first, in the order given.
    void run(const SearchSettings& settings, const std::uint64_t* pids, std::size_t pid_count,
             char* const* operands, int count);
    bool found() const { return found_; }      // a marker or record was reported
    bool trouble() const { return trouble_; }  // a failure was reported

private:
    struct Worker;

    // One input, from being handed out until what it printed is out.
    struct Slot {
        Slot();
        OrderedSearch* search = nullptr;
        Worker* feeder = nullptr;  // the worker feeding its finder now

        // Set when handed out.
        std::uint64_t number = 0;
        bool in_use = false;
        WalkStep::What what = WalkStep::What::failure;
        std::string path;
        std::size_t name_at = 0;
        std::uint32_t folder = 0;
        platform::Kind kind = platform::Kind::other;
        platform::Opened opened;
        Origin origin;  // a process's memory: whose, and from which address
        std::size_t process_number = 0;
        platform::Process process = 0;

        // Reading. The counts and flags change under the mutex.
        platform::Input input = -1;
        bool open = false;
        std::uint64_t size = 0;
        std::uint32_t chunk_count = 1;
        std::uint32_t chunks_issued = 0;
        std::uint32_t fed = 0;  // chunks whose turn has passed
        bool ended = false;     // no further chunk is searched
        bool done = false;      // searched: ready to be printed in its turn

        // What it gave.
        bool found = false;
        bool failed = false;
        platform::Error error;
        const char* reason = nullptr;
        marker_texture::SignatureFinder finder;
        std::string shown;  // the path as text output shows it, once needed
        bool shown_ready = false;
        std::string waiting_output;  // printed before its turn
    };

    // A unit that has ended, to be told under the lock.
    struct Ended {
        Slot* slot = nullptr;
        std::uint32_t chunk = 0;
        bool ending = false;  // its input ends with it
    };

    struct Worker {
        OrderedSearch* search = nullptr;
        Ended ended;
        OccurrencePrinter* printer = nullptr;  // on the worker's own stack
        Slot* slot = nullptr;
        std::uint8_t* buffer = nullptr;
        std::uint64_t read_since_check = 0;
        std::string scratch;
    };

    struct Unit {
        Slot* slot;
        std::uint32_t chunk;
    };

    static bool on_occurrence(void* context, const marker_texture::Occurrence& occurrence);
    static bool sink(void* context, const char* bytes, std::size_t size);

    Slot& slot(std::uint64_t number) { return slots_[number % slot_count]; }
    void work(Worker& worker);
    bool next_unit(std::unique_lock<std::mutex>& lock, Unit& unit);
    void take(Slot& slot, std::uint64_t number, const WalkStep& step);
    void fill(std::unique_lock<std::mutex>& lock);
    void start_helpers();
    void process(Worker& worker, const Unit& unit);
    void start_input(Worker& worker, Slot& slot);
    void fail(Worker& worker, Slot& slot, const platform::Error& error);
    void search_chunk(Worker& worker, Slot& slot, std::uint32_t chunk);
    void search_stream(Worker& worker, Slot& slot);
    std::ptrdiff_t read_chunk(Worker& worker, Slot& slot, std::uint64_t offset, std::size_t expected, bool last,
                              platform::Error& error);
    bool feed(Worker& worker, Slot& slot, const std::uint8_t* bytes, std::size_t size);
    void finish_input(Worker& worker, Slot& slot, bool complete);
    bool deliver(Worker& worker);
    bool wait_turn(Slot& slot, std::uint32_t chunk);
    bool wait_head(Slot& slot);
    void end_turn(Worker& worker, Slot& slot, std::uint32_t chunk, bool ending);
    platform::Input apply_end(Worker& worker);
    void emit_ready();
    bool write_output(const char* bytes, std::size_t size);
    void report_failure(Slot& slot);
    void watch_output(Worker& worker);
    void output_gone();
    const std::string& shown_path(Worker& worker, Slot& slot);
    void stop_after(std::uint64_t number);
    bool going(const Slot& slot) const;
    void wait(std::unique_lock<std::mutex>& lock);
    void notify();

    SearchSettings settings_;
    TreeWalk walk_;
    bool terminal_ = false;     // standard output is a terminal: every line at once
    bool watch_pipe_ = false;   // standard output is a pipe: notice its reader leaving
    unsigned worker_count_ = 1;
    bool helpers_started_ = false;
    std::thread helpers_[max_workers];

    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned waiting_ = 0;            // threads waiting on changed_
    std::uint64_t filled_ = 0;        // inputs taken from the walk into slots
    bool filling_ = false;            // a worker takes inputs from the walk now
    std::uint64_t next_number_ = 0;   // of the next input to hand out
    std::uint64_t head_ = 0;          // the first input not yet printed whole
    unsigned busy_ = 0;               // units handed out and not yet ended
    unsigned chunked_inputs_ = 0;     // inputs with chunks not yet handed out
    bool walk_over_ = false;
    // Folders of entries done with, let go by the next fill.
    static constexpr std::size_t released_capacity = 3 * slot_count;
    std::uint32_t released_[released_capacity];
    std::size_t released_count_ = 0;
    std::atomic<std::uint64_t> stop_after_{~std::uint64_t{0}};  // the last input searched (-q)
    std::atomic<bool> output_failed_{false};
    bool found_ = false;
    bool trouble_ = false;
    // Per process of the run: its path printed (-l), and a failure
    // reported, each once whatever the number of its inputs.
    std::unique_ptr<std::atomic<bool>[]> process_listed_;
    std::unique_ptr<bool[]> process_failed_;

    Slot slots_[slot_count];
    Worker workers_[max_workers];
    static constexpr std::size_t buffer_size = chunk_size + 4096;  // a chunk and the byte that shows a file grew
    alignas(4096) std::uint8_t buffers_[max_workers][buffer_size];
};

// Appends `path` (or an argument) as messages and text output show it:
// escaped, then in characters the system's console takes. `scratch` holds
// the escaped form on the way.
void append_displayed_path(std::string& out, std::string& scratch, const char* path, std::size_t size);

}  // namespace sealfind
