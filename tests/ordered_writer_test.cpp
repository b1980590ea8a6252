// The ordered writer alone, over streams that record or fail: output in
// the order of the inputs whatever order they finish in, messages in their
// places, waiting output bounded, and a failed write that ends the output
// for good with the status a run in order has.
#include "engine_parts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using engine_test::Held;
using engine_test::RecordingStreams;
using sealfind::Mutex;
using sealfind::OrderedWriter;

namespace {

struct Output {
    std::uint64_t input;
    std::string bytes;
};

}  // namespace

// Each case: the writes and finishes, in the order they happen, and what
// comes out. An input's finish is a write with `finish` set.
TEST(OrderedWriter, WritesInTheOrderOfTheInputsWhateverOrderTheyComeIn)
{
    struct Step {
        std::uint64_t input;
        const char* bytes;  // a write, or with `finish` the message (may be empty)
        bool finish = false;
        std::size_t group = 0;
        bool note = false;  // a message amid the input's output (a packed member's fault)
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string record;
    };
    const Case cases[] = {
        {"in_order", {{0, "a\n"}, {0, "", true}, {1, "b\n"}, {1, "", true}}, "a\nb\n"},
        {"later_input_first",
         {{2, "c\n"}, {1, "b\n"}, {2, "", true}, {1, "", true}, {0, "a\n"}, {0, "", true}},
         "a\nb\nc\n"},
        {"head_written_at_once_later_kept", {{1, "b\n"}, {0, "a\n"}}, "a\n"},
        {"message_after_its_inputs_lines",
         {{1, "b\n"}, {1, "m1\n", true}, {0, "a\n"}, {0, "", true}},
         "a\nb\n[m1\n]"},
        {"message_between_inputs", {{0, "m0\n", true}, {1, "b\n"}, {1, "", true}}, "[m0\n]b\n"},
        {"group_said_once_by_its_first_input",
         {{2, "g2\n", true, 1}, {1, "g1\n", true, 1}, {0, "x\n", true, 2}, {3, "y\n", true, 2}},
         "[x\n][g1\n]"},
        {"message_amid_the_heads_lines", {{0, "a\n"}, {0, "m\n", false, 0, true}, {0, "b\n"}, {0, "", true}},
         "a\n[m\n]b\n"},
        {"message_amid_a_waiting_inputs_lines",
         {{1, "b\n"}, {1, "m1\n", false, 0, true}, {1, "c\n"}, {1, "n1\n", false, 0, true}, {1, "", true},
          {0, "a\n"}, {0, "", true}},
         "a\nb\n[m1\n]c\n[n1\n]"},
        {"message_first_of_a_waiting_input", {{1, "m1\n", false, 0, true}, {1, "b\n"}, {0, "a\n"}, {0, "", true}},
         "a\n[m1\n]b\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mutex mutex;
        RecordingStreams streams;
        OrderedWriter writer(mutex, streams);
        Held held(mutex, writer);
        writer.set_groups(2);
        for (const Step& step : c.steps) {
            if (step.finish)
                writer.finish(step.input, false, step.bytes, step.group);
            else if (step.note)
                writer.message(step.input, step.bytes);
            else
                EXPECT_TRUE(writer.write(step.input, step.bytes, std::strlen(step.bytes)));
        }
        EXPECT_EQ(streams.record, c.record);
        EXPECT_EQ(writer.trouble(), c.record.find('[') != std::string::npos);
    }
}

// A failed write ends the output for good: a reader gone quietly, anything
// else with one message. What the head input found counts, printed or not;
// what inputs after it found ahead of their turn does not.
TEST(OrderedWriter, AFailedWriteEndsTheOutputWithTheStatusOfARunInOrder)
{
    struct Case {
        const char* what;
        int failure;
        bool head_found;
        bool later_found;
        std::string record;
        bool found;
        bool trouble;
    };
    const Case cases[] = {
        {"reader_gone_head_found", EPIPE, true, false, "a\n", true, false},
        {"reader_gone_only_later_found", EPIPE, false, true, "a\n", false, false},
        {"device_full", ENOSPC, false, false, "a\n[sealfind: standard output: failing on purpose\n]", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mutex mutex;
        RecordingStreams streams;
        streams.fail_at = 2;
        streams.failure = c.failure;
        OrderedWriter writer(mutex, streams);
        Held held(mutex, writer);
        EXPECT_TRUE(writer.write(1, "later\n", 6));  // kept: not its turn
        writer.finish(1, c.later_found, "", 0);
        EXPECT_TRUE(writer.write(0, "a\n", 2));
        EXPECT_FALSE(writer.write(0, "b\n", 2));  // the second write fails
        EXPECT_TRUE(writer.failed());
        EXPECT_FALSE(writer.going(0));
        EXPECT_FALSE(writer.write(0, "c\n", 2));
        writer.finish(0, c.head_found, "sealfind: x: not said\n", 0);
        EXPECT_EQ(streams.record, c.record);
        EXPECT_EQ(streams.writes, 2u);  // nothing tried after the failure
        EXPECT_EQ(writer.found(), c.found);
        EXPECT_EQ(writer.trouble(), c.trouble);
    }
}

// -q: nothing after the input that stopped the run is printed or counts.
TEST(OrderedWriter, InputsAfterTheStopAreNeverPrintedNorCounted)
{
    Mutex mutex;
    RecordingStreams streams;
    OrderedWriter writer(mutex, streams);
    Held held(mutex, writer);
    EXPECT_TRUE(writer.write(2, "c\n", 2));
    writer.finish(2, true, "sealfind: c: gone\n", 0);
    writer.stop_after(1);
    EXPECT_TRUE(writer.write(3, "d\n", 2));  // taken, and dropped
    writer.finish(0, false, "", 0);
    writer.finish(1, true, "", 0);
    EXPECT_EQ(streams.record, "");
    EXPECT_TRUE(writer.found());
    EXPECT_FALSE(writer.trouble());
    EXPECT_FALSE(writer.going(2));
}

// An input keeps at most waiting_limit bytes before its turn; a write
// that would pass it waits until every input before it is out.
TEST(OrderedWriter, WaitingOutputIsBoundedAndWaitsForItsTurn)
{
    Mutex mutex;
    RecordingStreams streams;
    OrderedWriter writer(mutex, streams);
    const std::string full(OrderedWriter::waiting_limit, 'x');
    bool second_written = false;
    std::thread later([&] {
        Held held(mutex, writer);
        EXPECT_TRUE(writer.write(1, full.data(), full.size()));  // fits
        EXPECT_TRUE(writer.write(1, "y", 1));                   // waits for input 0
        second_written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        Held held(mutex, writer);
        EXPECT_FALSE(second_written);
        EXPECT_TRUE(writer.write(0, "a\n", 2));
        writer.finish(0, false, "", 0);
    }
    later.join();
    Held held(mutex, writer);
    EXPECT_TRUE(second_written);
    EXPECT_EQ(streams.record, "a\n" + full + "y");
}
