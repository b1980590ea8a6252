// The C interface (marker_texture.h) against the C++ one and the plain
// every-offset scan: building, classifying, finding in a whole input and in
// chunks of every size, and stopping where a report says so.
#include "marker_texture.h"
#include "marker_texture/marker_texture.hpp"
#include "signature_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace mt = marker_texture;
using reference::Bytes;
using reference::Found;

namespace {

// The identifier is copied into an owned Bytes, so a Found stays comparable after the C occurrence
// and the input behind it are gone. The kind and damage casts map the C numbers onto the C++
// enumerators by value.
Found to_found(const marker_texture_occurrence& o)
{
    return {o.offset, static_cast<mt::OccurrenceKind>(o.kind), static_cast<mt::Damage>(o.damage),
            Bytes(o.identifier, o.identifier + o.identifier_length)};
}

// What a report collects; it returns 0 on the occurrence numbered stop_at
// (from 1), 1 on all others.
struct Collected {
    // Occurrences in the order the reports arrived.
    std::vector<Found> found;
    // The default 0 never stops anything, because found.size() is at least 1 once the push_back
    // has run.
    std::size_t stop_at = 0;
};

int MARKER_TEXTURE_CALL collect(void* context, const marker_texture_occurrence* occurrence)
{
    auto* collected = static_cast<Collected*>(context);
    collected->found.push_back(to_found(*occurrence));
    // Example: with stop_at 3, the first two reports return 1, the third returns 0, and it is
    // still collected.
    return collected->found.size() == collected->stop_at ? 0 : 1;
}

// Finder memory as malloc would give it: aligned for any type.
struct FinderMemory {
    // The byte count is rounded up to whole max_align_t elements, and one more element is always
    // added even when it divides exactly. Because the storage is a vector of max_align_t, it is
    // aligned for any type.
    FinderMemory() : bytes(marker_texture_finder_size() / sizeof(std::max_align_t) + 1) {}
    void* data() { return bytes.data(); }
    // Init is given the exact finder size, not the larger buffer, so the smallest accepted size is
    // what gets tested.
    std::size_t size() const { return marker_texture_finder_size(); }
    std::vector<std::max_align_t> bytes;
};

// Feeds `input` in chunks of the given sizes (cycled), each copied into a
// buffer of its own exact size; `results` gets what each feed and the
// finish returned.
void feed_in_chunks(marker_texture_finder* finder, const Bytes& input, const std::vector<std::size_t>& sizes,
                    std::vector<int>& results)
{
    // With a nonempty input, sizes must hold at least one nonzero entry, or `at` never advances.
    // An empty input makes no feed and only calls finish.
    std::size_t at = 0;
    for (std::size_t turn = 0; at < input.size(); ++turn) {
        // The last chunk is clipped to what remains. A size of 0 gives an empty feed.
        const std::size_t chunk = std::min(sizes[turn % sizes.size()], input.size() - at);
        // Each chunk lives in its own buffer, which is destroyed after its feed. Anything the
        // finder needs across chunk boundaries has to be kept in its own memory.
        const Bytes copy(input.begin() + static_cast<std::ptrdiff_t>(at),
                         input.begin() + static_cast<std::ptrdiff_t>(at + chunk));
        results.push_back(marker_texture_finder_feed(finder, copy.data(), copy.size()));
        at += chunk;
    }
    // The finish's result is the last entry in results.
    results.push_back(marker_texture_finder_finish(finder));
}

// A fresh finder per call with stop_at left at 0, so every feed and the finish are expected to
// return 1.
std::vector<Found> stream(const Bytes& input, const std::vector<std::size_t>& sizes)
{
    FinderMemory memory;
    Collected collected;
    marker_texture_finder* finder = marker_texture_finder_init(memory.data(), memory.size(), collect, &collected);
    EXPECT_NE(finder, nullptr);
    std::vector<int> results;
    feed_in_chunks(finder, input, sizes, results);
    EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](int r) { return r == 1; }))
        << "a feed or the finish returned 0 with no report stopping it";
    return collected.found;
}

