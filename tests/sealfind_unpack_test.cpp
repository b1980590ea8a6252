// End to end: sealfind -z over compressed streams and archives that the
// real tools make at test time. Each occurrence is where a search of the
// unpacked bytes finds it, named by the layers around it in a text form
// that splits back into path, members, offset, kind and identifier; faults
// are said in their place and the other inputs are still searched; the
// options work with it; a tree of packed files comes out as a search of one
// file after the other does. A row whose tool is missing is skipped with
// its reason, unless SEALFORGE_REQUIRE_ARCHIVERS=1 (CI) makes it a failure.
#include "sealfind_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32

namespace fs = std::filesystem;

namespace {

bool archivers_required()
{
    const char* require = std::getenv("SEALFORGE_REQUIRE_ARCHIVERS");
    return require != nullptr && std::string(require) == "1";
}

// The first of `tools` (separated by spaces) that is not on PATH; empty if none.
std::string missing_tool(const std::string& tools)
{
    std::size_t at = 0;
    while (at < tools.size()) {
        std::size_t end = tools.find(' ', at);
        if (end == std::string::npos) end = tools.size();
        const std::string tool = tools.substr(at, end - at);
        if (!tool.empty() && program_on_path(tool).empty()) return tool;
        at = end + 1;
    }
    return {};
}

// Whether a row may run: its tools are there, or it is skipped (said on
// standard output) or, where they are required, failed.
bool tools_present(const std::string& row, const std::string& tools)
{
    const std::string missing = missing_tool(tools);
    if (missing.empty()) return true;
    if (archivers_required())
        ADD_FAILURE() << row << ": " << missing << " is missing and SEALFORGE_REQUIRE_ARCHIVERS=1";
    else
        std::printf("skipped %s: %s is missing\n", row.c_str(), missing.c_str());
    return false;
}

#define NEED_TOOLS(tools)                                                              \
    do {                                                                               \
        const std::string missing_ = missing_tool(tools);                              \
        if (!missing_.empty()) {                                                       \
            if (archivers_required()) FAIL() << missing_ << " is missing";             \
            GTEST_SKIP() << missing_ << " is missing";                                 \
        }                                                                              \
    } while (0)

// Runs `commands` with bash in `dir`; false (with what they said) if they failed.
testing::AssertionResult shell(const fs::path& dir, const std::string& commands)
{
    const fs::path script = dir / ".commands";
    const fs::path log = dir / ".log";
    {
        std::ofstream out(script, std::ios::binary);
        out << "set -e\n" << commands << "\n";
    }
    const std::string line = "cd '" + dir.string() + "' && LC_ALL=C.UTF-8 bash .commands >.log 2>&1";
    const bool ran = std::system(line.c_str()) == 0;
    const std::string said = text_of(log);
    fs::remove(script);
    fs::remove(log);
    if (ran) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "`" << commands << "` failed: " << said;
}

// Text-like bytes that compress (as textures' neighbours in an archive
// do), the same in every run, with markers and a record at offsets that
// fall on both sides of the ring's 256 KiB blocks and of the readers'
// buffers.
std::string content(std::size_t size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(25);
    std::string bytes(size, '\n');
    for (std::size_t at = 0; at < size; ++at)
        if (at % 77 != 76) bytes[at] = alphabet[random() % 64];
    const auto place = [&](std::size_t at, const std::string& what) { bytes.replace(at, what.size(), what); };
    place(1000, marker("z-a"));
    place(262144 - 700, marker("z-b"));
    place(700000, record("z-c"));
    place(size - 5000, marker("z-d"));
    return bytes;
}

constexpr std::size_t content_size = 1200000;

// `lines` with each line's leading `from` (before ':') made `to`.
std::string relabel(const std::string& lines, const std::string& from, const std::string& to)
{
    std::string out;
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find('\n', at);
        end = end == std::string::npos ? lines.size() : end + 1;
        const std::string line = lines.substr(at, end - at);
        out += line.compare(0, from.size() + 1, from + ":") == 0 ? to + line.substr(from.size()) : line;
        at = end;
    }
    return out;
}

