// sealfind's output formats, byte for byte, apart from any file or stream.
#include "tool/occurrence_printer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mt = marker_texture;
using sealfind::Format;
using sealfind::OccurrencePrinter;

namespace {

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
    mt::Damage damage = mt::Damage::none;
};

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
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            bytes += text[at];
        } else if (text[at + 1] == '\\') {
            bytes += '\\';
            ++at;
        } else {
            EXPECT_EQ(text[at + 1], 'x');
            bytes += static_cast<char>(std::stoi(text.substr(at + 2, 2), nullptr, 16));
            at += 3;
        }
    }
    return bytes;
}

using K = mt::OccurrenceKind;
using D = mt::Damage;

}  // namespace

TEST(TextFormat, LinesCarryPathOffsetKindAndEscapedIdentifier)
{
    struct Case {
        std::string path;
        Found found;
        std::string expected;
    };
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
    const std::string line = printed(Format::text, "f", Found{0, K::damaged, all, D::unterminated});
    ASSERT_EQ(line.back(), '\n');
    const std::string identifier = line.substr(std::string("f:0:damaged:").size(), line.size() - 13);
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
    for (const Case& c : cases) {
        EXPECT_EQ(sealfind::is_utf8(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.valid)
            << testing::PrintToString(c.bytes);
    }
}

TEST(Printer, LinesLongerThanTheBufferArriveWhole)
{
    const std::string path(200000, 'p');
    const std::string line = printed(Format::text, path, Found{5, K::record, "id"});
    EXPECT_EQ(line, path + ":5:record:id\n");
}

TEST(Printer, AFailedSinkStopsAllFurtherOutput)
{
    int calls = 0;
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
    EXPECT_EQ(calls, 1);
}
