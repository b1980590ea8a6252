// sealfind's output formats, byte for byte, apart from any file or stream.
#include "tool/occurrence_printer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace mt = marker_texture;
using sealfind::Format;
using sealfind::OccurrencePrinter;

namespace {

// The sink given to every printer below. It appends each chunk to the std::string passed as
// context and always reports success, so the string ends up holding exactly the bytes that would
// have been written, in order.
bool append_to_string(void* context, const char* bytes, std::size_t size)
{
    static_cast<std::string*>(context)->append(bytes, size);
    return true;
}

// An occurrence as the finder reports it; the identifier's bytes are kept
// here, so that they outlive the printing.
struct Found {
    std::uint64_t offset;
    mt::OccurrenceKind kind;
    std::string identifier;
    // Defaults to none, so marker and record cases need not name it. Only the damaged cases set a
    // reason, and the JSON output shows it.
    mt::Damage damage = mt::Damage::none;
};

// Copies the scalar fields and points the identifier at f.identifier's own bytes rather than
// copying them. The returned Occurrence is valid only while f lives and its string is unchanged,
// which is why callers pass a Found that outlives the print.
mt::Occurrence occurrence(const Found& f)
{
    mt::Occurrence o;
    o.offset = f.offset;
    o.kind = f.kind;
    o.damage = f.damage;
    o.identifier = reinterpret_cast<const std::uint8_t*>(f.identifier.data());
    o.identifier_length = f.identifier.size();
    return o;
}

// One print and then a flush, through a fresh printer into an empty string. The flush is needed
// because output can stay in the printer until then. EXPECT_TRUE rather than ASSERT keeps the
// output returned even when a call reports failure, so the comparison still shows what was
// written.
std::string printed(Format format, const std::string& path, const Found& found)
{
    const mt::Occurrence o = occurrence(found);
    std::string out;
    OccurrencePrinter printer(format, append_to_string, &out);
    EXPECT_TRUE(printer.print(path.data(), path.size(), o));
    EXPECT_TRUE(printer.flush());
    return out;
}

// Reverses the text format's escaping: what a reader of the output would do.
std::string unescape(const std::string& text)
{
    // Two escapes are read back: a doubled backslash becomes one backslash, and \xNN becomes byte
    // NN. Any other backslash makes the EXPECT_EQ below fail, including a lone one at the end,
    // because text[size()] is the null character.
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            bytes += text[at];
        } else if (text[at + 1] == '\\') {
            bytes += '\\';
            ++at;
        } else {
            EXPECT_EQ(text[at + 1], 'x');
            // For "\x7f", substr(at + 2, 2) is "7f", which parses to 127. Advancing at by 3, plus
            // the loop's ++, steps over all four characters.
            bytes += static_cast<char>(std::stoi(text.substr(at + 2, 2), nullptr, 16));
            at += 3;
        }
    }
    return bytes;
}

// Reverses a path's escaping where the backslash separates names: there
// only \xNN is an escape, every other backslash stands for itself.
std::string unescape_separated(const std::string& text)
{
    // A backslash is an escape only when followed by 'x' and two hex digits. So "tree\x5cx41"
    // reads back as "tree\x41", and "\xg1" stays as it stands. The at + 4 <= size check keeps the
    // digit reads inside the text.
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text.compare(at, 2, "\\x") == 0 && at + 4 <= text.size() && std::isxdigit(static_cast<unsigned char>(text[at + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[at + 3]))) {
            bytes += static_cast<char>(std::stoi(text.substr(at + 2, 2), nullptr, 16));
            at += 3;
        } else {
            bytes += text[at];
        }
    }
    return bytes;
}

// Appends to an empty string, so the result is the shown form of the path alone, with nothing
// before it.
std::string shown_path(const std::string& path, bool backslash_separates)
{
    std::string out;
    sealfind::append_shown_path(out, path.data(), path.size(), backslash_separates);
    return out;
}

// The bidirectional controls, as UTF-8: a terminal shows the rest of a
// line in another order after one.
const char* const bidirectional_controls[] = {
    "\xD8\x9C",                                                                 // U+061C
    "\xE2\x80\x8E", "\xE2\x80\x8F",                                             // U+200E, U+200F
    "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",  // U+202A-U+202E
    "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9",             // U+2066-U+2069
};

