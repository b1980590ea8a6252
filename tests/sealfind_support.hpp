// What the end-to-end tests of sealfind share: markers and records made
// here, the reading back of the text format, the fixture, and (POSIX) a run
// the test talks to while it runs.
#pragma once

#include "marker_expectations.hpp"
#include "marker_texture/marker_texture.hpp"
#include "tool_runner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#endif

inline std::string marker(const std::string& id)
{
    marker_texture::MarkerImage image;
    EXPECT_TRUE(marker_texture::build_marker(image, id.data(), id.size()));
    return {image.begin(), image.end()};
}

inline std::string record(const std::string& id)
{
    return marker(id).substr(marker_texture::signature_offset, marker_texture::signature_record_size);
}

inline const std::string magic("QELMLIB_MAGIC", 14);

// Reverses the text format's escaping (of identifiers, and of paths where
// the backslash is no separator).
inline std::string unescape(const std::string& text)
{
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            bytes += text[at];
        } else if (text[++at] == '\\') {
            bytes += '\\';
        } else {
            bytes += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
            at += 2;
        }
    }
    return bytes;
}

inline std::string base64_decode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned bits = 0, count = 0;
    for (char c : text) {
        if (c == '=') break;
        bits = bits << 6 | static_cast<unsigned>(alphabet.find(c));
        if ((count += 6) >= 8) bytes += static_cast<char>(bits >> (count -= 8));
    }
    return bytes;
}

// No byte a terminal or a line-oriented reader acts on, but line feeds: C0
// controls, DEL, the C1 controls as UTF-8, U+2028 and U+2029, and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069), which make a terminal show the rest of a line in
// another order.
inline bool holds_no_control(const std::string& text)
{
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto b = static_cast<unsigned char>(text[at]);
        const auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
        const auto third = at + 2 < text.size() ? static_cast<unsigned char>(text[at + 2]) : 0;
        if ((b < 0x20 && b != '\n') || b == 0x7F || (b == 0xC2 && next >= 0x80 && next <= 0x9F)) return false;
        if (text.compare(at, 3, "\xE2\x80\xA8") == 0 || text.compare(at, 3, "\xE2\x80\xA9") == 0) return false;
        if ((b == 0xD8 && next == 0x9C) ||
            (b == 0xE2 && next == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE))) ||
            (b == 0xE2 && next == 0x81 && third >= 0xA6 && third <= 0xA9))
            return false;
    }
    return true;
}

class Sealfind : public ToolRun {
protected:
    Sealfind() { program = SEALFIND_FILE_NAME; }

    void forge(const std::string& path, const std::string& id)
    {
        program = SEALFORGE_FILE_NAME;
        const ToolResult r = run({path, id});
        program = SEALFIND_FILE_NAME;
        ASSERT_EQ(r.status, 1) << r.err;
    }
};

#ifndef _WIN32

// A run of sealfind (under `wrapper`, if any) that the test talks to while
// it runs: its standard input and output are pipes held here, its standard
// error goes to a file. Waits are bounded, so that a hang fails the test
// instead of stopping it; a run still going at the end is killed.
class LiveRun {
public:
    LiveRun(const std::filesystem::path& dir, const std::filesystem::path& errors, std::vector<std::string> args,
            std::vector<std::string> wrapper = {})
        : errors_(errors)
    {
        const std::filesystem::path tool = std::filesystem::read_symlink("/proc/self/exe").parent_path() / SEALFIND_FILE_NAME;
        std::vector<std::string> words = wrapper;
        words.push_back(tool.string());
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
                _exit(126);
            signal(SIGPIPE, SIG_DFL);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;
    ~LiveRun()
    {
        close_input();
        close_output();
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    // The write end of its standard input; -1 once closed.
    int input() const { return input_; }
    bool write(const std::string& bytes) { return ::write(input_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); }
    void close_input()
    {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }
    void close_output()
    {
        if (output_ >= 0) close(output_);
        output_ = -1;
    }

    // Standard output up to and including its next line feed; what came
    // before the end or `seconds` of silence otherwise.
    std::string read_line(int seconds)
    {
        std::string line;
        char c;
        pollfd readable{output_, POLLIN, 0};
        while (poll(&readable, 1, seconds * 1000) == 1 && read(output_, &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }
    // The rest of standard output, to its end.
    std::string read_all()
    {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(output_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    // Waits for the run to end, at most `seconds`: its exit status, 128 +
    // the signal that ended it, or -1 if it had to be killed.
    int wait(int seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            int status = 0;
            const pid_t ended = waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (ended < 0) return -1;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                status_ = -1;
                return -1;
            }
            usleep(1000);
        }
    }

    std::string errors() const
    {
        std::ifstream in(errors_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path errors_;
    pid_t pid_ = -1;
    int status_ = -1;
    int input_ = -1;
    int output_ = -1;
};

inline std::string strace_program()
{
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string candidate = std::string(folder) + "/strace";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The child of `pid` that runs sealfind (strace starts others of its own
// first), waited for at most 30 s; -1 if none comes.
inline pid_t sealfind_child_of(pid_t pid)
{
    for (int tries = 0; tries < 30000; ++tries) {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        for (pid_t child; children >> child;) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            if (comm >> name && name == "sealfind") return child;
        }
        usleep(1000);
    }
    return -1;
}

// Waits at most 30 s for strace to log, in `log`, that the run has stopped.
inline bool stopped(const std::filesystem::path& log)
{
    for (int tries = 0; tries < 30000; ++tries) {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("--- stopped by SIGSTOP ---") != std::string::npos) return true;
        usleep(1000);
    }
    return false;
}

// The command that runs sealfind under strace with `options`. Leak checking
// (in sanitized builds) cannot run under ptrace, so it is off there.
inline std::vector<std::string> under_strace(const std::string& strace, std::vector<std::string> options)
{
    options.insert(options.begin(), {"env", "ASAN_OPTIONS=detect_leaks=0", strace});
    return options;
}

inline std::string strace_or_skip()
{
    const std::string strace = strace_program();
    if (strace.empty() && std::getenv("SEALFORGE_REQUIRE_STRACE") != nullptr) ADD_FAILURE() << "strace is required but not found";
    return strace;
}

#endif