// A text line split back into its parts: the path, each layer's format and
// member (bytes, unescaped), and what follows the last layer.
struct SplitLine {
    bool ok = false;
    std::string path;
    std::vector<std::string> formats;
    std::vector<std::string> members;  // "" where a layer has none
    std::vector<bool> has_member;
    std::string rest;  // ":OFFSET:KIND:IDENTIFIER"
};

// Splits by the documented form: escaped path, then per layer
// \<FORMAT\> or \<FORMAT:MEMBER\> (member escaped as a path), then the rest.
SplitLine split_line(const std::string& line)
{
    SplitLine split;
    std::string* into = &split.path;
    bool in_layer = false, in_format = false;
    std::size_t at = 0;
    for (; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '\\' && at + 1 < line.size()) {
            const char next = line[at + 1];
            if (next == '<' && !in_layer) {
                in_layer = in_format = true;
                split.formats.emplace_back();
                split.members.emplace_back();
                split.has_member.push_back(false);
                into = &split.formats.back();
                ++at;
            } else if (next == '>' && in_layer) {
                in_layer = in_format = false;
                into = nullptr;
                ++at;
            } else if (next == '\\') {
                if (into == nullptr) return split;
                *into += '\\';
                ++at;
            } else if (next == 'x' && at + 3 < line.size()) {
                if (into == nullptr) return split;
                *into += static_cast<char>(std::stoi(line.substr(at + 2, 2), nullptr, 16));
                at += 3;
            } else {
                return split;
            }
        } else if (c == ':' && in_format) {
            in_format = false;
            split.has_member.back() = true;
            into = &split.members.back();
        } else if (c == ':' && !in_layer && !split.formats.empty()) {
            break;  // the rest, after the last layer
        } else if (into == nullptr) {
            return split;  // bytes between layers
        } else {
            *into += c;
        }
    }
    if (in_layer || split.formats.empty()) return split;
    split.rest = line.substr(at);
    split.ok = true;
    return split;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

class SealfindUnpack : public Sealfind {
protected:
    void SetUp() override
    {
        Sealfind::SetUp();
        write_file("content", content(content_size));
        const ToolResult r = run({"content"});
        ASSERT_EQ(r.status, 0) << r.err;
        reference = r.out;  // content:OFFSET:KIND:ID, four lines
        ASSERT_EQ(std::count(reference.begin(), reference.end(), '\n'), 4) << reference;
    }

    // A folder for a row, holding a copy of content.
    fs::path row_folder(const std::string& row)
    {
        const fs::path dir = work() / row;
        fs::create_directories(dir);
        fs::copy_file(work() / "content", dir / "content", fs::copy_options::overwrite_existing);
        return dir;
    }

    // What a search of content's bytes finds, named `label`.
    std::string found_as(const std::string& label) const { return relabel(reference, "content", label); }

    std::string reference;
};

// One input made by the real tools, and the layers that lead to content.
struct Packed {
    const char* row;
    const char* tools;
    const char* commands;  // make `in` from `content`
    const char* chain;     // the text form of the layers around content
};

const Packed packed_inputs[] = {
    {"gzip", "gzip", "gzip -c content > in", "\\<gzip\\>"},
    // Two streams, cut inside the second marker: one content all the same.
    {"gzip_two_streams", "gzip", "head -c 262000 content | gzip -c > in; tail -c +262001 content | gzip -c >> in",
     "\\<gzip\\>"},
    {"zstd", "zstd", "zstd -q -c content > in", "\\<zstd\\>"},
    {"zstd_two_frames", "zstd", "head -c 262000 content | zstd -q -c > in; tail -c +262001 content | zstd -q -c >> in",
     "\\<zstd\\>"},
    {"xz", "xz", "xz -c content > in", "\\<xz\\>"},
    {"lzma", "xz", "xz --format=lzma -c content > in", "\\<lzma\\>"},
    {"bzip2", "bzip2", "bzip2 -c content > in", "\\<bzip2\\>"},
    {"lz4", "lz4", "lz4 -q -c content > in", "\\<lz4\\>"},
    {"zip_deflated", "zip", "zip -q in.zip content; mv in.zip in", "\\<zip:content\\>"},
    {"zip_stored", "zip", "zip -q -0 in.zip content; mv in.zip in", "\\<zip:content\\>"},
    {"tar_gnu", "tar", "tar --format=gnu -cf in content", "\\<tar:content\\>"},
    {"tar_pax", "tar", "tar --format=pax -cf in content", "\\<tar:content\\>"},
    {"cpio", "bsdtar", "bsdtar --format newc -cf in content", "\\<cpio:content\\>"},
    {"7z", "7z", "7z a -bd -bso0 in.7z content; mv in.7z in", "\\<7z:content\\>"},
    {"tar_zst", "tar zstd", "tar -cf - content | zstd -q -c > in", "\\<zstd\\>\\<tar:content\\>"},
    // Three archives and streams deep: a .gz in a zip in a .tar.xz.
    {"three_deep", "gzip zip tar xz",
     "gzip -c content > content.gz; zip -q inner.zip content.gz; tar -cf - inner.zip | xz -c > in",
     "\\<xz\\>\\<tar:inner.zip\\>\\<zip:content.gz\\>\\<gzip\\>"},
};

}  // namespace

