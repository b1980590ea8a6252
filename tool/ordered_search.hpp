// Searches the inputs of a run on every core and prints what they hold in
// exactly the order of a search of one input after the other.
//
// The parts: the walk gives the inputs in order (tree_walk), the scheduler
// hands out units of work (scheduler), the policy says what each occurrence
// means (match_policy), the printer formats it (occurrence_printer) and the
// writer puts it out in order (ordered_writer). Here are the workers: each
// (the caller's thread, and one more per core once a second unit of work is
// in sight) takes the next unit, reads its bytes into its own buffer and
// feeds them to its input's finder there, while they are in its core's
// cache. A regular file is read at offsets in chunks; one that fits a
// chunk in one read, as its size tells where it ends; small files of a
// tree are read a batch at a time, in one call to the kernel where the
// system allows. Pipes and devices are read only as the head, so that each
// occurrence is out before the next read.
//
// With -z, an input whose first bytes show a compressed stream or an
// archive is searched as its unpacked content: the worker that starts it
// becomes its producer, which runs the layer reader over it into a ring of
// blocks (content_ring), each block a chunk that any worker may take and
// search where it lies, while the producer goes on unpacking; a producer
// that nobody helps searches each block itself, right after filling it.
//
// Memory is fixed: a chunk buffer, a batch buffer and a printer per worker,
// and a window of inputs, each keeping a bounded amount of waiting output;
// with -z, a ring and a layer reader per worker that unpacks.
#pragma once

#include "marker_texture/marker_texture.hpp"
#include "platform/platform.hpp"
#include "tool/content_ring.hpp"
#include "tool/layer_reader.hpp"
#include "tool/match_policy.hpp"
#include "tool/occurrence_printer.hpp"
#include "tool/ordered_writer.hpp"
#include "tool/scheduler.hpp"
#include "tool/standard_streams.hpp"
#include "tool/thread_safety.hpp"
#include "tool/tree_walk.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>

// What a function that runs under the run's lock requires: the one mutex,
// by its three names (see RunLock).
#define HOLDS_RUN_LOCK REQUIRES(mutex_, scheduler_.mutex(), writer_.mutex())

namespace sealfind {

struct SearchSettings {
    Format format = Format::text;
    Report report = Report::occurrences;
    const char* wanted = nullptr;  // --id's bytes, or none
    std::size_t wanted_length = 0;
    bool input_closed = false;  // standard input was closed at start: "-" cannot be read
    bool terminal = false;      // standard output is a terminal: every line at once
    bool watch_reader = false;  // standard output is a pipe: notice its reader leaving
    bool unpack = false;        // -z: packed inputs are searched as their unpacked content
    PathDisplay display;
    NullPaths null_paths;       // -0
};

class OrderedSearch {
public:
    // Small enough that a chunk stays in the cache of the core that read it.
    static constexpr std::size_t chunk_size = 512 * 1024;
    // A tree's file smaller than this is read whole, in a batch.
    static constexpr std::size_t small_file_limit = 128 * 1024;
    static constexpr unsigned max_workers = 8;

    OrderedSearch(const SearchSettings& settings, StandardStreams& streams);
    ~OrderedSearch();
    OrderedSearch(const OrderedSearch&) = delete;
    OrderedSearch& operator=(const OrderedSearch&) = delete;

    // Searches the processes `pids`, then the operands in order ("-" is
    // standard input), and prints. One run per object.
    void run(const std::uint64_t* pids, std::size_t pid_count, char* const* operands, int count) EXCLUDES(mutex_);
    bool found() EXCLUDES(mutex_);    // a marker or record was reported
    bool trouble() EXCLUDES(mutex_);  // a failure was reported

private:
    // The run's one lock. The scheduler and the writer keep the engine's
    // mutex by reference, so the analysis knows it by three names: this
    // lock holds it under all three.
    class SCOPED_CAPABILITY RunLock {
    public:
        explicit RunLock(OrderedSearch& search) NO_THREAD_SAFETY_ANALYSIS
            ACQUIRE(search.mutex_, search.scheduler_.mutex(), search.writer_.mutex())
            : mutex_(search.mutex_)
        {
            mutex_.lock();
        }
        ~RunLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS
        {
            if (held_) mutex_.unlock();
        }
        RunLock(const RunLock&) = delete;
        RunLock& operator=(const RunLock&) = delete;
        void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS
        {
            held_ = false;
            mutex_.unlock();
        }
        void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS
        {
            mutex_.lock();
            held_ = true;
        }

    private:
        Mutex& mutex_;
        bool held_ = true;
    };

    struct Worker;
    struct Feed;

    // One input of the window, in three parts by who may touch them.
    struct Slot {
        Slot();

