// The scheduler alone, with the writer over streams that record or fail:
// which units come out in which order, and that an input is over (closed,
// its results read) only once no unit of it is out, whatever the output
// does meanwhile. The workers here do what sealfind's do, with pretend
// files: each read checks that its file is still open.
#include "engine_parts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

using engine_test::Held;
using engine_test::RecordingStreams;
using sealfind::Mutex;
using sealfind::OrderedWriter;
using sealfind::Scheduler;

namespace {

using Next = Scheduler::Next;
using Unit = Scheduler::Unit;

struct Search {
    Mutex mutex;
    RecordingStreams streams;
    OrderedWriter writer{mutex, streams};
    Scheduler scheduler{mutex, writer};
};

// Takes inputs into the window, as the filler does: `batchable` says which.
void fill(Search& run, const std::vector<bool>& batchable, bool over) NO_THREAD_SAFETY_ANALYSIS
{
    for (const bool small : batchable) run.scheduler.add(small);
    run.scheduler.fill_done(over, false);
}

}  // namespace

TEST(Scheduler, BatchesOfSmallFilesAndTheEarliestInputsChunksFirst)
{
    Search run;
    Held held(run.mutex, run.scheduler, run.writer);
    Unit unit;
    ASSERT_EQ(run.scheduler.next(unit), Next::fill);
    std::vector<bool> inputs(20, true);
    inputs.push_back(false);                              // 20: an operand
    inputs.insert(inputs.end(), {true, true, true});      // 21-23
    fill(run, inputs, true);

    struct Expected {
        std::uint64_t input, chunk;
        std::uint32_t count;
        bool batch;
    };
    auto expect = [&](const Expected& e) NO_THREAD_SAFETY_ANALYSIS {
        ASSERT_EQ(run.scheduler.next(unit), Next::unit);
        EXPECT_EQ(unit.input, e.input);
        EXPECT_EQ(unit.chunk, e.chunk);
        EXPECT_EQ(unit.count, e.count);
        EXPECT_EQ(unit.batch, e.batch);
    };
    expect({0, 0, Scheduler::batch_limit, true});
    expect({16, 0, 4, true});  // up to the operand, not past it
    expect({20, 0, 1, false});
    run.scheduler.set_chunks(20, 5);
    expect({20, 1, 1, false});  // before any new input
    // Two chunks beyond the last fed are out: new inputs come first.
    expect({21, 0, 3, true});
    EXPECT_FALSE(run.scheduler.end(20, 0, true, false));
    expect({20, 2, 1, false});
    // A worker that began an input takes its chunks before anything else.
    EXPECT_FALSE(run.scheduler.next_chunk(20, unit));  // 1 and 2 out, 1 not fed
    EXPECT_FALSE(run.scheduler.end(20, 1, true, false));
    ASSERT_TRUE(run.scheduler.next_chunk(20, unit));
    EXPECT_EQ(unit.chunk, 3u);
}

// A batch's worker searches chunk 0 of a member with chunks while the
// other workers take the rest, end it and see it out, and the walk fills
// the window anew: the member's place now holds a later input. Asking for
// the member's next chunk then says there is none, without touching that
// place.
TEST(Scheduler, AnInputOthersFinishedWhileItsFirstChunkWasSearchedHasNoNextChunk)
{
    Search run;
    Held held(run.mutex, run.scheduler, run.writer);
    Unit batch, other;
    ASSERT_EQ(run.scheduler.next(batch), Next::fill);
    run.scheduler.add(true);
    run.scheduler.add(true);
    run.scheduler.fill_done(false, true);  // the walk holds more, for later
    ASSERT_EQ(run.scheduler.next(batch), Next::unit);
    ASSERT_TRUE(batch.batch);
    ASSERT_EQ(batch.count, 2u);
    // Member 0 is searched whole; member 1 has three chunks.
    EXPECT_TRUE(run.scheduler.end(0, 0, true, true));
    run.writer.finish(0, false, "", 0);
    run.scheduler.set_chunks(1, 3);
    EXPECT_FALSE(run.scheduler.end(1, 0, true, false));
    for (std::uint64_t chunk = 1; chunk < 3; ++chunk) {
        ASSERT_EQ(run.scheduler.next(other), Next::unit);
        ASSERT_EQ(other.input, 1u);
        ASSERT_EQ(other.chunk, chunk);
        EXPECT_EQ(run.scheduler.end(1, chunk, true, chunk == 2), chunk == 2);
    }
    run.writer.finish(1, false, "", 0);
    ASSERT_EQ(run.writer.head(), 2u);
    run.scheduler.unblock();
    ASSERT_EQ(run.scheduler.next(other), Next::fill);
    fill(run, std::vector<bool>(Scheduler::window, false), true);
    EXPECT_FALSE(run.scheduler.next_chunk(1, other));
}

