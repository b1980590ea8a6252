// Windows: names exactly as typed, identifiers stored as their ANSI bytes
// only where those are exact. The tests expect the ANSI code page 1252,
// which Wine gives under LANG=C.UTF-8.
#include "marker_expectations.hpp"
#include "tool_runner.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct NameCase {
    const char* name;
    std::string path;           // UTF-8
    std::string identifier;     // UTF-8, as typed
    int status;
    std::string stored;         // the identifier's bytes in the marker, when status is 1
    std::string shown_path;     // the path in the creation line, when it is checked
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string refused = "sealforge: identifier cannot be stored exactly in code page 1252\n";

const NameCase name_cases[] = {
    // The file bears exactly the name typed; characters the code page lacks
    // show as "?" in the messages, never as a look-alike.
    {"cyrillic_path", "\xD0\xBC\xD0\xB0\xD1\x80\xD0\xBA\xD0\xB5\xD1\x80.tqv", "id", 1, "id", "??????.tqv"},
    {"cjk_path", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.tqv", "id", 1, "id", "???.tqv"},
    {"emoji_path_outside_the_bmp", "marker-\xF0\x9F\x98\x80.tqv", "id", 1, "id", ""},
    {"full_width_solidus_path_is_no_folder", "a\xEF\xBC\x8F" "b.tqv", "id", 1, "id", "a?b.tqv"},
    {"latin1_path_shown_exactly", "caf\xC3\xA9.tqv", "id", 1, "id", "caf\xE9.tqv"},
    // In the code page: stored as its ANSI bytes, as the tool always stored them.
    {"identifier_in_the_code_page", "m.tqv", "caf\xC3\xA9-\xC3\xBF", 1, "caf\xE9-\xFF", "m.tqv"},
    // Outside it: refused, never stored as "?" or a look-alike.
    {"cjk_identifier_refused", "m.tqv", "\xE6\x97\xA5\xE6\x9C\xAC", 2, "", ""},
    {"check_mark_identifier_refused", "m.tqv", "\xE2\x9C\x93", 2, "", ""},
    {"full_width_solidus_identifier_refused", "m.tqv", "a\xEF\xBC\x8F" "b", 2, "", ""},
};

class WindowsNames : public ToolRun, public testing::WithParamInterface<NameCase> {
protected:
    void SetUp() override
    {
        ToolRun::SetUp();
        ASSERT_EQ(GetACP(), 1252u) << "these tests expect the ANSI code page 1252 (under Wine: LANG=C.UTF-8)";
    }
};

TEST_P(WindowsNames, PathsAreExactAndIdentifiersExactOrRefused)
{
    const NameCase& c = GetParam();
    const std::vector<std::uint8_t> old = marker_bytes("old");
    write_file(utf8_path(c.path), std::string(old.begin(), old.end()));

    const ToolResult r = run({c.path, c.identifier});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(entries(), std::vector<std::string>{c.path}) << "one file, with the name typed";
    const std::vector<std::uint8_t> now = read_file(utf8_path(c.path));
    if (c.status == 1) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(now, marker_bytes(c.stored));
        if (!c.shown_path.empty()) {
            EXPECT_EQ(lines(r.out), creation_line(c.shown_path, c.stored) + "Done\n");
        }
    } else {
        EXPECT_EQ(lines(r.err), refused);
        EXPECT_EQ(r.out, "") << "refused before the creation line";
        EXPECT_EQ(now, old) << "the marker at PATH was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Names, WindowsNames, testing::ValuesIn(name_cases),
                         [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// Reads a whole file by a name in the \\?\ form, which has no length limit.
std::string read_long(const std::wstring& name)
{
    const HANDLE file =
        CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "cannot open: " + std::to_string(GetLastError());
    std::string bytes(4096, '\0');
    DWORD count = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
    CloseHandle(file);
    bytes.resize(count);
    return bytes;
}

using WindowsLongPath = ToolRun;

TEST_F(WindowsLongPath, AbsolutePathOver260CharactersIsWrittenAndReplaced)
{
    const std::wstring folder =
        fs::absolute(work()).wstring() + L"\\" + std::wstring(120, L'd') + L"\\" + std::wstring(120, L'e');
    const std::wstring file = folder + L"\\marker.tqv";
    ASSERT_GT(file.size(), 260u);
    const std::wstring long_form = L"\\\\?\\";
    ASSERT_TRUE(CreateDirectoryW((long_form + folder.substr(0, folder.rfind(L'\\'))).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((long_form + folder).c_str(), nullptr));

    // As a user may type it: no \\?\ prefix, forward slashes, a ".." on the way.
    std::u8string path = fs::path(folder + L"\\..\\" + std::wstring(120, L'e') + L"\\marker.tqv").u8string();
    std::replace(path.begin(), path.end(), u8'\\', u8'/');
    const std::string typed(path.begin(), path.end());
    for (const char* id : {"first", "second"}) {
        SCOPED_TRACE(id);
        const ToolResult r = run({typed, id});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::vector<std::uint8_t> expected = marker_bytes(id);
        EXPECT_EQ(read_long(long_form + file), std::string(expected.begin(), expected.end()));
    }
}

// A path of more characters outside ASCII than are converted at once shows
// whole in the messages, each character as the code page has it or "?".
TEST_F(WindowsLongPath, ManyCharactersOutsideAsciiShowWhole)
{
    ASSERT_EQ(GetACP(), 1252u);
    std::string e_acute, zhe;
    for (int i = 0; i < 120; ++i) {
        e_acute += "\xC3\xA9";  // in code page 1252: 0xE9
        zhe += "\xD0\xB6";      // not in it
    }
    ASSERT_TRUE(fs::create_directories(work() / utf8_path(e_acute) / utf8_path(zhe)));
    const std::string path = e_acute + "/" + zhe + "/" + e_acute.substr(0, 100) + ".tqv";
    const ToolResult r = run({path, "id"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string shown = std::string(120, '\xE9') + "/" + std::string(120, '?') + "/" + std::string(50, '\xE9');
    EXPECT_EQ(lines(r.out), creation_line(shown + ".tqv", "id") + "Done\n");
    EXPECT_EQ(read_file(utf8_path(path)), marker_bytes("id"));
}

// A new name of 120 characters outside ASCII (240 bytes in UTF-8, as Wine
// stores it on Linux) is made through a hidden name that still fits in the
// 255 bytes a name may have there.
TEST_F(WindowsLongPath, NewNameOfManyCharactersOutsideAsciiIsMade)
{
    std::string name;
    for (int i = 0; i < 120; ++i) name += "\xC3\xA9";
    name += ".tqv";
    const ToolResult r = run({name, "id"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_EQ(read_file(utf8_path(name)), marker_bytes("id"));
}

}  // namespace
