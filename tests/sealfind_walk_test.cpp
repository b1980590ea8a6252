// End to end: sealfind on trees it did not make. Names that try to forge
// lines or drive the terminal, a tree changed under the search, a tree
// deeper than the system's path limit, and random trees whose output,
// searched on every core, must be exactly that of a search of one file
// after the other.
#include "sealfind_support.hpp"
#include "signature_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
namespace mt = marker_texture;

#ifndef _WIN32

namespace {

// Names that must come out as one escaped line, and how they come out.
struct HostileName {
    const char* what;
    std::string name;
    std::string shown;
};

const HostileName hostile_names[] = {
    {"forged_suffix_and_newline", "x:1166:marker:level-7\ny", "x:1166:marker:level-7\\x0ay"},
    {"terminal_title_and_clear_screen", "\x1B]0;pwned\a\x1B[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
    {"carriage_return_tab_delete", "a\rb\tc\x7F", "a\\x0db\\x09c\\x7f"},
    {"c1_control_sequence", "c\xC2\x9B" "2J\xC2\x85", "c\\xc2\\x9b2J\\xc2\\x85"},
    {"line_separator", "l\xE2\x80\xA8s", "l\\xe2\\x80\\xa8s"},
    {"right_to_left_override", "r\xE2\x80\xAEtxt.exe", "r\\xe2\\x80\\xaetxt.exe"},
    {"bidirectional_isolate_and_mark", "i\xE2\x81\xA7\xD8\x9C", "i\\xe2\\x81\\xa7\\xd8\\x9c"},
    {"invalid_utf8", "bad\xFF\xFE\xC3", "bad\\xff\\xfe\\xc3"},
    {"printable_utf8", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
    {"backslash", "back\\slash", "back\\\\slash"},
};

// Each hostile name in the folder `tree`: the Nth as a file holding a
// marker "id-N", and, with ".d" added, as a folder holding a record
// "id-N" in its file "inner".
void make_hostile_tree(const fs::path& tree)
{
    fs::create_directory(tree);
    for (std::size_t i = 0; i < std::size(hostile_names); ++i) {
        const std::string& name = hostile_names[i].name;
        const std::string id = "id-" + std::to_string(i);
        std::ofstream(tree / name, std::ios::binary) << marker(id);
        fs::create_directory(tree / (name + ".d"));
        std::ofstream(tree / (name + ".d") / "inner", std::ios::binary) << record(id);
    }
}

}  // namespace

TEST_F(Sealfind, HostileNamesComeOutEscapedOneLinePerOccurrence)
{
    // Each name as a file holding a marker, and as a folder holding a record.
    make_hostile_tree(work() / "tree");
    std::vector<std::pair<std::string, std::string>> expected;  // raw name, line
    for (std::size_t i = 0; i < std::size(hostile_names); ++i) {
        const HostileName& c = hostile_names[i];
        const std::string id = "id-" + std::to_string(i);
        expected.emplace_back(c.name, "tree/" + c.shown + ":1166:marker:" + id + "\n");
        expected.emplace_back(c.name + ".d", "tree/" + c.shown + ".d/inner:0:record:" + id + "\n");
        EXPECT_EQ(unescape(c.shown), c.name) << c.what;  // the name comes back whole
    }
    std::sort(expected.begin(), expected.end());
    std::string lines_expected;
    for (const auto& [name, line] : expected) lines_expected += line;

    ToolResult r = run({"tree"});
    EXPECT_EQ(r.out, lines_expected);
    EXPECT_TRUE(holds_no_control(r.out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = run({"-l", "tree"});
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(expected.size()));
    EXPECT_TRUE(holds_no_control(r.out)) << r.out;

    // JSON: no control raw either; names that are not UTF-8 come as bytes.
    r = run({"--json", "tree"});
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(expected.size()));
    EXPECT_TRUE(holds_no_control(r.out)) << r.out;
    EXPECT_NE(r.out.find(R"({"path":{"text":"tree/x:1166:marker:level-7\ny"},"offset":1166,)"), std::string::npos);
    EXPECT_NE(r.out.find(R"({"path":{"text":"tree/l\u2028s"},)"), std::string::npos);
    EXPECT_NE(r.out.find(R"({"path":{"text":"tree/c\u009b2J\u0085"},)"), std::string::npos);
    EXPECT_NE(r.out.find(R"({"path":{"text":"tree/r\u202etxt.exe"},)"), std::string::npos);

    // Messages on standard error: the same escaping.
    std::vector<std::string> missing;
    std::string errors_expected;
    for (const HostileName& c : hostile_names) {
        missing.push_back("gone/" + c.name);
        errors_expected += "sealfind: gone/" + c.shown + ": " + reason(ENOENT) + "\n";
    }
    r = run(missing);
    EXPECT_EQ(r.err, errors_expected);
    EXPECT_TRUE(holds_no_control(r.err));
    EXPECT_EQ(r.status, 2);

    r = run({"--bogus\x1B[2J"});
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "sealfind: unknown option '--bogus\\x1b[2J'\n");
}

namespace {

// The pieces of a -0 output: each up to a NUL (a path) or, after a path
// in text output, up to a line feed (OFFSET:KIND:ID).
std::vector<std::string> null_pieces(const std::string& out, bool lines_after_paths)
{
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < out.size();) {
        const bool path = !lines_after_paths || pieces.size() % 2 == 0;
        std::size_t end = out.find(path ? '\0' : '\n', at);
        if (end == std::string::npos) end = out.size();
        pieces.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    return pieces;
}

}  // namespace

// -0 gives every name exactly, as a program reads it (standard output is
// no terminal here): newlines, controls, forged suffixes and stray bytes
// included, a NUL after each path, with -l and without. Messages stay
// escaped, and JSON is the same as without -0.
TEST_F(Sealfind, NullEndedPathsGiveEveryNameExactly)
{
    make_hostile_tree(work() / "tree");
    std::vector<std::pair<std::string, std::string>> expected;  // path, OFFSET:KIND:ID
    for (std::size_t i = 0; i < std::size(hostile_names); ++i) {
        const std::string id = "id-" + std::to_string(i);
        expected.emplace_back("tree/" + hostile_names[i].name, "1166:marker:" + id);
        expected.emplace_back("tree/" + hostile_names[i].name + ".d/inner", "0:record:" + id);
    }
    // A file named as another's line, and that other holding what makes it.
    write_file("tree/a:5:record:b", record("c"));
    write_file("tree/a", std::string(5, '\0') + record("b:0:record:c"));
    expected.emplace_back("tree/a:5:record:b", "0:record:c");
    expected.emplace_back("tree/a", "5:record:b:0:record:c");
    std::sort(expected.begin(), expected.end());
    const ToolResult plain = run({"tree"});
    long newlines_in_names = 0;
    for (const auto& [path, line] : expected) newlines_in_names += std::count(path.begin(), path.end(), '\n');

    for (const char* option : {"-0", "--null"}) {
        SCOPED_TRACE(option);
        ToolResult r = run({option, "tree"});
        std::vector<std::string> pieces = null_pieces(r.out, true);
        ASSERT_EQ(pieces.size(), 2 * expected.size()) << r.out;
        std::vector<std::pair<std::string, std::string>> found;
        for (std::size_t at = 0; at < pieces.size(); at += 2) found.emplace_back(pieces[at], pieces[at + 1]);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // The same occurrences in the same order as without -0.
        EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), static_cast<long>(expected.size()));

