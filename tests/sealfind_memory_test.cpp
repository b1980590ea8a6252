// sealfind --pid: the memory of a running process, searched while it runs.
// memory_holder (built beside the tests) places markers and records at
// known addresses: on the heap, in a mapped file, across two adjacent
// regions, next to an inaccessible page; it prints where, and waits.
#include "sealfind_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

fs::path beside_tests(const std::string& file_name)
{
#ifdef _WIN32
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    return fs::path(std::wstring(self, length)).parent_path() / file_name;
#else
    return fs::read_symlink("/proc/self/exe").parent_path() / file_name;
#endif
}

// An occurrence memory_holder placed: what sealfind must print for it.
struct Placed {
    std::string kind;
    std::string address;  // 0x and lower-case hex
    std::string identifier;
};

// A running memory_holder; it ends when this goes.
class Holder {
public:
    explicit Holder(const fs::path& marker_file)
    {
        const fs::path program = beside_tests(MEMORY_HOLDER_FILE_NAME);
#ifdef _WIN32
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE in_read, out_write;
        if (!CreatePipe(&in_read, &input_, &inherit, 0) || !CreatePipe(&output_, &out_write, &inherit, 0)) return;
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in_read;
        startup.hStdOutput = out_write;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::wstring command_line = L"\"" + program.wstring() + L"\" \"" + marker_file.wstring() + L"\"";
        PROCESS_INFORMATION process{};
        if (CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           nullptr, &startup, &process)) {
            process_ = process.hProcess;
            CloseHandle(process.hThread);
            pid_ = process.dwProcessId;
        }
        CloseHandle(in_read);
        CloseHandle(out_write);
#else
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        const pid_t pid = fork();
        if (pid == 0) {
            if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(126);
            execl(program.c_str(), program.c_str(), marker_file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        pid_ = pid > 0 ? static_cast<unsigned long>(pid) : 0;
#endif
        // Its lines, up to "ready".
        for (std::string line; (line = read_line()) != "ready" && !line.empty();) {
            std::istringstream fields(line);
            Placed placed;
            fields >> placed.kind >> placed.address >> placed.identifier;
            placed_.push_back(placed);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { end(); }

    unsigned long pid() const { return pid_; }  // 0 once ended
    const std::vector<Placed>& placed() const { return placed_; }

    // Ends the process and waits for it: its id then names no process.
    void end()
    {
#ifdef _WIN32
        if (input_ != nullptr) CloseHandle(input_);
        input_ = nullptr;
        if (process_ != nullptr) {
            if (WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
            WaitForSingleObject(process_, INFINITE);
            CloseHandle(process_);
        }
        process_ = nullptr;
        if (output_ != nullptr) CloseHandle(output_);
        output_ = nullptr;
#else
        if (input_ >= 0) close(input_);
        input_ = -1;
        if (pid_ != 0) {
            kill(static_cast<pid_t>(pid_), SIGKILL);
            waitpid(static_cast<pid_t>(pid_), nullptr, 0);
        }
        pid_ = 0;
        if (output_ >= 0) close(output_);
        output_ = -1;
#endif
    }

#ifndef _WIN32
    // Ends the process but leaves it unreaped, a zombie: its id still names
    // a process, which has no memory any more.
    void kill_unreaped()
    {
        kill(static_cast<pid_t>(pid_), SIGKILL);
        for (int tries = 0; tries < 30000; ++tries) {
            std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
            const std::string status((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const std::size_t name_end = status.rfind(')');
            if (name_end != std::string::npos && status.compare(name_end, 3, ") Z") == 0) return;
            usleep(1000);
        }
    }
#endif

private:
    std::string read_line()
    {
        std::string line;
        char c;
        for (;;) {
#ifdef _WIN32
            DWORD count = 0;
            if (!ReadFile(output_, &c, 1, &count, nullptr) || count != 1) break;
#else
            if (read(output_, &c, 1) != 1) break;
#endif
            if (c == '\n') break;
            if (c != '\r') line += c;
        }
        return line;
    }

    unsigned long pid_ = 0;
    std::vector<Placed> placed_;
#ifdef _WIN32
    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
#else
    int input_ = -1;
    int output_ = -1;
#endif
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream in(lines(text));
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

// What sealfind prints for what the holder placed, in text.
std::string line_for(unsigned long pid, const Placed& placed)
{
    return "(process " + std::to_string(pid) + "):" + placed.address + ":" + placed.kind + ":" + placed.identifier;
}

class SealfindMemory : public Sealfind {
protected:
    void SetUp() override
    {
        Sealfind::SetUp();
        forge("mapped.tqv", "mapped-" + std::to_string(std::random_device{}()));
    }
    fs::path marker_file() const { return work() / "mapped.tqv"; }
};

}  // namespace

TEST_F(SealfindMemory, FindsWhatAProcessHoldsAtItsAddressesWithTheirKinds)
{
    Holder holder(marker_file());
    ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
    const std::string pid = std::to_string(holder.pid());

    ToolResult r = run({"--pid", pid});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.err), "");
    // The heap's marker, the mapped file's, a record across two adjacent
    // regions, a marker whose start lies in the region before its record,
    // a record cut by an inaccessible page, and (Linux) records in the
    // regions after files mapped past their ends, each once, in address order.
    const std::vector<std::string> printed = lines_of(r.out);
    std::vector<std::string> expected;
    for (const Placed& placed : holder.placed()) {
        expected.push_back(line_for(holder.pid(), placed));
        EXPECT_EQ(std::count(printed.begin(), printed.end(), expected.back()), 1) << r.out;
    }
    EXPECT_TRUE(std::is_sorted(printed.begin(), printed.end(), [](const std::string& a, const std::string& b) {
        const auto address = [](const std::string& line) {
            const std::size_t at = line.find("):0x") + 4;
            return std::stoull(line.substr(at, line.find(':', at) - at), nullptr, 16);
        };
        return address(a) < address(b);
    })) << r.out;
    for (const std::string& line : printed) EXPECT_EQ(line.rfind("(process " + pid + "):0x", 0), 0u) << line;

    // --id, as JSON: the address as a number, and the process's id.
    const Placed& heap = holder.placed()[0];
    r = run({"--json", "--id", heap.identifier, "--pid", pid});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), "{\"path\":{\"text\":\"(process " + pid + ")\"},\"pid\":" + pid +
                         ",\"offset\":" + std::to_string(std::stoull(heap.address, nullptr, 16)) +
                         ",\"kind\":\"marker\",\"identifier\":{\"text\":\"" + heap.identifier + "\"}}\n");

    // -l names the process once, however many of its regions hold one; -q
    // prints nothing; an identifier it does not hold gives 1.
    r = run({"-l", "--pid", pid});
    EXPECT_EQ(lines(r.out), "(process " + pid + ")\n");
    EXPECT_EQ(r.status, 0);
    r = run({"-l", "--json", "--pid", pid});
    EXPECT_EQ(lines(r.out), "{\"path\":{\"text\":\"(process " + pid + ")\"},\"pid\":" + pid + "}\n");
    r = run({"-q", "--pid", pid});
    EXPECT_EQ(lines(r.out), "");
    EXPECT_EQ(r.status, 0);
    r = run({"--id", "nobody-has-this", "--pid", pid});
    EXPECT_EQ(lines(r.out), "");
    EXPECT_EQ(lines(r.err), "");
    EXPECT_EQ(r.status, 1);
}

TEST_F(SealfindMemory, ProcessesComeFirstThenPathsAndStandardInputIsNotRead)
{
    Holder holder(marker_file());
    ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
    const std::string pid = std::to_string(holder.pid());
    write_file("input", marker("from-standard-input"));

    RunOptions from_input;
    from_input.standard_input = work() / "input";
    ToolResult r = run({"-l", "--pid", pid}, from_input);
    EXPECT_EQ(lines(r.out), "(process " + pid + ")\n");

    const Placed& mapped = holder.placed()[1];
    r = run({"--id", mapped.identifier, "--pid", pid, "mapped.tqv"});
    EXPECT_EQ(lines(r.out), line_for(holder.pid(), mapped) + "\nmapped.tqv:1166:marker:" + mapped.identifier + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(SealfindMemory, AProcessThatIsGoneIsReportedAndTheOtherOperandsStillSearched)
{
    unsigned long gone;
    {
        Holder ended(marker_file());
        ASSERT_GE(ended.placed().size(), 5u) << "memory_holder did not start";
        gone = ended.pid();
        ended.end();
    }
    Holder holder(marker_file());
    ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
    const Placed& heap = holder.placed()[0];

    const ToolResult r = run({"--id", heap.identifier, "--pid", std::to_string(gone), "--pid",
                              std::to_string(holder.pid()), "mapped.tqv"});
    EXPECT_EQ(lines(r.err), "sealfind: process " + std::to_string(gone) + ": No such process\n");
    EXPECT_EQ(lines(r.out), line_for(holder.pid(), heap) + "\n");
    EXPECT_EQ(r.status, 2);
}

TEST_F(SealfindMemory, ProcessIdsThatAreNoNumbersAreUsageErrors)
{
    for (const char* bad : {"", "0", "-1", "12x", "4294967296", " 1"}) {
        const ToolResult r = run({"--pid", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(lines(r.out), "") << bad;
        EXPECT_EQ(r.err.rfind("sealfind: not a process id: '", 0), 0u) << r.err;
    }
    const ToolResult r = run({"--pid"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("sealfind: option needs a process id: '--pid'", 0), 0u) << r.err;
}

#ifndef _WIN32

// A process that exits in the middle of the scan: strace stops sealfind,
// the process is ended, and the scan goes on. What was found before is
// printed, then the reason, once; never a scan that seems complete.
TEST_F(SealfindMemory, AProcessThatExitsDuringTheScanGivesWhatWasFoundThenTheReason)
{
    const std::string strace = strace_or_skip();
    if (strace.empty()) GTEST_SKIP() << "strace not found";
    struct Stop {
        const char* where;
        std::vector<std::string> options;  // what strace traces, and where it stops the run
        bool reaped;                       // the process is gone, or left a zombie
    };
    const std::vector<std::string> at_memory = {"-P", "MEM", "-e", "trace=pread64", "-e",
                                                "inject=pread64:signal=SIGSTOP:when=3"};
    const std::vector<std::string> at_regions = {"-P", "MAPS", "-e", "trace=read", "-e",
                                                 "inject=read:signal=SIGSTOP:when=1"};
    const Stop stops[] = {
        {"at an early read of its memory, then reaped", at_memory, true},
        {"at an early read of its memory, left a zombie", at_memory, false},
        {"at the first read of its regions, then reaped", at_regions, true},
        {"at the first read of its regions, left a zombie", at_regions, false},
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.where);
        Holder holder(marker_file());
        ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
        const std::string pid = std::to_string(holder.pid());
        // The page that comes and goes may be seen by one scan and not another.
        const auto steady_lines = [](const std::string& text) {
            std::string kept;
            for (const std::string& line : lines_of(text))
                if (line.find(":churn-") == std::string::npos) kept += line + "\n";
            return kept;
        };
        const std::string full = steady_lines(run({"--pid", pid}).out);

        const fs::path log = scratch() / "strace.log";
        std::vector<std::string> options = {"-f", "-qq", "-o", log.string()};
        for (const std::string& option : stop.options)
            options.push_back(option == "MAPS" || option == "MEM" ? "/proc/" + pid + (option == "MAPS" ? "/maps" : "/mem")
                                                                  : option);
        LiveRun scan(work(), scratch() / "errors", {"--pid", pid}, under_strace(strace, options));
        const pid_t sealfind = sealfind_child_of(scan.pid());
        ASSERT_GT(sealfind, 0);
        ASSERT_TRUE(stopped(log)) << "the scan did not stop";
        if (stop.reaped)
            holder.end();
        else
            holder.kill_unreaped();
        // Each thread stops at its own count of calls: every one is let go on.
        std::atomic<bool> ended{false};
        std::thread go_on([&] {
            while (!ended) {
                kill(sealfind, SIGCONT);
                usleep(10000);
            }
        });
        const int status = scan.wait(60);
        ended = true;
        go_on.join();
        const std::string out = steady_lines(scan.read_all());
        EXPECT_EQ(status, 2);
        EXPECT_EQ(lines(scan.errors()), "sealfind: process " + pid + ": No such process\n");
        EXPECT_EQ(full.compare(0, out.size(), out), 0) << "printed what the whole scan does not:\n" << out;
    }
}

// The kernel's rules for tracing decide who may read a process: a process
// of another user is refused, with the reason, and the rest still searched.
TEST_F(SealfindMemory, AnotherUsersProcessIsRefusedWithTheReason)
{
    if (geteuid() != 0) {
        if (std::getenv("SEALFORGE_REQUIRE_PRIVILEGED") != nullptr)
            FAIL() << "needs root to run as another user, and SEALFORGE_REQUIRE_PRIVILEGED is set";
        GTEST_SKIP() << "needs root to run sealfind as another user";
    }
    Holder holder(marker_file());
    ASSERT_GE(holder.placed().size(), 5u) << "memory_holder did not start";
    fs::permissions(work(), fs::perms::all);
    fs::permissions(work() / "mapped.tqv", fs::perms::owner_read | fs::perms::others_read);
    const std::string pid = std::to_string(holder.pid());

    RunOptions as_nobody;
    as_nobody.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const ToolResult r = run({"--pid", pid, "mapped.tqv"}, as_nobody);
    EXPECT_EQ(lines(r.err), "sealfind: process " + pid + ": Permission denied\n");
    EXPECT_EQ(lines(r.out), "mapped.tqv:1166:marker:" + holder.placed()[1].identifier + "\n");
    EXPECT_EQ(r.status, 2);
}

#endif