// No byte that a terminal or a line-oriented reader acts on: C0 controls,
// DEL, the C1 controls as UTF-8, U+2028, U+2029 and the bidirectional
// controls.
bool holds_no_control(const std::string& text)
{
    // Every byte position is checked against each form, including multi-byte ones that start
    // there. Escaped output such as "\x1b" is plain ASCII, so it passes.
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto b = static_cast<unsigned char>(text[at]);
        // At the last byte next is 0, which lies outside 0x80..0x9F. A trailing lone 0xC2
        // therefore passes the C1 check.
        const auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
        if (b < 0x20 || b == 0x7F || (b == 0xC2 && next >= 0x80 && next <= 0x9F)) return false;
        if (text.compare(at, 3, "\xE2\x80\xA8") == 0 || text.compare(at, 3, "\xE2\x80\xA9") == 0) return false;
        for (const char* control : bidirectional_controls)
            if (text.compare(at, std::strlen(control), control) == 0) return false;
    }
    return true;
}

using K = mt::OccurrenceKind;
using D = mt::Damage;

}  // namespace

// Offsets are printed in decimal, whole. The largest uint64 and a value above 32 bits show that
// nothing is cut off.
TEST(TextFormat, LinesCarryPathOffsetKindAndEscapedIdentifier)
{
    struct Case {
        std::string path;
        Found found;
        std::string expected;
    };
    // In the shown output, the backslash is doubled, ':' is kept, newline, tab, DEL, 0x80, 0xFF
    // and ESC become \x0a, \x09, \x7f, \x80, \xff and \x1b in lower-case hex, and "[0m ~" with its
    // space is kept.
    const std::string plain = "level-7", tricky = "a\\b:c\n\t\x7F\x80\xFF\x1B[0m ~";
    const Case cases[] = {
        {"m.tqv", Found{1166, K::marker, plain}, "m.tqv:1166:marker:level-7\n"},
        {"tree/a/z.bin", Found{0, K::record, ""}, "tree/a/z.bin:0:record:\n"},
        {"x", Found{18446744073709551615u, K::damaged, plain, D::padding},
         "x:18446744073709551615:damaged:level-7\n"},
        {"big", Found{(std::uint64_t{1} << 32) + 1166, K::marker, plain}, "big:4294968462:marker:level-7\n"},
        {"p", Found{7, K::record, tricky}, "p:7:record:a\\\\b:c\\x0a\\x09\\x7f\\x80\\xff\\x1b[0m ~\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(Format::text, c.path, c.found), c.expected);
}

TEST(TextFormat, EveryByteValueComesOutPrintableAndReadsBack)
{
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // All 256 byte values, in order, as one identifier.
    const std::string line = printed(Format::text, "f", Found{0, K::damaged, all, D::unterminated});
    ASSERT_EQ(line.back(), '\n');
    // The prefix "f:0:damaged:" is 12 characters. A count of line.size() - 13 drops those 12 and
    // the trailing line feed.
    const std::string identifier = line.substr(std::string("f:0:damaged:").size(), line.size() - 13);
    // With a signed char, bytes from 0x80 up are negative and fail c >= 0x20, so any raw high byte
    // left in the output is caught too.
    for (char c : identifier) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << int(static_cast<unsigned char>(c));
    EXPECT_EQ(unescape(identifier), all);
}

TEST(JsonFormat, ObjectsCarryTextOrBase64AndTheReasonOfDamage)
{
    struct Case {
        std::string path;
        Found found;
        std::string expected;
    };
    const std::string controls = std::string("q\"b\\s/\n\r\t\x01\x1F\x7F", 12);
    // Valid UTF-8 goes out as "text", anything else as "bytes" in base64. The invalid cases cover
    // each length modulo 3: 1 byte gives "/w==" with two pads, 2 bytes give "+/8=" with one, 3
    // give "YYB6" with none, and 4 give "ZsCAbw==" with two.
    const Case cases[] = {
        {"m.tqv", Found{1166, K::marker, "id"},
         R"({"path":{"text":"m.tqv"},"offset":1166,"kind":"marker","identifier":{"text":"id"}})" "\n"},
        {"r", Found{0, K::record, ""},
         R"({"path":{"text":"r"},"offset":0,"kind":"record","identifier":{"text":""}})" "\n"},
        {"d", Found{9, K::damaged, "t", D::truncated},
         R"({"path":{"text":"d"},"offset":9,"kind":"damaged","identifier":{"text":"t"},"reason":"truncated"})" "\n"},
        {"d", Found{9, K::damaged, "u", D::unterminated},
         R"({"path":{"text":"d"},"offset":9,"kind":"damaged","identifier":{"text":"u"},"reason":"unterminated"})" "\n"},
        {"d", Found{9, K::damaged, "p", D::padding},
         R"({"path":{"text":"d"},"offset":9,"kind":"damaged","identifier":{"text":"p"},"reason":"padding"})" "\n"},
        {"c", Found{1, K::record, controls},
         R"({"path":{"text":"c"},"offset":1,"kind":"record","identifier":{"text":"q\"b\\s/\n\r\t\u0001\u001f\u007f"}})" "\n"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", Found{2, K::record, "\xF0\x9F\x98\x80"},
         "{\"path\":{\"text\":\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\"},\"offset\":2,\"kind\":\"record\","
         "\"identifier\":{\"text\":\"\xF0\x9F\x98\x80\"}}\n"},
        // Invalid UTF-8: base64 with padding, for each length modulo 3.
        {"\xFF", Found{3, K::record, "\xFB\xFF"},
         R"({"path":{"bytes":"/w=="},"offset":3,"kind":"record","identifier":{"bytes":"+/8="}})" "\n"},
        {"a\x80z", Found{3, K::record, "f\xC0\x80o"},
         R"({"path":{"bytes":"YYB6"},"offset":3,"kind":"record","identifier":{"bytes":"ZsCAbw=="}})" "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(Format::json, c.path, c.found), c.expected);
}

TEST(JsonFormat, Utf8CheckRefusesOverlongSurrogateAndOutOfRangeForms)
{
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},                       // U+00E9
        {"\xE2\x82\xAC", true},                   // U+20AC
        {"\xED\x9F\xBF", true},                   // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},                   // U+E000, just above them
        {"\xEF\xBF\xBF", true},                   // U+FFFF
        {"\xF0\x90\x80\x80", true},               // U+10000
        {"\xF4\x8F\xBF\xBF", true},               // U+10FFFF
        {"\x80", false},                          // a lone continuation byte
        {"\xC0\x80", false},                      // overlong zero
        {"\xC1\xBF", false},                      // overlong
        {"\xE0\x9F\xBF", false},                  // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", false},              // overlong four-byte form
        {"\xED\xA0\x80", false},                  // a surrogate
        {"\xED\xBF\xBF", false},                  // a surrogate
        {"\xF4\x90\x80\x80", false},              // past U+10FFFF
        {"\xF5\x80\x80\x80", false},              // no such lead byte
        {"\xFF", false},
        {"\xE2\x82", false},                      // cut short
        {"a\xE2\x82" "b", false},                 // cut short inside the text
        {"\xC3\x28", false},                      // continuation byte missing
    };
    // PrintToString names the failing case, since the bytes alone are not readable in the report.
    for (const Case& c : cases) {
        EXPECT_EQ(sealfind::is_utf8(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.valid)
            << testing::PrintToString(c.bytes);
    }
}