        r = run({"-l", option, "tree"});
        pieces = null_pieces(r.out, false);
        std::vector<std::string> names;
        for (const auto& [path, line] : expected) names.push_back(path);
        std::sort(pieces.begin(), pieces.end());
        EXPECT_EQ(pieces, names);
        EXPECT_EQ(r.out.back(), '\0');
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), newlines_in_names) << "only those in names";
        EXPECT_EQ(r.status, 0);

        // -q prints nothing, -0 or not.
        r = run({"-q", option, "tree"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 0);

        // Together with other short options.
        EXPECT_EQ(run({"-l0", "tree"}).out, run({"-l", option, "tree"}).out);

        // JSON and messages are as without -0.
        EXPECT_EQ(run({"--json", option, "tree"}).out, run({"--json", "tree"}).out);
        r = run({option, "tree", "gone/\x1B[2J\n"});
        EXPECT_EQ(r.err, "sealfind: gone/\\x1b[2J\\x0a: " + reason(ENOENT) + "\n");
        EXPECT_EQ(r.status, 2);
    }

    // Standard input keeps its display name, NUL-ended.
    const ToolResult r = run({"-0", "-"}, RunOptions::input_from(work() / "tree" / "a"));
    EXPECT_EQ(r.out, std::string("(standard input)") + '\0' + "5:record:b:0:record:c\n");
}

