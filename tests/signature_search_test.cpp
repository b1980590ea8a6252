// The read side's core: classification cases, and the streaming finder
// against a plain every-offset scan written here from the format's rules.
#include "marker_texture/marker_texture.hpp"
#include "signature_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace mt = marker_texture;
using reference::Bytes;
using reference::Found;

namespace {

// Copies the characters only, with no zero byte added, so text("id") is two bytes long.
Bytes text(const std::string& s)
{
    return {s.begin(), s.end()};
}

// Joins the parts in order, so offsets add up: join({record("a"), record("b")}) puts the second
// magic at 256.
Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes zeros(std::size_t n)
{
    return Bytes(n, 0);
}

// Whole marker image, whose magic sits 1166 bytes in; a refused identifier is recorded as a test
// failure, but the image bytes are still returned.
Bytes marker(const std::string& id)
{
    mt::MarkerImage image;
    EXPECT_TRUE(mt::build_marker(image, id.data(), id.size()));
    return {image.begin(), image.end()};
}

// A lone 256-byte signature record, with its magic at offset 0.
Bytes record(const std::string& id)
{
    mt::SignatureRecord bytes;
    EXPECT_TRUE(mt::build_signature_record(bytes, id.data(), id.size()));
    return {bytes.begin(), bytes.end()};
}

// Takes a copy and changes one byte; at() throws on an offset past the end, so a mistyped case
// fails instead of writing out of bounds.
Bytes with(Bytes bytes, std::size_t at, std::uint8_t value)
{
    bytes.at(at) = value;
    return bytes;
}

// Overwrites the bytes starting at `at` with `part`; the caller must leave room, since the range
// is not checked.
Bytes put(Bytes bytes, std::size_t at, const Bytes& part)
{
    std::copy(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

Bytes cut(Bytes bytes, std::size_t size)
{
    bytes.resize(size);
    return bytes;
}

// Everything the finder reports, fed in chunks of the given sizes (cycled).
std::vector<Found> find_all(const Bytes& input, const std::vector<std::size_t>& chunk_sizes)
{
    // reference::find_all sets this to true before feeding, so starting it false cannot hide a
    // refusal.
    bool accepted = false;
    std::vector<Found> found = reference::find_all(input, chunk_sizes, accepted);
    // The occurrences are returned even on refusal, so the caller's comparison still shows what
    // was found.
    EXPECT_TRUE(accepted) << "the finder refused a chunk, or the end";
    return found;
}

using K = mt::OccurrenceKind;
using D = mt::Damage;

// One named input and the exact occurrences expected from it, in offset order; the name also
// becomes the gtest test name, so it may hold only letters, digits and underscores.
struct ClassificationCase {
    const char* name;
    Bytes input;
    std::vector<Found> expected;
};

// Prints just the name, so a failure message does not dump thousands of input bytes.
void PrintTo(const ClassificationCase& c, std::ostream* os)
{
    *os << c.name;
}

// 241 is the most an identifier can hold: 14 magic bytes, 241 identifier bytes and 1 zero byte
// make up the 256-byte record.
const std::string longest(241, 'L');
// The explicit length keeps the literal's trailing zero as the fourteenth byte.
const Bytes magic = text(std::string("QELMLIB_MAGIC", 14));

// Offsets follow from the layout: 5000 + 1166 = 6166; 256 + 256 + 1166 = 1678. An identifier
// ending in the 13 letters, followed by its terminator, forms a second magic at 15, so zeros(15)
// extend the input to 15 + 256. Cutting a marker at 1421 ends one byte short of 1166 + 256 = 1422,
// which gives truncated, while 1422 and 1427 still give a complete record. A cut at 17 keeps the
// 14 magic bytes and "abc".
const ClassificationCase classification_cases[] = {
    {"sealforge_marker", marker("level-7"), {{1166, K::marker, D::none, text("level-7")}}},
    {"marker_inside_a_blob", join({Bytes(5000, 0xAB), marker("x"), Bytes(77, 0xCD)}),
     {{6166, K::marker, D::none, text("x")}}},
    {"marker_with_longest_identifier", marker(longest), {{1166, K::marker, D::none, text(longest)}}},
    {"marker_with_empty_identifier", marker(""), {{1166, K::marker, D::none, {}}}},
    {"record_alone", record("abc"), {{0, K::record, D::none, text("abc")}}},
    {"record_right_after_the_template_head_but_end_marker_changed", with(marker("id"), 1427, 1),
     {{1166, K::record, D::none, text("id")}}},
    {"template_head_changed", with(marker("id"), 0, 0x06), {{1166, K::record, D::none, text("id")}}},
    {"template_byte_just_before_the_record_changed", with(marker("id"), 1165, 1),
     {{1166, K::record, D::none, text("id")}}},
    {"input_ends_inside_the_end_marker", cut(marker("id"), 1427), {{1166, K::record, D::none, text("id")}}},
    {"input_ends_right_after_the_record", cut(marker("id"), 1422), {{1166, K::record, D::none, text("id")}}},
    {"input_ends_on_the_records_last_byte", cut(marker("id"), 1421), {{1166, K::damaged, D::truncated, text("id")}}},
    {"input_ends_inside_the_identifier", cut(record("abcdef"), 17), {{0, K::damaged, D::truncated, text("abc")}}},
    {"input_ends_right_after_the_magic", magic, {{0, K::damaged, D::truncated, {}}}},
    {"magic_without_its_zero_byte_at_the_end", cut(magic, 13), {}},
    {"magic_with_a_different_last_byte", with(record("id"), 13, '!'), {}},
    {"field_with_no_zero_byte", join({magic, Bytes(242, 'u')}),
     {{0, K::damaged, D::unterminated, Bytes(242, 'u')}}},
    {"unterminated_then_truncated", join({magic, Bytes(100, 'u')}), {{0, K::damaged, D::truncated, Bytes(100, 'u')}}},
    {"padding_byte_on_the_records_last_byte", with(record("id"), 255, 1), {{0, K::damaged, D::padding, text("id")}}},
    {"padding_byte_right_after_the_terminator", with(record("id"), 17, 'x'),
     {{0, K::damaged, D::padding, text("id")}}},
    {"padding_damage_inside_a_marker", with(marker("id"), 1421, 0xFF), {{1166, K::damaged, D::padding, text("id")}}},
    {"byte_after_the_record_is_not_padding", join({record("id"), text("QQ")}), {{0, K::record, D::none, text("id")}}},
    {"identifier_ending_in_the_magic_makes_a_second_occurrence",
     join({record("xQELMLIB_MAGIC"), zeros(15)}),
     {{0, K::record, D::none, text("xQELMLIB_MAGIC")}, {15, K::record, D::none, {}}}},
    {"back_to_back_records", join({record("a"), record("b"), marker("c")}),
     {{0, K::record, D::none, text("a")}, {256, K::record, D::none, text("b")}, {1678, K::marker, D::none, text("c")}}},
    {"magic_inside_the_padding_is_damage_and_an_occurrence", put(record("a"), 100, magic),
     {{0, K::damaged, D::padding, text("a")}, {100, K::damaged, D::truncated, {}}}},
    {"magic_at_the_very_end", join({Bytes(3000, 7), magic}), {{3000, K::damaged, D::truncated, {}}}},
};

}  // namespace

class Classification : public testing::TestWithParam<ClassificationCase> {};

TEST_P(Classification, FinderReportsExactlyTheExpectedOccurrences)
{
    const ClassificationCase& c = GetParam();
    // Checking the reference first tells a wrong expectation apart from a finder fault.
    EXPECT_EQ(reference::scan(c.input), c.expected) << "the reference scan itself disagrees";
    // find_all clamps each chunk to what is left, so size + 1 means a single feed.
    EXPECT_EQ(find_all(c.input, {c.input.size() + 1}), c.expected) << "in one chunk";
    EXPECT_EQ(find_all(c.input, {1}), c.expected) << "one byte at a time";
    EXPECT_EQ(find_all(c.input, {7, 1500, 3}), c.expected) << "in mixed chunks";
    // A first chunk that ends around each occurrence's lookbehind, magic,
    // record and end marker, then the rest in one.
    for (const Found& f : c.expected) {
        // Offsets from the magic: -1166 is where the template before the record starts, 14 is the
        // end of the magic, 256 the end of the record, and 262 the end of the six trailing
        // template bytes, each with a neighbour either side.
        for (const long offset : {-1167L, -1166L, -1165L, -1L, 0L, 1L, 13L, 14L, 255L, 256L, 261L, 262L}) {
            const long cut = static_cast<long>(f.offset) + offset;
            // Cuts at or before the start, or at or past the end, would not split the input into
            // two feeds; for the marker at 1166, -1167 gives -1.
            if (cut <= 0 || cut >= static_cast<long>(c.input.size())) continue;
            // The second size is at least the remainder, so the rest always arrives in one feed.
            EXPECT_EQ(find_all(c.input, {static_cast<std::size_t>(cut), c.input.size()}), c.expected)
                << "first chunk of " << cut;
        }
    }
}

// classify_occurrence is given the whole buffer and one expected offset, and must rebuild the same
// entry without scanning.
TEST_P(Classification, ClassifyOccurrenceAgreesAtEachMagic)
{
    const ClassificationCase& c = GetParam();
    for (const Found& expected : c.expected) {
        mt::Occurrence o;
        // ASSERT stops this case at the first offset where no magic is reported.
        ASSERT_TRUE(mt::classify_occurrence(c.input.data(), c.input.size(), expected.offset, o));
        EXPECT_EQ((Found{o.offset, o.kind, o.damage, Bytes(o.identifier, o.identifier + o.identifier_length)}),
                  expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Classification, testing::ValuesIn(classification_cases),
                         [](const testing::TestParamInfo<ClassificationCase>& info) { return std::string(info.param.name); });

TEST(ClassifyOccurrence, NoMagicAtTheOffsetLeavesTheOccurrenceUntouched)
{
    const Bytes input = marker("id");
    // With the magic at 1166, offsets 1165 and 1167 are one byte off; size - 13 leaves too few
    // bytes for 14; size and size + 1 lie at or past the end.
    for (std::size_t at : {std::size_t{0}, std::size_t{1165}, std::size_t{1167}, input.size() - 13, input.size(),
                           input.size() + 1}) {
        mt::Occurrence o;
        o.offset = 99;
        EXPECT_FALSE(mt::classify_occurrence(input.data(), input.size(), at, o)) << at;
        // A false return must leave the occurrence unwritten, which the planted 99 shows.
        EXPECT_EQ(o.offset, 99u);
    }
}

// Given only the record's bytes, the classifier cannot see the surrounding template, so an intact
// marker's record comes back as a plain record.
TEST(ClassifyRecord, OneLevelsBytesGiveRecordOrDamageNeverMarker)
{
    const Bytes whole = marker("hook");
    const std::uint8_t* level = whole.data() + mt::signature_offset;
    mt::Occurrence o;
    ASSERT_TRUE(mt::classify_record(level, mt::signature_record_size, o));
    EXPECT_EQ(o.kind, K::record);
    EXPECT_EQ(Bytes(o.identifier, o.identifier + o.identifier_length), text("hook"));

    // 200 bytes stop inside the padding, short of the 256-byte record.
    ASSERT_TRUE(mt::classify_record(level, 200, o));
    EXPECT_EQ(o.damage, D::truncated);
    // Starting one byte into the magic, or with only 13 bytes, leaves no whole magic, so nothing
    // is classified.
    EXPECT_FALSE(mt::classify_record(level + 1, 255, o));
    EXPECT_FALSE(mt::classify_record(level, 13, o));
}

TEST(FindMagic, FindsTheMagicAtEveryAlignmentAndLengthOfHaystack)
{
    // Every position in haystacks of every length up to 200 bytes, with
    // near misses ('Q' and '_' but not the magic) all around it.
    Bytes decoy = text(std::string("QELMLIB_MAGIX", 13));
    for (std::size_t length = 0; length <= 200; ++length) {
        for (std::size_t at = 0; at + magic.size() <= length; ++at) {
            Bytes hay(length, 'Q');
            // Tiles the 13-byte decoy every 13 bytes; the planted magic then overwrites part of
            // it.
            for (std::size_t i = 0; i + 13 <= length; i += 13) std::copy(decoy.begin(), decoy.end(), hay.begin() + i);
            std::copy(magic.begin(), magic.end(), hay.begin() + at);
            const std::uint8_t* found = mt::find_magic(hay.data(), hay.data() + hay.size());
            // The planted magic, or an earlier one the decoys happen to form.
            const std::size_t expected = reference::first_magic(hay);
            ASSERT_EQ(static_cast<std::size_t>(found - hay.data()), expected) << "length " << length << " at " << at;
        }
        // With no magic present, the end pointer is the not-found result.
        Bytes none(length, '_');
        ASSERT_EQ(mt::find_magic(none.data(), none.data() + none.size()), none.data() + none.size());
    }
}

TEST(SignatureFinder, MatchesThePlainScanOnRandomInputsInRandomChunks)
{
    // A fixed seed keeps each round reproducible, and the trace names the failing round.
    std::mt19937_64 random(20261211);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Bytes input = reference::random_input(random);
        const std::vector<Found> expected = reference::scan(input);
        std::vector<std::size_t> sizes;
        const int style = round % 4;
        for (int i = 0; i < 16; ++i) {
            // Tiny chunks, chunks around the history's size, big chunks, and a mix.
            const std::size_t tiny = 1 + random() % 20, middle = 1300 + random() % 300, big = 1 + random() % 70000;
            // round % 4 picks the style. The middle sizes of 1300 to 1599 straddle the 1428 bytes
            // a marker spans (1166 + 262).
            sizes.push_back(style == 0 ? tiny : style == 1 ? middle : style == 2 ? big : std::vector<std::size_t>{tiny, middle, big}[random() % 3]);
        }
        ASSERT_EQ(find_all(input, sizes), expected);
    }
}

TEST(SignatureFinder, StopsWhenTheReportSaysSoAndStaysStopped)
{
    // Three records, with their magic at 0, 256 and 512.
    const Bytes input = join({record("a"), record("b"), record("c")});
    int reports = 0;
    mt::SignatureFinder finder(
        [](void* context, const mt::Occurrence&) { return ++*static_cast<int*>(context) < 2; }, &reports);
    EXPECT_FALSE(finder.feed(input.data(), input.size()));
    EXPECT_FALSE(finder.feed(input.data(), input.size()));
    EXPECT_FALSE(finder.finish());
    EXPECT_EQ(reports, 2);

    // After reset, starting at -10 keeps every report below 2, so all three are reported and the
    // count ends at -7.
    finder.reset();
    reports = -10;
    EXPECT_TRUE(finder.feed(input.data(), input.size()));
    EXPECT_TRUE(finder.finish());
    EXPECT_EQ(reports, -7);
}

// Each occurrence is reported by the feed that brings the last of the 262
// bytes it spans, however the input is cut: looking at small chunks in
// batches must not hold a report back, nor make one early.
TEST(SignatureFinder, ReportsEachOccurrenceAsSoonAsItsBytesHaveArrived)
{
    std::mt19937_64 random(20261213);
    for (int round = 0; round < 40; ++round) {
        const Bytes input = reference::random_input(random, 9000);
        const std::vector<Found> expected = reference::scan(input);
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{64},
                                        std::size_t{65}, std::size_t{300}, std::size_t{1427}, std::size_t{1428}}) {
            std::size_t reported = 0;
            mt::SignatureFinder finder(
                [](void* context, const mt::Occurrence&) {
                    ++*static_cast<std::size_t*>(context);
                    return true;
                },
                &reported);
            for (std::size_t at = 0; at < input.size(); at += chunk) {
                const Bytes copy(input.begin() + static_cast<std::ptrdiff_t>(at),
                                 input.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, input.size())));
                ASSERT_TRUE(finder.feed(copy.data(), copy.size()));
                // An occurrence counts as complete once all 262 bytes from its magic have been
                // consumed.
                const std::size_t complete = static_cast<std::size_t>(
                    std::count_if(expected.begin(), expected.end(),
                                  [&](const Found& f) { return f.offset + 262 <= finder.consumed(); }));
                ASSERT_EQ(reported, complete) << "round " << round << ", chunks of " << chunk << ", after "
                                              << finder.consumed() << " bytes";
            }
            ASSERT_TRUE(finder.finish());
            // Occurrences whose 262 bytes run past the end of the input are reported only by
            // finish, so the total is checked after it.
            EXPECT_EQ(reported, expected.size());
        }
    }
}
