// The layer reader over streams and archives made by the real tools
// (gzip, zstd, xz, bzip2, lz4, zip, tar, bsdtar, 7z) in a temporary folder.
// A row whose tool is missing is skipped with its reason, unless
// SEALFORGE_REQUIRE_ARCHIVERS=1 (CI) makes that a failure.
#include "layer_reader.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
        text += (i ? ":" : "") + std::string(layers::format_name(layer.format));
        if (layer.has_member)
            text += "[" + std::string(reinterpret_cast<const char*>(layer.member), layer.member_size) + "]";
    }
    return text;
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
    FileSource(const std::string& path, bool seekable = true, long fail_after = -1)
        : file_(std::fopen(path.c_str(), "rb")), seekable_(seekable), fail_after_(fail_after)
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
    void SetUp() override
    {
        char pattern[] = "/tmp/layer-reader-XXXXXX";
        const char* base = std::getenv("TMPDIR");
        std::string where = std::string(base && *base ? base : "/tmp") + "/layer-reader-XXXXXX";
        std::vector<char> name(where.begin(), where.end());
        name.push_back(0);
        ASSERT_NE(mkdtemp(name.data()), nullptr) << pattern;
        dir_ = name.data();
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Runs a shell command in the folder; true when it succeeded.
    bool sh(const std::string& command)
    {
        std::string line = "cd '" + dir_ + "' && { " + command + " ; } >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }
    // Whether every tool is there; else the row is skipped (or fails in CI).
    bool have(const std::string& tools, std::string& missing)
    {
        std::istringstream words(tools);
        std::string tool;
        while (words >> tool)
            if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
                missing = tool;
                const char* require = std::getenv("SEALFORGE_REQUIRE_ARCHIVERS");
                if (require && std::string(require) == "1")
                    ADD_FAILURE() << tool << " is missing and SEALFORGE_REQUIRE_ARCHIVERS=1";
                return false;
            }
        return true;
    }
    // Whether a table's row is skipped for want of a tool (and says so).
    bool skipped(const char* what, const char* tools)
    {
        std::string missing;
        if (have(tools, missing))
            return false;
        std::printf("skipped %s: %s is missing\n", what, missing.c_str());
        return true;
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string file(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    layers::Outcome read(const std::string& name, Collector& collector, bool seekable = true)
    {
        FileSource source(path(name), seekable);
        EXPECT_TRUE(source.opened()) << name;
        return reader_.read(source, collector);
    }
    // Text-like content that compresses, over several of the reader's
    // 256 KiB input buffers.
    std::string make_content(const std::string& name, int kib = 600)
    {
        EXPECT_TRUE(sh("head -c " + std::to_string(kib * 3 / 4) + "K /dev/urandom | base64 > " + name));
        return file(name);
    }

    std::string dir_;
    layers::Reader reader_;
};

struct Row {
    const char* what;
    const char* tools;
    const char* command;  // makes `in` from `content` (and `more`)
    const char* chain;
};

TEST_F(LayerReader, EveryFormatAloneGivesTheContentOnce)
{
    const Row rows[] = {
        {"gzip", "gzip", "gzip -c content > in", "gzip"},
        {"zstd", "zstd", "zstd -q -c content > in", "zstd"},
        {"xz", "xz", "xz -c content > in", "xz"},
        {"lzma", "xz", "xz --format=lzma -c content > in", "lzma"},
        {"bzip2", "bzip2", "bzip2 -c content > in", "bzip2"},
        {"lz4", "lz4", "lz4 -q -c content > in", "lz4"},
        {"zip deflated", "zip", "zip -q in.zip content && mv in.zip in", "zip[content]"},
        {"zip stored", "zip", "zip -q -0 in.zip content && mv in.zip in", "zip[content]"},
        {"zip from a pipe (sizes after the data)", "zip", "zip -q - - < content > in", "zip[-]"},
        {"tar gnu", "tar", "tar --format=gnu -cf in content", "tar[content]"},
        {"tar pax", "tar", "tar --format=pax -cf in content", "tar[content]"},
        {"tar ustar", "tar", "tar --format=ustar -cf in content", "tar[content]"},
        {"tar v7", "tar", "tar --format=v7 -cf in content", "tar[content]"},
        {"cpio newc", "bsdtar", "bsdtar --format newc -cf in content", "cpio[content]"},
        {"cpio odc", "bsdtar", "bsdtar --format odc -cf in content", "cpio[content]"},
        {"cpio binary", "bsdtar", "bsdtar --format bin -cf in content", "cpio[content]"},
        {"7z", "7z", "7z a -bd -bso0 in.7z content && mv in.7z in", "7z[content]"},
        {"7z stored", "7z", "7z a -bd -bso0 -mx0 in.7z content && mv in.7z in", "7z[content]"},
    };
    std::string content = make_content("content");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (skipped(row.what, row.tools))
            continue;
        sh("rm -f in");
        ASSERT_TRUE(sh(row.command));
        Collector collector;
        EXPECT_EQ(read("in", collector), layers::Outcome::complete);
        ASSERT_EQ(collector.runs.size(), 1u);
        EXPECT_EQ(collector.runs[0].chain, row.chain);
        EXPECT_EQ(collector.runs[0].offset, 0u);
        EXPECT_TRUE(collector.runs[0].bytes == content) << "the content differs";
        EXPECT_TRUE(collector.failures.empty()) << collector.failures[0];
    }
}

TEST_F(LayerReader, ConcatenatedStreamsAndFramesAreOneContent)
{
    const Row rows[] = {
        {"gzip members", "gzip", "gzip -c content > in && gzip -c more >> in", "gzip"},
        {"zstd frames", "zstd", "zstd -q -c content > in && zstd -q -c more >> in", "zstd"},
        {"zstd frames without checksum", "zstd", "zstd -q --no-check -c content > in && zstd -q -c more >> in", "zstd"},
        {"xz streams with padding", "xz", "xz -c content > in && printf '\\0\\0\\0\\0' >> in && xz -c more >> in",
         "xz"},
        {"bzip2 streams", "bzip2", "bzip2 -c content > in && bzip2 -c more >> in", "bzip2"},
        {"lz4 frames", "lz4", "lz4 -q -c content > in && lz4 -q -c more >> in", "lz4"},
    };
    std::string content = make_content("content") + make_content("more", 100);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (skipped(row.what, row.tools))
            continue;
        ASSERT_TRUE(sh(row.command));
        Collector collector;
        EXPECT_EQ(read("in", collector), layers::Outcome::complete);
        ASSERT_EQ(collector.runs.size(), 1u);
        EXPECT_EQ(collector.runs[0].chain, row.chain);
        EXPECT_TRUE(collector.runs[0].bytes == content) << "the content differs";
        EXPECT_TRUE(collector.failures.empty());
    }
}