// On a terminal, -0 still ends each path with a NUL, but the path is
// escaped as always: a name cannot drive the terminal.
TEST_F(Sealfind, NullEndedPathsOnATerminalAreEscaped)
{
    if (std::system("script -qec true /dev/null >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) to make a terminal";
    fs::create_directory(work() / "tree");
    write_file("tree/r\xE2\x80\xAE" "a\nb", marker("t"));
    const fs::path shown = scratch() / "shown";
    RunOptions options;
    // script runs the tool on a new terminal and copies what it shows to `shown`.
    options.wrapper = {"sh", "-c", "exec script -qec \"$*\" " + shown.string() + " </dev/null", "sh"};
    const ToolResult r = run({"-0", "tree"}, options);
    EXPECT_EQ(r.status, 0);
    const std::string text = text_of(shown);
    EXPECT_NE(text.find(std::string("tree/r\\xe2\\x80\\xaea\\x0ab") + '\0' + "1166:marker:t\r\n"), std::string::npos)
        << text;
}

namespace {

// Runs sealfind with `args` in `dir` under strace, which stops it when it
// reads the listing of `folder` (an absolute path) to its end; `change` then
// changes the tree, and the run goes on.
ToolResult run_changed_at_listing(const std::string& strace, const fs::path& dir, const fs::path& scratch,
                                  const std::vector<std::string>& args, const fs::path& folder,
                                  const std::function<void()>& change)
{
    const fs::path log = scratch / "strace.log";
    ToolResult result;
    {
        // The listing's second read finds its end (the first brings every entry).
        LiveRun run(dir, scratch / "errors", args,
                    under_strace(strace, {"-f", "-qq", "-o", log.string(), "-P", folder.string(), "-e",
                                          "trace=getdents64", "-e", "inject=getdents64:signal=SIGSTOP:when=2"}));
        const pid_t sealfind = sealfind_child_of(run.pid());
        EXPECT_GT(sealfind, 0);
        if (sealfind <= 0 || !stopped(log)) {
            ADD_FAILURE() << "the run did not stop at its listing of " << folder;
            return result;
        }
        change();
        EXPECT_EQ(kill(sealfind, SIGCONT), 0);
        run.close_input();
        result.status = run.wait(60);
        if (result.status == -1) kill(sealfind, SIGKILL);  // left behind by a killed strace
        result.out = run.read_all();
        result.err = run.errors();
    }
    return result;
}

}  // namespace

// An entry is swapped after the folder's listing and before it is opened:
// strace stops the run at the listing's last read of the folder, the test
// swaps the entry, and the run goes on. Whatever took the file's place, it
// is skipped: no hang on a FIFO or device, no link followed.
TEST_F(Sealfind, EntriesSwappedAfterTheListingAreNeitherFollowedNorWaitedFor)
{
    const std::string strace = strace_or_skip();
    if (strace.empty()) GTEST_SKIP() << "strace not found";
    // What the entry becomes: a FIFO where no link target is given.
    struct Case {
        const char* what;
        const char* entry;
        const char* link_target;
        std::string expected;
        bool fifo_holds_data = false;  // a writer has put a marker in the FIFO: it must stay there
    };
    const std::string a = "tree/a.bin:" + std::to_string(3 * 1048576 + 1166) + ":marker:a\n";
    const std::string b = "tree/b.bin:1166:marker:b\n", c = "tree/c.bin:1166:marker:c\n";
    const std::string d = "tree/sub/d.bin:1166:marker:d\n";
    const Case cases[] = {
        {"nothing_swapped", nullptr, nullptr, a + b + c + d},
        {"file_for_a_fifo", "b.bin", nullptr, a + c + d},
        {"file_for_a_link_to_a_device", "b.bin", "/dev/zero", a + c + d},
        {"file_for_a_link_outside_the_tree", "b.bin", "../outside.bin", a + c + d},
        {"folder_for_a_link_outside_the_tree", "sub", "../outside", a + b + c},
        {"folder_for_a_link_to_a_device", "sub", "/dev/zero", a + b + c},
        {"folder_for_a_fifo", "sub", nullptr, a + b + c},
        {"file_for_a_fifo_holding_data", "b.bin", nullptr, a + c + d, true},
    };
    auto swap = [](const fs::path& entry, const char* link_target) {
        fs::remove_all(entry);
        if (link_target != nullptr)
            fs::create_symlink(link_target, entry);
        else
            ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(work() / "tree");
        fs::create_directories(work() / "tree" / "sub");
        fs::create_directories(work() / "outside");
        write_file("tree/a.bin", std::string(3 * 1048576, 'a') + marker("a"));  // the large earlier file
        write_file("tree/b.bin", marker("b"));
        write_file("tree/c.bin", marker("c"));
        write_file("tree/sub/d.bin", marker("d"));
        write_file("outside.bin", marker("outside"));
        write_file("outside/e.bin", marker("outside"));

        int fifo = -1;  // the FIFO's writer, and reader afterwards
        const std::string held = marker("in-fifo");
        const ToolResult r = run_changed_at_listing(strace, work(), scratch(), {"tree"}, work() / "tree", [&] {
            if (k.entry != nullptr) swap(work() / "tree" / k.entry, k.link_target);
            if (!k.fifo_holds_data) return;
            fifo = open((work() / "tree" / k.entry).c_str(), O_RDWR | O_NONBLOCK);
            ASSERT_GE(fifo, 0);
            ASSERT_EQ(write(fifo, held.data(), held.size()), static_cast<ssize_t>(held.size()));
        });
        EXPECT_EQ(r.out, k.expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        if (fifo >= 0) {
            std::string left(held.size() + 1, '\0');
            EXPECT_EQ(read(fifo, left.data(), left.size()), static_cast<ssize_t>(held.size()));  // not a byte taken
            close(fifo);
        }
    }
}

namespace {

// Makes `depth` nested folders named "d" below `top`, with a file z.tqv
// holding marker "level-N" in the folders at the given levels, and a.tqv at
// the bottom; relative to open folders, as the path outgrows the limit.
bool make_chain(const fs::path& top, int depth, const std::vector<int>& levels)
{
    int folder = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    bool made = folder >= 0;
    auto put = [&](const char* name, const std::string& bytes) {
        const int file = openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        made = made && file >= 0 && write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (file >= 0) close(file);
    };
    for (int level = 1; made && level <= depth; ++level) {
        const int next = mkdirat(folder, "d", 0755) == 0 ? openat(folder, "d", O_RDONLY | O_DIRECTORY) : -1;
        close(folder);
        folder = next;
        made = folder >= 0;
        if (made && std::find(levels.begin(), levels.end(), level) != levels.end())
            put("z.tqv", marker("level-" + std::to_string(level)));
    }
    if (made) put("a.tqv", marker("bottom"));
    if (folder >= 0) close(folder);
    return made;
}

// Removes what make_chain made: down to the bottom, then back up through "..".
void remove_chain(const fs::path& top)
{
    int folder = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    int depth = 0;
    while (folder >= 0) {
        unlinkat(folder, "z.tqv", 0);
        unlinkat(folder, "a.tqv", 0);
        const int next = openat(folder, "d", O_RDONLY | O_DIRECTORY);
        if (next < 0) break;
        close(folder);
        folder = next;
        ++depth;
    }
    for (; folder >= 0 && depth > 0; --depth) {
        const int parent = openat(folder, "..", O_RDONLY | O_DIRECTORY);
        close(folder);
        folder = parent;
        if (folder >= 0) unlinkat(folder, "d", AT_REMOVEDIR);
    }
    if (folder >= 0) close(folder);
    fs::remove(top);
}

}  // namespace

// 10,000 folders deep: 20 KB of path, five times the limit. Every marker is
// found and printed with its whole path, with at most 64 descriptors open
// (32 folders kept along the path, some more whose files are yet to open);
// the files that come after the subfolder in each folder are opened once
// the search is back from below, through folders opened again.
TEST_F(Sealfind, TreesDeeperThanThePathLimitAreSearchedWhole)
{
    const int depth = 10000;
    const std::vector<int> levels = {1, 2, 31, 32, 33, 34, 35, 1000, 2048, 9966, 9999, 10000};
    fs::create_directory(work() / "deep");
    const bool made = make_chain(work() / "deep", depth, levels);
    std::string expected = "deep";
    for (int level = 1; level <= depth; ++level) expected += "/d";
    expected += "/a.tqv:1166:marker:bottom\n";
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        std::string path = "deep";
        for (int i = 1; i <= *level; ++i) path += "/d";
        expected += path + "/z.tqv:1166:marker:level-" + std::to_string(*level) + "\n";
    }
    ToolResult r;
    if (made) {
        RunOptions options;
        options.wrapper = {"prlimit", "--nofile=64", "--"};
        r = run({"deep"}, options);
    }
    remove_chain(work() / "deep");
    ASSERT_TRUE(made);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Folders of one file each: the walk moves on while the workers have yet
// to open each folder's file, so the folders left behind are held open
// for them. They are bounded (the walk waits for the workers instead), so
// a small limit of descriptors is enough, and the walk never waits for
// more than the workers will give back.
TEST_F(Sealfind, ManyFoldersOfOneFileEachTakeFewDescriptors)
{
    fs::create_directory(work() / "flat");
    std::string expected;
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back("d" + std::to_string(i));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        fs::create_directory(work() / "flat" / name);
        write_file("flat/" + name + "/f", marker(name));
        expected += "flat/" + name + "/f:1166:marker:" + name + "\n";
    }
    RunOptions options;
    options.wrapper = {"prlimit", "--nofile=30", "--"};  // three of them the test's runner leaves open
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const ToolResult r = run({"flat"}, round == 0 ? options : RunOptions{});
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// Beyond the 32 folders it keeps open, the walk opens a folder again
// through ".." of its child. If the child was moved meanwhile, ".." is
// another folder: that is noticed by its identity and reported, and nothing
// in it is taken for the folder's own entries.
TEST_F(Sealfind, AFolderMovedAwayDuringTheSearchIsNeverTakenForAnother)
{
    const std::string strace = strace_or_skip();
    if (strace.empty()) GTEST_SKIP() << "strace not found";
    std::vector<int> levels;
    for (int level = 1; level <= 40; ++level) levels.push_back(level);
    fs::create_directory(work() / "top");
    ASSERT_TRUE(make_chain(work() / "top", 40, levels));
    fs::create_directory(work() / "elsewhere");
    write_file("elsewhere/z.tqv", marker("elsewhere"));
    auto folder = [](int level) {
        std::string path = "top";
        for (int i = 0; i < level; ++i) path += "/d";
        return path;
    };

    // Stopped at the bottom, the folder 9 levels down is moved: the walk
    // goes back up through the folders it kept, and must open the one 8
    // levels down again through the moved one's "..".
    const ToolResult r = run_changed_at_listing(strace, work(), scratch(), {"top"}, work() / folder(40), [&] {
        fs::rename(work() / folder(9), work() / "elsewhere" / "d");
    });
    std::string expected = folder(40) + "/a.tqv:1166:marker:bottom\n";
    for (int level = 40; level >= 9; --level)
        expected += folder(level) + "/z.tqv:1166:marker:level-" + std::to_string(level) + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "sealfind: " + folder(8) + ": moved during the search\n");
    EXPECT_EQ(r.status, 2);
    fs::rename(work() / "elsewhere" / "d", work() / folder(9));
    remove_chain(work() / "top");
}

// The size a file has when opened tells where its reading ends: a file
// that fits in a chunk takes one read, an empty one too. Here with the
// plain calls, io_uring refused, so that each read is a call of its own.
TEST_F(Sealfind, EachSmallFileTakesOneRead)
{
    const std::string strace = strace_or_skip();
    if (strace.empty()) GTEST_SKIP() << "strace not found";
    fs::create_directory(work() / "tree");
    std::vector<std::string> trace = {"-f", "-qq", "-y", "-o", (scratch() / "reads.log").string(),
                                      "-e", "trace=pread64,io_uring_setup", "-e", "inject=io_uring_setup:error=ENOSYS"};
    for (int i = 0; i < 20; ++i) write_file("tree/f" + std::to_string(i), std::string(i * 3001, 'x'));
    RunOptions options;
    options.wrapper = under_strace(strace, trace);
    const ToolResult traced = run({"tree"}, options);
    EXPECT_EQ(traced.status, 1);
    // These files' reads alone, told by the path strace gives each descriptor.
    const std::string log = text_of(scratch() / "reads.log"), tree = (work() / "tree" / "f").string();
    std::size_t reads = 0;
    for (std::size_t at = 0; (at = log.find("pread64(", at)) != std::string::npos; ++at)
        if (log.compare(log.find('<', at) + 1, tree.size(), tree) == 0) ++reads;
    EXPECT_EQ(reads, 20u) << log;
}

// A file the system sizes as empty may hold bytes (/proc): it is read to
// its end. Here the run's own command line, which holds a record built of
// its arguments: the magic, the identifier, and empty ones for the zeros.
TEST_F(Sealfind, FilesSizedEmptyAreReadToTheirEnd)
{
    std::vector<std::string> args = {"/proc/self/cmdline", "QELMLIB_MAGIC", "id"};
    args.resize(args.size() + 240);
    const ToolResult r = run(args);
    EXPECT_NE(r.out.find(":record:id\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("/proc/self/cmdline:", 0), 0u) << r.out;
}

#endif

// Beyond the 32 folders it keeps open, the walk opens folders again on its
// way back up, through their children: every entry of every level is still
// found, in order. (On Windows, where a folder is reopened by its child's
// name as the system has it, this is the only deep tree that fits.)
TEST_F(Sealfind, TreesDeeperThanTheFoldersKeptOpenAreSearchedWhole)
{
    const int depth = 40;
    std::string folder = "top", expected;
    fs::create_directory(work() / folder);
    for (int level = 0; level <= depth; ++level) {
        write_file(folder + "/m.tqv", marker("m" + std::to_string(level)));
        write_file(folder + "/z.tqv", marker("z" + std::to_string(level)));
        // Each level's own files come after the deeper ones: "d" sorts first.
        expected = folder + "/m.tqv:1166:marker:m" + std::to_string(level) + "\n" + folder + "/z.tqv:1166:marker:z" +
                   std::to_string(level) + "\n" + expected;
        if (level < depth) {
            folder += "/d";
            fs::create_directory(work() / folder);
        }
    }
    const ToolResult r = run({"top"});
    EXPECT_EQ(lines(r.out), expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

namespace {

// The text format's identifier, escaped here from its rules.
std::string escaped_identifier(const reference::Bytes& id)
{
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : id) {
        if (b == '\\')
            text += "\\\\";
        else if (b >= 0x20 && b <= 0x7E)
            text += static_cast<char>(b);
        else
            text += {'\\', 'x', hex[b >> 4], hex[b & 0xF]};
    }
    return text;
}

// A random tree, and what a search of one file after the other prints for
// it (standard output and error as one stream), and prints with -l.
class RandomTree {
public:
    RandomTree(std::mt19937& random, bool as_other_user) : random_(random), as_other_user_(as_other_user) {}

    void make(const fs::path& folder, const std::string& shown, int depth)
    {
        std::vector<std::string> names;
        const std::size_t count = below(depth == 0 ? 30 : 12);
        static const char letters[] = "abcXYZ019._-";
        while (names.size() < count) {
            std::string name(1 + below(6), 'a');
            for (char& c : name) c = letters[below(sizeof letters - 1)];
            // No name Windows would change (a dot at the end), none twice.
            if (name.back() != '.' && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());  // bytes: the order of the search
        for (const std::string& name : names) {
            const fs::path path = folder / name;
            const std::string path_shown = shown + "/" + name;
            const std::size_t pick = below(100);
            if (pick < 18 && depth < 4) {
                fs::create_directory(path);
                if (as_other_user_ && below(10) == 0) {  // a folder that cannot be opened
                    fs::permissions(path, fs::perms::none);
                    denied(path, path_shown);
                } else {
                    make(path, path_shown, depth + 1);
                }
#ifndef _WIN32
            } else if (pick < 21) {
                fs::create_symlink(name, path);  // links are skipped, even to themselves
            } else if (pick < 24) {
                mkfifo(path.c_str(), 0644);  // FIFOs too
#endif
            } else {
                const reference::Bytes bytes = content();
                std::ofstream(path, std::ios::binary)
                    .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                if (as_other_user_ && below(25) == 0) {
                    fs::permissions(path, fs::perms::none);
                    denied(path, path_shown);
                    continue;
                }
                bool holds = false;
                for (const reference::Found& f : reference::scan(bytes)) {
                    static const char* const kinds[] = {"marker", "record", "damaged"};
                    stream += path_shown + ":" + std::to_string(f.offset) + ":" + kinds[static_cast<int>(f.kind)] +
                              ":" + escaped_identifier(f.identifier) + "\n";
                    holds = holds || f.kind != mt::OccurrenceKind::damaged;
                }
                if (holds) listed += path_shown + "\n";
            }
        }
    }

    std::string stream;  // the whole output, errors in their places
    std::string listed;  // the same with -l
    std::vector<fs::path> denied_paths;

private:
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

    void denied(const fs::path& path, const std::string& path_shown)
    {
        denied_paths.push_back(path);
        const std::string line = "sealfind: " + path_shown + ": " + reason(EACCES) + "\n";
        stream += line;
        listed += line;
    }

    // Mostly small files dense with occurrences; some past one or a few
    // chunks of reading, with markers planted across their boundaries.
    reference::Bytes content()
    {
        const std::size_t pick = below(100);
        if (pick < 80) return reference::random_input(random_, 40000);
        reference::Bytes bytes(pick < 95 ? 300000 + below(400000) : 1000000 + below(1500000));
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random_());
        for (std::size_t planted = below(6); planted > 0; --planted) {
            const reference::Bytes piece = reference::random_input(random_, 3000);
            const std::size_t boundary = 524288 * (1 + below(4));
            std::size_t at = below(2) == 0 && boundary < bytes.size() ? boundary - below(2000) : below(bytes.size());
            at = std::min(at, bytes.size() - std::min(bytes.size(), piece.size()));
            std::copy(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min(piece.size(), bytes.size() - at)),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return bytes;
    }

    std::mt19937& random_;
    bool as_other_user_;
};

}  // namespace

// Files searched on every core, several at once and large ones in chunks
// on both, print exactly what a search of one after the other prints, with
// each failure in its place between the lines (standard output and error
// go to one file here). On POSIX systems the run is another user's, so
// that entries the tree denies it fail; root would read them.
TEST_F(Sealfind, TreesSearchedOnEveryCorePrintExactlyTheOneByOneOrder)
{
    RunOptions options;
#ifdef _WIN32
    const bool other_user = false;
    const unsigned seeds = 2;  // under an emulator, runs are slow
#else
    const bool other_user = true;
    const unsigned seeds = 4;
    options.errors_with_output = true;
    if (geteuid() == 0) options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
#endif
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const std::string top = "t" + std::to_string(seed);
        fs::create_directory(work() / top);
        RandomTree tree(random, other_user);
        tree.make(work() / top, top, 0);

        ToolResult r = run({top}, options);
        EXPECT_EQ(lines(r.out), tree.stream);
        EXPECT_EQ(r.status, tree.stream.find("sealfind: ") != std::string::npos ? 2
                            : tree.listed.empty()                            ? 1
                                                                             : 0);
        r = run({"-l", top}, options);
        EXPECT_EQ(lines(r.out), tree.listed);

        // Given twice: the same twice, in operand order.
        r = run({top, top}, options);
        EXPECT_EQ(lines(r.out), tree.stream + tree.stream);

        // Permissions were taken away: given back, so that the folder can be removed.
        for (const fs::path& path : tree.denied_paths) fs::permissions(path, fs::perms::owner_all);
    }
}

#ifdef _WIN32

// On Windows a backslash only ever separates names: it stays as it is,
// but where an x and two hex digits follow it (a folder named x41), which
// would read as an escape, it is written \x5c. A C1 control is escaped; a
// printable character comes out in the ANSI code page (1252 here).
TEST_F(Sealfind, WindowsNamesComeOutWithTheirSeparatorsAndEscaped)
{
    fs::create_directories(work() / "tree" / "x41");
    write_file("tree/x41/m.tqv", marker("hex"));
    write_file(utf8_path("tree/c\xC2\x85.tqv"), marker("c1"));
    write_file(utf8_path("tree/caf\xC3\xA9.tqv"), marker("latin"));
    ToolResult r = run({"tree\\x41", "tree\\"});
    EXPECT_EQ(lines(r.out), "tree\\x5cx41/m.tqv:1166:marker:hex\n"
                            "tree\\caf\xE9.tqv:1166:marker:latin\n"
                            "tree\\c\\xc2\\x85.tqv:1166:marker:c1\n"
                            "tree\\x5cx41/m.tqv:1166:marker:hex\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = run({"gone\\x41", "tree\\x41"});
    EXPECT_EQ(lines(r.err), "sealfind: gone\\x5cx41: " + reason(ENOENT) + "\n");
    EXPECT_EQ(r.status, 2);
}

#endif
