// The layer reader over streams and archives made by the real tools
// (gzip, zstd, xz, bzip2, lz4, zip, tar, bsdtar, 7z) with
// layer_fixtures.sh: on POSIX at test time, in the test's own temporary
// folder; on Windows at build time, into layer-fixtures beside the test
// program, since the tools are not there under Wine. A row whose tool was
// missing is skipped with its reason, unless SEALFORGE_REQUIRE_ARCHIVERS=1
// (CI) makes that a failure.
#include "layer_reader.hpp"
#include "sanitizers.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string chain_text(const layers::Chain& chain)
{
    if (chain.depth == 0)
        return "-";
    std::string text;
    for (std::size_t i = 0; i < chain.depth; ++i) {
        const layers::Layer& layer = chain.layers[i];
        if (i > 0)
            text += ':';
        text += layers::format_name(layer.format);
        if (layer.has_member) {
            text += '[';
            text.append(reinterpret_cast<const char*>(layer.member), layer.member_size);
            text += ']';
        }
    }
    return text;
}

// A pax or zip member's name stored as bytes that are not UTF-8, as the
// reader gives it: as stored, but on Windows as the UTF-8 of those bytes
// read as Latin-1 (see layer_names.hpp).
std::string not_utf8_name(const std::string& stored)
{
#ifdef _WIN32
    std::string text;
    for (unsigned char c : stored) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xc0 | c >> 6);
            text += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return text;
#else
    return stored;
#endif
}

struct ContentRun {
    std::string chain;
    std::uint64_t offset;
    std::string bytes;
};

// Collects what the reader says, and checks how it says it: runs in order,
// offsets without gaps, finish() after each run and before anything else.
class Collector final : public layers::Consumer {
public:
    explicit Collector(std::size_t capacity = 64 << 10, long stop_after = -1)
        : memory_(capacity), stop_after_(stop_after)
    {
    }
    layers::Block block() override { return layers::Block{memory_.data(), memory_.size()}; }
    bool take(const layers::Chain& chain, std::uint64_t offset, std::size_t size) override
    {
        std::string text = chain_text(chain);
        EXPECT_GT(size, 0u);
        EXPECT_LE(size, memory_.size());
        if (open_) {
            EXPECT_EQ(runs.back().chain, text) << "a run changed its chain without finish()";
            EXPECT_EQ(runs.back().offset + runs.back().bytes.size(), offset) << "a gap or overlap in " << text;
        } else {
            runs.push_back(ContentRun{text, offset, {}});
            open_ = true;
        }
        runs.back().bytes.append(reinterpret_cast<const char*>(memory_.data()), size);
        return stop_after_ < 0 || --stop_after_ > 0;
    }
    bool finish(const layers::Chain& chain) override
    {
        EXPECT_TRUE(open_) << "finish() without a run";
        if (open_) {
            EXPECT_EQ(runs.back().chain, chain_text(chain));
        }
        open_ = false;
        return true;
    }
    void failure(const layers::Chain& chain, layers::Problem problem, const char*) override
    {
        EXPECT_FALSE(open_) << "a failure inside an unfinished run";
        failures.push_back(chain_text(chain) + " " + layers::problem_text(problem));
    }
    // The content of each chain, runs of one chain joined.
    std::map<std::string, std::string> contents() const
    {
        std::map<std::string, std::string> all;
        for (const ContentRun& run : runs)
            all[run.chain] += run.bytes;
        return all;
    }
    std::vector<ContentRun> runs;
    std::vector<std::string> failures;

private:
    std::vector<unsigned char> memory_;
    long stop_after_;
    bool open_ = false;
};