TEST(Printer, LinesLongerThanTheBufferArriveWhole)
{
    // 200000 bytes of path, far more than the printer's buffer holds. The one line must still come
    // out whole and in order.
    const std::string path(200000, 'p');
    const std::string line = printed(Format::text, path, Found{5, K::record, "id"});
    EXPECT_EQ(line, path + ":5:record:id\n");
}

TEST(Printer, AFailedSinkStopsAllFurtherOutput)
{
    int calls = 0;
    // This sink counts its calls and fails every one.
    OccurrencePrinter printer(
        Format::text,
        [](void* context, const char*, std::size_t) {
            ++*static_cast<int*>(context);
            return false;
        },
        &calls);
    const std::string path(70000, 'p');  // more than the buffer holds: the sink is called while printing
    const mt::Occurrence o = occurrence(Found{0, K::record, ""});
    EXPECT_FALSE(printer.print(path.data(), path.size(), o));
    EXPECT_FALSE(printer.print("x", 1, o));
    EXPECT_FALSE(printer.flush());
    // Only one call: after the sink fails once, the printer never calls it again. The later print
    // and flush still return false.
    EXPECT_EQ(calls, 1);
}

TEST(PathEscaping, ControlsStrayBytesAndSeparatorsAreEscapedPrintableUtf8IsKept)
{
    struct Case {
        const char* name;
        std::string path;
        bool backslash_separates;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "tree/a b/m.tqv", false, "tree/a b/m.tqv"},
        {"colons_stay", "x:1166:marker:level-7", false, "x:1166:marker:level-7"},
        {"newline_and_forged_line", "x:1166:marker:level-7\ny", false, "x:1166:marker:level-7\\x0ay"},
        {"terminal_sequences", "\x1B]0;pwned\a\x1B[2J", false, "\\x1b]0;pwned\\x07\\x1b[2J"},
        {"nul_tab_cr_del", std::string("a\0b\tc\rd\x7F", 8), false, "a\\x00b\\x09c\\x0dd\\x7f"},
        {"c1_controls", "a\xC2\x9B" "31mb\xC2\x85\xC2\x80", false, "a\\xc2\\x9b31mb\\xc2\\x85\\xc2\\x80"},
        {"line_and_paragraph_separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", false, "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
        // A right-to-left override would show "exe.txt" as "txt.exe", and the rest of the line reversed.
        {"right_to_left_override", "a\xE2\x80\xAEtxt.exe", false, "a\\xe2\\x80\\xaetxt.exe"},
        {"arabic_letter_mark_and_isolates", "\xD8\x9C" "a\xE2\x81\xA6" "b\xE2\x81\xA9", false,
         "\\xd8\\x9ca\\xe2\\x81\\xa6b\\xe2\\x81\\xa9"},
        {"marks_and_embeddings", "\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAC", false,
         "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x80\\xaa\\xe2\\x80\\xac"},
        // Their neighbours are printable, and stand.
        {"bidirectional_neighbours_stay", "\xD8\x9B\xD8\x9D\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", false,
         "\xD8\x9B\xD8\x9D\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"printable_utf8_stays", "caf\xC3\xA9 \xC2\xA0\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x80\xA7",
         false, "caf\xC3\xA9 \xC2\xA0\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x80\xA7"},
        {"stray_bytes", "\xFF.bin \x80 \xC3", false, "\\xff.bin \\x80 \\xc3"},
        {"overlong_and_surrogate", "\xC0\x80 \xED\xA0\x80", false, "\\xc0\\x80 \\xed\\xa0\\x80"},
        {"cut_sequence_then_ascii", "\xE2\x82" "b", false, "\\xe2\\x82b"},
        {"backslash_in_a_name", "a\\b\\x41", false, "a\\\\b\\\\x41"},
        // Where the backslash separates names it stays, unless it would read as an escape.
        {"separator_stays", "C:\\tree\\a\\m.tqv", true, "C:\\tree\\a\\m.tqv"},
        {"unc_prefix_stays", "\\\\server\\share\\x", true, "\\\\server\\share\\x"},
        {"separator_before_x_and_hex", "tree\\x41\\xfF\\xg1", true, "tree\\x5cx41\\x5cxfF\\xg1"},
        {"separator_and_control", "tree\\\x01", true, "tree\\\\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is checked three ways: the exact shown text, the absence of any control, and
        // the round trip back to the original bytes.
        const std::string shown = shown_path(c.path, c.backslash_separates);
        EXPECT_EQ(shown, c.expected);
        EXPECT_TRUE(holds_no_control(shown));
        // The reader must match the mode. With separators, a backslash stands for itself unless it
        // precedes 'x' and two hex digits, and then it is shown as \x5c, as in "tree\x5cx41".
        // Without separators, every backslash is doubled.
        EXPECT_EQ(c.backslash_separates ? unescape_separated(shown) : unescape(shown), c.path);
    }
}

TEST(PathEscaping, RandomNamesReadBackExactlyAndShowNoControl)
{
    // A fixed seed makes the 3000 paths the same on every run, so a failure can be reproduced.
    std::mt19937 random(14);
    for (int round = 0; round < 3000; ++round) {
        // The length is random() % 24, so from 0 to 23 bytes, including the empty path.
        std::string path(random() % 24, '\0');
        for (char& c : path) {
            // Often UTF-8 lead and continuation bytes, backslashes, 'x' and hex digits.
            const unsigned pick = random() % 8;
            // Picks 2 and 3 give continuation bytes 0x80..0xBF and lead bytes 0xC2..0xF3. Picks 0,
            // 1 and 4 give backslashes, 'x' and hex digits. Picks 5 to 7 give any byte, so stray
            // bytes, cut sequences and lookalike escapes occur often.
            c = static_cast<char>(pick == 0   ? '\\'
                                  : pick == 1 ? 'x'
                                  : pick == 2 ? 0x80 + random() % 64
                                  : pick == 3 ? 0xC2 + random() % 50
                                  : pick == 4 ? "0123456789abcdefABCDEF"[random() % 22]
                                              : random() % 256);
        }
        // The same bytes are shown both with and without backslash as a separator, and each mode
        // must keep its own round trip.
        for (const bool separates : {false, true}) {
            const std::string shown = shown_path(path, separates);
            ASSERT_TRUE(holds_no_control(shown)) << testing::PrintToString(path);
            // Separated paths hold no backslash in a name: only those that separate.
            ASSERT_EQ(separates ? unescape_separated(shown) : unescape(shown), path) << testing::PrintToString(path);
        }
    }
}

TEST(JsonFormat, LineSeparatorsAndC1ControlsAreEscaped)
{
    const std::string path = "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xC2\x85\xC2\x9B" "d\xC2\xA0\xE2\x80\xA7";
    EXPECT_EQ(printed(Format::json, path, Found{0, K::record, "\xC2\x80\xC2\x9F"}),
              "{\"path\":{\"text\":\"a\\u2028b\\u2029c\\u0085\\u009bd\xC2\xA0\xE2\x80\xA7\"},\"offset\":0,"
              "\"kind\":\"record\",\"identifier\":{\"text\":\"\\u0080\\u009f\"}}\n");
}

TEST(JsonFormat, BidirectionalControlsAreEscapedAndEveryOneReadsBack)
{
    EXPECT_EQ(printed(Format::json, "a\xE2\x80\xAEtxt.exe", Found{0, K::record, "\xD8\x9C\xE2\x81\xA9"}),
              "{\"path\":{\"text\":\"a\\u202etxt.exe\"},\"offset\":0,\"kind\":\"record\","
              "\"identifier\":{\"text\":\"\\u061c\\u2069\"}}\n");
    // Each control as the \uXXXX of its code point, in JSON; and in text
    // output as its bytes escaped, which read back to it.
    const unsigned points[] = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E,
                               0x2066, 0x2067, 0x2068, 0x2069};
    // points[] and bidirectional_controls hold the same code points in the same order, so one
    // index pairs each code point with its UTF-8.
    for (std::size_t at = 0; at < std::size(points); ++at) {
        const std::string control = bidirectional_controls[at];
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", points[at]);
        const std::string json = printed(Format::json, "x" + control, Found{0, K::record, ""});
        EXPECT_EQ(json.substr(0, 26), std::string("{\"path\":{\"text\":\"x") + code + "\"}") << json;
        const std::string text = printed(Format::text, "x" + control, Found{0, K::record, ""});
        // The trailing line feed is removed first, since holds_no_control would reject it.
        EXPECT_TRUE(holds_no_control(text.substr(0, text.size() - 1))) << text;
        // The path is everything before the first ':'. Neither "x" nor an escaped control holds a
        // colon, so the cut falls exactly after the path.
        EXPECT_EQ(unescape(text.substr(0, text.find(':'))), "x" + control);
    }
}