std::vector<Found> find_whole(const Bytes& input)
{
    Collected collected;
    // find_all's return value must equal the number of reports actually made.
    const std::size_t reports = marker_texture_find_all(input.data(), input.size(), collect, &collected);
    EXPECT_EQ(reports, collected.found.size());
    return collected.found;
}

std::vector<Bytes> random_inputs(std::size_t count, std::size_t max_size)
{
    // A fixed seed, so each call with the same count yields the same inputs and a failure can be
    // reproduced.
    std::mt19937_64 random(20261212);
    std::vector<Bytes> inputs;
    while (inputs.size() < count) inputs.push_back(reference::random_input(random, max_size));
    return inputs;
}

}  // namespace

TEST(CBuild, MatchesTheCppMarkerForEveryLengthAndRefusesWhatARecordCannotHoldUntouched)
{
    std::mt19937_64 random(7);
    // Lengths run from empty up to the longest accepted, 241, with 240 just below it.
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{240}, std::size_t{241}}) {
        std::string id(length, '\0');
        // Zero is left out because an identifier holding a zero byte is refused (see below).
        for (char& c : id) c = static_cast<char>(1 + random() % 255);  // every byte value but zero
        mt::MarkerImage expected;
        ASSERT_TRUE(mt::build_marker(expected, id.data(), id.size()));
        std::uint8_t out[MARKER_TEXTURE_SIZE];
        ASSERT_EQ(marker_texture_build(out, id.data(), id.size()), 0) << length;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out)) << length;
    }
    std::uint8_t out[MARKER_TEXTURE_SIZE];
    // A null identifier with length 0 is accepted and builds the same image as the empty string.
    ASSERT_EQ(marker_texture_build(out, nullptr, 0), 0);
    mt::MarkerImage empty;
    mt::build_marker(empty, "", 0);
    EXPECT_TRUE(std::equal(empty.begin(), empty.end(), out));

    // Too long, or with a zero byte: the record's identifier would end
    // there, and the marker would be found by another name.
    for (const std::string& refused : {std::string(MARKER_TEXTURE_MAX_IDENTIFIER + 1, 'x'), std::string("ab\0cd", 5),
                                       std::string("\0", 1), std::string(MARKER_TEXTURE_MAX_IDENTIFIER - 1, 'x') + '\0'}) {
        std::memset(out, 0xEE, sizeof out);
        // The last refused case has an allowed length, but its final byte is zero. It checks that
        // the zero test also covers the last position. Out was filled with 0xEE, so any write on
        // refusal shows.
        EXPECT_EQ(marker_texture_build(out, refused.data(), refused.size()), -1) << refused.size();
        EXPECT_TRUE(std::all_of(out, out + sizeof out, [](std::uint8_t b) { return b == 0xEE; })) << refused.size();
    }
}