// A file as the outermost input; `seekable` false makes it a pipe's like,
// `fail_after` makes reading fail past that many bytes.
class FileSource final : public layers::Source {
public:
    FileSource(const std::filesystem::path& path, bool seekable = true, long fail_after = -1)
#ifdef _WIN32
        : file_(_wfopen(path.c_str(), L"rb")),
#else
        : file_(std::fopen(path.c_str(), "rb")),
#endif
          seekable_(seekable), fail_after_(fail_after)
    {
    }
    ~FileSource()
    {
        if (file_)
            std::fclose(file_);
    }
    bool opened() const { return file_ != nullptr; }
    std::int64_t read(unsigned char* into, std::size_t capacity) override
    {
        if (fail_after_ >= 0 && read_ + static_cast<long>(capacity) > fail_after_) {
            if (read_ >= fail_after_)
                return -1;
            capacity = static_cast<std::size_t>(fail_after_ - read_);
        }
        std::size_t n = std::fread(into, 1, capacity, file_);
        read_ += static_cast<long>(n);
        return static_cast<std::int64_t>(n);
    }
    bool restart() override
    {
        read_ = 0;
        return seekable_ && std::fseek(file_, 0, SEEK_SET) == 0;
    }
    std::int64_t size() override { return -1; }

private:
    std::FILE* file_;
    bool seekable_;
    long fail_after_;
    long read_ = 0;
};

class LayerReader : public testing::Test {
protected:
#ifdef _WIN32
    // Made at build time, beside the test program.
    void SetUp() override
    {
        wchar_t self[32768];
        DWORD length = GetModuleFileNameW(nullptr, self, 32768);
        inputs_ = std::filesystem::path(std::wstring(self, length)).parent_path() / "layer-fixtures";
    }
    void TearDown() override {}
    bool inputs(const char* group)
    {
        group_ = inputs_ / group;
        return true;
    }
#else
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        std::string where = std::string(base && *base ? base : "/tmp") + "/layer-reader-XXXXXX";
        std::vector<char> name(where.begin(), where.end());
        name.push_back(0);
        ASSERT_NE(mkdtemp(name.data()), nullptr) << where;
        inputs_ = name.data();
    }
    void TearDown() override { std::system(("rm -rf '" + inputs_.string() + "'").c_str()); }
    // Makes the inputs of a group of rows now, in the temporary folder.
    bool inputs(const char* group)
    {
        group_ = inputs_ / group;
        std::string command = std::string("bash '" LAYER_FIXTURES_SCRIPT "' '") + inputs_.string() + "' " + group;
        bool made = std::system(command.c_str()) == 0;
        EXPECT_TRUE(made) << command;
        return made;
    }
#endif

    // Enters a row of the group: true when its inputs are there; else it is
    // skipped for want of a tool (or fails in CI), or fails with the
    // messages of the commands that should have made it.
    bool enter(const char* row)
    {
        row_ = group_ / row;
        std::filesystem::path marker = group_ / (std::string(row) + ".missing");
        if (std::filesystem::exists(marker)) {
            std::string tool = text(marker);
            while (!tool.empty() && tool.back() == '\n')
                tool.pop_back();
            const char* require = std::getenv("SEALFORGE_REQUIRE_ARCHIVERS");
            if (require && std::string(require) == "1")
                ADD_FAILURE() << row << ": " << tool << " is missing and SEALFORGE_REQUIRE_ARCHIVERS=1";
            std::printf("skipped %s: %s is missing\n", row, tool.c_str());
            return false;
        }
        marker = group_ / (std::string(row) + ".failed");
        if (std::filesystem::exists(marker)) {
            ADD_FAILURE() << row << ": the commands that make its inputs failed:\n" << text(marker);
            return false;
        }
        bool there = std::filesystem::exists(row_);
        EXPECT_TRUE(there) << "no inputs for " << row;
        return there;
    }
    // A group whose one row must be there, or the test skips (or fails).
    void require(const char* group, const char* row)
    {
        if (!inputs(group) || !enter(row))
            GTEST_SKIP() << "no inputs for " << group << "/" << row;
    }

    static std::string text(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::filesystem::path path(const std::string& name) const { return row_ / name; }
    // A file of the current row, and one of the group's plain files.
    std::string file(const std::string& name) const { return text(path(name)); }
    std::string group_file(const std::string& name) const { return text(group_ / name); }
    layers::Outcome read(const std::string& name, Collector& collector, bool seekable = true)
    {
        FileSource source(path(name), seekable);
        EXPECT_TRUE(source.opened()) << name;
        if (!source.opened())
            return layers::Outcome::failed;
        return reader_.read(source, collector);
    }

    // Reads the current row's `in`: complete, with no failure, one run of
    // `chain` that holds `content` from its start.
    void expect_one_run(const std::string& chain, const std::string& content)
    {
        Collector collector;
        EXPECT_EQ(read("in", collector), layers::Outcome::complete);
        EXPECT_TRUE(collector.failures.empty()) << collector.failures[0];
        ASSERT_EQ(collector.runs.size(), 1u);
        EXPECT_EQ(collector.runs[0].chain, chain);
        EXPECT_EQ(collector.runs[0].offset, 0u);
        EXPECT_TRUE(collector.runs[0].bytes == content) << "the content differs";
    }

    std::filesystem::path inputs_, group_, row_;
    layers::Reader reader_;
};