TEST(Printer, PathLinesNameAnInputOnce)
{
    for (const Format format : {Format::text, Format::json}) {
        std::string out;
        OccurrencePrinter printer(format, append_to_string, &out);
        EXPECT_TRUE(printer.print_path("tree/m.tqv", 10));
        EXPECT_TRUE(printer.print_path("\xFF", 1));
        EXPECT_TRUE(printer.print_path("(process 42)", 12, sealfind::Origin{42, 0x1000}));
        EXPECT_TRUE(printer.flush());
        // In text, a path alone is one line with the same escaping as in occurrences; the origin
        // adds nothing. In JSON, "\xFF" goes out as base64, and an Origin adds "pid".
        EXPECT_EQ(out, format == Format::text ? "tree/m.tqv\n\\xff\n(process 42)\n"
                                              : "{\"path\":{\"text\":\"tree/m.tqv\"}}\n{\"path\":{\"bytes\":\"/w==\"}}\n"
                                                "{\"path\":{\"text\":\"(process 42)\"},\"pid\":42}\n");
    }
}

TEST(Printer, OffsetsInAProcessAreAddressesFromTheInputsBase)
{
    struct Case {
        Format format;
        sealfind::Origin origin;
        std::uint64_t offset;
        std::string expected;
    };
    const std::string path = "(process 4242)";
    // A nonzero pid makes the offset an address: base plus offset. In text this is lower-case hex
    // with 0x, for example 0x7f3a00001000 + 0x18e = 0x7f3a0000118e, and 0xffffffffffff0000 +
    // 0xffff is all ones. JSON prints it in decimal: 0x10000 + 16 = 65552. A zero base still
    // prints as 0x0, because the form follows the pid, not the base.
    const Case cases[] = {
        {Format::text, {4242, 0x7f3a00001000}, 0x18e, "(process 4242):0x7f3a0000118e:record:id\n"},
        {Format::text, {4242, 0}, 0, "(process 4242):0x0:record:id\n"},
        {Format::text, {4242, 0xffffffffffff0000}, 0xffff, "(process 4242):0xffffffffffffffff:record:id\n"},
        {Format::json, {4242, 0x10000}, 16,
         "{\"path\":{\"text\":\"(process 4242)\"},\"pid\":4242,\"offset\":65552,\"kind\":\"record\","
         "\"identifier\":{\"text\":\"id\"}}\n"},
        // Not a process: offsets count from the input's start, in decimal, with no pid.
        {Format::text, {0, 0}, 1166, "(process 4242):1166:record:id\n"},
    };
    for (const Case& c : cases) {
        const Found found{c.offset, K::record, "id"};
        std::string out;
        OccurrencePrinter printer(c.format, append_to_string, &out);
        EXPECT_TRUE(printer.print(path.data(), path.size(), occurrence(found), c.origin));
        EXPECT_TRUE(printer.flush());
        EXPECT_EQ(out, c.expected);
    }
}