TEST(CClassify, AgreesWithTheCppSideAtEveryOffsetAndLeavesOutUntouchedWhereNoMagicIs)
{
    for (const Bytes& input : random_inputs(40, 4000)) {
        // `at` also takes size and size + 1, offsets at or past the end, where both sides must
        // report nothing.
        for (std::size_t at = 0; at <= input.size() + 1; ++at) {
            mt::Occurrence cpp;
            marker_texture_occurrence c;
            // A sentinel offset: when nothing is found, the C call must not write to the
            // occurrence.
            c.offset = 12345;
            const bool cpp_found = mt::classify_occurrence(input.data(), input.size(), at, cpp);
            ASSERT_EQ(marker_texture_classify_at(input.data(), input.size(), at, &c), cpp_found ? 1 : 0) << at;
            if (cpp_found) {
                EXPECT_EQ(to_found(c), (Found{cpp.offset, cpp.kind, cpp.damage,
                                              Bytes(cpp.identifier, cpp.identifier + cpp.identifier_length)}));
            } else {
                EXPECT_EQ(c.offset, 12345u);
            }

            // The same bytes taken as a record on its own: never a marker, offset 0.
            const std::uint8_t* record = input.data() + std::min(at, input.size());
            // For `at` past the end, min clamps the record to an empty one at the end of the
            // input.
            const std::size_t record_size = input.size() - std::min(at, input.size());
            const bool cpp_record = mt::classify_record(record, record_size, cpp);
            c.offset = 12345;
            ASSERT_EQ(marker_texture_classify_record(record, record_size, &c), cpp_record ? 1 : 0) << at;
            if (cpp_record) {
                EXPECT_NE(c.kind, MARKER_TEXTURE_MARKER);
                EXPECT_EQ(to_found(c), (Found{0, cpp.kind, cpp.damage,
                                              Bytes(cpp.identifier, cpp.identifier + cpp.identifier_length)}));
            } else {
                EXPECT_EQ(c.offset, 12345u);
            }
        }
    }
    marker_texture_occurrence c;
    // Null pointers with zero sizes are answered with 0 rather than dereferenced.
    EXPECT_EQ(marker_texture_classify_record(nullptr, 0, &c), 0);
    EXPECT_EQ(marker_texture_classify_at(nullptr, 0, 0, &c), 0);
}

TEST(CFindAll, MatchesThePlainScanOnRandomInputs)
{
    for (const Bytes& input : random_inputs(300, 12000)) ASSERT_EQ(find_whole(input), reference::scan(input));
    // A null context would crash collect if it were called, so this also shows that no report is
    // made for an empty input.
    EXPECT_EQ(marker_texture_find_all(nullptr, 0, collect, nullptr), 0u);
}

TEST(CFinder, MatchesThePlainScanFedInChunksOfEverySize)
{
    for (const Bytes& input : random_inputs(20, 8000)) {
        const std::vector<Found> expected = reference::scan(input);
        ASSERT_EQ(stream(input, {1}), expected) << "one byte at a time";
        // Sizes up to 1500 cover chunk boundaries at every position across the 1428-byte marker
        // and its 14-byte head, and sizes over 1428 can hold a whole marker in one chunk.
        for (std::size_t size = 2; size <= 1500; ++size) ASSERT_EQ(stream(input, {size}), expected) << size;
        ASSERT_EQ(stream(input, {input.size()}), expected) << "whole";
    }
    std::mt19937_64 random(11);
    for (const Bytes& input : random_inputs(100, 12000)) {
        std::vector<std::size_t> sizes;
        // Entries 0, 3 and 6 are empty chunks and the rest are 1 to 3000 bytes, cycled through the
        // whole input.
        for (int i = 0; i < 9; ++i) sizes.push_back(i % 3 == 0 ? 0 : 1 + random() % 3000);  // 0-byte chunks too
        ASSERT_EQ(stream(input, sizes), reference::scan(input));
    }
}

TEST(CStop, AReportReturningZeroEndsTheSearchWhereverItComes)
{
    for (const Bytes& input : random_inputs(30, 8000)) {
        const std::vector<Found> all = reference::scan(input);
        // Every possible stopping report is tried, from the first occurrence to the last.
        for (std::size_t stop_at = 1; stop_at <= all.size(); ++stop_at) {
            const std::vector<Found> expected(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(stop_at));

            Collected whole;
            whole.stop_at = stop_at;
            // The count returned includes the report that stopped the search.
            EXPECT_EQ(marker_texture_find_all(input.data(), input.size(), collect, &whole), stop_at);
            EXPECT_EQ(whole.found, expected);

            // One byte at a time, a middle size, and the whole input in one feed.
            for (const std::size_t chunk : {std::size_t{1}, std::size_t{700}, input.size()}) {
                FinderMemory memory;
                Collected streamed;
                streamed.stop_at = stop_at;
                marker_texture_finder* finder =
                    marker_texture_finder_init(memory.data(), memory.size(), collect, &streamed);
                std::vector<int> results;
                feed_in_chunks(finder, input, {chunk}, results);
                EXPECT_EQ(streamed.found, expected) << "chunks of " << chunk;
                // Every call returned 1 until the one whose report stopped, and 0 from then on.
                const auto first_zero = std::find(results.begin(), results.end(), 0);
                // At least one call must return 0, since the stopping report lies inside the
                // input.
                ASSERT_NE(first_zero, results.end()) << "chunks of " << chunk;
                EXPECT_TRUE(std::all_of(results.begin(), first_zero, [](int r) { return r == 1; }));
                EXPECT_TRUE(std::all_of(first_zero, results.end(), [](int r) { return r == 0; }));
            }
        }
    }
}

