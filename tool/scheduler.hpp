// Hands out a run's units of work so that every core has some and the
// output can go out in the order of a search of one input after the other.
//
// Inputs are numbered from 0 in that order, taken from the walk by a
// filler into a window of `window` inputs from the head on (the first input
// not yet out whole; the writer moves it). A unit is one of:
// - the start of an input (chunk 0): an operand, a stream, a process's run
//   of regions, a file the walk opened; or a batch of up to `batch_limit`
//   consecutive small files of a tree, read together;
// - a further chunk of an input whose size asks for more than one. An
//   input gets its chunk count once its first unit knows it (set_chunks);
//   a producer may raise it as it produces more (an input made sequentially,
//   such as unpacked content).
// Chunks of one input are fed to its finder in order: a chunk's search
// waits for its turn (wait_turn). At most two chunks of an input are out
// beyond the last one fed, so that what is found goes out before much more
// is read, and the earliest input's chunks go first, so that the head
// moves on.
//
// A chunk in its turn may pass over the chunks after it (a file's hole,
// all zeros, whose search can find nothing): they are not handed out, and
// one already out finds it was passed over instead of getting a turn.
//
// An input whose content is made as it is read (packed content, unpacked)
// has a producer: the worker of its first unit, which stays one of its
// readers while it makes the content into chunks 1, 2, ..., published one
// after the other (set_chunks) and searched like any chunks, by whoever
// takes them; it ends its unit once no other unit of the input is out.
//
// Every unit ends with end(); an input is over once a unit has ended it and
// no unit of it is still out (its last reader): only then may its file be
// closed and its results read. `fed` only grows, and only by a chunk that
// had its turn.
#pragma once

#include "tool/ordered_writer.hpp"
#include "tool/thread_safety.hpp"

#include <cstddef>
#include <cstdint>

namespace sealfind {

class Scheduler {
public:
    static constexpr std::size_t window = OrderedWriter::window;
    static constexpr std::uint32_t batch_limit = platform::entry_batch_limit;  // read together

    struct Unit {
        std::uint64_t input = 0;
        std::uint64_t chunk = 0;
        std::uint32_t count = 1;  // inputs from `input` on: more than one in a batch
        bool batch = false;       // small files of a tree, read together
    };
    enum class Next {
        unit,  // `unit` is the caller's to do
        fill,  // the caller takes inputs from the walk now (see filled())
        over,  // nothing is left to do, or the output has failed
    };

    // The writer shares the mutex, and its window.
    Scheduler(Mutex& mutex, const OrderedWriter& writer) : mutex_(mutex), writer_(writer) {}

    // The mutex, as the analysis names it from outside.
    Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

    // The next thing to do; waits while there is nothing yet.
    Next next(Unit& unit) REQUIRES(mutex_);
    // Whether work is in sight for a second worker.
    bool more_in_sight() const REQUIRES(mutex_);

    // Filling, after next() said fill: inputs from filled() on, up to
    // fill_limit(), each told with add() as it is taken; then fill_done().
    // The walk is the filler's alone meanwhile.
    std::uint64_t filled() const REQUIRES(mutex_) { return filled_; }
    std::uint64_t fill_limit() const REQUIRES(mutex_) { return writer_.head() + window; }
    void add(bool batchable) REQUIRES(mutex_);
    // `over`: the walk has no more inputs. `blocked`: it holds all it may
    // until units end and let some go (unblock()).
    void fill_done(bool over, bool blocked) REQUIRES(mutex_);
    void unblock() REQUIRES(mutex_);

    // The input, its chunk 0 in the caller's hands, has `count` chunks in
    // all: the others are handed out from now on.
    void set_chunks(std::uint64_t input, std::uint64_t count) REQUIRES(mutex_);
    // The caller's chunk 0 of `input`, in its turn, makes the input's chunks
    // from 1 on as it reads (see above): chunk 0 counts as fed, and the
    // caller stays a reader until its unit ends.
    void produce(std::uint64_t input) REQUIRES(mutex_);
    // What the producer of `input` waits for: how many chunks are fed
    // (chunk 0 included), whether no chunk after those out is searched,
    // and whether the producer's is the only unit of it out.
    struct Made {
        std::uint64_t fed;
        bool ended;
        bool alone;
    };
    Made made(std::uint64_t input) REQUIRES(mutex_);
    // Whether a worker waits in next() for something to do.
    bool idle() const REQUIRES(mutex_) { return idle_ > 0; }
    // For the caller's chunk > 0: waits until every chunk before it is fed.
    // False where the input's search ended meanwhile, the run stops before
    // it, or it was passed over: the chunk is not fed then.
    bool wait_turn(std::uint64_t input, std::uint64_t chunk) REQUIRES(mutex_);
    // For the caller's chunk in its turn: the chunks after it, up to `next`
    // (not included), are passed over; the next one fed is `next`, once the
    // caller's ends fed.
    void pass_over(std::uint64_t input, std::uint64_t chunk, std::uint64_t next) REQUIRES(mutex_);
    // Whether the chunk (which did not get its turn) was passed over: its
    // end ends nothing.
    bool passed_over(std::uint64_t input, std::uint64_t chunk) REQUIRES(mutex_);
    // Takes the next chunk of `input` while one can be handed out: the
    // caller works on the input it has begun before anything else. False,
    // too, once the input is over (others took and ended its last chunks).
    bool next_chunk(std::uint64_t input, Unit& unit) REQUIRES(mutex_);
    // A unit of `input` has ended: `fed` if its chunk was fed in its turn,
    // `ending` if no chunk after it is to be searched. True when that made
    // the input over with no unit of it out: the caller closes it and
    // reports what it found.
    bool end(std::uint64_t input, std::uint64_t chunk, bool fed, bool ending) REQUIRES(mutex_);
    // Once the run is over and no unit is out: an input handed out that no
    // unit ended, as its chunks were left when the output failed or the run
    // stopped before it. It is over now: the caller closes it and reports
    // it as for end(). False when none is left.
    bool abandon(std::uint64_t& input) REQUIRES(mutex_);

private:
    // An input's progress: changed only under the lock.
    struct Progress {
        std::uint64_t available = 1;  // chunks that may be handed out
        std::uint64_t issued = 0;     // chunks handed out
        std::uint64_t fed = 0;        // chunks fed in their turn, or passed over: only grows
        std::uint64_t resume = 0;     // the next chunk fed, where chunks are passed over
        std::uint32_t readers = 0;    // units of it out
        bool ended = false;           // no chunk after those out is searched
        bool batchable = false;
    };

    Progress& progress(std::uint64_t input) REQUIRES(mutex_);
    bool take_chunk(std::uint64_t input, Unit& unit) REQUIRES(mutex_);

    Mutex& mutex_;
    const OrderedWriter& writer_;  // its head, failure and end, read under the lock they change under
    Progress progress_[window] GUARDED_BY(mutex_);
    std::uint64_t filled_ GUARDED_BY(mutex_) = 0;  // inputs taken from the walk
    std::uint64_t next_ GUARDED_BY(mutex_) = 0;    // the next input to hand out
    std::uint64_t busy_ GUARDED_BY(mutex_) = 0;    // units out, a batch counting each of its inputs
    bool filling_ GUARDED_BY(mutex_) = false;
    bool walk_over_ GUARDED_BY(mutex_) = false;
    bool walk_blocked_ GUARDED_BY(mutex_) = false;
    unsigned idle_ GUARDED_BY(mutex_) = 0;  // workers waiting in next()
};

}  // namespace sealfind