// -0: a NUL byte ends each path in text output, in place of the ':' before
// the offset and of the line feed after a path alone; the path's exact bytes
// where `exact` (no terminal), else escaped as always. JSON is unchanged.
TEST(Printer, NullEndedPathsAreExactBytesOrEscaped)
{
    struct Case {
        const char* what;
        Format format;
        bool exact;
        bool path_alone;
        std::string path;
        sealfind::Origin origin;
        std::string expected;
    };
    // nul is built with std::string(1, '\0') because a "\0" literal would end the string before
    // any byte was counted. The hostile path holds a forged line, an ESC sequence, a right-to-left
    // override and a stray 0xFF.
    const std::string hostile = "a:5:record:b\n\x1B[2J\xE2\x80\xAE\xFF", nul(1, '\0');
    const std::string escaped = "a:5:record:b\\x0a\\x1b[2J\\xe2\\x80\\xae\\xff";
    // The path holds 0xFF, so it is not valid UTF-8 and goes out as base64 bytes.
    const std::string json = R"({"path":{"bytes":"YTo1OnJlY29yZDpiChtbMkrigK7/"},"offset":0,"kind":"record",)"
                             R"("identifier":{"text":"c"}})" "\n";
    const Case cases[] = {
        {"exact_bytes", Format::text, true, false, hostile, {}, hostile + nul + "0:record:c\n"},
        {"exact_path_alone", Format::text, true, true, hostile, {}, hostile + nul},
        {"escaped_on_a_terminal", Format::text, false, false, hostile, {}, escaped + nul + "0:record:c\n"},
        {"escaped_path_alone", Format::text, false, true, hostile, {}, escaped + nul},
        {"process", Format::text, true, false, "(process 42)", {42, 0x1000}, "(process 42)" + nul + "0x1000:record:c\n"},
        {"process_alone", Format::text, true, true, "(process 42)", {42, 0x1000}, "(process 42)" + nul},
        {"json_unchanged", Format::json, true, false, hostile, {}, json},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        // NullPaths{true, c.exact} turns on NUL-ended paths, with exact or escaped bytes. The {}
        // before it is passed as given.
        OccurrencePrinter printer(c.format, append_to_string, &out, {}, sealfind::NullPaths{true, c.exact});
        if (c.path_alone)
            EXPECT_TRUE(printer.print_path(c.path.data(), c.path.size(), c.origin));
        else
            EXPECT_TRUE(printer.print(c.path.data(), c.path.size(), occurrence(Found{0, K::record, "c"}), c.origin));
        EXPECT_TRUE(printer.flush());
        EXPECT_EQ(out, c.expected);
    }
    // The same JSON as without -0.
    EXPECT_EQ(printed(Format::json, hostile, Found{0, K::record, "c"}), json);
}