TEST(CFinder, AfterFinishFeedingDoesNothingUntilAReset)
{
    std::uint8_t marker[MARKER_TEXTURE_SIZE];
    ASSERT_EQ(marker_texture_build(marker, "m", 1), 0);
    FinderMemory memory;
    Collected collected;
    marker_texture_finder* finder = marker_texture_finder_init(memory.data(), memory.size(), collect, &collected);
    ASSERT_NE(finder, nullptr);
    EXPECT_EQ(marker_texture_finder_feed(finder, nullptr, 0), 1);
    // 1200 of the 1428 bytes reach past the magic at 1166, so the cut marker is seen as an
    // occurrence.
    EXPECT_EQ(marker_texture_finder_feed(finder, marker, 1200), 1);
    EXPECT_EQ(marker_texture_finder_finish(finder), 1);
    ASSERT_EQ(collected.found.size(), 1u);
    // It is reported at finish, because only the end of the stream shows the marker will not be
    // completed.
    EXPECT_EQ(collected.found[0].kind, mt::OccurrenceKind::damaged);  // cut at 1200: truncated

    // Once finished, a feed is refused with 0 and makes no report, even for a whole marker.
    EXPECT_EQ(marker_texture_finder_feed(finder, marker, sizeof marker), 0);
    EXPECT_EQ(marker_texture_finder_finish(finder), 0);
    EXPECT_EQ(collected.found.size(), 1u);

    // Reset also restarts the offset count: the second marker is reported at 1166, not at 1200 +
    // 1166.
    marker_texture_finder_reset(finder);
    EXPECT_EQ(marker_texture_finder_feed(finder, marker, sizeof marker), 1);
    EXPECT_EQ(marker_texture_finder_finish(finder), 1);
    ASSERT_EQ(collected.found.size(), 2u);
    EXPECT_EQ(collected.found[1], (Found{1166, mt::OccurrenceKind::marker, mt::Damage::none, Bytes{'m'}}));
}

TEST(CFinder, InitRefusesMemoryTooSmallMisalignedOrNull)
{
    FinderMemory memory;
    const std::size_t size = marker_texture_finder_size();
    auto* bytes = static_cast<unsigned char*>(memory.data());
    // One byte short is refused.
    EXPECT_EQ(marker_texture_finder_init(bytes, size - 1, collect, nullptr), nullptr);
    EXPECT_EQ(marker_texture_finder_init(nullptr, size, collect, nullptr), nullptr);

    // One extra element keeps base + shift + size inside the storage, so only the misalignment can
    // cause a refusal.
    std::vector<std::max_align_t> bigger(memory.bytes.size() + 1);
    auto* base = reinterpret_cast<unsigned char*>(bigger.data());
    // base is aligned to max_align_t, so every shift from 1 to alignof(void*) - 1 gives an address
    // that is not pointer-aligned.
    for (std::size_t shift = 1; shift < alignof(void*); ++shift)
        EXPECT_EQ(marker_texture_finder_init(base + shift, size, collect, nullptr), nullptr) << shift;
    // Aligned memory of the exact size is accepted, and the finder starts at the very address
    // given.
    EXPECT_EQ(static_cast<void*>(marker_texture_finder_init(bytes, size, collect, nullptr)), bytes);
}

