/*
 * Runs a built tool as a child process in a fresh temporary folder. Its standard input comes from
 * a file or the null device, and its output and errors go to files that are read back whole. SetUp
 * makes a uniquely named root folder with a work folder inside it. run finds the tool beside the
 * test executable and spawns it with work as the current folder, waiting at most run_timeout_ms.
 * It returns the status and the captured text, and TearDown removes the whole root. On Windows the
 * command line is built in UTF-16 with C run-time quoting; on POSIX a forked child applies the
 * RunOptions before exec. SetUp must come before run, read_file and write_file, which all build on
 * root_ and work_.
 */
#include "tool_runner.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// One minute, used by both spawn variants before a run is ended.
constexpr int run_timeout_ms = 60000;

// The tools are built next to the test program.
fs::path tool_path(const std::string& file_name)
{
#ifdef _WIN32
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    const fs::path here = fs::path(std::wstring(self, length)).parent_path();
#else
    // The link names the running test executable, whose folder is where tools are looked for.
    const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
#endif
    return here / file_name;
}

#ifdef _WIN32
std::wstring utf16(const std::string& utf8)
{
    // A UTF-8 input of n bytes never needs more than n UTF-16 units, so the buffer is large
    // enough. An empty input skips the call, and a failed conversion returns 0; both leave an
    // empty string.
    std::wstring wide(utf8.size() + 1, L'\0');
    const int length = utf8.empty() ? 0
                                    : MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                                          wide.data(), static_cast<int>(wide.size()));
    wide.resize(static_cast<std::size_t>(length));
    return wide;
}

// Quotes one argument so that the C run-time's parser gives it back unchanged.
std::wstring quote(const std::wstring& arg)
{
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');  // before the closing quote
    return quoted + L'"';
}

// Starts the tool with its arguments in UTF-16, as a Windows shell does, so
// that any character reaches it exactly.
int spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
          const fs::path& out, const fs::path& err, const RunOptions& options)
{
    // The handles must be inheritable, since CreateProcessW is called with bInheritHandles TRUE to
    // pass them to the child.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto open = [&](const fs::path& path, DWORD access, DWORD disposition) {
        return CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE in_handle = open(options.standard_input ? *options.standard_input : fs::path("NUL"), GENERIC_READ,
                            OPEN_EXISTING);
    HANDLE out_handle = open(out, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err_handle = open(err, GENERIC_WRITE, CREATE_ALWAYS);

    std::wstring command_line = quote(program.wstring());
    for (const std::string& arg : args) command_line += L' ' + quote(utf16(arg));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_handle;
    startup.hStdOutput = out_handle;
    startup.hStdError = err_handle;
    PROCESS_INFORMATION process{};
    int status = -1;
    // If the process cannot start, status stays -1 and only the three redirection handles are
    // closed.
    if (CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       dir.wstring().c_str(), &startup, &process)) {
        // A run that hangs is ended, and shows as failed, after run_timeout_ms.
        if (WaitForSingleObject(process.hProcess, run_timeout_ms) == WAIT_TIMEOUT) {
            TerminateProcess(process.hProcess, 255);
            WaitForSingleObject(process.hProcess, INFINITE);
        }
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        status = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(in_handle);
    CloseHandle(out_handle);
    CloseHandle(err_handle);
    return status;
}
#else
int spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
          const fs::path& out, const fs::path& err, const RunOptions& options)
{
    // The wrapper words come first, so execvp starts the wrapper with the tool path and arguments
    // after it. argv points into words, which must outlive the exec.
    std::vector<std::string> words = options.wrapper;
    words.push_back(program.string());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in_fd = open(options.standard_input ? options.standard_input->c_str() : "/dev/null", O_RDONLY);
        const fs::path& out_path = options.standard_output ? *options.standard_output : out;
        int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The read end is closed at once, so the tool's first write to standard output meets a
        // pipe with no reader. The output file opened above is left unused.
        if (options.output_to_closed_pipe) {
            int ends[2];
            if (pipe(ends) != 0) _exit(126);
            close(ends[0]);
            out_fd = ends[1];
        }
        // Sharing one descriptor gives both streams one file offset, so their writes interleave in
        // order.
        const int err_fd = options.errors_with_output ? out_fd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child exits 126 when a redirection or the change of folder fails, and 127 when exec
        // fails, so a test sees these statuses instead of the tool's.
        if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
            dup2(err_fd, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(126);
        if (options.file_size_limit) {
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        if (options.umask) umask(static_cast<mode_t>(*options.umask));
        // A disposition of SIG_IGN stays across exec; SIG_DFL is what a shell gives.
        signal(SIGXFSZ, options.start_with_sigxfsz_ignored ? SIG_IGN : SIG_DFL);
        // Reset so that a closed pipe ends the tool even if the test process ignores SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) return -1;
    // A run that hangs is killed, and shows as killed, after run_timeout_ms.
    int status = 0;
    // Each poll sleeps about a millisecond, so waited_ms counts polls. Once past the limit,
    // SIGKILL is sent on every poll until the child is reaped.
    for (int waited_ms = 0;; ++waited_ms) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) break;
        if (ended < 0) return -1;
        if (waited_ms >= run_timeout_ms) kill(pid, SIGKILL);
        usleep(1000);
    }
    // A child killed by SIGKILL reports 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

}  // namespace

std::string text_of(const fs::path& path)
{
    // A file that cannot be opened gives an empty string, since a failed stream yields no
    // characters.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        // Taken as u8string so names come back in UTF-8 whatever the narrow encoding.
        const std::u8string name = entry.path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    std::sort(names.begin(), names.end());
    return names;
}

fs::path utf8_path(const std::string& utf8)
{
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

#ifndef _WIN32
std::string program_on_path(const std::string& name)
{
    const char* const path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    // start may equal the size, so a trailing colon yields one more, empty entry. For "a::b" the
    // folders are a, "" and b; an empty entry checks name relative to the current folder.
    for (std::size_t start = 0, end; start <= folders.size(); start = end + 1) {
        end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}
#endif

void ToolRun::SetUp()
{
    std::random_device random;
    // create_directory returns false when the name already exists, so a new random name is tried.
    do {
        root_ = fs::temp_directory_path() / ("sealforge-test-" + std::to_string(random()));
    } while (!fs::create_directory(root_));
    work_ = root_ / "work";
    fs::create_directory(work_);
}

void ToolRun::TearDown()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing during TearDown.
    fs::remove_all(root_, ignored);
}

ToolResult ToolRun::run(const std::vector<std::string>& args, const RunOptions& options)
{
    // The capture files sit in root_, not work_, so they never show up in entries().
    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    ToolResult result;
    result.status = spawn(tool_path(program), args, work_, out, err, options);
    result.out = text_of(out);
    result.err = text_of(err);
    return result;
}

std::vector<std::uint8_t> ToolRun::read_file(const fs::path& path) const
{
    const std::string bytes = text_of(work_ / path);
    return {bytes.begin(), bytes.end()};
}

void ToolRun::write_file(const fs::path& path, const std::string& content) const
{
    // Binary mode writes content byte for byte, replacing any earlier file.
    std::ofstream(work_ / path, std::ios::binary) << content;
}