struct Row {
    const char* what;
    const char* row;  // its inputs' folder: `in` made from `content` (and `more`)
    const char* chain;
};

TEST_F(LayerReader, EveryFormatAloneGivesTheContentOnce)
{
    const Row rows[] = {
        {"gzip", "gzip", "gzip"},
        {"zstd", "zstd", "zstd"},
        {"xz", "xz", "xz"},
        {"lzma", "lzma", "lzma"},
        {"bzip2", "bzip2", "bzip2"},
        {"lz4", "lz4", "lz4"},
        {"zip deflated", "zip-deflated", "zip[content]"},
        {"zip stored", "zip-stored", "zip[content]"},
        {"zip from a pipe (sizes after the data)", "zip-pipe", "zip[-]"},
        {"tar gnu", "tar-gnu", "tar[content]"},
        {"tar pax", "tar-pax", "tar[content]"},
        {"tar ustar", "tar-ustar", "tar[content]"},
        {"tar v7", "tar-v7", "tar[content]"},
        {"cpio newc", "cpio-newc", "cpio[content]"},
        {"cpio odc", "cpio-odc", "cpio[content]"},
        {"cpio binary", "cpio-bin", "cpio[content]"},
        {"7z", "7z", "7z[content]"},
        {"7z stored", "7z-stored", "7z[content]"},
    };
    ASSERT_TRUE(inputs("every_format"));
    std::string content = group_file("content");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (enter(row.row))
            expect_one_run(row.chain, content);
    }
}

TEST_F(LayerReader, ConcatenatedStreamsAndFramesAreOneContent)
{
    const Row rows[] = {
        {"gzip members", "gzip", "gzip"},
        {"zstd frames", "zstd", "zstd"},
        {"zstd frames without checksum", "zstd-no-check", "zstd"},
        {"xz streams with padding", "xz-padded", "xz"},
        {"bzip2 streams", "bzip2", "bzip2"},
        {"lz4 frames", "lz4", "lz4"},
    };
    ASSERT_TRUE(inputs("concatenated"));
    std::string content = group_file("content") + group_file("more");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (enter(row.row))
            expect_one_run(row.chain, content);
    }
}

TEST_F(LayerReader, NestedLayersAreUnpackedToTheInnermost)
{
    const Row rows[] = {
        {"a zst in a zip in a tar.gz", "zst-zip-tar-gz", "gzip:tar[inner.zip]:zip[c.zst]:zstd"},
        {"a gz in a zip", "gz-zip", "zip[c.gz]:gzip"},
        // (A 7z inside a stream is read by starting the stream again.)
        {"a tar.xz in a 7z in a bz2", "txz-7z-bz2", "bzip2:7z[t.txz]:xz:tar[content]"},
        {"a cpio in a tar.lz4 in a zip", "cpio-tar-lz4-zip", "zip[t.tar.lz4]:lz4:tar[c.cpio]:cpio[content]"},
    };
    ASSERT_TRUE(inputs("nested"));
    std::string content = group_file("content");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (enter(row.row))
            expect_one_run(row.chain, content);
    }
}

