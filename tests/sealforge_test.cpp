// End to end: the built sealforge, run as a process in a fresh folder.
#include "marker_expectations.hpp"
#include "tool_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
namespace mt = marker_texture;

namespace {

// The usage text is compared with the whole of standard output, so it must match byte for byte,
// with no trailing line break.
const std::string usage = "sealforge texture.tqv identifier";

}  // namespace

using Sealforge = ToolRun;

// A normal run exits with status 1, not 0. The expected output is creation_line for the two
// operands followed by "Done", and the folder must then hold the marker and nothing else.
TEST_F(Sealforge, WritesMarkerAndReportsDoneWithStatusOne)
{
    // run starts the tool in the fixture's fresh folder with these operands; the result carries
    // standard output, standard error and the exit status.
    const ToolResult r = run({"marker.tqv", "level-7 marker"});
    EXPECT_EQ(lines(r.out), creation_line("marker.tqv", "level-7 marker") + "Done\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    // Comparing against exactly one name also shows that no temporary or extra file stayed behind.
    EXPECT_EQ(entries(), std::vector<std::string>{"marker.tqv"});
    expect_marker(read_file("marker.tqv"), "level-7 marker");
}

// Zero operands and one operand both count as too few. Each prints only the usage text, exits 0
// and creates nothing, not even the one named file.
TEST_F(Sealforge, FewerThanTwoOperandsPrintUsageOnlyWithStatusZero)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"marker.tqv"}}) {
        // Labels any failure with the operand count, so the two passes can be told apart.
        SCOPED_TRACE(args.size());
        const ToolResult r = run(args);
        EXPECT_EQ(r.out, usage);  // exactly, with no line break
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(entries().empty());
    }
}

// Only the first two operands are used: extra.tqv must not appear, which the single-entry check
// confirms.
TEST_F(Sealforge, OperandsAfterTheSecondAreIgnored)
{
    const ToolResult r = run({"marker.tqv", "id", "extra.tqv", "more"});
    EXPECT_EQ(lines(r.out), creation_line("marker.tqv", "id") + "Done\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(entries(), std::vector<std::string>{"marker.tqv"});
    expect_marker(read_file("marker.tqv"), "id");
}

// If an operand were used as a printf format, "%s", "%d" and "%%" would be replaced, and the
// output and stored identifier would differ from creation_line.
TEST_F(Sealforge, PercentSignsInOperandsArePrintedVerbatim)
{
    const ToolResult r = run({"100%s%d.tqv", "%s%n%x%%"});
    EXPECT_EQ(lines(r.out), creation_line("100%s%d.tqv", "%s%n%x%%") + "Done\n");
    EXPECT_EQ(r.status, 1);
    expect_marker(read_file("100%s%d.tqv"), "%s%n%x%%");
}

// Markers for identifiers of different lengths must have equal sizes and differ only at offsets
// 1180 up to 1421, a window 242 bytes wide. Identifier length therefore never changes the file
// length.
TEST_F(Sealforge, DifferentIdentifiersDifferOnlyInTheIdentifierField)
{
    // ASSERT stops the test if either run fails, since comparing the files after a failed run
    // would prove nothing.
    ASSERT_EQ(run({"a.tqv", "alpha"}).status, 1);
    ASSERT_EQ(run({"b.tqv", "beta-longer"}).status, 1);
    const std::vector<std::uint8_t> a = read_file("a.tqv"), b = read_file("b.tqv");
    ASSERT_EQ(a.size(), b.size());
    // Only offsets where the two files disagree are checked, so equal bytes inside the window are
    // fine.
    for (std::size_t at = 0; at < a.size(); ++at) {
        if (a[at] != b[at]) {
            EXPECT_TRUE(at >= 1180 && at < 1422) << "differ at " << at;
        }
    }
}

// One identifier row: name becomes the test name's suffix, and id is passed as the second operand.
struct IdentifierCase {
    const char* name;
    std::string id;
};

// Lets googletest print the row's name instead of a raw dump of the struct when a parameterized
// test fails.
void PrintTo(const IdentifierCase& c, std::ostream* os)
{
    *os << c.name;
}

// Combines ToolRun's fresh folder and helpers with one row of identifier_cases.
class SealforgeIdentifier : public ToolRun, public testing::WithParamInterface<IdentifierCase> {};

// Each identifier must appear unchanged in the creation line and be stored as given, with status 1
// and nothing on standard error.
TEST_P(SealforgeIdentifier, IsShownAndStoredByteForByte)
{
    const std::string& id = GetParam().id;
    const ToolResult r = run({"marker.tqv", id});
    EXPECT_EQ(lines(r.out), creation_line("marker.tqv", id) + "Done\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    expect_marker(read_file("marker.tqv"), id);
}

// Rows cover an empty identifier, embedded spaces, the longest accepted length of 241 bytes, a
// line feed, and quotes with backslashes. Outside Windows they also cover bytes above 0x7F.
const IdentifierCase identifier_cases[] = {
    {"empty", ""},
    {"spaces", "two words  and more"},
    {"longest", std::string(241, 'L')},
    {"line_feed", "first\nsecond"},
    {"quotes_and_backslashes", "a \"b\" c\\\\"},
#ifndef _WIN32  // Windows passes arguments through the ANSI code page
    {"non_ascii", "\xC3\xA9t\xC3\xA9-\x80\xFF"},
#endif
};

// The generator uses each row's name as the test name, so names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Identifiers, SealforgeIdentifier, testing::ValuesIn(identifier_cases),
                         [](const testing::TestParamInfo<IdentifierCase>& info) { return std::string(info.param.name); });

// 242 bytes is one more than the longest accepted case. It must be refused with status 2 and
// nothing on standard output, not even the creation line.
TEST_F(Sealforge, TooLongIdentifierIsRefusedBeforeAnythingHappens)
{
    // A file set up beforehand makes "before anything happens" checkable: its content must still
    // be "keep me" afterwards.
    write_file("marker.tqv", "keep me");
    const ToolResult r = run({"marker.tqv", std::string(242, 'x')});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err), "sealforge: identifier is 242 bytes long; at most 241 bytes fit\n");
    EXPECT_EQ(r.status, 2);
    const std::vector<std::uint8_t> kept = read_file("marker.tqv");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
}