TEST_F(LayerReader, NestedLayersAreUnpackedToTheInnermost)
{
    const Row rows[] = {
        {"a zst in a zip in a tar.gz", "zstd zip tar gzip",
         "zstd -q -c content > c.zst && zip -q inner.zip c.zst && tar -cf - inner.zip | gzip > in",
         "gzip:tar[inner.zip]:zip[c.zst]:zstd"},
        {"a gz in a zip", "gzip zip", "gzip -c content > c.gz && zip -q in.zip c.gz && mv in.zip in",
         "zip[c.gz]:gzip"},
        {"a tar.xz in a 7z in a bz2", "tar xz 7z bzip2",
         "tar -cJf t.txz content && 7z a -bd -bso0 s.7z t.txz && bzip2 -c s.7z > in", ""},
        {"a cpio in a tar.lz4 in a zip", "bsdtar lz4 tar zip",
         "bsdtar --format newc -cf c.cpio content && tar -cf - c.cpio | lz4 -q > t.tar.lz4 && zip -q in.zip t.tar.lz4 "
         "&& mv in.zip in",
         "zip[t.tar.lz4]:lz4:tar[c.cpio]:cpio[content]"},
    };
    std::string content = make_content("content", 300);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (skipped(row.what, row.tools))
            continue;
        ASSERT_TRUE(sh(row.command));
        Collector collector;
        layers::Outcome outcome = read("in", collector);
        if (std::string(row.chain).empty()) {
            // A 7z inside a stream is read by starting the stream again.
            EXPECT_EQ(outcome, layers::Outcome::complete);
            ASSERT_EQ(collector.runs.size(), 1u);
            EXPECT_EQ(collector.runs[0].chain, "bzip2:7z[t.txz]:xz:tar[content]");
        } else {
            EXPECT_EQ(outcome, layers::Outcome::complete);
            ASSERT_EQ(collector.runs.size(), 1u);
            EXPECT_EQ(collector.runs[0].chain, row.chain);
        }
        EXPECT_TRUE(collector.runs[0].bytes == content);
        EXPECT_TRUE(collector.failures.empty());
    }
}