TEST_F(LayerReader, BytesCrossEveryBlockBoundaryIntact)
{
    require("blocks", "tar-xz");
    std::string one = group_file("one"), two = group_file("two");
    for (std::size_t capacity : {std::size_t(1), std::size_t(7), std::size_t(4099), std::size_t(1) << 20}) {
        SCOPED_TRACE(capacity);
        Collector collector(capacity);
        EXPECT_EQ(read("in", collector), layers::Outcome::complete);
        ASSERT_EQ(collector.runs.size(), 2u);
        EXPECT_EQ(collector.runs[0].chain, "xz:tar[one]");
        EXPECT_TRUE(collector.runs[0].bytes == one);
        EXPECT_EQ(collector.runs[1].chain, "xz:tar[two]");
        EXPECT_TRUE(collector.runs[1].bytes == two);
    }
}

struct Damage {
    const char* what;
    const char* row;      // its inputs' folder: `in`, damaged
    const char* failure;  // the one failure expected
    const char* whole;    // a chain whose content must come whole, or ""
    const char* part;     // a chain whose content may stop short (a prefix), or ""
    layers::Outcome outcome;
};

TEST_F(LayerReader, DamagedInputsGiveWhatCameBeforeThenOneFailure)
{
    const Damage rows[] = {
        {"truncated gzip", "truncated-gzip", "gzip truncated", "", "gzip", layers::Outcome::failed},
        {"gzip CRC-32", "gzip-crc", "gzip checksum mismatch", "gzip", "", layers::Outcome::failed},
        {"zstd checksum", "zstd-checksum", "zstd checksum mismatch", "", "zstd", layers::Outcome::failed},
        {"xz check", "xz-check", "xz corrupt data", "", "xz", layers::Outcome::failed},
        {"truncated bzip2", "truncated-bzip2", "bzip2 truncated", "", "bzip2", layers::Outcome::failed},
        {"truncated tar.zst", "truncated-tar-zst", "zstd truncated", "", "zstd:tar[content]", layers::Outcome::failed},
        {"truncated tar", "truncated-tar", "tar[content] truncated", "", "tar[content]", layers::Outcome::failed},
        {"zip member CRC-32, the next member read", "zip-crc", "zip[a] checksum mismatch", "zip[content]", "zip[a]",
         layers::Outcome::complete},
        {"a truncated gzip in a zip, the next member read", "cut-gzip-in-zip", "zip[cut.gz]:gzip truncated",
         "zip[content]", "zip[cut.gz]:gzip", layers::Outcome::complete},
        {"a tar.gz cut inside its tar", "cut-tar-gz", "gzip:tar[content] truncated", "", "gzip:tar[content]",
         layers::Outcome::failed},
        {"truncated 7z", "truncated-7z", "7z truncated", "", "", layers::Outcome::failed},
    };
    ASSERT_TRUE(inputs("damaged"));
    std::string content = group_file("content");
    for (const Damage& row : rows) {
        SCOPED_TRACE(row.what);
        if (!enter(row.row))
            continue;
        Collector collector;
        EXPECT_EQ(read("in", collector), row.outcome);
        ASSERT_EQ(collector.failures.size(), 1u);
        // 7z's own words for a cut archive vary; its chain is what matters.
        if (std::string(row.what) == "truncated 7z") {
            EXPECT_EQ(collector.failures[0].rfind("7z ", 0), 0u) << collector.failures[0];
        } else {
            EXPECT_EQ(collector.failures[0], row.failure);
        }
        auto all = collector.contents();
        if (*row.whole) {
            EXPECT_TRUE(all[row.whole] == content) << row.whole << " is not whole";
        }
        if (*row.part && std::string(row.failure).find("checksum") == std::string::npos) {
            // (A content whose checksum failed was damaged: no prefix.)
            const std::string& part = all[row.part];
            EXPECT_LT(part.size(), content.size() + 1);
            EXPECT_TRUE(content.compare(0, part.size(), part) == 0) << row.part << " is not a prefix of the content";
        }
        for (const auto& [chain, bytes] : all)
            EXPECT_TRUE(chain == row.whole || chain == row.part) << "unexpected content of " << chain;
    }
}