        // What it is: set by the filler before the input is handed out,
        // read-only from then on.
        struct Source {
            WalkStep::What what = WalkStep::What::failure;
            std::string path;
            std::size_t name_at = 0;
            std::uint32_t folder = 0;
            platform::Kind kind = platform::Kind::other;
            platform::Opened opened;
            Origin origin;  // a process's memory: whose, and from which address
            std::size_t process_number = 0;
            platform::Process* process = nullptr;
            std::uint64_t zeros_before = 0;  // a process's memory: untouched pages at its ends, not read
            std::uint64_t zeros_after = 0;
        } source;

        // How it is read: set by its first unit before the scheduler hands
        // out its other chunks (the lock passes it on), read-only from then
        // on; closed by its last reader, once no unit of it is out.
        struct Reading {
            platform::Input handle = -1;
            bool open = false;
            std::uint64_t size = 0;
            std::uint64_t chunk_count = 1;
            bool holes = false;  // a sparse file: chunks inside a hole are not read
            // Packed content: the producer's ring, whose blocks are the
            // chunks from 1 on (each searched by the unit that takes it).
            const ContentRing* ring = nullptr;
        } reading;

        // What it gave: touched only by whoever has the input's turn (its
        // first unit, then each chunk in turn), and by its last reader.
        struct Results {
            explicit Results(Slot& slot);
            marker_texture::SignatureFinder finder;  // reports to the slot, through `feed`
            Feed* feed = nullptr;                    // the feed under way, while it lasts
            bool found = false;
            bool failed = false;
            platform::Error error;
            const char* reason = nullptr;
            // Where the finder's offsets count from: in a file, 0 or the
            // offset after a hole passed over; in a process's memory, the
            // address it starts from. And the address after the last byte
            // fed: memory that cannot be read ends what the finder was fed
            // as an input ends, and it starts again after it.
            std::uint64_t base = 0;
            std::uint64_t next_address = 0;
        } results;

        OrderedSearch* search = nullptr;
    };

    // A unit's end, told to the scheduler at the worker's next turn at the
    // lock; or only what the input held from the walk, let go.
    struct Ending {
        Ending() = default;  // unset in a worker's list, until given
        Ending(std::uint64_t input, std::uint64_t chunk, bool fed, bool ending, bool only_releases = false,
               bool release_folder = false, bool release_opened = false)
            : input(input), chunk(chunk), fed(fed), ending(ending), only_releases(only_releases),
              release_folder(release_folder), release_opened(release_opened)
        {
        }
        std::uint64_t input;
        std::uint64_t chunk;
        bool fed;
        bool ending;
        bool only_releases;   // no unit ends
        bool release_folder;  // the folder of a tree's entry: the entry is opened
        bool release_opened;  // a file the walk opened: its reading has begun
    };

    static constexpr std::size_t batch_buffer_size = platform::entry_batch_limit * small_file_limit;
    // The parts of a chunk of memory that were read (or are untouched zeros),
    // as offsets in the chunk: at most one per page, and the zeros at its ends.
    struct Segment {
        std::size_t from;
        std::size_t to;
    };
    static constexpr std::size_t segment_limit = chunk_size / platform::smallest_page + 3;
    static constexpr std::size_t pending_limit = 2 * Scheduler::batch_limit;

    struct Worker {
        OrderedSearch* search = nullptr;
        OccurrencePrinter* printer = nullptr;  // on the worker's own stack
        std::uint64_t printing = 0;            // the input whose lines the printer holds
        std::uint8_t* buffer = nullptr;        // a chunk and the byte that shows a file grew
        std::uint8_t* batch = nullptr;
        platform::EntryReader* reader = nullptr;
        std::uint64_t read_since_check = 0;    // bytes, and inputs begun, since the reader of
        std::uint64_t inputs_since_check = 0;  // standard output was looked for
        Ending pending[pending_limit];
        std::size_t pending_count = 0;
        platform::Input closing[pending_limit];  // inputs whose last reader this was: closed after the lock
        std::size_t closing_count = 0;
        std::string message;
        std::string scratch;
        Segment segments[segment_limit];
        std::size_t segment_count = 0;
        // -z: made when the worker first unpacks an input.
        std::unique_ptr<ContentRing> ring;
        std::unique_ptr<layers::Reader> unpacker;
    };

    // The context of one feed of bytes to an input's finder: in packed
    // content, the layers around the bytes and where their content's offsets
    // start.
    struct Feed {
        Worker& worker;
        std::uint64_t number;
        Layers layers = {};
        std::uint64_t base = 0;
    };

    class InputSource;
    class Producer;

    static bool on_occurrence(void* context, const marker_texture::Occurrence& occurrence);
    static bool sink(void* context, const char* bytes, std::size_t size);