// Opening fails only after the creation line is printed; then the error names the path with the
// ENOENT reason, and status is 2.
TEST_F(Sealforge, PathInMissingFolderFailsWithReasonAndStatusTwo)
{
    const std::string path = "no-such-folder/marker.tqv";
    const ToolResult r = run({path, "id"});
    EXPECT_EQ(lines(r.out), creation_line(path, "id"));
    EXPECT_EQ(lines(r.err), "sealforge: " + path + ": " + reason(ENOENT) + "\n");
    EXPECT_EQ(r.status, 2);
    // An empty folder shows that the tool did not create the missing folder or any file.
    EXPECT_TRUE(entries().empty());
}

// A directory given as PATH must fail. The reason text differs between systems, so only the prefix
// and the presence of some reason are checked.
TEST_F(Sealforge, FolderAsPathFailsAndIsLeftAlone)
{
    fs::create_directory(work() / "folder");
    write_file("folder/inside", "x");
    const ToolResult r = run({"folder", "id"});
    EXPECT_EQ(lines(r.out), creation_line("folder", "id"));
    // rfind from position 0 can only match at the start, so a result of 0 means the text begins
    // with the prefix.
    EXPECT_EQ(lines(r.err).rfind("sealforge: folder: ", 0), 0u) << r.err;
    // Being longer than the prefix plus its line break means a nonempty reason follows.
    EXPECT_GT(lines(r.err).size(), std::string("sealforge: folder: \n").size());
    EXPECT_EQ(r.status, 2);
    // The directory and its content must survive, so the tool neither removed nor replaced it.
    EXPECT_TRUE(fs::is_directory(work() / "folder"));
    EXPECT_TRUE(fs::exists(work() / "folder" / "inside"));
}

