/*
 * Implements the Scheduler's hand-out rules; every method runs with the shared mutex held, and
 * waiting means sleeping on that mutex while others change state. Each input's Progress lives in a
 * ring of `window` slots, indexed by input % window and reset when add() reuses a slot. next()
 * loops through its choices in order: a further chunk of the earliest input already begun, then an
 * early fill, then new inputs or batches, then a late fill, then the end of the run, and otherwise
 * waits. Any state that breaks the scheduling rules aborts the process through broken().
 */
#include "tool/scheduler.hpp"

#include <cstdio>
#include <cstdlib>

namespace sealfind {
namespace {

[[noreturn]] void broken(const char* rule)
{
    std::fprintf(stderr, "sealfind: internal error: %s\n", rule);
    std::abort();
}

}  // namespace

Scheduler::Progress& Scheduler::progress(std::uint64_t input)
{
    // Only inputs already taken from the walk, and no more than `window` back from filled_, map to
    // a live slot: with filled_ = 10 and a window of 8, inputs 2 to 9 pass and input 1 aborts.
    if (input >= filled_ || filled_ - input > window) broken("an input outside the window");
    return progress_[input % window];
}

bool Scheduler::take_chunk(std::uint64_t input, Unit& unit)
{
    Progress& candidate = progress(input);
    // Refused once ended, once every available chunk is out, or when two chunks past fed are
    // already out: with fed = 3, chunks 3 and 4 out make issued 5, which is more than 4.
    if (candidate.ended || candidate.issued == candidate.available || candidate.issued > candidate.fed + 1)
        return false;
    unit = Unit{input, candidate.issued++, 1, false};
    ++candidate.readers;
    ++busy_;
    return true;
}

Scheduler::Next Scheduler::next(Unit& unit)
{
    for (;;) {
        if (writer_.failed()) {
            mutex_.notify_all();
            return Next::over;
        }
        const std::uint64_t last = writer_.last();
        const std::uint64_t head = writer_.head();
        // The next chunk of an input being read, the earliest first.
        for (std::uint64_t input = head; input < next_ && input <= last; ++input)
            if (take_chunk(input, unit)) return Next::unit;
        // The walk runs ahead while half the window waits to be handed out.
        const bool walk_behind =
            !walk_over_ && !walk_blocked_ && !filling_ && filled_ <= last && filled_ < head + window;
        // The walk is asked for more before new inputs are handed out, while fewer than half a
        // window of taken inputs wait.
        if (walk_behind && filled_ - next_ < window / 2) {
            filling_ = true;
            return Next::fill;
        }
        if (next_ < filled_ && next_ <= last) {
            unit = Unit{next_, 0, 1, progress(next_).batchable};
            // A batch grows over consecutive batchable inputs, stopping at batch_limit, at filled_
            // and past the writer's last input.
            if (unit.batch)
                while (unit.count < batch_limit && next_ + unit.count < filled_ && next_ + unit.count <= last &&
                       progress(next_ + unit.count).batchable)
                    ++unit.count;
            for (std::uint32_t at = 0; at < unit.count; ++at) {
                Progress& taken = progress(next_ + at);
                // Each input of the unit counts chunk 0 as handed out, with one reader.
                taken.issued = 1;
                taken.readers = 1;
            }
            next_ += unit.count;
            busy_ += unit.count;
            return Next::unit;
        }
        if (walk_behind) {
            filling_ = true;
            return Next::fill;
        }
        if (busy_ == 0 && !filling_ && (walk_over_ || filled_ > last)) {
            // Nothing left, and nothing running that could add to it.
            mutex_.notify_all();
            return Next::over;
        }
        // With no unit out and no fill running, nothing could ever unblock the walk, so waiting
        // would hang.
        if (busy_ == 0 && !filling_ && walk_blocked_) broken("the walk waits for units that are not out");
        ++idle_;
        mutex_.wait();
        --idle_;
    }
}

bool Scheduler::more_in_sight() const
{
    // busy_ > 1 asks for units out beyond one, not merely any unit.
    return next_ < filled_ || !walk_over_ || busy_ > 1;
}

void Scheduler::add(bool batchable)
{
    if (filled_ >= writer_.head() + window) broken("an input taken beyond the window");
    // The slot may still hold the input one window earlier, already out whole.
    progress_[filled_ % window] = Progress{};
    progress_[filled_ % window].batchable = batchable;
    ++filled_;
    mutex_.notify_all();
}

void Scheduler::fill_done(bool over, bool blocked)
{
    filling_ = false;
    walk_over_ = over;
    // A walk that is over cannot also be blocked.
    walk_blocked_ = blocked && !over;
    mutex_.notify_all();
}

void Scheduler::unblock()
{
    if (!walk_blocked_) return;
    walk_blocked_ = false;
    mutex_.notify_all();
}

void Scheduler::set_chunks(std::uint64_t input, std::uint64_t count)
{
    Progress& chunked = progress(input);
    if (count < chunked.available) broken("an input's chunks counted down");
    chunked.available = count;
    mutex_.notify_all();
}

void Scheduler::produce(std::uint64_t input)
{
    Progress& made = progress(input);
    if (made.issued != 1 || made.fed != 0 || made.readers != 1) broken("a producer that does not hold chunk 0 alone");
    made.fed = 1;
    mutex_.notify_all();
}

Scheduler::Made Scheduler::made(std::uint64_t input)
{
    const Progress& made = progress(input);
    return Made{made.fed, made.ended, made.readers == 1};
}

bool Scheduler::wait_turn(std::uint64_t input, std::uint64_t chunk)
{
    const Progress& waiting = progress(input);
    while (waiting.fed < chunk && !waiting.ended && writer_.going(input)) mutex_.wait();
    // A chunk that was passed over sees fed beyond it and returns false.
    return waiting.fed == chunk && !waiting.ended && writer_.going(input);
}

void Scheduler::pass_over(std::uint64_t input, std::uint64_t chunk, std::uint64_t next)
{
    Progress& passing = progress(input);
    // `next` must lie after the caller's chunk and within the available chunks.
    if (passing.fed != chunk || next <= chunk || next >= passing.available) broken("chunks passed over out of turn");
    passing.resume = next;
    // Raising issued keeps take_chunk from handing out the skipped chunks.
    if (passing.issued < next) passing.issued = next;
}

bool Scheduler::passed_over(std::uint64_t input, std::uint64_t chunk)
{
    return progress(input).fed > chunk;
}

bool Scheduler::next_chunk(std::uint64_t input, Unit& unit)
{
    // Other workers may have taken its last chunks, ended it and seen it
    // out while the caller searched: an input before the head is over, and
    // its place in the window may hold a later input by now.
    if (input < writer_.head()) return false;
    return !writer_.failed() && input <= writer_.last() && take_chunk(input, unit);
}

bool Scheduler::end(std::uint64_t input, std::uint64_t chunk, bool fed, bool ending)
{
    Progress& ended = progress(input);
    if (ended.readers == 0 || busy_ == 0) broken("a unit ended twice");
    --ended.readers;
    --busy_;
    if (fed) {
        if (ended.fed != chunk) broken("a chunk fed out of its turn");
        // A passed-over run makes fed jump: chunk 3 with resume 7 sets fed to 7, not 4.
        ended.fed = ended.resume > chunk + 1 ? ended.resume : chunk + 1;
    }
    if (ending) ended.ended = true;
    mutex_.notify_all();
    // Only the last unit out of an ended input gets true, so exactly one caller closes it.
    return ended.ended && ended.readers == 0;
}

bool Scheduler::abandon(std::uint64_t& input)
{
    if (busy_ != 0) broken("inputs abandoned with units out");
    // One input per call: the caller repeats until false, each return marking one more input
    // ended.
    for (std::uint64_t at = writer_.head(); at < next_; ++at) {
        Progress& left = progress(at);
        if (left.ended) continue;
        left.ended = true;
        input = at;
        return true;
    }
    return false;
}

}  // namespace sealfind
