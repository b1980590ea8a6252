// End to end: the built sealfind, run as a process in a fresh folder, on
// markers the built sealforge writes and on files made here.
#include "sealfind_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
namespace mt = marker_texture;

namespace {

const std::string usage_line = "Usage: sealfind [-q | -l] [-0] [-z] [--json] [--id IDENTIFIER] [--pid PID]... [--] [PATH...]\n";

}  // namespace

TEST_F(Sealfind, FindsTheMarkerSealforgeWroteAsTextAndAsJson)
{
    forge("m.tqv", "level-7 marker");
    ToolResult r = run({"m.tqv"});
    EXPECT_EQ(lines(r.out), "m.tqv:1166:marker:level-7 marker\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = run({"--json", "m.tqv"});
    EXPECT_EQ(lines(r.out),
              R"({"path":{"text":"m.tqv"},"offset":1166,"kind":"marker","identifier":{"text":"level-7 marker"}})" "\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Sealfind, FindsMarkersInABlobAcrossEveryReadBoundaryAndFromStandardInput)
{
    // Random bytes, 3 MiB and a bit, with markers whose magic, record or
    // template straddles 64 KiB, 256 KiB and 1 MiB boundaries, and a cut
    // record at the very end.
    std::mt19937 random(7);
    std::string blob(3 * 1024 * 1024 + 5000, '\0');
    for (char& c : blob) c = static_cast<char>(random());
    const std::size_t places[] = {
        0,
        65536 - 1166 - 7,           // the magic across 64 KiB
        262144 - 1166 - 200,        // the identifier field across 256 KiB
        524288 - 900,               // the template across 512 KiB
        1048576 - 1166,             // the magic starting on 1 MiB
        2 * 1048576 - 1166 - 13,    // only the magic's zero byte past 2 MiB
        2621440 - 1166 - 256,       // the end marker just past 2.5 MiB
        3 * 1048576 - 1166 - 260,   // the end marker across 3 MiB
    };
    std::string expected;
    for (std::size_t i = 0; i < std::size(places); ++i) {
        const std::string id = "id-" + std::to_string(i);
        blob.replace(places[i], 1428, marker(id));
        expected += "blob:" + std::to_string(places[i] + 1166) + ":marker:" + id + "\n";
    }
    blob += magic + "cut";
    expected += "blob:" + std::to_string(blob.size() - 17) + ":damaged:cut\n";
    write_file("blob", blob);

    ToolResult r = run({"blob"});
    EXPECT_EQ(lines(r.out), expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = run({}, RunOptions::input_from(work() / "blob"));
    std::string from_input = expected;
    for (std::size_t at; (at = from_input.find("blob:")) != std::string::npos;)
        from_input.replace(at, 4, "(standard input)");
    EXPECT_EQ(lines(r.out), from_input);
    EXPECT_EQ(r.status, 0);
}

TEST_F(Sealfind, MarkerAtTheEndOfFilesAroundWholeChunksOfReading)
{
    // Files are read in chunks of 512 KiB: a file of exactly one or two
    // chunks, or one byte more, ends with a marker.
    for (const std::size_t size : {std::size_t{524288}, std::size_t{524289}, std::size_t{1048576}, std::size_t{1048577}}) {
        SCOPED_TRACE(size);
        write_file("f", std::string(size - 1428, 'z') + marker("end"));
        const ToolResult r = run({"f"});
        EXPECT_EQ(lines(r.out), "f:" + std::to_string(size - 262) + ":marker:end\n");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Sealfind, ReportsEveryOccurrenceWithItsKindAndStatusOneWithoutRecords)
{
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> args;  // before the file name
        std::string expected;
        int status;
    };
    const Case cases[] = {
        {"empty", "", {}, "", 1},
        {"shorter_than_the_magic", magic.substr(0, 13), {}, "", 1},
        {"magic_at_the_very_end", "xyz" + magic, {}, "f:3:damaged:\n", 1},
        {"unterminated", magic + std::string(242, 'u') + std::string(10, '\0'), {},
         "f:0:damaged:" + std::string(242, 'u') + "\n", 1},
        {"padding", record("a").replace(200, 1, "!"), {}, "f:0:damaged:a\n", 1},
        {"record_without_texture", record("r"), {}, "f:0:record:r\n", 0},
        {"overlapping", record("xQELMLIB_MAGIC") + std::string(15, '\0'), {},
         "f:0:record:xQELMLIB_MAGIC\nf:15:record:\n", 0},
        {"back_to_back", marker("one") + marker("two"), {}, "f:1166:marker:one\nf:2594:marker:two\n", 0},
        {"id_selects", marker("one") + marker("two"), {"--id", "two"}, "f:2594:marker:two\n", 0},
        {"id_with_equals", marker("one") + marker("two"), {"--id=one"}, "f:1166:marker:one\n", 0},
        {"id_matches_nothing", marker("one"), {"--id", "on"}, "", 1},
        {"id_matches_only_damage", record("a") + magic + "cut", {"--id", "cut"}, "f:256:damaged:cut\n", 1},
        {"empty_id", record("") + record("e"), {"--id", ""}, "f:0:record:\n", 0},
        {"json_damage",
         magic + "x", {"--json"},
         R"({"path":{"text":"f"},"offset":0,"kind":"damaged","identifier":{"text":"x"},"reason":"truncated"})" "\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("f", c.content);
        std::vector<std::string> args = c.args;
        args.push_back("f");
        const ToolResult r = run(args);
        EXPECT_EQ(lines(r.out), c.expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
    }
}

TEST_F(Sealfind, IdentifiersWithEveryByteValueReadBackFromBothFormats)
{
    std::string low, high;
    for (int b = 1; b <= 241; ++b) low += static_cast<char>(b);
    for (int b = 242; b <= 255; ++b) high += static_cast<char>(b);
    write_file("ids", marker(low) + marker(high));

    const ToolResult text = run({"ids"});
    ASSERT_EQ(text.status, 0);
    const std::string out = lines(text.out);
    for (char c : out) ASSERT_TRUE((c >= 0x20 && c <= 0x7E) || c == '\n') << "raw byte " << int(static_cast<unsigned char>(c));
    const std::string first = "ids:1166:marker:", second = "ids:2594:marker:";
    const std::size_t line_end = out.find('\n');
    ASSERT_EQ(out.rfind(first, 0), 0u) << out;
    EXPECT_EQ(unescape(out.substr(first.size(), line_end - first.size())), low);
    ASSERT_EQ(out.compare(line_end + 1, second.size(), second), 0) << out;
    EXPECT_EQ(unescape(out.substr(line_end + 1 + second.size(), out.size() - line_end - 2 - second.size())), high);

    // As JSON, neither is valid UTF-8: both come as base64.
    const ToolResult json = run({"--json", "ids"});
    const std::string prefix = R"({"path":{"text":"ids"},"offset":)";
    const std::string json_out = lines(json.out);
    std::vector<std::string> decoded;
    for (std::size_t at = 0; (at = json_out.find(R"("identifier":{"bytes":")", at)) != std::string::npos;) {
        at += std::strlen(R"("identifier":{"bytes":")");
        decoded.push_back(base64_decode(json_out.substr(at, json_out.find('"', at) - at)));
    }
    EXPECT_EQ(decoded, (std::vector<std::string>{low, high})) << json_out;
}

TEST_F(Sealfind, OperandsAreSearchedInTheOrderGivenAndDashIsStandardInput)
{
    write_file("a.tqv", marker("a"));
    write_file("b.tqv", marker("b"));
    write_file("--json", marker("named-like-an-option"));
    write_file("in.tqv", marker("in"));
    const ToolResult r = run({"--", "b.tqv", "-", "--json", "a.tqv", "b.tqv"}, RunOptions::input_from(work() / "in.tqv"));
    EXPECT_EQ(lines(r.out), "b.tqv:1166:marker:b\n"
                            "(standard input):1166:marker:in\n"
                            "--json:1166:marker:named-like-an-option\n"
                            "a.tqv:1166:marker:a\n"
                            "b.tqv:1166:marker:b\n");
    EXPECT_EQ(r.status, 0);

    const ToolResult json = run({"--json", "-"}, RunOptions::input_from(work() / "in.tqv"));
    EXPECT_EQ(lines(json.out),
              R"j({"path":{"text":"(standard input)"},"offset":1166,"kind":"marker","identifier":{"text":"in"}})j" "\n");
}

TEST_F(Sealfind, FoldersAreSearchedDepthFirstInByteOrderOfNames)
{
    fs::create_directories(work() / "tree" / "a" / "deeper");
    fs::create_directories(work() / "tree" / "empty");
    write_file("tree/b.bin", marker("b"));
    write_file("tree/Z.bin", marker("Z"));  // before "a": bytes, not letters, give the order
    write_file("tree/a/z.bin", marker("az"));
    write_file("tree/a/y.bin", marker("ay"));
    write_file("tree/a/deeper/x.bin", "QELMLIB_MAGIC" + std::string(1, '\0') + "deep");
    write_file("tree/notes.txt", "no marker here");
    const std::string expected = "Z.bin:1166:marker:Z\n"
                                 "a/deeper/x.bin:0:damaged:deep\n"
                                 "a/y.bin:1166:marker:ay\n"
                                 "a/z.bin:1166:marker:az\n"
                                 "b.bin:1166:marker:b\n";
    auto under = [&](const std::string& folder) {
        std::string text;
        for (std::size_t at = 0, end; (end = expected.find('\n', at)) != std::string::npos; at = end + 1)
            text += folder + expected.substr(at, end + 1 - at);
        return text;
    };
    for (const std::string operand : {"tree", "tree/"}) {
        const ToolResult r = run({operand});
        EXPECT_EQ(lines(r.out), under("tree/")) << operand;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Sealfind, UsageErrorsSearchNothingAndHelpAndVersionSucceed)
{
    write_file("m.tqv", marker("m"));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case errors[] = {
        {{"--bogus", "m.tqv"}, "sealfind: unknown option '--bogus'\n" + usage_line},
        {{"-x", "m.tqv"}, "sealfind: unknown option '-x'\n" + usage_line},
        {{"m.tqv", "--id"}, ""},  // options end at the first operand: "--id" is a path here
        {{"--id"}, "sealfind: option needs an identifier: '--id'\n" + usage_line},
        {{"--id", "a", "--id", "b", "m.tqv"}, "sealfind: option given twice: '--id'\n" + usage_line},
    };
    for (const Case& c : errors) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ToolResult r = run(c.args);
        EXPECT_EQ(r.status, 2);
        if (!c.err.empty()) {
            EXPECT_EQ(lines(r.err), c.err);
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(lines(r.out), "m.tqv:1166:marker:m\n");
            EXPECT_EQ(lines(r.err), "sealfind: --id: " + reason(ENOENT) + "\n");
        }
    }

    for (const char* help : {"-h", "--help"}) {
        const ToolResult r = run({help, "m.tqv"});
        EXPECT_EQ(lines(r.out).rfind(usage_line, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--json"), std::string::npos);
        EXPECT_NE(r.out.find("--id IDENTIFIER"), std::string::npos);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    const ToolResult version = run({"--version"});
    EXPECT_EQ(lines(version.out), "sealfind " SEALFIND_VERSION "\n");
    EXPECT_EQ(version.status, 0);
}

TEST_F(Sealfind, UnreadablePathIsReportedTheOthersStillSearchedAndStatusIsTwo)
{
    write_file("m.tqv", marker("m"));
    const ToolResult r = run({"missing", "m.tqv", "no/such/file"});
    EXPECT_EQ(lines(r.out), "m.tqv:1166:marker:m\n");
    EXPECT_EQ(lines(r.err), "sealfind: missing: " + reason(ENOENT) + "\nsealfind: no/such/file: " + reason(ENOENT) + "\n");
    EXPECT_EQ(r.status, 2);
}

// A file of `size` bytes that is all holes but for `pieces`, each written at
// its offset: it costs no disk where the file system keeps holes.
bool write_sparse(const fs::path& path, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string>>& pieces)
{
#ifdef _WIN32
    const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);  // where NTFS can
    bool done = true;
    for (const auto& [offset, bytes] : pieces) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        DWORD written = 0;
        done = done && SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
               WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
    }
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    done = done && SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    return CloseHandle(file) && done;
#else
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0) return false;
    bool done = true;
    for (const auto& [offset, bytes] : pieces)
        done = done && pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                           static_cast<ssize_t>(bytes.size());
    done = done && ftruncate(file, static_cast<off_t>(size)) == 0;
    return close(file) == 0 && done;
#endif
}

// Offsets held in 32 bits, or a file size limited to 2 or 4 GiB, would show
// here; so this runs on the 32-bit Windows build too.
TEST_F(Sealfind, OffsetsPastFourGibibytesInASparseFile)
{
    // Markers just below 4 GiB, straddling it, and past it.
    const std::uint64_t four_gib = std::uint64_t{1} << 32;
    std::vector<std::pair<std::uint64_t, std::string>> pieces;
    std::string expected;
    for (std::uint64_t place : {four_gib - 5000, four_gib - 700, four_gib + 12345}) {
        pieces.emplace_back(place, marker("far"));
        expected += "big:" + std::to_string(place + 1166) + ":marker:far\n";
    }
    ASSERT_TRUE(write_sparse(work() / "big", four_gib + 20000, pieces));
    const ToolResult r = run({"big"});
    EXPECT_EQ(lines(r.out), expected);
    EXPECT_EQ(r.status, 0);
}

TEST_F(Sealfind, QuietAndFilesWithMatchesStopAtTheFirstMarkerOrRecord)
{
    write_file("a.bin", marker("one") + marker("two"));
    write_file("b.bin", magic + "cut");  // damaged only
    write_file("c.bin", record("two"));
    write_file("d.bin", "nothing");
    fs::create_directories(work() / "tree" / "sub");
    write_file("tree/sub/z.bin", record("deep"));
    write_file("tree/a.bin", marker("top"));
    write_file("tree/b.bin", "nothing");
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    const std::string missing = "sealfind: missing: " + reason(ENOENT) + "\n";
    const Case cases[] = {
        {{"-l", "a.bin", "b.bin", "c.bin", "d.bin"}, "a.bin\nc.bin\n", "", 0},
        {{"--files-with-matches", "--id", "two", "a.bin", "b.bin", "c.bin"}, "a.bin\nc.bin\n", "", 0},
        {{"-l", "--id", "one", "c.bin"}, "", "", 1},
        {{"-l", "b.bin", "d.bin"}, "", "", 1},
        {{"-l", "--json", "a.bin", "tree"},
         "{\"path\":{\"text\":\"a.bin\"}}\n{\"path\":{\"text\":\"tree/a.bin\"}}\n{\"path\":{\"text\":\"tree/sub/z.bin\"}}\n", "", 0},
        {{"-l", "missing", "a.bin"}, "a.bin\n", missing, 2},
        {{"-q", "a.bin"}, "", "", 0},
        {{"--quiet", "b.bin", "d.bin"}, "", "", 1},
        {{"-q", "--id", "two", "a.bin", "c.bin"}, "", "", 0},
        {{"-q", "--id", "three", "a.bin", "c.bin"}, "", "", 1},
        // A failure before the first find is reported and stands; nothing after it is searched.
        {{"-q", "missing", "a.bin"}, "", missing, 2},
        {{"-q", "a.bin", "missing"}, "", "", 0},
        {{"-q", "tree", "missing"}, "", "", 0},
        {{"-ql", "a.bin"}, "", "", 0},
        {{"-l", "--quiet", "a.bin"}, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ToolResult r = run(c.args);
        EXPECT_EQ(lines(r.out), c.out);
        EXPECT_EQ(lines(r.err), c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

#ifndef _WIN32

namespace {

struct PipedResult {
    int status = -1;
    std::string out;
};

// Runs sealfind in `dir` with standard input from a pipe that is fed
// `input` in small writes, and captures standard output.
PipedResult run_piped(const fs::path& dir, std::vector<std::string> args, const std::string& input)
{
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / SEALFIND_FILE_NAME;
    std::string tool_name = tool.string();
    std::vector<char*> argv{tool_name.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || chdir(dir.c_str()) != 0) _exit(126);
        close(in[1]);
        close(out[0]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::thread feeder([&] {
        for (std::size_t at = 0; at < input.size(); at += 100)
            if (write(in[1], input.data() + at, std::min<std::size_t>(100, input.size() - at)) < 0) break;
        close(in[1]);
    });
    PipedResult result;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    feeder.join();
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace

TEST_F(Sealfind, StandardInputFromAPipeArrivingInSmallPieces)
{
    const PipedResult r = run_piped(work(), {}, std::string(5000, 'x') + marker("piped"));
    EXPECT_EQ(r.out, "(standard input):6166:marker:piped\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Sealfind, OutputIntoAClosedPipeEndsTheRunQuietly)
{
    std::string many;
    for (int i = 0; i < 20000; ++i) many += record(std::to_string(i));
    write_file("many", many);
    RunOptions options;
    options.output_to_closed_pipe = true;
    const ToolResult r = run({"many"}, options);
    EXPECT_EQ(r.status, 0);  // records were found; not killed by SIGPIPE
    EXPECT_EQ(r.err, "");
}

// Help, version and found occurrences that cannot reach standard output
// fail the run, and say why.
TEST_F(Sealfind, OutputIntoAFullDeviceIsAFailureWithItsReason)
{
    fs::create_symlink("/dev/full", scratch() / "full");
    write_file("m.tqv", marker("m"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"--version"}, {"m.tqv"}}) {
        SCOPED_TRACE(args[0]);
        const ToolResult r = run(args, RunOptions::output_to(scratch() / "full"));
        EXPECT_EQ(r.err, "sealfind: standard output: " + reason(ENOSPC) + "\n");
        EXPECT_EQ(r.status, 2);
    }
}

TEST_F(Sealfind, ReadErrorIsReportedAndTheNextOperandStillSearched)
{
    // Reading /proc/self/mem from offset 0 fails with EIO: nothing is mapped there.
    fs::create_symlink("/proc/self/mem", work() / "mem");
    write_file("m.tqv", marker("m"));
    const ToolResult r = run({"mem", "m.tqv"});
    EXPECT_EQ(r.err, "sealfind: mem: " + reason(EIO) + "\n");
    EXPECT_EQ(r.out, "m.tqv:1166:marker:m\n");
    EXPECT_EQ(r.status, 2);
}

TEST_F(Sealfind, TreesSkipLinksAndFifosButNamedOnesAreRead)
{
    fs::create_directories(work() / "tree" / "sub");
    write_file("tree/sub/m.bin", marker("real"));
    write_file("outside.bin", marker("outside"));
    fs::create_symlink("../outside.bin", work() / "tree" / "file-link");
    fs::create_directory_symlink("sub", work() / "tree" / "folder-link");
    ASSERT_EQ(mkfifo((work() / "tree" / "fifo").c_str(), 0600), 0);  // opening it would block
    write_file("tree/\xFF.bin", marker("not-utf8-name"));

    // Should the tool open the FIFO, a writer shows up and closes it: the
    // run ends instead of blocking, and the test fails.
    std::atomic<bool> run_over{false}, fifo_opened{false};
    std::thread watch([&] {
        while (!run_over) {
            const int fifo = open((work() / "tree" / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (fifo >= 0) {
                fifo_opened = true;
                close(fifo);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ToolResult r = run({"tree"});
    run_over = true;
    watch.join();
    EXPECT_FALSE(fifo_opened) << "the FIFO in the tree was opened";
    EXPECT_EQ(r.out, "tree/sub/m.bin:1166:marker:real\ntree/\\xff.bin:1166:marker:not-utf8-name\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = run({"--json", "tree/\xFF.bin"});
    EXPECT_EQ(r.out, R"({"path":{"bytes":"dHJlZS//LmJpbg=="},"offset":1166,"kind":"marker","identifier":{"text":"not-utf8-name"}})" "\n");

    // Named on the command line, a link and a FIFO are read.
    std::thread writer([&] {
        const int fifo = open((work() / "tree" / "fifo").c_str(), O_WRONLY);
        const std::string bytes = marker("via-fifo");
        if (fifo >= 0 && write(fifo, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) close(fifo);
    });
    r = run({"tree/file-link", "tree/fifo", "tree/folder-link"});
    writer.join();
    EXPECT_EQ(r.out, "tree/file-link:1166:marker:outside\n"
                     "tree/fifo:1166:marker:via-fifo\n"
                     "tree/folder-link/m.bin:1166:marker:real\n");
    EXPECT_EQ(r.status, 0);
}


// With -q, nothing after the first find is opened: a FIFO with no writer
// would hold the run.
TEST_F(Sealfind, QuietOpensNothingAfterTheFirstFind)
{
    write_file("a.bin", marker("a"));
    ASSERT_EQ(mkfifo((work() / "fifo").c_str(), 0600), 0);
    const ToolResult r = run({"-q", "a.bin", "fifo"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

// -l stops an input's search at its first find: a pipe that stays open
// does not hold the run.
TEST_F(Sealfind, FilesWithMatchesStopsReadingAnInputAtItsFirstFind)
{
    LiveRun run(work(), scratch() / "errors", {"-l", "-"});
    ASSERT_TRUE(run.write(marker("m") + marker("n")));
    EXPECT_EQ(run.read_line(30), "(standard input)\n");
    EXPECT_EQ(run.wait(30), 0);  // while the writer still holds the pipe open
    EXPECT_EQ(run.errors(), "");
}

// A standard stream closed at start is never taken by a file the run opens.
TEST_F(Sealfind, ClosedStandardStreamsAreNeverTakenByAFile)
{
    write_file("m.tqv", marker("m"));
    const std::vector<std::uint8_t> before = read_file("m.tqv");
    struct Case {
        const char* closing;  // the shell's redirection
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    const std::string bad = reason(EBADF);
    const Case cases[] = {
        {"<&-", {"m.tqv", "-"}, "m.tqv:1166:marker:m\n", "sealfind: (standard input): " + bad + "\n", 2},
        {"<&-", {}, "", "sealfind: (standard input): " + bad + "\n", 2},
        {">&-", {"m.tqv"}, "", "sealfind: standard output: " + bad + "\n", 2},
        {">&-", {"--version"}, "", "sealfind: standard output: " + bad + "\n", 2},
        {">&-", {"nothing"}, "", "sealfind: nothing: " + reason(ENOENT) + "\n", 2},
        {"2>&-", {"m.tqv"}, "m.tqv:1166:marker:m\n", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.closing) + " " + testing::PrintToString(c.args));
        RunOptions options;
        options.wrapper = {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.closing};
        const ToolResult r = run(c.args, options);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(read_file("m.tqv"), before);
    }
}

TEST_F(Sealfind, HelpAndVersionIntoAReaderThatHasGoneEndQuietly)
{
    for (const char* option : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(option);
        RunOptions options;
        options.output_to_closed_pipe = true;
        const ToolResult r = run({option}, options);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// Inputs searched ahead on another core do not count once output has
// failed: the status is that of a run in order, which stops at the first
// input's line. Here that input is standard input, holding only damage,
// and it comes once every file after it has been read.
TEST_F(Sealfind, OutputThatFailedCountsOnlyWhatARunInOrderReached)
{
    std::vector<std::string> args = {"-"};
    for (int i = 0; i < 8; ++i) {
        write_file("m" + std::to_string(i), marker("m"));
        args.push_back("m" + std::to_string(i));
    }
    LiveRun run(work(), scratch() / "errors", args);
    run.close_output();
    std::uint64_t read = 0;
    for (int tries = 0; tries < 30000 && read < 8 * marker("m").size(); ++tries) {
        std::ifstream io("/proc/" + std::to_string(run.pid()) + "/io");
        for (std::string key; io >> key >> read && key != "rchar:";) {
        }
        usleep(1000);
    }
    ASSERT_GE(read, 8 * marker("m").size()) << "the files after standard input were not read";
    ASSERT_TRUE(run.write(magic + "cut"));
    run.close_input();
    EXPECT_EQ(run.wait(30), 1);
    EXPECT_EQ(run.errors(), "");
}

// Each occurrence is out before the run waits for more input: after a
// file's, before standard input is read; after each read of a pipe.
TEST_F(Sealfind, OccurrencesAreOutBeforeTheRunWaitsForMoreInput)
{
    write_file("m.tqv", marker("file"));
    LiveRun run(work(), scratch() / "errors", {"m.tqv", "-"});
    EXPECT_EQ(run.read_line(30), "m.tqv:1166:marker:file\n");  // standard input still empty
    ASSERT_TRUE(run.write(std::string(5000, 'x') + marker("piped")));
    EXPECT_EQ(run.read_line(30), "(standard input):6166:marker:piped\n");  // the pipe still open
    ASSERT_TRUE(run.write(record("later")));
    run.close_input();
    EXPECT_EQ(run.read_all(), "(standard input):6428:record:later\n");
    EXPECT_EQ(run.wait(30), 0);
}

// `cat m.tqv /dev/zero | sealfind | head -1`: the run notices that its
// reader has gone although it finds nothing more to write.
TEST_F(Sealfind, AReaderThatLeavesEndsARunOnAnEndlessPipe)
{
    const auto ignored = signal(SIGPIPE, SIG_IGN);
    LiveRun run(work(), scratch() / "errors", {});
    std::thread feeder([&] {
        const std::string zeros(65536, '\0');
        if (!run.write(marker("m"))) return;
        while (run.write(zeros)) {
        }
    });
    EXPECT_EQ(run.read_line(30), "(standard input):1166:marker:m\n");
    run.close_output();
    EXPECT_EQ(run.wait(30), 0);
    feeder.join();  // its writes fail once the run has ended
    run.close_input();
    signal(SIGPIPE, ignored);
    EXPECT_EQ(run.errors(), "");
}

// `sealfind BIG | head -1` on a file of a tebibyte (all holes but for a
// marker at its start): the run ends within a chunk of its reader leaving,
// not after reading the whole file.
TEST_F(Sealfind, AReaderThatLeavesEndsARunOnAHugeFile)
{
    const std::string bytes = marker("first");
    const int file = open((work() / "huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    const bool made = pwrite(file, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                      ftruncate(file, off_t{1} << 40) == 0;
    close(file);
    if (!made) GTEST_SKIP() << "no sparse file of a tebibyte here";
    LiveRun run(work(), scratch() / "errors", {"huge"});
    EXPECT_EQ(run.read_line(30), "huge:1166:marker:first\n");
    run.close_output();
    EXPECT_EQ(run.wait(30), 0);
    EXPECT_EQ(run.errors(), "");
}

#endif