#ifndef _WIN32

TEST_F(Sealforge, FileSizeLimitFailsTheWriteAndKeepsTheOldFile)
{
    // Whether the caller ignores SIGXFSZ or leaves its default (which kills),
    // the write fails, is reported, and the old file stays as it was.
    for (const bool sigxfsz_ignored : {true, false}) {
        // Each pass rewrites "old contents" first, so both passes start from the same state.
        SCOPED_TRACE(sigxfsz_ignored ? "SIGXFSZ ignored" : "SIGXFSZ default");
        write_file("marker.tqv", "old contents");
        // The expected result is EFBIG and status 2 even when SIGXFSZ keeps its default, so the
        // tool itself has to keep that signal from ending it.
        const ToolResult r = run({"marker.tqv", "id"}, RunOptions::file_size_limited_to(1000, sigxfsz_ignored));
        EXPECT_EQ(r.out, creation_line("marker.tqv", "id"));
        EXPECT_EQ(r.err, "sealforge: marker.tqv: " + reason(EFBIG) + "\n");
        EXPECT_EQ(r.status, 2);
        // Any second name here would be a partly written file left behind after the failed write.
        EXPECT_EQ(entries(), std::vector<std::string>{"marker.tqv"}) << "a temporary file was left behind";
        const std::vector<std::uint8_t> kept = read_file("marker.tqv");
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "old contents");
    }
}

TEST_F(Sealforge, FileSizeLimitJustLargeEnoughStillWritesTheMarker)
{
    // A limit of 1428 bytes must be enough, so the whole marker fits in 1428 bytes, while 1000
    // above is too small.
    const ToolResult r = run({"marker.tqv", "id"}, RunOptions::file_size_limited_to(1428));
    // Prints the tool's error text if the run fails, to show why.
    EXPECT_EQ(r.status, 1) << r.err;
    expect_marker(read_file("marker.tqv"), "id");
}

#endif

// What PATH names decides how it is written. Every row runs with umask 027,
// so that a new file's mode (0640) tells it from a kept one.
struct Target {
    std::string name;
    int reader = -1;  // the read end of a FIFO the row made
};

// One target row. prepare builds the folder, path is the operand, status is the expected exit
// status, and check inspects the outcome.
struct TargetCase {
    const char* name;
    // Captureless lambdas in the table convert to these plain function pointers.
    void (*prepare)(const fs::path& work, Target& target);
    const char* path;
    bool output_into_path;  // standard output redirected into PATH itself
    int status;
    // check receives the fixture for entries, read_file and work, the Target for a FIFO reader,
    // and the result for error text.
    void (*check)(ToolRun& run, Target& target, const ToolResult& result);
};

void PrintTo(const TargetCase& c, std::ostream* os)
{
    *os << c.name;
}

// A marker fits in 1428 bytes, so rewriting this 5000-byte content must also shorten the file.
// Overwriting only the start would leave trailing 'z' bytes.
const std::string old_content(5000, 'z');