TEST_F(LayerReader, AnEncryptedMemberIsNamedAndTheOthersRead)
{
    ASSERT_TRUE(inputs("encrypted"));
    if (enter("zip")) {
        Collector collector;
        EXPECT_EQ(read("in", collector), layers::Outcome::complete);
        EXPECT_EQ(collector.failures, std::vector<std::string>{"zip[content] encrypted"});
        ASSERT_EQ(collector.runs.size(), 1u);
        EXPECT_EQ(collector.runs[0].chain, "zip[other]");
        EXPECT_EQ(collector.runs[0].bytes, "not secret");
    }
    if (enter("7z")) {
        Collector collector;
        read("in", collector);
        ASSERT_EQ(collector.failures.size(), 1u);
        EXPECT_EQ(collector.failures[0], "7z[content] encrypted");
        EXPECT_TRUE(collector.runs.empty());
    }
}

TEST_F(LayerReader, HostileNamesComeExactlyAsStored)
{
    require("hostile_names", "archives");
    // (The names layer_fixtures.sh gives its files, each holding "content of NAME".)
    const std::string names[] = {"line\nfeed", "\x1b[31mred\x1b[0m", "bad\xff\xfe", "tab\tand \"quotes\"", "-n"};
    const std::string& not_utf8 = names[2];
    Collector collector;
    EXPECT_EQ(read("in.tar", collector), layers::Outcome::complete);
    auto all = collector.contents();
    for (const std::string& name : names)
        EXPECT_EQ(all["tar[" + name + "]"], "content of " + name);
    Collector up, absolute;
    read("up.tar", up);
    read("abs.tar", absolute);
    EXPECT_EQ(up.contents()["tar[../../-n]"], "content of -n");
    EXPECT_EQ(absolute.contents()["tar[/etc/-n]"], "content of -n");
    Collector zipped;
    read("in.zip", zipped);
    for (const std::string& name : names) {
        std::string read_as = name == not_utf8 ? not_utf8_name(name) : name;
        EXPECT_EQ(zipped.contents()["zip[" + read_as + "]"], "content of " + name);
    }
}

// Names outside ASCII come as stored: bytes where the format stores bytes
// (tar, cpio, a zip without its UTF-8 flag), UTF-8 where it stores Unicode
// (a pax header, a zip flagged UTF-8, 7z's UTF-16); the same on Windows but
// for a pax or zip name that is not UTF-8.
TEST_F(LayerReader, NamesOutsideAsciiComeAsStored)
{
    struct Names {
        const char* what;
        const char* row;
        const char* format;
        const char* not_utf8;  // the name of bad\xff\xfe, where there is one
    };
    const char* as_stored = "bad\xff\xfe";
    std::string as_read = not_utf8_name(as_stored);
    const char* as_latin1 = as_read.c_str();
    const Names rows[] = {
        {"GNU tar", "tar-gnu", "tar", as_stored},
        {"pax tar", "tar-pax", "tar", as_latin1},
        {"zip, names as bytes", "zip", "zip", as_latin1},
        {"zip flagged UTF-8", "zip-utf8", "zip", nullptr},
        {"cpio", "cpio", "cpio", as_stored},
        {"7z, names in UTF-16", "7z", "7z", nullptr},
    };
    ASSERT_TRUE(inputs("foreign_names"));
    for (const Names& row : rows) {
        SCOPED_TRACE(row.what);
        if (!enter(row.row))
            continue;
        Collector collector;
        // errno as a failed allocation before may leave it: where a name
        // does not convert, the archive library takes a stale ENOMEM for
        // its own and ends the process.
        errno = ENOMEM;
        EXPECT_EQ(read("in", collector), layers::Outcome::complete);
        EXPECT_TRUE(collector.failures.empty());
        auto all = collector.contents();
        std::string format = row.format;
        EXPECT_EQ(all[format + "[caf\xc3\xa9]"], "c");
        EXPECT_EQ(all[format + "[\xe6\x97\xa5\xe6\x9c\xac]"], "n");
        if (row.not_utf8) {
            EXPECT_EQ(all[format + "[" + row.not_utf8 + "]"], "b");
        }
        EXPECT_EQ(all.size(), row.not_utf8 ? 3u : 2u);
        for (const auto& [chain, bytes] : all)
            EXPECT_EQ(bytes.size(), 1u) << "an unexpected name: " << chain;
    }
}

