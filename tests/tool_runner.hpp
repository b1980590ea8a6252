// Runs a built tool as a separate process in a fresh folder of its
// own and captures what it prints, its exit status and the files it leaves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct ToolResult {
    int status = -1;  // exit status; 128 + signal number if killed by one
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error
};

struct RunOptions {
    // Largest file the tool may write (POSIX only); SIGXFSZ is left at its
    // default action, which kills, unless the tool is started with it ignored.
    std::optional<std::uint64_t> file_size_limit;
    bool start_with_sigxfsz_ignored = false;
    // Where standard output goes instead of being captured, as a shell's
    // `>` opens it (POSIX only).
    std::optional<std::filesystem::path> standard_output;
    // What standard input reads instead of the null device.
    std::optional<std::filesystem::path> standard_input;
    // Standard output is a pipe whose reader has already gone (POSIX only).
    bool output_to_closed_pipe = false;
    // Standard error shares standard output's open file, as `2>&1` does (POSIX only).
    bool errors_with_output = false;
    // The file-mode creation mask the tool starts with (POSIX only).
    std::optional<unsigned> umask;
    // A command the tool runs under, such as strace and its options (POSIX only).
    std::vector<std::string> wrapper;

    static RunOptions file_size_limited_to(std::uint64_t bytes, bool sigxfsz_ignored = false)
    {
        RunOptions options;
        options.file_size_limit = bytes;
        options.start_with_sigxfsz_ignored = sigxfsz_ignored;
        return options;
    }
    static RunOptions output_to(const std::filesystem::path& path)
    {
        RunOptions options;
        options.standard_output = path;
        return options;
    }
    static RunOptions input_from(const std::filesystem::path& path)
    {
        RunOptions options;
        options.standard_input = path;
        return options;
    }
};

// A path from a UTF-8 name, whatever the system's narrow encoding.
std::filesystem::path utf8_path(const std::string& utf8);

// The whole content of the file at `path`; empty if it cannot be read.
std::string text_of(const std::filesystem::path& path);
// Bytes as a string, to compare with a file's content.
std::string text_of(const std::vector<std::uint8_t>& bytes);

// The names in `folder`, sorted, in UTF-8.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Where the program `name` is found on PATH; empty if nowhere (POSIX only).
std::string program_on_path(const std::string& name);

class ToolRun : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    // Runs `program` (sealforge unless a suite sets another) with `args`, in work().
    ToolResult run(const std::vector<std::string>& args, const RunOptions& options = {});
    std::string program = SEALFORGE_FILE_NAME;  // file name of a tool built next to the tests

    // The folder the tool runs in; empty at the start of each test.
    const std::filesystem::path& work() const { return work_; }
    // A folder beside it for the test's own files (captured output, logs).
    const std::filesystem::path& scratch() const { return root_; }
    std::vector<std::string> entries() const { return names_in(work_); }
    std::vector<std::uint8_t> read_file(const std::filesystem::path& path) const;
    void write_file(const std::filesystem::path& path, const std::string& content) const;

private:
    std::filesystem::path root_, work_;
};