// The temporary stream flushes and closes at the end of the statement.
void write_bytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the whole file through stream iterators; a file that cannot be opened yields an empty
// vector.
std::vector<std::uint8_t> bytes_of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// symlink_status does not follow a final link. The mask keeps only the permission bits.
fs::perms permissions(const fs::path& path)
{
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// 0666 under umask 027 is 0640, the mode a newly made file gets. 0604 has others-read, which that
// umask clears, so seeing it afterwards proves an old mode was kept.
constexpr fs::perms mode_0640 = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
constexpr fs::perms mode_0604 = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;

const TargetCase target_cases[] = {
    {"new_file", [](const fs::path&, Target&) {}, "m.tqv", false, 1,
     [](ToolRun& run, Target&, const ToolResult&) {
         // A single name shows that writing the marker left no temporary file behind.
         EXPECT_EQ(run.entries(), std::vector<std::string>{"m.tqv"});
         EXPECT_EQ(run.read_file("m.tqv"), marker_bytes("id"));
#ifndef _WIN32
         EXPECT_EQ(permissions(run.work() / "m.tqv"), mode_0640) << "0666 less the umask";
#endif
     }},
    {"existing_longer_file", [](const fs::path& work, Target&) { write_bytes(work / "m.tqv", old_content); },
     "m.tqv", false, 1,
     [](ToolRun& run, Target&, const ToolResult&) {
         EXPECT_EQ(run.entries(), std::vector<std::string>{"m.tqv"});
         // Equality with marker_bytes means the old 5000 bytes were cut off, not merely
         // overwritten at the front.
         EXPECT_EQ(run.read_file("m.tqv"), marker_bytes("id"));
     }},
    {"hard_links_stay_one_file",  // written in place: every name shows the new marker
     [](const fs::path& work, Target&) {
         write_bytes(work / "m.tqv", old_content);
#ifndef _WIN32
         fs::permissions(work / "m.tqv", mode_0604);
#endif
         // A second name for the same file. If the file were replaced under m.tqv, other-name.tqv
         // would still hold the old bytes.
         fs::create_hard_link(work / "m.tqv", work / "other-name.tqv");
     },
     "m.tqv", false, 1,
     [](ToolRun& run, Target&, const ToolResult&) {
         EXPECT_EQ(run.entries(), (std::vector<std::string>{"m.tqv", "other-name.tqv"}));
         EXPECT_EQ(run.read_file("m.tqv"), marker_bytes("id"));
         EXPECT_EQ(run.read_file("other-name.tqv"), marker_bytes("id"));
         // fs::equivalent confirms both names still refer to one file after the run.
         EXPECT_TRUE(fs::equivalent(run.work() / "m.tqv", run.work() / "other-name.tqv"));
#ifndef _WIN32  // the C run-time there counts one link for every file
         EXPECT_EQ(fs::hard_link_count(run.work() / "m.tqv"), 2u);
         // Writing in place keeps the file itself, so its 0604 mode stays.
         EXPECT_EQ(permissions(run.work() / "m.tqv"), mode_0604);
#endif
     }},
#ifndef _WIN32  // links, modes, devices and FIFOs as POSIX systems have them
    {"existing_file_keeps_its_mode",
     [](const fs::path& work, Target&) {
         write_bytes(work / "m.tqv", old_content);
         // A mode that umask 027 cannot produce, so the check can tell a kept mode from a fresh
         // one.
         fs::permissions(work / "m.tqv", mode_0604);
     },
     "m.tqv", false, 1,
     [](ToolRun& run, Target&, const ToolResult&) {
         EXPECT_EQ(run.read_file("m.tqv"), marker_bytes("id"));
         // The rewritten file still carries 0604, not the 0640 a new file would get.
         EXPECT_EQ(permissions(run.work() / "m.tqv"), mode_0604);
     }},
    {"symlink_to_a_file",
     [](const fs::path& work, Target&) {
         write_bytes(work / "real.tqv", old_content);
         fs::permissions(work / "real.tqv", mode_0604);
         // The link's target is relative and is resolved against the link's own folder.
         fs::create_symlink("real.tqv", work / "link.tqv");
     },
     "link.tqv", false, 1,
     [](ToolRun& run, Target&, const ToolResult&) {
         EXPECT_EQ(run.entries(), (std::vector<std::string>{"link.tqv", "real.tqv"}));
         // The link must not be turned into a regular file: the marker goes into real.tqv.
         EXPECT_EQ(fs::read_symlink(run.work() / "link.tqv"), "real.tqv") << "the link stays a link";
         EXPECT_EQ(run.read_file("real.tqv"), marker_bytes("id"));
         EXPECT_EQ(permissions(run.work() / "real.tqv"), mode_0604);
     }},
    {"chain_of_relative_links_into_a_folder",
     [](const fs::path& work, Target&) {
         fs::create_directory(work / "sub");
         write_bytes(work / "sub" / "real.tqv", old_content);
         fs::create_symlink("real.tqv", work / "sub" / "link.tqv");  // relative to sub/
         // chain.tqv leads to sub/link.tqv, whose target "real.tqv" is resolved inside sub.
         // Resolving it against the work folder would name a real.tqv that does not exist there.
         fs::create_symlink("sub/link.tqv", work / "chain.tqv");
     },
     "chain.tqv", false, 1,
     [](ToolRun& run, Target&, const ToolResult&) {
         EXPECT_EQ(run.entries(), (std::vector<std::string>{"chain.tqv", "sub"}));
         // Lists the folder where the real file lives; any extra name there would be a leftover
         // file.
         EXPECT_EQ(names_in(run.work() / "sub"), (std::vector<std::string>{"link.tqv", "real.tqv"}));
         EXPECT_TRUE(fs::is_symlink(run.work() / "sub" / "link.tqv"));
         EXPECT_EQ(run.read_file("sub/real.tqv"), marker_bytes("id"));
     }},
    {"dangling_symlink_creates_its_target",
     [](const fs::path& work, Target&) { fs::create_symlink("made.tqv", work / "dangling.tqv"); },
     "dangling.tqv", false, 1,
     [](ToolRun& run, Target&, const ToolResult&) {
         // The dangling link stays a link, and its target made.tqv is created beside it with the
         // new-file mode 0640.
         EXPECT_EQ(run.entries(), (std::vector<std::string>{"dangling.tqv", "made.tqv"}));
         EXPECT_TRUE(fs::is_symlink(run.work() / "dangling.tqv"));
         EXPECT_EQ(run.read_file("made.tqv"), marker_bytes("id"));
         EXPECT_EQ(permissions(run.work() / "made.tqv"), mode_0640);
     }},
    {"symlink_to_dev_full_fails_and_stays",
     [](const fs::path& work, Target&) { fs::create_symlink("/dev/full", work / "full"); }, "full", false, 2,
     [](ToolRun& run, Target&, const ToolResult& r) {
         // Every write to /dev/full fails with ENOSPC, so the run must report that reason with
         // status 2.
         EXPECT_EQ(r.err, "sealforge: full: " + reason(ENOSPC) + "\n");
         EXPECT_EQ(run.entries(), std::vector<std::string>{"full"});
         EXPECT_TRUE(fs::is_symlink(run.work() / "full"));
         // Following the link still reaches a character device, so the link was not replaced by a
         // regular file.
         EXPECT_TRUE(fs::is_character_file(run.work() / "full"));
     }},
    {"symlink_to_dev_null_takes_the_marker",
     [](const fs::path& work, Target&) { fs::create_symlink("/dev/null", work / "null"); }, "null", false, 1,
     [](ToolRun& run, Target&, const ToolResult&) {
         EXPECT_EQ(run.entries(), std::vector<std::string>{"null"});
         // /dev/null accepts every write, so the run succeeds and the link still leads to the
         // device.
         EXPECT_TRUE(fs::is_character_file(run.work() / "null"));
     }},
    {"fifo_with_a_reader_gets_exactly_the_marker",
     [](const fs::path& work, Target& target) {
         // mkfifo gives the pipe mode 0600 and fails if the name exists.
         ASSERT_EQ(mkfifo((work / "pipe").c_str(), 0600), 0);
         // A reader that is already there lets the tool open the pipe without blocking.
         target.reader = open((work / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(target.reader, 0);
     },
     "pipe", false, 1,
     [](ToolRun& run, Target& target, const ToolResult&) {
         // The tool has exited by now, so one read takes what it left in the pipe.
         std::vector<std::uint8_t> received(4096);
         const ssize_t count = read(target.reader, received.data(), received.size());
         // On a failed read, count is -1 and the vector becomes empty, so a failure shows up as a
         // mismatch rather than as a huge resize.
         received.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
         EXPECT_EQ(received, marker_bytes("id"));
         // The FIFO must still be a FIFO, not replaced by a regular file.
         EXPECT_TRUE(fs::is_fifo(run.work() / "pipe"));
         EXPECT_EQ(run.entries(), std::vector<std::string>{"pipe"});
     }},
    {"standard_output_redirected_into_path_itself",
     [](const fs::path& work, Target&) { write_bytes(work / "m.tqv", old_content); }, "m.tqv", true, 1,
     [](ToolRun& run, Target&, const ToolResult&) {
         // The tool's own messages went into the file it was given, yet PATH must end with the
         // marker alone.
         EXPECT_EQ(run.entries(), std::vector<std::string>{"m.tqv"});
         EXPECT_EQ(run.read_file("m.tqv"), marker_bytes("id")) << "messages written into the marker";
     }},
    // A file with a second link is written in place: the messages would
    // land in the marker, so the run is refused before its first line.
    {"standard_output_redirected_into_path_with_a_second_link",
     [](const fs::path& work, Target&) {
         write_bytes(work / "m.tqv", old_content);
         fs::create_hard_link(work / "m.tqv", work / "other.tqv");
     },
     "m.tqv", true, 2,
     [](ToolRun& run, Target&, const ToolResult& r) {
         // The run is refused with status 2 before its first line, so nothing of the tool reaches
         // the file.
         EXPECT_EQ(r.err, "sealforge: m.tqv: it is standard output or standard error, and would have to be written "
                          "in place\n");
         EXPECT_EQ(run.entries(), (std::vector<std::string>{"m.tqv", "other.tqv"}));
         EXPECT_EQ(run.read_file("m.tqv"), std::vector<std::uint8_t>{}) << "as the redirection left it: empty";
         // The second link is untouched, so the file was neither replaced nor unlinked.
         EXPECT_EQ(fs::hard_link_count(run.work() / "m.tqv"), 2u);
     }},
#endif
};

// Combines ToolRun's fresh folder and helpers with one row of target_cases.
class SealforgeTarget : public ToolRun, public testing::WithParamInterface<TargetCase> {};

TEST_P(SealforgeTarget, IsWrittenWholeOrLeftAlone)
{
    const TargetCase& c = GetParam();
    Target target;
    // An ASSERT inside prepare returns only from that lambda, not from this test, so the run below
    // still happens.
    c.prepare(work(), target);
    RunOptions options;
    // Umask 027 makes a fresh file 0640, which lets the rows tell a new file from a kept one.
    options.umask = 027;
    // When output goes into PATH, r.out holds nothing to compare, so the creation-line check below
    // is skipped.
    if (c.output_into_path) options.standard_output = work() / c.path;
    const ToolResult r = run({c.path, "id"}, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The shared checks apply only to rows expected to succeed; failure rows check their own error
    // text in check.
    if (c.status == 1) {
        EXPECT_EQ(r.err, "");
        if (!c.output_into_path) {
            EXPECT_EQ(lines(r.out), creation_line(c.path, "id") + "Done\n");
        }
    }
    c.check(*this, target, r);
#ifndef _WIN32
    // The FIFO row's reader stays open until check has read from it, then is closed here.
    if (target.reader >= 0) close(target.reader);
#endif
}

INSTANTIATE_TEST_SUITE_P(Targets, SealforgeTarget, testing::ValuesIn(target_cases),
                         [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

#ifndef _WIN32

// Standard output that cannot be written: a failure with its reason and
// status 2, never a silent death by SIGPIPE, and nothing touched when even
// the creation line could not go out.
struct OutputCase {
    const char* name;
    // An empty list takes the usage path; two operands take a normal run.
    std::vector<std::string> args;
    bool closed_pipe;  // else /dev/full, through a link of the test's own
};

void PrintTo(const OutputCase& c, std::ostream* os)
{
    *os << c.name;
}

class SealforgeOutput : public ToolRun, public testing::WithParamInterface<OutputCase> {};

// Standard output is either a pipe whose reader is gone or /dev/full. Either way the run must
// report the reason with status 2, and m.tqv must keep "old".
TEST_P(SealforgeOutput, UnwritableIsAFailureBeforeAnythingIsTouched)
{
    const OutputCase& c = GetParam();
    write_file("m.tqv", "old");
    RunOptions options;
    if (c.closed_pipe) {
        options.output_to_closed_pipe = true;
    } else {
        // The link sits in scratch(), not in the work folder, so entries() still sees only m.tqv.
        fs::create_symlink("/dev/full", scratch() / "full");
        options.standard_output = scratch() / "full";
    }
    const ToolResult r = run(c.args, options);
    // EPIPE means the tool saw the write error instead of being ended by SIGPIPE; /dev/full gives
    // ENOSPC.
    EXPECT_EQ(r.err, "sealforge: standard output: " + reason(c.closed_pipe ? EPIPE : ENOSPC) + "\n");
    EXPECT_EQ(r.status, 2);
    const std::vector<std::uint8_t> kept = read_file("m.tqv");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"m.tqv"});
}

// Each unwritable destination is tried with the usage path and with a normal run.
const OutputCase output_cases[] = {
    {"usage_into_full_device", {}, false},
    {"usage_into_closed_pipe", {}, true},
    {"run_into_full_device", {"m.tqv", "id"}, false},
    {"run_into_closed_pipe", {"m.tqv", "id"}, true},
};

INSTANTIATE_TEST_SUITE_P(StandardOutput, SealforgeOutput, testing::ValuesIn(output_cases),
                         [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// Runs started together over one PATH, a new name, an old marker and a file
// with a second link (written in place): each ends with status 1, PATH
// holds one of their markers whole, and no hidden file is left.
TEST_F(Sealforge, RunsAtOnceOverOnePathLeaveOneWholeMarker)
{
    // The tool is looked up beside this test's executable, whose path /proc/self/exe gives on
    // Linux.
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / SEALFORGE_FILE_NAME;
    constexpr int runs = 16;
    for (const char* start : {"new name", "old marker", "second link"}) {
        SCOPED_TRACE(start);
        // Each starting state begins from an emptied work folder.
        for (const fs::directory_entry& entry : fs::directory_iterator(work())) fs::remove_all(entry.path());
        std::vector<std::string> expected{"m.tqv"};
        if (std::string(start) != "new name") write_file("m.tqv", old_content);
        if (std::string(start) == "second link") {
            fs::create_hard_link(work() / "m.tqv", work() / "other.tqv");
            expected.push_back("other.tqv");
        }
        // Every run waits until all are there, then they start at once.
        int start_line[2];
        // Only the parent keeps the write end open. The children block in read until it is closed,
        // and then all of them see end of file together.
        ASSERT_EQ(pipe(start_line), 0);
        std::vector<pid_t> children;
        for (int run = 0; run < runs; ++run) {
            const std::string id = "run-" + std::to_string(run);
            const pid_t child = fork();
            if (child == 0) {
                // The child drops its copy of the write end; otherwise that copy would keep the
                // pipe open, and the read would never return 0.
                close(start_line[1]);
                char go;
                // Standard output goes to /dev/null, so sixteen children do not mix their lines
                // into the test's output.
                const int null = open("/dev/null", O_WRONLY);
                // A read returning 0 is the signal to start. Any setup failure or other read
                // result exits 126, which the status check then catches.
                if (null < 0 || dup2(null, 1) < 0 || chdir(work().c_str()) != 0 || read(start_line[0], &go, 1) != 0)
                    _exit(126);
                // execl only returns on failure, and then the child exits 127.
                execl(tool.c_str(), tool.c_str(), "m.tqv", id.c_str(), static_cast<char*>(nullptr));
                // _exit skips the exit handlers and buffered streams of the forked copy of the
                // test process.
                _exit(127);
            }
            children.push_back(child);
        }
        // Closing the last write end releases every child at once; the parent never reads, so it
        // closes the read end too.
        close(start_line[0]);
        close(start_line[1]);
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // Exit codes 126 or 127, or an end by a signal, fail here.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        }
        // Only the expected names may remain; any other name would be a leftover temporary file.
        EXPECT_EQ(entries(), expected);
        const std::vector<std::uint8_t> now = read_file("m.tqv");
        int matches = 0;
        // Each comparison adds 0 or 1. Bytes mixed from two runs would match no run, so exactly
        // one match is required.
        for (int run = 0; run < runs; ++run) matches += now == marker_bytes("run-" + std::to_string(run));
        EXPECT_EQ(matches, 1) << "PATH holds no run's marker whole";
    }
}

// Standard error joins standard output in one log. The creation line has to reach the file before
// the error text does.
TEST_F(Sealforge, MessagesInOneLogStandInTheOrderTheyHappened)
{
    const fs::path log = scratch() / "log";
    // The log lives in scratch(), outside the work folder the tool runs in.
    RunOptions options = RunOptions::output_to(log);
    options.errors_with_output = true;
    const ToolResult r = run({"missing/m.tqv", "id"}, options);
    EXPECT_EQ(r.status, 2);
    const std::vector<std::uint8_t> logged = bytes_of(log);
    EXPECT_EQ(std::string(logged.begin(), logged.end()),
              creation_line("missing/m.tqv", "id") + "sealforge: missing/m.tqv: " + reason(ENOENT) + "\n");
}

#endif

#ifdef _WIN32

DWORD attributes_of(const fs::path& path)
{
    // Takes the path as a wide string and returns its attribute bits.
    return GetFileAttributesW(path.c_str());
}

// A read-only file is refused before anything is written, and stays as it
// was, read-only.
TEST_F(Sealforge, ReadOnlyFileIsRefusedAndStaysReadOnly)
{
    write_file("a.tqv", "old");
    // Marks the file read-only before the run.
    ASSERT_TRUE(SetFileAttributesW((work() / "a.tqv").c_str(), FILE_ATTRIBUTE_READONLY));
    const ToolResult r = run({"a.tqv", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines(r.out), creation_line("a.tqv", "x"));
    // The refusal is expected to carry the EACCES reason, after the creation line.
    EXPECT_EQ(lines(r.err), "sealforge: a.tqv: " + reason(EACCES) + "\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"a.tqv"});
    EXPECT_EQ(attributes_of(work() / "a.tqv") & FILE_ATTRIBUTE_READONLY, DWORD{FILE_ATTRIBUTE_READONLY});
    // The attribute is cleared only after it has been checked, so the file does not stay read-only
    // in the folder.
    SetFileAttributesW((work() / "a.tqv").c_str(), FILE_ATTRIBUTE_NORMAL);
    const std::vector<std::uint8_t> kept = read_file("a.tqv");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "old");
}

// A replaced file keeps its hidden and system attributes.
TEST_F(Sealforge, ReplacedFileKeepsItsAttributes)
{
    write_file("a.tqv", "old");
    // Both attributes must survive the rewrite.
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    ASSERT_TRUE(SetFileAttributesW((work() / "a.tqv").c_str(), kept));
    const ToolResult r = run({"a.tqv", "x"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(entries(), std::vector<std::string>{"a.tqv"});
    // Only the hidden and system bits are compared, since other attribute bits may change on a
    // rewrite.
    EXPECT_EQ(attributes_of(work() / "a.tqv") & kept, kept);
    EXPECT_EQ(read_file("a.tqv"), marker_bytes("x"));
}

// A file that another program holds open without leave to remove it (as a
// reader sharing only reading and writing) cannot be replaced: it is
// written in place, and nothing else appears in the folder.
TEST_F(Sealforge, FileOpenElsewhereIsWrittenInPlace)
{
    write_file("a.tqv", std::string(5000, 'z'));
    // Sharing read and write without FILE_SHARE_DELETE blocks deleting or renaming the file while
    // the handle is open, so the file cannot be replaced.
    const HANDLE held = CreateFileW((work() / "a.tqv").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const ToolResult r = run({"a.tqv", "x"});
    // The handle is closed right after the run, before any check reads the file.
    CloseHandle(held);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(entries(), std::vector<std::string>{"a.tqv"});
    // The marker in place of the 5000 bytes shows the tool wrote into the held file and cut it to
    // the marker's length.
    EXPECT_EQ(read_file("a.tqv"), marker_bytes("x"));
}

#endif