TEST_F(LayerReader, LinksDevicesAndFifosAreSkippedNeverFollowed)
{
    // (A folder box/ holding a file, links to it and to a host file, a FIFO
    // and, made as root, a device: in.tar, in.cpio and in.zip of it.)
    require("links", "archives");
    for (const char* archive : {"in.tar", "in.cpio"}) {
        SCOPED_TRACE(archive);
        Collector collector;
        EXPECT_EQ(read(archive, collector), layers::Outcome::complete);
        EXPECT_TRUE(collector.failures.empty());
        ASSERT_EQ(collector.runs.size(), 1u);  // the file, once
        EXPECT_EQ(collector.runs[0].bytes, "plain\n");
    }
    // A zip read as a stream tells a link from a file only in its central
    // directory, at the end: a link member is its stored text, the path,
    // and the file it names is never read.
    Collector zipped;
    EXPECT_EQ(read("in.zip", zipped), layers::Outcome::complete);
    for (const ContentRun& run : zipped.runs) {
        EXPECT_EQ(run.bytes.find("TOP-SECRET"), std::string::npos) << run.chain;
        EXPECT_TRUE(run.bytes == "plain\n" || run.bytes.find("host/secret") != std::string::npos) << run.chain;
    }
    EXPECT_EQ(zipped.runs.size(), 4u);
}

TEST_F(LayerReader, ASparseMemberIsItsWholeContentWithHoles)
{
    // (sparse: 3 MiB with DATA at 2 MiB and END at its end, holes between.)
    ASSERT_TRUE(inputs("sparse"));
    std::string expected = group_file("sparse");
    ASSERT_EQ(expected.size(), 3u << 20);
    for (const char* format : {"gnu", "pax"}) {
        SCOPED_TRACE(format);
        if (!enter(format))
            continue;
        Collector collector;
        EXPECT_EQ(read("in", collector), layers::Outcome::complete);
        ASSERT_EQ(collector.runs.size(), 1u);
        EXPECT_EQ(collector.runs[0].chain, "tar[sparse]");
        EXPECT_TRUE(collector.runs[0].bytes == expected);
    }
}

TEST_F(LayerReader, BytesAfterAStreamArePlainBytesOfTheLayerAround)
{
    // (in: content gzipped, then TRAILER; in.zst: in, compressed.)
    require("trailing", "gzip");
    std::string content = group_file("content");
    std::uint64_t compressed = file("in").size() - 7;
    Collector collector;
    EXPECT_EQ(read("in", collector), layers::Outcome::complete);
    ASSERT_EQ(collector.runs.size(), 2u);
    EXPECT_EQ(collector.runs[0].chain, "gzip");
    EXPECT_TRUE(collector.runs[0].bytes == content);
    EXPECT_EQ(collector.runs[1].chain, "-");
    EXPECT_EQ(collector.runs[1].offset, compressed);
    EXPECT_EQ(collector.runs[1].bytes, "TRAILER");
    EXPECT_TRUE(collector.failures.empty());

    // A gz inside a zst, with trailing bytes inside the zst's content.
    Collector nested;
    EXPECT_EQ(read("in.zst", nested), layers::Outcome::complete);
    ASSERT_EQ(nested.runs.size(), 2u);
    EXPECT_EQ(nested.runs[1].chain, "zstd");
    EXPECT_EQ(nested.runs[1].offset, compressed);
    EXPECT_EQ(nested.runs[1].bytes, "TRAILER");
}

TEST_F(LayerReader, PlainBytesPassThroughWithoutLayers)
{
    // (tiny: "x"; empty; almost-gzip: gzip's magic, then "not really".)
    require("plain", "files");
    ASSERT_EQ(file("almost-gzip"), std::string("\x1f\x8b", 2) + "not really");
    for (const char* name : {"content", "tiny", "almost-gzip"}) {
        Collector collector;
        EXPECT_EQ(read(name, collector), layers::Outcome::complete);
        ASSERT_EQ(collector.runs.size(), 1u);
        EXPECT_EQ(collector.runs[0].chain, "-");
        EXPECT_TRUE(collector.runs[0].bytes == file(name));
    }
    Collector collector;
    EXPECT_EQ(read("empty", collector), layers::Outcome::complete);
    EXPECT_TRUE(collector.runs.empty());
}