TEST(CVersion, IsTheProjectsVersionAndTheHeadersNumbers)
{
    // The runtime string and the header's three numbers must both give the version the build
    // expected.
    EXPECT_STREQ(marker_texture_version(), MARKER_TEXTURE_EXPECTED_VERSION);
    const std::string numbers = std::to_string(MARKER_TEXTURE_VERSION_MAJOR) + "." +
                                std::to_string(MARKER_TEXTURE_VERSION_MINOR) + "." +
                                std::to_string(MARKER_TEXTURE_VERSION_PATCH);
    EXPECT_EQ(numbers, MARKER_TEXTURE_EXPECTED_VERSION);
}

namespace {

// Fails the test if any report reaches it.
int MARKER_TEXTURE_CALL never_called(void*, const marker_texture_occurrence*)
{
    ADD_FAILURE() << "a report was made";
    return 1;
}

}  // namespace

TEST(CReport, NullIsRefusedByInitAndFindAll)
{
    std::uint8_t marker[MARKER_TEXTURE_SIZE];
    ASSERT_EQ(marker_texture_build(marker, "m", 1), 0);
    // A valid marker is present, yet a null report makes find_all return 0 instead of calling
    // through null.
    EXPECT_EQ(marker_texture_find_all(marker, sizeof marker, nullptr, nullptr), 0u);
    FinderMemory memory;
    EXPECT_EQ(marker_texture_finder_init(memory.data(), memory.size(), nullptr, nullptr), nullptr);
    // Refused for the report alone: the same memory takes a finder with one.
    EXPECT_NE(marker_texture_finder_init(memory.data(), memory.size(), never_called, nullptr), nullptr);
}

TEST(CFinder, LivesInAStaticBufferOfTheHeadersBound)
{
    // Static storage with no malloc, sized only from the header's bound. Uint64 elements give it
    // 8-byte alignment.
    static std::uint64_t buffer[MARKER_TEXTURE_FINDER_MAX_SIZE / sizeof(std::uint64_t)];
    static_assert(MARKER_TEXTURE_FINDER_MAX_SIZE % sizeof(std::uint64_t) == 0);
    // Either alignment divides the other, so the two fit together.
    static_assert(alignof(std::uint64_t) % MARKER_TEXTURE_FINDER_ALIGNMENT == 0 ||
                  MARKER_TEXTURE_FINDER_ALIGNMENT % alignof(std::uint64_t) == 0);
    EXPECT_LE(marker_texture_finder_size(), std::size_t{MARKER_TEXTURE_FINDER_MAX_SIZE});
    Collected collected;
    marker_texture_finder* finder = marker_texture_finder_init(buffer, sizeof buffer, collect, &collected);
    ASSERT_NE(finder, nullptr);
    std::mt19937_64 random(3);
    const Bytes input = reference::random_input(random, 20000);
    std::vector<int> results;
    // A reset on a freshly initialised finder must change nothing in what follows.
    marker_texture_finder_reset(finder);
    feed_in_chunks(finder, input, {5, 3000, 77}, results);
    EXPECT_EQ(collected.found, reference::scan(input));
}

namespace {

// A report that checks each identifier lies in the input it was given.
struct Within {
    // The input the reported offsets are measured against. Not owned.
    const Bytes* input;
    std::size_t reports = 0;
};

int MARKER_TEXTURE_CALL check_within(void* context, const marker_texture_occurrence* o)
{
    auto* within = static_cast<Within*>(context);
    ++within->reports;
    // The identifier starts 14 bytes after the reported offset: 13 magic characters and one zero
    // byte. Example: offset 100 gives data() + 114.
    EXPECT_EQ(o->identifier, within->input->data() + o->offset + 14);
    EXPECT_LE(o->identifier + o->identifier_length, within->input->data() + within->input->size());
    return 1;
}

}  // namespace