// Two chunks of one input are out when the output fails. The later chunk
// stops waiting for its turn and ends first: the input must not be over
// then, as the earlier chunk's worker is still reading it; it is over once
// that one ends too. Nothing is fed out of its turn.
TEST(Scheduler, AnInputIsOverOnlyOnceItsLastReaderHasEndedWhenTheOutputFails)
{
    for (const bool later_ends_first : {true, false}) {
        SCOPED_TRACE(later_ends_first ? "later chunk ends first" : "earlier chunk ends first");
        Search run;
        Held held(run.mutex, run.scheduler, run.writer);
        Unit first, second;
        ASSERT_EQ(run.scheduler.next(first), Next::fill);
        fill(run, {false}, true);
        ASSERT_EQ(run.scheduler.next(first), Next::unit);
        run.scheduler.set_chunks(0, 3);
        ASSERT_EQ(run.scheduler.next(second), Next::unit);
        ASSERT_EQ(second.chunk, 1u);

        run.writer.output_gone();
        EXPECT_FALSE(run.scheduler.wait_turn(0, 1));  // does not wait: the run is over
        if (later_ends_first) {
            EXPECT_FALSE(run.scheduler.end(0, 1, false, true));  // chunk 0 is still being read
            EXPECT_TRUE(run.scheduler.end(0, 0, false, true));
        } else {
            EXPECT_FALSE(run.scheduler.end(0, 0, false, true));
            EXPECT_TRUE(run.scheduler.end(0, 1, false, true));
        }
        std::uint64_t left;
        EXPECT_FALSE(run.scheduler.abandon(left));
        EXPECT_EQ(run.scheduler.next(first), Next::over);
    }
}

// Feeding a chunk before every chunk before it is fed, or ending a unit
// twice, would break the order or the count of readers: the run stops at
// once instead of going on wrong.
TEST(SchedulerDeathTest, AChunkFedOutOfItsTurnOrAUnitEndedTwiceStopsTheRun)
{
    auto setup = [](Search& run) NO_THREAD_SAFETY_ANALYSIS {
        Unit unit;
        run.scheduler.next(unit);
        fill(run, {false}, true);
        run.scheduler.next(unit);
        run.scheduler.set_chunks(0, 3);
        run.scheduler.next(unit);
    };
    EXPECT_DEATH(
        {
            Search run;
            Held held(run.mutex, run.scheduler, run.writer);
            setup(run);
            run.scheduler.end(0, 1, true, false);  // chunk 0 not fed yet
        },
        "a chunk fed out of its turn");
    EXPECT_DEATH(
        {
            Search run;
            Held held(run.mutex, run.scheduler, run.writer);
            setup(run);
            run.scheduler.end(0, 1, false, true);
            run.scheduler.end(0, 1, false, true);
            run.scheduler.end(0, 1, false, true);
        },
        "a unit ended twice");
}

namespace {

// A pretend input: how many chunks it has, and its file, which each read
// checks is open.
struct Input {
    std::uint64_t chunks = 1;
    bool batchable = false;
    std::atomic<int> reading{0};
    std::atomic<int> closed{0};
    std::atomic<bool> read_after_close{false};
};

// Workers as sealfind's: each unit read, fed in its turn, its lines
// written, ended; the last reader closes the input and reports it.
class Workers {
public:
    Workers(Search& run, std::vector<Input>& inputs, unsigned seed) : run_(run), inputs_(inputs), seed_(seed) {}

    void work(unsigned index) NO_THREAD_SAFETY_ANALYSIS
    {
        std::mt19937 random(seed_ * 31 + index);
        run_.mutex.lock();
        for (;;) {
            Unit unit;
            const Next next = run_.scheduler.next(unit);
            if (next == Next::over) break;
            if (next == Next::fill) {
                const std::uint64_t limit = run_.scheduler.fill_limit();
                std::uint64_t number = run_.scheduler.filled();
                run_.mutex.unlock();  // the walk runs unlocked
                std::vector<bool> taken;
                for (; number < limit && number < inputs_.size() && taken.size() < 5; ++number)
                    taken.push_back(inputs_[number].batchable);
                run_.mutex.lock();
                for (const bool small : taken) run_.scheduler.add(small);
                run_.scheduler.fill_done(number == inputs_.size(), false);
                continue;
            }
            run_.mutex.unlock();
            for (std::uint32_t at = 0; at < unit.count; ++at) {
                const std::uint64_t input = unit.input + at;
                search(input, unit.chunk, random);
                // A member of a batch that has chunks: its worker takes them.
                if (!unit.batch || inputs_[input].chunks == 1) continue;
                for (;;) {
                    Unit more;
                    run_.mutex.lock();
                    const bool taken = run_.scheduler.next_chunk(input, more);
                    run_.mutex.unlock();
                    if (!taken) break;
                    search(input, more.chunk, random);
                }
            }
            run_.mutex.lock();
        }
        run_.mutex.unlock();
    }