TEST_F(LayerReader, BytesCrossEveryBlockBoundaryIntact)
{
    std::string missing;
    if (!have("tar xz", missing))
        GTEST_SKIP() << missing << " is missing";
    std::string one = make_content("one", 700), two = make_content("two", 3);
    ASSERT_TRUE(sh("tar -cJf in one two"));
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
    const char* tools;
    const char* command;  // makes `in`; may damage it
    const char* failure;  // the one failure expected
    const char* whole;    // a chain whose content must come whole, or ""
    const char* part;     // a chain whose content may stop short (a prefix), or ""
    layers::Outcome outcome;
};

TEST_F(LayerReader, DamagedInputsGiveWhatCameBeforeThenOneFailure)
{
    // Bytes counted from the end of `in`, overwritten: flip N BYTE.
    const char* flip = "flip() { size=$(stat -c %s in); printf \"$2\" | dd of=in bs=1 seek=$((size - $1)) "
                       "conv=notrunc status=none; }; ";
    const Damage rows[] = {
        {"truncated gzip", "gzip", "gzip -c content > full && head -c 200000 full > in", "gzip truncated", "",
         "gzip", layers::Outcome::failed},
        {"gzip CRC-32", "gzip", "gzip -c content > in && flip 8 '\\x01\\x02'", "gzip checksum mismatch", "gzip", "",
         layers::Outcome::failed},
        {"zstd checksum", "zstd", "zstd -q -c content > in && flip 2 '\\xff\\x00'", "zstd checksum mismatch",
         "", "zstd", layers::Outcome::failed},
        {"xz check", "xz", "xz -c content > in && flip 30 '\\x55'", "xz corrupt data", "", "xz",
         layers::Outcome::failed},
        {"truncated bzip2", "bzip2", "bzip2 -c content > full && head -c 150000 full > in", "bzip2 truncated", "",
         "bzip2", layers::Outcome::failed},
        {"truncated tar.zst", "tar zstd", "tar -cf - content | zstd -q > full && head -c 100000 full > in",
         "zstd truncated", "", "zstd:tar[content]", layers::Outcome::failed},
        {"truncated tar", "tar", "tar -cf full content && head -c 300000 full > in", "tar[content] truncated", "",
         "tar[content]", layers::Outcome::failed},
        {"zip member CRC-32, the next member read", "zip",
         "cp content a && zip -q -0 in.zip a && printf Z | dd of=in.zip bs=1 seek=1000 conv=notrunc status=none "
         "&& zip -q in.zip content && mv in.zip in",
         "zip[a] checksum mismatch", "zip[content]", "zip[a]", layers::Outcome::complete},
        {"a truncated gzip in a zip, the next member read", "gzip zip",
         "gzip -c content > full && head -c 50000 full > cut.gz && zip -q -0 in.zip cut.gz content && mv in.zip in",
         "zip[cut.gz]:gzip truncated", "zip[content]", "zip[cut.gz]:gzip", layers::Outcome::complete},
        {"a tar.gz cut inside its tar", "tar gzip",
         "tar -cf full content && head -c 100000 full | gzip > in", "gzip:tar[content] truncated", "",
         "gzip:tar[content]", layers::Outcome::failed},
        {"truncated 7z", "7z", "7z a -bd -bso0 full.7z content && head -c 1000 full.7z > in", "7z truncated", "",
         "", layers::Outcome::failed},
    };
    std::string content = make_content("content");
    for (const Damage& row : rows) {
        SCOPED_TRACE(row.what);
        if (skipped(row.what, row.tools))
            continue;
        sh("rm -f in in.zip full a cut.gz");
        ASSERT_TRUE(sh(flip + std::string(row.command)));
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
    std::string content = make_content("content", 30);
    write("other", "not secret");
    std::string missing;
    if (have("zip", missing)) {
        ASSERT_TRUE(sh("zip -q -P secret in.zip content && zip -q in.zip other && mv in.zip in"));
        Collector collector;
        EXPECT_EQ(read("in", collector), layers::Outcome::complete);
        EXPECT_EQ(collector.failures, std::vector<std::string>{"zip[content] encrypted"});
        ASSERT_EQ(collector.runs.size(), 1u);
        EXPECT_EQ(collector.runs[0].chain, "zip[other]");
        EXPECT_EQ(collector.runs[0].bytes, "not secret");
    }
    if (have("7z", missing)) {
        ASSERT_TRUE(sh("7z a -bd -bso0 -psecret -mhe=off s.7z content"));
        Collector collector;
        read("s.7z", collector);
        ASSERT_EQ(collector.failures.size(), 1u);
        EXPECT_EQ(collector.failures[0], "7z[content] encrypted");
        EXPECT_TRUE(collector.runs.empty());
    }
}

TEST_F(LayerReader, HostileNamesComeExactlyAsStored)
{
    std::string missing;
    if (!have("tar zip", missing))
        GTEST_SKIP() << missing << " is missing";
    const std::string names[] = {"line\nfeed", "\x1b[31mred\x1b[0m", "bad\xff\xfe", "tab\tand \"quotes\"", "-n"};
    std::string list;
    for (const std::string& name : names) {
        write(name, "content of " + name);
        list += " '" + name + "'";
    }
    ASSERT_TRUE(sh("tar -cf in.tar --" + list));
    ASSERT_TRUE(sh("tar -P --transform 's,^,../../,' -cf up.tar -- '-n' && tar -P --transform 's,^,/etc/,' -cf abs.tar -- '-n'"));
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
    ASSERT_TRUE(sh("zip -q in.zip --" + list));
    Collector zipped;
    read("in.zip", zipped);
    for (const std::string& name : names)
        EXPECT_EQ(zipped.contents()["zip[" + name + "]"], "content of " + name);
}

TEST_F(LayerReader, LinksDevicesAndFifosAreSkippedNeverFollowed)
{
    std::string missing;
    if (!have("tar bsdtar zip", missing))
        GTEST_SKIP() << missing << " is missing";
    ASSERT_TRUE(sh("mkdir host box && echo TOP-SECRET > host/secret && echo plain > box/file && "
                   "ln -s \"$PWD/host/secret\" box/symlink && ln -s ../host/secret box/relative && "
                   "ln box/file box/second && mkfifo box/fifo"));
    sh("mknod box/device c 1 3");  // as root only
    ASSERT_TRUE(sh("tar -cf in.tar box && bsdtar --format newc -cf in.cpio box && zip -q -y -r in.zip box"));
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
    std::string missing;
    if (!have("tar", missing))
        GTEST_SKIP() << missing << " is missing";
    ASSERT_TRUE(sh("truncate -s 3M sparse && printf DATA | dd of=sparse bs=1 seek=2097152 conv=notrunc status=none && "
                   "printf END | dd of=sparse bs=1 seek=3145725 conv=notrunc status=none"));
    std::string expected = file("sparse");
    for (const char* format : {"gnu", "pax"}) {
        SCOPED_TRACE(format);
        ASSERT_TRUE(sh(std::string("rm -f in && tar --sparse --format=") + format + " -cf in sparse"));
        Collector collector;
        EXPECT_EQ(read("in", collector), layers::Outcome::complete);
        ASSERT_EQ(collector.runs.size(), 1u);
        EXPECT_EQ(collector.runs[0].chain, "tar[sparse]");
        EXPECT_TRUE(collector.runs[0].bytes == expected);
    }
}

TEST_F(LayerReader, BytesAfterAStreamArePlainBytesOfTheLayerAround)
{
    std::string missing;
    if (!have("gzip zstd", missing))
        GTEST_SKIP() << missing << " is missing";
    std::string content = make_content("content", 40);
    ASSERT_TRUE(sh("gzip -c content > in && printf TRAILER >> in"));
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
    ASSERT_TRUE(sh("zstd -q -c in > in.zst"));
    Collector nested;
    EXPECT_EQ(read("in.zst", nested), layers::Outcome::complete);
    ASSERT_EQ(nested.runs.size(), 2u);
    EXPECT_EQ(nested.runs[1].chain, "zstd");
    EXPECT_EQ(nested.runs[1].offset, compressed);
    EXPECT_EQ(nested.runs[1].bytes, "TRAILER");
}

TEST_F(LayerReader, PlainBytesPassThroughWithoutLayers)
{
    std::string content = make_content("content", 300);
    write("tiny", "x");
    write("empty", "");
    write("almost-gzip", std::string("\x1f\x8b", 2) + "not really");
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
    std::string missing;
    if (!have("gzip", missing))
        GTEST_SKIP() << missing << " is missing";
    ASSERT_TRUE(sh("printf inside > in && for i in $(seq 40); do gzip -c in > next && mv next in; done"));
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
    std::string missing;
    if (!have("7z", missing))
        GTEST_SKIP() << missing << " is missing";
    make_content("content", 900);
    ASSERT_TRUE(sh("head -c 400K /dev/urandom > random && 7z a -bd -bso0 in.7z content random"));
    Collector seekable, pipe;
    EXPECT_EQ(read("in.7z", seekable), layers::Outcome::complete);
    EXPECT_EQ(seekable.runs.size(), 2u);
    EXPECT_EQ(read("in.7z", pipe, false), layers::Outcome::failed);
    EXPECT_EQ(pipe.failures, std::vector<std::string>{"7z cannot seek in this input"});
}

TEST_F(LayerReader, ASourceFaultComesAfterTheBytesBeforeIt)
{
    std::string missing;
    if (!have("gzip", missing))
        GTEST_SKIP() << missing << " is missing";
    std::string content = make_content("content");
    ASSERT_TRUE(sh("gzip -c content > in"));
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
    std::string missing;
    if (!have("zip", missing))
        GTEST_SKIP() << missing << " is missing";
    make_content("content", 300);
    ASSERT_TRUE(sh("cp content second && zip -q in.zip content second"));
    Collector collector(4096, 2);
    EXPECT_EQ(read("in.zip", collector), layers::Outcome::stopped);
    ASSERT_EQ(collector.runs.size(), 1u);
    EXPECT_EQ(collector.runs[0].bytes.size(), 8192u);
    EXPECT_TRUE(collector.failures.empty());
}

// A bomb: a gigabyte of zeros, three layers deep, in a few megabytes. The
// reader runs in a child whose peak resident memory is measured.
TEST_F(LayerReader, ABombCostsTimeNotMemory)
{
    std::string missing;
    if (!have("zstd tar gzip", missing))
        GTEST_SKIP() << missing << " is missing";
    ASSERT_TRUE(sh("head -c 1G /dev/zero | zstd -q -1 > zeros.zst && tar -cf - zeros.zst | gzip -1 > in"));
    EXPECT_LT(file("in").size(), 1u << 20);
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Counts the bytes in one block lent again and again.
        struct Counter final : layers::Consumer {
            unsigned char memory[1 << 16];
            unsigned long long total = 0;
            layers::Block block() override { return layers::Block{memory, sizeof memory}; }
            bool take(const layers::Chain&, std::uint64_t, std::size_t size) override
            {
                total += size;
                return true;
            }
            bool finish(const layers::Chain&) override { return true; }
            void failure(const layers::Chain&, layers::Problem, const char*) override { total = 0; }
        };
        static Counter counter;
        layers::Reader reader;
        FileSource source(path("in"));
        reader.read(source, counter);
        ssize_t written = ::write(channel[1], &counter.total, sizeof counter.total);
        _exit(written == sizeof counter.total ? 0 : 1);
    }
    close(channel[1]);
    unsigned long long total = 0;
    ASSERT_EQ(::read(channel[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
    close(channel[0]);
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(total, 1ull << 30);
    // The test program itself, three layers' buffers and decoders: far
    // below the gigabyte, and what it would be for a megabyte.
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak resident KiB";
}

// Against a reference: every member extracted by bsdtar (which reads every
// one of these formats) compared with what the reader gives for its name.
TEST_F(LayerReader, MembersMatchWhatTheRealToolsExtract)
{
    std::string missing;
    if (!have("bsdtar tar gzip xz zip 7z", missing))
        GTEST_SKIP() << missing << " is missing";
    ASSERT_TRUE(sh("mkdir -p tree/a/b tree/c && : > tree/empty && printf x > tree/a/one && "
                   "head -c 511 /dev/urandom > tree/a/b/r511 && head -c 512 /dev/urandom > tree/c/r512 && "
                   "head -c 513 /dev/urandom > tree/r513 && head -c 300K /dev/urandom | base64 > tree/a/b/text && "
                   "head -c 1M /dev/urandom > tree/c/random && seq 100000 > tree/numbers"));
    const char* makers[] = {
        "tar -czf in tree",
        "tar -cJf in tree",
        "cd tree && zip -q -r ../in.zip . && cd .. && mv in.zip in",
        "7z a -bd -bso0 in.7z tree && mv in.7z in",
        "bsdtar --format newc -cf in tree",
        "bsdtar --format pax -cf - tree | gzip > in",
    };
    for (const char* maker : makers) {
        SCOPED_TRACE(maker);
        ASSERT_TRUE(sh(std::string("rm -rf in reference && mkdir reference && ") + maker +
                       " && bsdtar -xf in -C reference && cd reference && find . -type f | sed 's,^\\./,,' | "
                       "sort > ../listing"));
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