TEST_F(SealfindUnpack, EachFormatAloneAndNestedIsSearchedAsItsContent)
{
    for (const Packed& c : packed_inputs) {
        if (!tools_present(c.row, c.tools)) continue;
        const fs::path dir = row_folder(c.row);
        ASSERT_TRUE(shell(dir, c.commands)) << c.row;
        const std::string path = std::string(c.row) + "/in";
        const ToolResult r = run({"-z", path});
        EXPECT_EQ(r.out, found_as(path + c.chain)) << c.row;
        EXPECT_EQ(r.err, "") << c.row;
        EXPECT_EQ(r.status, 0) << c.row;

        // Each line splits back into its parts.
        for (const std::string& line : lines_of(r.out)) {
            const SplitLine split = split_line(line);
            EXPECT_TRUE(split.ok) << c.row << ": " << line;
            EXPECT_EQ(split.path, path) << c.row;
        }

        // Without -z the same input is bytes as they lie: no layer named,
        // the same output as the search of its bytes under another name.
        fs::copy_file(dir / "in", dir / "raw");
        const ToolResult raw = run({path});
        const ToolResult renamed = run({std::string(c.row) + "/raw"});
        EXPECT_EQ(raw.out.find("\\<"), std::string::npos) << c.row;
        EXPECT_EQ(raw.out, relabel(renamed.out, std::string(c.row) + "/raw", path)) << c.row;
        EXPECT_EQ(raw.status, renamed.status) << c.row;
    }
}

TEST_F(SealfindUnpack, JsonNamesEachLayerFromTheOutermostInward)
{
    NEED_TOOLS("gzip zip tar xz");
    const fs::path dir = row_folder("nested");
    ASSERT_TRUE(shell(dir, packed_inputs[std::size(packed_inputs) - 1].commands));
    const ToolResult r = run({"-z", "--json", "nested/in"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string layers =
        R"("layers":[{"format":"xz"},{"format":"tar","member":{"text":"inner.zip"}},)"
        R"({"format":"zip","member":{"text":"content.gz"}},{"format":"gzip"}])";
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              R"({"path":{"text":"nested/in"},)" + layers + R"(,"offset":2166,"kind":"marker","identifier":{"text":"z-a"}})" "\n");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
    // The record, its offset counting the innermost content's bytes.
    EXPECT_NE(r.out.find(layers + R"(,"offset":700000,"kind":"record","identifier":{"text":"z-c"}})"),
              std::string::npos) << r.out;

    // Outside any layer: no "layers".
    const ToolResult plain = run({"-z", "--json", "content"});
    EXPECT_EQ(plain.out.find("layers"), std::string::npos);
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 4);
}

namespace {

// Member names that must come out escaped on one line, and split back whole.
const std::string hostile_members[] = {
    "forged:1166:marker:level-7\nnext",
    "\x1B]0;title\a\x1B[2J",
    "back\\slash",
    "fake\\>\\<zip:layer\\>",
    "colon:in:name",
    "bad\xFF\xFE utf8",
    "c1\xC2\x9B" "2J",
    "line\xE2\x80\xA8sep",
};

}  // namespace