    // Once every worker is done: inputs left with chunks are over too.
    void abandon() NO_THREAD_SAFETY_ANALYSIS
    {
        Held held(run_.mutex, run_.scheduler, run_.writer);
        for (std::uint64_t input; run_.scheduler.abandon(input);) close(input);
    }

private:
    void search(std::uint64_t number, std::uint64_t chunk, std::mt19937& random) NO_THREAD_SAFETY_ANALYSIS
    {
        Input& input = inputs_[number];
        // Its chunk 0 tells how many there are.
        if (chunk == 0 && input.chunks > 1) {
            Held held(run_.mutex, run_.scheduler, run_.writer);
            run_.scheduler.set_chunks(number, input.chunks);
        }
        ++input.reading;
        if (input.closed != 0) input.read_after_close = true;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40));
        if (input.closed != 0) input.read_after_close = true;
        --input.reading;
        Held held(run_.mutex, run_.scheduler, run_.writer);
        const bool turn = chunk == 0 ? run_.writer.going(number) : run_.scheduler.wait_turn(number, chunk);
        if (!turn) return end(number, chunk, false, true);
        const std::string line = std::to_string(number) + ":" + std::to_string(chunk) + "\n";
        const bool written = run_.writer.write(number, line.data(), line.size());
        end(number, chunk, true, !written || chunk + 1 == input.chunks);
    }

    void end(std::uint64_t number, std::uint64_t chunk, bool fed, bool ending) NO_THREAD_SAFETY_ANALYSIS
    {
        if (run_.scheduler.end(number, chunk, fed, ending)) close(number);
    }

    void close(std::uint64_t number) NO_THREAD_SAFETY_ANALYSIS
    {
        Input& input = inputs_[number];
        if (input.reading != 0) input.read_after_close = true;
        ++input.closed;
        run_.writer.finish(number, number % 7 == 0, "", 0);
    }

    Search& run_;
    std::vector<Input>& inputs_;
    unsigned seed_;
};

}  // namespace

// Random inputs (small files in batches, large ones in chunks) searched by
// four workers, the output failing at a random write or never: every input
// handed out is closed exactly once and never read after; the output is
// the run in order, or a prefix of it up to the failure.
TEST(Scheduler, WorkersOverRandomInputsCloseEachOnceAfterItsLastReaderAndPrintInOrder)
{
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::vector<Input> inputs(300);
        std::string expected;
        for (std::uint64_t number = 0; number < inputs.size(); ++number) {
            Input& input = inputs[number];
            input.batchable = random() % 3 != 0;
            input.chunks = random() % 4 == 0 ? 2 + random() % 6 : 1;
            for (std::uint64_t chunk = 0; chunk < input.chunks; ++chunk)
                expected += std::to_string(number) + ":" + std::to_string(chunk) + "\n";
        }
        Search run;
        run.streams.fail_at = seed % 3 == 0 ? 0 : 1 + random() % 200;
        run.streams.failure = seed % 2 == 0 ? EPIPE : ENOSPC;
        Workers workers(run, inputs, seed);
        std::vector<std::thread> threads;
        for (unsigned index = 1; index < 4; ++index) threads.emplace_back(&Workers::work, &workers, index);
        workers.work(0);
        for (std::thread& thread : threads) thread.join();
        workers.abandon();

        for (std::uint64_t number = 0; number < inputs.size(); ++number) {
            EXPECT_FALSE(inputs[number].read_after_close) << number;
            EXPECT_LE(inputs[number].closed, 1) << number;
        }
        const std::string& record = run.streams.record;
        const std::string printed = record.substr(0, record.find('['));
        if (!run.writer.failed()) {
            EXPECT_EQ(record, expected);
            for (const Input& input : inputs) EXPECT_EQ(input.closed, 1);
        } else {
            EXPECT_EQ(expected.compare(0, printed.size(), printed), 0) << printed;
            EXPECT_LT(printed.size(), expected.size());
        }
    }
}