    Slot& slot(std::uint64_t number)
    {
        return *std::launder(reinterpret_cast<Slot*>(slot_storage_[number % Scheduler::window]));
    }
    void work(Worker& worker) EXCLUDES(mutex_);
    void start_helpers() HOLDS_RUN_LOCK;
    void fill() EXCLUDES(mutex_);
    void take(std::uint64_t number, const WalkStep& step);
    void process(Worker& worker, const Scheduler::Unit& unit) EXCLUDES(mutex_);
    void start_input(Worker& worker, std::uint64_t number) EXCLUDES(mutex_);
    void search_batch(Worker& worker, const Scheduler::Unit& unit) EXCLUDES(mutex_);
    void search_file(Worker& worker, std::uint64_t number, bool whole_input) EXCLUDES(mutex_);
    void search_bytes(Worker& worker, std::uint64_t number, const std::uint8_t* bytes, std::size_t size)
        EXCLUDES(mutex_);
    void search_chunk(Worker& worker, std::uint64_t number, std::uint64_t chunk) EXCLUDES(mutex_);
    void search_stream(Worker& worker, std::uint64_t number) EXCLUDES(mutex_);
    bool packed(const std::uint8_t* head, std::size_t size) const;
    bool unpack_file(Worker& worker, std::uint64_t number) EXCLUDES(mutex_);
    void unpack(Worker& worker, std::uint64_t number, InputSource& source) EXCLUDES(mutex_);
    void search_unpacked(Worker& worker, std::uint64_t number, std::uint64_t chunk) EXCLUDES(mutex_);
    void say_failure(Worker& worker, std::uint64_t number, const ContentRing::Block& block,
                     const ContentRing::Piece& piece) EXCLUDES(mutex_);
    std::ptrdiff_t read_chunk(Worker& worker, std::uint64_t number, std::uint64_t offset, std::size_t expected,
                              bool last, platform::Error& error);
    void pass_hole(Worker& worker, std::uint64_t number, std::uint64_t chunk, std::uint64_t data) EXCLUDES(mutex_);
    bool read_on(Worker& worker, std::uint64_t number, std::uint64_t at, platform::Error& error) EXCLUDES(mutex_);
    bool read_memory_chunk(Worker& worker, const Slot& input, std::uint64_t offset, std::size_t size,
                           platform::Error& error);
    bool feed_memory(Worker& worker, std::uint64_t number, std::uint64_t offset);
    bool feed(Worker& worker, std::uint64_t number, const std::uint8_t* bytes, std::size_t size,
              const Layers& layers = {}, std::uint64_t base = 0);
    bool finish_input(Worker& worker, std::uint64_t number, bool complete, const Layers& layers = {},
                      std::uint64_t base = 0);
    bool deliver(Worker& worker) EXCLUDES(mutex_);
    bool wait_head(Worker& worker, std::uint64_t number) EXCLUDES(mutex_);
    void fail(Worker& worker, std::uint64_t number, const platform::Error& error) EXCLUDES(mutex_);
    void end_unit(Worker& worker, const Ending& ending);
    void settle(Worker& worker) HOLDS_RUN_LOCK;
    void close_inputs(Worker& worker) EXCLUDES(mutex_);
    void report(Worker& worker, std::uint64_t number) HOLDS_RUN_LOCK;
    void watch_output(Worker& worker) EXCLUDES(mutex_);

    const SearchSettings settings_;
    const MatchPolicy policy_;
    StandardStreams& streams_;
    Mutex mutex_;
    OrderedWriter writer_;
    Scheduler scheduler_;
    TreeWalk walk_;  // the filler's alone, but for folder(), read for entries not yet released

    unsigned worker_count_ GUARDED_BY(mutex_) = 1;
    bool helpers_started_ GUARDED_BY(mutex_) = false;
    std::thread helpers_[max_workers];

    // Folders of entries opened by now, let go by the next fill.
    static constexpr std::size_t released_capacity = 2 * Scheduler::window;
    std::uint32_t released_[released_capacity] GUARDED_BY(mutex_);
    std::size_t released_count_ GUARDED_BY(mutex_) = 0;
    // Files the walk opened that wait in the window: each holds a descriptor.
    static constexpr std::size_t opened_limit = 16;
    std::size_t opened_held_ GUARDED_BY(mutex_) = 0;
    // Processes whose memory inputs are over by now, let go by the next fill.
    std::size_t ended_processes_[released_capacity] GUARDED_BY(mutex_);
    std::size_t ended_process_count_ GUARDED_BY(mutex_) = 0;

    // Per process of the run: its path printed (-l), once whatever the
    // number of its inputs.
    std::unique_ptr<std::atomic<bool>[]> process_listed_;

    // The window's slots, each made when the walk first reaches it (the
    // filler's alone): a run of one file makes one.
    alignas(Slot) unsigned char slot_storage_[Scheduler::window][sizeof(Slot)];
    std::size_t slots_made_ = 0;
    Worker workers_[max_workers];
    static constexpr std::size_t buffer_size = chunk_size + 4096;
    alignas(4096) std::uint8_t buffers_[max_workers][buffer_size];
    alignas(4096) std::uint8_t batches_[max_workers][batch_buffer_size];
};

}  // namespace sealfind