TEST_F(LayerReader, LayersDeeperThanTheLimitFailAtTheLimit)
{
    // (in: "inside", gzipped 40 times over.)
    require("deep", "gzip");
    Collector collector;
    EXPECT_EQ(read("in", collector), layers::Outcome::failed);
    std::string chain;
    for (std::size_t i = 0; i < layers::max_depth; ++i)
        chain += i ? ":gzip" : "gzip";
    EXPECT_EQ(collector.failures, std::vector<std::string>{chain + " layers nested too deep"});
    EXPECT_TRUE(collector.runs.empty());
}

TEST_F(LayerReader, A7zNeedsAnInputThatCanStartAgain)
{
    // (in: a 7z of 900 KiB of text and 400 KiB of random bytes.)
    require("seeking", "7z");
    Collector seekable, pipe;
    EXPECT_EQ(read("in", seekable), layers::Outcome::complete);
    EXPECT_EQ(seekable.runs.size(), 2u);
    EXPECT_EQ(read("in", pipe, false), layers::Outcome::failed);
    EXPECT_EQ(pipe.failures, std::vector<std::string>{"7z cannot seek in this input"});
}

TEST_F(LayerReader, ASourceFaultComesAfterTheBytesBeforeIt)
{
    require("source_fault", "gzip");
    std::string content = group_file("content");
    FileSource source(path("in"), true, 150000);
    Collector collector;
    EXPECT_EQ(reader_.read(source, collector), layers::Outcome::failed);
    EXPECT_EQ(collector.failures, std::vector<std::string>{"- read error"});
    ASSERT_EQ(collector.runs.size(), 1u);
    EXPECT_GT(collector.runs[0].bytes.size(), 0u);
    EXPECT_TRUE(content.compare(0, collector.runs[0].bytes.size(), collector.runs[0].bytes) == 0);
}

TEST_F(LayerReader, AConsumerThatStopsEndsTheReading)
{
    // (in: a zip of two members of 300 KiB.)
    require("consumer_stop", "zip");
    Collector collector(4096, 2);
    EXPECT_EQ(read("in", collector), layers::Outcome::stopped);
    ASSERT_EQ(collector.runs.size(), 1u);
    EXPECT_EQ(collector.runs[0].bytes.size(), 8192u);
    EXPECT_TRUE(collector.failures.empty());
}

// Counts the bytes in one block lent again and again.
struct Counter final : layers::Consumer {
    unsigned char memory[1 << 16];
    unsigned long long total = 0;
    bool failed = false;
    layers::Block block() override { return layers::Block{memory, sizeof memory}; }
    bool take(const layers::Chain&, std::uint64_t, std::size_t size) override
    {
        total += size;
        return true;
    }
    bool finish(const layers::Chain&) override { return true; }
    void failure(const layers::Chain&, layers::Problem, const char*) override
    {
        total = 0;
        failed = true;
    }
};

// How many bytes of innermost content the input at `path` holds, and the
// peak memory (KiB) that reading it took: how far the peak resident size
// rose above what was resident before. On Linux a child reads it, its peak
// set back to what it holds from the start (what it shares with this
// process, a lot under a sanitizer); on Windows this process does, and the
// suite runs this test in a process of its own, where the peak before is
// what is resident.
struct Measured {
    unsigned long long total = 0;
    long long peak_kib = -1;
    bool failed = false;
};
#ifndef _WIN32
// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 if there is none.
long long status_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atoll(line.c_str() + std::strlen(field));
    return -1;
}
#endif
Measured read_measured(const std::filesystem::path& path)
{
    Measured measured;
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS before{}, after{};
    EXPECT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before));
    {
        static Counter counter;
        counter.total = 0;
        counter.failed = false;
        layers::Reader reader;
        FileSource source(path);
        EXPECT_TRUE(source.opened());
        reader.read(source, counter);
        measured.total = counter.total;
        measured.failed = counter.failed;
    }
    EXPECT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after));
    measured.peak_kib = static_cast<long long>(after.PeakWorkingSetSize - before.WorkingSetSize) / 1024;