TEST_F(SealfindUnpack, HostileMemberNamesComeOutEscapedAndSplitBackWhole)
{
    NEED_TOOLS("tar zip");
    const fs::path dir = work() / "names";
    fs::create_directories(dir / "files");
    std::string list;
    for (std::size_t i = 0; i < std::size(hostile_members); ++i) {
        write_file(fs::path("names") / "files" / hostile_members[i], marker("h-" + std::to_string(i)));
    }
    // Members in the order given, as tar and zip store them.
    ASSERT_TRUE(shell(dir, "cd files && find . -type f -print0 | sort -z | sed -z 's|^\\./||' > ../list && "
                           "tar --null -T ../list -cf ../in.tar && xargs -0 zip -q ../in.zip < ../list"));
    for (const std::string archive : {"in.tar", "in.zip"}) {
        const ToolResult r = run({"-z", "names/" + archive});
        EXPECT_EQ(r.status, 0) << archive << r.err;
        EXPECT_TRUE(holds_no_control(r.out)) << archive << r.out;
        const std::vector<std::string> lines = lines_of(r.out);
        EXPECT_EQ(lines.size(), std::size(hostile_members)) << archive << r.out;
        std::vector<std::string> members;
        for (const std::string& line : lines) {
            const SplitLine split = split_line(line);
            ASSERT_TRUE(split.ok) << archive << ": " << line;
            EXPECT_EQ(split.path, "names/" + archive);
            ASSERT_EQ(split.formats.size(), 1u) << line;
            EXPECT_EQ(split.formats[0], archive == "in.tar" ? "tar" : "zip");
            EXPECT_TRUE(split.has_member[0]);
            members.push_back(split.members[0]);
            EXPECT_EQ(split.rest.substr(0, 15), ":1166:marker:h-") << line;
        }
        std::vector<std::string> expected(std::begin(hostile_members), std::end(hostile_members));
        if (archive == "in.zip") {
            // A zip read from its local headers does not say which system
            // made it: the archive library takes a name with backslashes and
            // no slash for one from Windows, and gives it with slashes.
            for (std::string& name : expected)
                if (name.find('/') == std::string::npos) std::replace(name.begin(), name.end(), '\\', '/');
        }
        std::sort(expected.begin(), expected.end());
        std::sort(members.begin(), members.end());
        EXPECT_EQ(members, expected) << archive;

        // JSON: names that are not UTF-8 as bytes, no control raw.
        const ToolResult json = run({"-z", "--json", "names/" + archive});
        EXPECT_TRUE(holds_no_control(json.out)) << json.out;
        EXPECT_NE(json.out.find(R"("member":{"text":"forged:1166:marker:level-7\nnext"})"), std::string::npos);
        EXPECT_NE(json.out.find(R"("member":{"bytes":"YmFk//4gdXRmOA=="})"), std::string::npos) << json.out;
    }

    // A message naming a hostile member: escaped the same way.
    ASSERT_TRUE(shell(dir, "cd files && zip -q -P secret ../secret.zip $'forged:1166:marker:level-7\\nnext'"));
    const ToolResult r = run({"-z", "names/secret.zip"});
    EXPECT_EQ(r.err, "sealfind: names/secret.zip (member forged:1166:marker:level-7\\x0anext): encrypted\n");
    EXPECT_EQ(r.status, 2);
}

// -0 with -z: the path, then each layer as \<FORMAT:MEMBER, each ended by
// a NUL, the members as their exact bytes into no terminal; a line splits
// back exactly, whatever the names hold but a NUL.
TEST_F(SealfindUnpack, WithNullEndedPathsEachLayerEndsWithANulAndMembersAreExact)
{
    NEED_TOOLS("tar gzip");
    const fs::path dir = work() / "names";
    fs::create_directories(dir / "files");
    for (std::size_t i = 0; i < std::size(hostile_members); ++i)
        write_file(fs::path("names") / "files" / hostile_members[i], marker("h-" + std::to_string(i)));
    ASSERT_TRUE(shell(dir, "cd files && find . -type f -print0 | sort -z | sed -z 's|^\\./||' > ../list && "
                           "tar --null -T ../list -cf - | gzip -c > ../in.tgz"));
    const ToolResult r = run({"-z", "-0", "names/in.tgz"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> members;
    for (std::size_t at = 0; at < r.out.size();) {
        // PATH NUL, then fields that start with \< up to their NUL, then the rest of the line.
        const std::size_t path_end = r.out.find('\0', at);
        ASSERT_NE(path_end, std::string::npos) << r.out.substr(at);
        EXPECT_EQ(r.out.substr(at, path_end - at), "names/in.tgz");
        at = path_end + 1;
        std::vector<std::string> fields;
        while (r.out.compare(at, 2, "\\<") == 0) {
            const std::size_t end = r.out.find('\0', at);
            ASSERT_NE(end, std::string::npos);
            fields.push_back(r.out.substr(at + 2, end - at - 2));
            at = end + 1;
        }
        const std::size_t line_end = r.out.find('\n', at);
        ASSERT_NE(line_end, std::string::npos);
        EXPECT_EQ(r.out.substr(at, 14), "1166:marker:h-") << r.out.substr(at, line_end - at);
        at = line_end + 1;
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[0], "gzip");
        ASSERT_EQ(fields[1].substr(0, 4), "tar:");
        members.push_back(fields[1].substr(4));
    }
    std::vector<std::string> expected(std::begin(hostile_members), std::end(hostile_members));
    std::sort(expected.begin(), expected.end());
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, expected);

    // -l: the path alone, NUL-ended; JSON as without -0.
    EXPECT_EQ(run({"-z", "-0", "-l", "names/in.tgz"}).out, std::string("names/in.tgz\0", 13));
    EXPECT_EQ(run({"-z", "-0", "--json", "names/in.tgz"}).out, run({"-z", "--json", "names/in.tgz"}).out);
}

namespace {

// A damaged input, then a good one: what the damaged one held before its
// fault is printed, then one message, then the good one's occurrences.
struct Damaged {
    const char* row;
    const char* tools;
    const char* commands;  // make `bad` from `content` (and `other`: a marker alone)
    const char* chain;     // the layers around content in `bad`
    std::size_t before;    // content's occurrences found before the fault
    const char* message;   // after "sealfind: ROW/bad"
    const char* after;     // found after the fault: other's line after ROW/bad, or ""
};

const Damaged damaged_inputs[] = {
    {"gzip_truncated", "gzip", "gzip -c content > bad; truncate -s 400000 bad", "\\<gzip\\>", 2,
     ": gzip: truncated", ""},
    {"gzip_checksum", "gzip", "gzip -c content > bad; s=$(stat -c %s bad); printf '\\x55' | "
                              "dd of=bad bs=1 seek=$((s - 8)) conv=notrunc status=none; cmp -s bad <(gzip -c content) && exit 1; :",
     "\\<gzip\\>", 4, ": gzip: checksum mismatch", ""},
    {"zstd_truncated", "zstd", "zstd -q -c content > bad; truncate -s 400000 bad", "\\<zstd\\>", 2,
     ": zstd: truncated", ""},
    {"xz_truncated", "xz", "xz -c content > bad; truncate -s 400000 bad", "\\<xz\\>", 2, ": xz: truncated", ""},
    // A member's CRC-32 does not match: its bytes are searched, then said.
    {"zip_checksum", "zip", "zip -q -0 bad.zip content; mv bad.zip bad; printf '\\x01' | dd of=bad bs=1 seek=300 conv=notrunc status=none",
     "\\<zip:content\\>", 4, " (member content): checksum mismatch", ""},
    // A member ends early: its archive ends there.
    {"tar_truncated", "tar", "tar -cf bad content; truncate -s 701000 bad", "\\<tar:content\\>", 3,
     " (member content): truncated", ""},
    // A fault inside a member ends that member alone: the next is read.
    {"gzip_member_truncated", "gzip tar",
     "gzip -c content > content.gz; truncate -s 400000 content.gz; tar -cf bad content.gz other",
     "\\<tar:content.gz\\>\\<gzip\\>", 2, " (member content.gz): gzip: truncated", "\\<tar:other\\>:1166:marker:z-o"},
    {"zip_encrypted", "zip", "zip -q -P secret bad.zip content; zip -q bad.zip other; mv bad.zip bad", "\\<zip:content\\>", 0,
     " (member content): encrypted", "\\<zip:other\\>:1166:marker:z-o"},
    // Deeper than the reader goes: said, nothing of it searched.
    {"too_deep", "gzip", "cp content bad; for i in $(seq 33); do gzip -c bad > next; mv next bad; done", "", 0,
     ": gzip: layers nested too deep", ""},
    // 7z needs to seek back to its start, which no member can.
    {"7z_in_tar", "7z tar", "7z a -bd -bso0 inner.7z content; tar -cf bad inner.7z other", "", 0,
     " (member inner.7z): 7z: cannot seek in this input", "\\<tar:other\\>:1166:marker:z-o"},
};

}  // namespace

TEST_F(SealfindUnpack, DamagedInputsAreSaidInTheirPlaceAndTheOthersSearched)
{
    NEED_TOOLS("gzip");
    write_file("other", marker("z-o"));
    ASSERT_TRUE(shell(work(), "gzip -c content > good.gz"));
    const std::string good = found_as("good.gz\\<gzip\\>");
    for (const Damaged& c : damaged_inputs) {
        if (!tools_present(c.row, c.tools)) continue;
        const fs::path dir = row_folder(c.row);
        fs::copy_file(work() / "other", dir / "other");
        ASSERT_TRUE(shell(dir, c.commands)) << c.row;
        const std::string bad = std::string(c.row) + "/bad";
        // Standard error shares standard output: the message's place shows.
        RunOptions together;
        together.errors_with_output = true;
        const ToolResult r = run({"-z", bad, "good.gz"}, together);
        std::string expected;
        const std::vector<std::string> found = lines_of(found_as(bad + c.chain));
        for (std::size_t at = 0; at < c.before; ++at) expected += found[at] + "\n";
        const std::string message = "sealfind: " + bad + c.message + "\n";
        expected += message;
        if (*c.after != '\0') expected += bad + c.after + "\n";
        expected += good;
        EXPECT_EQ(r.out, expected) << c.row;
        EXPECT_EQ(r.status, 2) << c.row;

        // Alone, and with the streams apart: the message on standard error.
        const ToolResult alone = run({"-z", bad});
        EXPECT_EQ(alone.err, message) << c.row;
        EXPECT_EQ(alone.status, 2) << c.row;
    }
}

TEST_F(SealfindUnpack, OptionsWorkOnUnpackedContent)
{
    NEED_TOOLS("gzip zstd tar");
    write_file("empty-of-markers", std::string(300000, 'x'));
    ASSERT_TRUE(shell(work(), "gzip -c content > a.gz; gzip -c empty-of-markers > b.gz; "
                              "tar -cf - empty-of-markers content | zstd -q -c > c.tar.zst"));
    // -l: each input that holds one, once.
    ToolResult r = run({"-z", "-l", "a.gz", "b.gz", "c.tar.zst"});
    EXPECT_EQ(r.out, "a.gz\nc.tar.zst\n");
    EXPECT_EQ(r.status, 0);
    // -q: nothing printed, found.
    r = run({"-zq", "b.gz", "a.gz"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    r = run({"-z", "-q", "b.gz"});
    EXPECT_EQ(r.status, 1);
    // --id: the one looked for, wherever it is.
    r = run({"-z", "--id", "z-c", "a.gz", "c.tar.zst"});
    EXPECT_EQ(r.out, "a.gz\\<gzip\\>:700000:record:z-c\n"
                     "c.tar.zst\\<zstd\\>\\<tar:content\\>:700000:record:z-c\n");
    EXPECT_EQ(r.status, 0);
    r = run({"-z", "--json", "-l", "c.tar.zst"});
    EXPECT_EQ(r.out, "{\"path\":{\"text\":\"c.tar.zst\"}}\n");

    // Standard input, as no operand and as "-".
    r = run({"-z"}, RunOptions::input_from(work() / "c.tar.zst"));
    EXPECT_EQ(r.out, found_as("(standard input)\\<zstd\\>\\<tar:content\\>"));
    EXPECT_EQ(r.status, 0);
    r = run({"-z", "a.gz", "-"}, RunOptions::input_from(work() / "a.gz"));
    EXPECT_EQ(r.out, found_as("a.gz\\<gzip\\>") + found_as("(standard input)\\<gzip\\>"));
    // Bytes that are not packed: as without -z.
    r = run({"-z"}, RunOptions::input_from(work() / "content"));
    EXPECT_EQ(r.out, found_as("(standard input)"));
    // A file shorter than any format's signature, and an empty one.
    write_file("tiny", "\x1f");
    write_file("nothing", "");
    r = run({"-z", "tiny", "nothing"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

TEST_F(SealfindUnpack, SevenZipOnStandardInputIsRefusedAndTheRestSearched)
{
    NEED_TOOLS("7z gzip");
    ASSERT_TRUE(shell(work(), "7z a -bd -bso0 in.7z content; gzip -c content > a.gz"));
    const ToolResult r = run({"-z", "-", "a.gz"}, RunOptions::input_from(work() / "in.7z"));
    EXPECT_EQ(r.err, "sealfind: (standard input): 7z: cannot seek in this input\n");
    EXPECT_EQ(r.out, found_as("a.gz\\<gzip\\>"));
    EXPECT_EQ(r.status, 2);
}

TEST_F(SealfindUnpack, LinksInArchivesAreNeverFollowed)
{
    NEED_TOOLS("tar");
    // A marker on the host, named by absolute and relative links in a tar.
    write_file("host", marker("z-host"));
    const fs::path dir = work() / "links";
    fs::create_directories(dir);
    ASSERT_TRUE(shell(dir, "ln -s '" + (work() / "host").string() + "' absolute; ln -s ../host relative; "
                           "mkfifo fifo; tar -cf in.tar absolute relative fifo"));
    const ToolResult r = run({"-z", "links/in.tar"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    if (!program_on_path("strace").empty()) {
        // Not even looked at.
        RunOptions traced;
        traced.wrapper = {"strace", "-f", "-qq", "-o", (scratch() / "trace").string(), "-e", "trace=%file"};
        run({"-z", "links/in.tar"}, traced);
        EXPECT_EQ(text_of(scratch() / "trace").find("host"), std::string::npos) << text_of(scratch() / "trace");
    }
}

// A packed file whose reading fails midway: what its first bytes held is
// printed, then the failure in the system's words, then the next input.
TEST_F(SealfindUnpack, AReadFailureInAPackedFileIsSaidAfterWhatItHeld)
{
    NEED_TOOLS("gzip");
    const std::string strace = strace_or_skip();
    if (strace.empty()) GTEST_SKIP() << "strace not found";
    ASSERT_TRUE(shell(work(), "gzip -c content > bad.gz; gzip -c content > good.gz"));
    // Its reads: the first bytes, that tell what it is (by the search, then
    // by the reader), then 256 KiB at a time: the second of those fails.
    RunOptions options;
    options.errors_with_output = true;
    options.wrapper = under_strace(strace, {"-f", "-qq", "-o", "/dev/null", "-P", (work() / "bad.gz").string(), "-e",
                                            "trace=pread64", "-e", "inject=pread64:error=EIO:when=4"});
    const ToolResult r = run({"-z", "bad.gz", "good.gz"}, options);
    const std::string message = "sealfind: bad.gz: " + reason(EIO) + "\n";
    const std::string first = lines_of(found_as("bad.gz\\<gzip\\>"))[0] + "\n";
    EXPECT_EQ(r.out.substr(0, first.size()), first) << r.out;
    const std::size_t said = r.out.find(message);
    ASSERT_NE(said, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(said), message + found_as("good.gz\\<gzip\\>"));
    EXPECT_EQ(r.status, 2);
}

// Packed files spread over the workers come out as the search of one after
// the other, each as the real tools unpack it: the reference unpacks every
// file with its tool and searches the plain bytes.
TEST_F(SealfindUnpack, ATreeOfPackedFilesAgreesWithTheRealToolsOneFileAfterTheOther)
{
    NEED_TOOLS("gzip zstd xz bzip2 tar");
    const fs::path tree = work() / "tree", plain = work() / "plain";
    fs::create_directories(tree);
    fs::create_directories(plain);
    const std::string text = content(content_size);
    std::mt19937 random(7);
    const char* const packers[] = {"gzip -c", "zstd -q -c", "xz -c", "bzip2 -c", "cat"};
    const char* const unpackers[] = {"gzip -dc", "zstd -q -dc", "xz -dc", "bzip2 -dc", "cat"};
    const char* const chains[] = {"\\<gzip\\>", "\\<zstd\\>", "\\<xz\\>", "\\<bzip2\\>", ""};
    std::string expected, make;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back(std::string(1, 'f').append(std::to_string(100 + i)));
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Content cut at random: some files small, read in batches; others
        // past a chunk; markers cut in two at the ends.
        const std::size_t from = random() % (text.size() / 2);
        const std::size_t size = i % 3 == 0 ? random() % 60000 : random() % (text.size() - from);
        write_file(fs::path("plain") / names[i], text.substr(from, size));
        const std::size_t kind = i % std::size(packers);
        make += std::string(packers[kind]) + " plain/" + names[i] + " > tree/" + names[i] + "\n";
        make += std::string(unpackers[kind]) + " tree/" + names[i] + " > plain/" + names[i] + ".back\n";
    }
    ASSERT_TRUE(shell(work(), make));
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t kind = i % std::size(packers);
        const ToolResult one = run({"plain/" + names[i] + ".back"});
        expected += relabel(one.out, "plain/" + names[i] + ".back", "tree/" + names[i] + chains[kind]);
    }
    // A tar.gz of some of them: its members in archive order.
    ASSERT_TRUE(shell(work(), "tar -C plain -cf - f101 f105 f102 | gzip -c > tree/f999"));
    for (const char* member : {"f101", "f105", "f102"}) {
        const ToolResult one = run({std::string("plain/") + member});
        expected += relabel(one.out, std::string("plain/") + member, std::string("tree/f999\\<gzip\\>\\<tar:") + member + "\\>");
    }
    ASSERT_FALSE(expected.empty());
    for (int round = 0; round < 3; ++round) {
        const ToolResult r = run({"-z", "tree"});
        EXPECT_EQ(r.out, expected) << round;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// Packed files each holding more lines than an input may keep waiting for
// its turn: producers and searchers wait on the output, and the lines still
// come out as runs on one file after the other print them.
TEST_F(SealfindUnpack, PackedFilesWithMoreLinesThanWaitStillComeOutInOrder)
{
    NEED_TOOLS("gzip zstd tar");
    fs::create_directories(work() / "many");
    std::mt19937 random(11);
    const std::string one = record("many-lines");
    for (int file = 0; file < 6; ++file) {
        std::string bytes;
        for (int i = 0; i < 1500; ++i) bytes += std::string(random() % 400, 'k') + one;
        write_file("many/f" + std::to_string(file), bytes);
    }
    ASSERT_TRUE(shell(work() / "many", "gzip f1; zstd -q --rm f2; tar -cf f3.tar f4 f5 --remove-files; "
                                       "zstd -q --rm f3.tar; gzip f3.tar.zst"));
    std::string expected;
    for (const char* name : {"f0", "f1.gz", "f2.zst", "f3", "f3.tar.zst.gz"}) {
        const ToolResult one_file = run({"-z", std::string("many/") + name});
        expected += one_file.out;
    }
    EXPECT_GT(std::count(expected.begin(), expected.end(), '\n'), 8000);
    for (int round = 0; round < 3; ++round) {
        const ToolResult r = run({"-z", "many"});
        EXPECT_EQ(r.out, expected) << round;
        EXPECT_EQ(r.status, 0);
    }
}

// Gigabytes of zeros in a few kilobytes, in two layers: time, not memory.
TEST_F(SealfindUnpack, ABombCostsTimeNotMemory)
{
    NEED_TOOLS("zstd time");
    ASSERT_TRUE(shell(work(), "head -c 256M /dev/zero | zstd -q -c | zstd -q -c -19 > bomb"));
    RunOptions measured;
    measured.wrapper = {"time", "-f", "%M", "-o", (scratch() / "peak").string()};
    const ToolResult r = run({"-z", "bomb"}, measured);
    EXPECT_EQ(r.status, 1) << r.err;
    // time's last line (the first may say the status).
    std::string said = text_of(scratch() / "peak");
    while (!said.empty() && said.back() == '\n') said.pop_back();
    const long peak_kib = std::atol(said.substr(said.rfind('\n') + 1).c_str());
    EXPECT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, 64 * 1024) << "peak resident memory in KiB";
}

#endif