// An identifier from classify_* or find_all stays valid as long as the
// caller's bytes: it points into them.
TEST(CIdentifier, PointsIntoTheCallersBytesForClassifyAndFindAll)
{
    std::mt19937_64 random(5);
    for (int round = 0; round < 20; ++round) {
        const Bytes input = reference::random_input(random, 8000);
        const std::vector<Found> expected = reference::scan(input);
        Within within{&input};
        EXPECT_EQ(marker_texture_find_all(input.data(), input.size(), check_within, &within), expected.size());
        EXPECT_EQ(within.reports, expected.size());
        for (const Found& f : expected) {
            marker_texture_occurrence o;
            ASSERT_EQ(marker_texture_classify_at(input.data(), input.size(), f.offset, &o), 1);
            EXPECT_EQ(o.identifier, input.data() + f.offset + 14);
            ASSERT_EQ(marker_texture_classify_record(input.data() + f.offset, input.size() - f.offset, &o), 1);
            EXPECT_EQ(o.identifier, input.data() + f.offset + 14);
        }
    }
}

namespace {

// A report that, before collecting, calls its own finder as `action` says,
// and keeps what each such call returned.
struct Reentrant {
    enum Action { feed_bytes, feed_nothing, finish, reset } action = feed_bytes;
    marker_texture_finder* finder = nullptr;
    Collected collected;
    std::vector<int> inner_results;
};

int MARKER_TEXTURE_CALL call_own_finder(void* context, const marker_texture_occurrence* occurrence)
{
    auto* r = static_cast<Reentrant*>(context);
    // The literal is 20 bytes: 13 magic characters, the explicit zero, "inner", and the
    // terminating zero. An accepted inner feed would report one more occurrence.
    static const std::uint8_t marker_bytes[] = "QELMLIB_MAGIC\0inner";
    switch (r->action) {
    case Reentrant::feed_bytes:
        // Each inner call's result is kept, and all must be -1.
        r->inner_results.push_back(marker_texture_finder_feed(r->finder, marker_bytes, sizeof marker_bytes));
        break;
    case Reentrant::feed_nothing:
        r->inner_results.push_back(marker_texture_finder_feed(r->finder, nullptr, 0));
        break;
    case Reentrant::finish:
        r->inner_results.push_back(marker_texture_finder_finish(r->finder));
        break;
    case Reentrant::reset:
        r->inner_results.push_back(marker_texture_finder_reset(r->finder));
        break;
    }
    // Collects the outer occurrence after the inner call, so the found list shows only what the
    // outer feed or finish reported.
    return collect(&r->collected, occurrence);
}

}  // namespace

// Feeding, finishing or resetting a finder from its own report is refused
// with -1 and changes nothing: the feed or finish that made the report
// goes on, and finds what it would have found.
TEST(CFinder, CallsFromItsOwnReportsAreRefusedAndTheOuterCallGoesOn)
{
    const Reentrant::Action actions[] = {Reentrant::feed_bytes, Reentrant::feed_nothing, Reentrant::finish,
                                         Reentrant::reset};
    for (const Bytes& input : random_inputs(12, 8000)) {
        const std::vector<Found> expected = reference::scan(input);
        for (const Reentrant::Action action : actions) {
            for (const std::size_t chunk : {std::size_t{1}, std::size_t{16}, std::size_t{700}, input.size()}) {
                FinderMemory memory;
                Reentrant r;
                r.action = action;
                // The context is r itself, so the report can reach its own finder.
                r.finder = marker_texture_finder_init(memory.data(), memory.size(), call_own_finder, &r);
                ASSERT_NE(r.finder, nullptr);
                std::vector<int> results;
                feed_in_chunks(r.finder, input, {chunk}, results);
                EXPECT_EQ(r.collected.found, expected) << "action " << action << ", chunks of " << chunk;
                EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](int v) { return v == 1; }));
                // Exactly one refused inner call per occurrence, since the action runs once in
                // each report.
                EXPECT_EQ(r.inner_results, std::vector<int>(expected.size(), -1));
                // Outside a report the same calls work again.
                EXPECT_EQ(marker_texture_finder_reset(r.finder), 0);
                EXPECT_EQ(marker_texture_finder_feed(r.finder, nullptr, 0), 1);
            }
        }
    }
}