#else
    int channel[2];
    if (pipe(channel) != 0) {
        ADD_FAILURE() << "pipe";
        return measured;
    }
    pid_t child = fork();
    if (child == 0) {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak, back to what is resident
        long long before = status_kib("VmRSS:");
        static Counter counter;
        layers::Reader reader;
        FileSource source(path);
        reader.read(source, counter);
        long long peak = status_kib("VmHWM:");
        Measured result{counter.total, before < 0 || peak < 0 ? -1 : peak - before, counter.failed};
        ssize_t written = ::write(channel[1], &result, sizeof result);
        _exit(written == sizeof result ? 0 : 1);
    }
    close(channel[1]);
    EXPECT_GE(child, 0);
    EXPECT_EQ(::read(channel[0], &measured, sizeof measured), static_cast<ssize_t>(sizeof measured));
    close(channel[0]);
    int status = 0;
    if (child > 0) {
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
    }
#endif
    return measured;
}

// Bombs: gigabytes of zeros in a few megabytes, nested or not; or a
// header whose sizes ask the archive library to hold what follows whole.
TEST_F(LayerReader, ABombCostsTimeNotMemory)
{
    struct Bomb {
        const char* what;
        const char* row;
        unsigned long long total;
        bool fails;
    };
    const Bomb rows[] = {
        {"a gigabyte of zeros in a .zst in a tar, gzipped", "zst-tar-gz", 1ull << 30, false},
        {"256 MiB of zeros in a 7z, whose reading seeks", "7z", 256ull << 20, false},
        {"a cpio name of 4 GiB over a gigabyte of zeros, in a .zst", "cpio-name", 0, true},
    };
    ASSERT_TRUE(inputs("bomb"));
    for (const Bomb& row : rows) {
        SCOPED_TRACE(row.what);
        if (!enter(row.row))
            continue;
        EXPECT_LT(file("in").size(), 1u << 20);
        Measured measured = read_measured(path("in"));
        EXPECT_EQ(measured.total, row.total);
        EXPECT_EQ(measured.failed, row.fails);
        // (The library's allocation of what a header asks for, untouched
        // here, is poisoned and freed by a sanitizer: its shadow is the
        // sanitizer's memory, not the reader's.)
        if (row.fails && sanitized)
            continue;
        // The test program itself, the layers' buffers and decoders: far
        // below the content, and what it would be for a megabyte.
        EXPECT_GE(measured.peak_kib, 0);
        EXPECT_LT(measured.peak_kib, 64 * 1024) << "peak resident KiB";
    }
}

// Against a reference: every member extracted by bsdtar (which reads every
// one of these formats) compared with what the reader gives for its name.
TEST_F(LayerReader, MembersMatchWhatTheRealToolsExtract)
{
    // (A tree of eight files, one empty, of 0 to 1 MiB; in each row `in` is
    // an archive of it, reference/ what bsdtar extracts from that, and
    // listing the extracted files' names.)
    const char* rows[] = {"tar-gz", "tar-xz", "zip", "7z", "cpio-newc", "pax-gz"};
    ASSERT_TRUE(inputs("reference"));
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        if (!enter(row))
            continue;
        Collector collector;
        EXPECT_EQ(read("in", collector), layers::Outcome::complete);
        EXPECT_TRUE(collector.failures.empty());
        std::map<std::string, std::string> got;
        for (const ContentRun& run : collector.runs) {
            std::size_t open = run.chain.find('[');
            std::string name = run.chain.substr(open + 1, run.chain.find(']') - open - 1);
            got[name] += run.bytes;
        }
        std::istringstream listing(file("listing"));
        std::string name;
        std::size_t files = 0;
        while (std::getline(listing, name)) {
            ++files;
            std::string reference = file("reference/" + name);
            if (reference.empty()) {
                EXPECT_EQ(got.count(name), 0u) << name;  // no bytes, no run
            } else {
                EXPECT_TRUE(got[name] == reference) << name << " differs from the extracted file";
            }
        }
        EXPECT_EQ(files, 8u);
        EXPECT_EQ(got.size(), 7u);
    }
}

} // namespace
