// sealfind: finds signature records and marker textures in files, folders,
// standard input and the memory of running processes, and prints one line
// per occurrence.
//
//   sealfind [-q | -l] [-0] [-z] [--json] [--id IDENTIFIER] [--pid PID]... [--] [PATH...]
//
// Exit status: 0 when a marker or record was reported, 1 when none was,
// 2 when a path could not be read or the usage was wrong.
#include "platform/platform.hpp"
#include "tool/occurrence_printer.hpp"
#include "tool/ordered_search.hpp"
#include "tool/standard_streams.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifndef SEALFIND_VERSION
#error "SEALFIND_VERSION comes from the build: the project's version"
#endif

namespace {

constexpr int exit_found = 0;
constexpr int exit_none = 1;
constexpr int exit_trouble = 2;

const char usage_line[] = "Usage: sealfind [-q | -l] [-0] [-z] [--json] [--id IDENTIFIER] [--pid PID]... [--] [PATH...]\n";
const char help_text[] =
    "Finds signature records and marker textures in files, folders (searched\n"
    "recursively) and standard input (\"-\", or no PATH), and prints one line\n"
    "per occurrence: PATH:OFFSET:KIND:IDENTIFIER, KIND being marker, record\n"
    "or damaged.\n"
    "\n"
    "  -q, --quiet      print nothing; stop at the first marker or record\n"
    "  -l, --files-with-matches\n"
    "                   print the path of each input that holds a marker or\n"
    "                   record, once\n"
    "  -0, --null       end each path with a NUL byte instead of the ':' (or,\n"
    "                   with -l, the newline) after it, and write it as its\n"
    "                   exact bytes unless standard output is a terminal\n"
    "  -z, --decompress search compressed streams (gzip, zstd, xz, lzma, bzip2,\n"
    "                   lz4) and archives (zip, tar, cpio, 7z) as what they\n"
    "                   hold, at any depth, told by their content; each\n"
    "                   occurrence names the layers around it\n"
    "  --json           print JSON Lines instead\n"
    "  --id IDENTIFIER  report only occurrences with exactly this identifier\n"
    "  --pid PID        search the memory of the running process PID (before\n"
    "                   any PATH; may be given more than once; with no PATH,\n"
    "                   standard input is not read)\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit status: 0 if a marker or record was found, 1 if none was, 2 if a\n"
    "path could not be read or the usage was wrong.\n";

// Appends `text` as this system shows it (platform::displayed), straight
// into the string's room.
void append_displayed(std::string& out, const char* text, std::size_t size)
{
    const std::size_t at = out.size();
    out.resize(at + platform::displayed_capacity(size));
    std::size_t length = 0;
    const char* const shown = platform::displayed(text, size, &out[at], out.size() - at, length);
    if (shown != &out[at]) std::memcpy(&out[at], shown, length);
    out.resize(at + length);
}

// How this system shows paths in text output and messages.
sealfind::PathDisplay path_display()
{
    sealfind::PathDisplay display;
    display.backslash_separates = platform::is_separator('\\');
    display.convert = append_displayed;
    return display;
}

// `text` (an argument) as a message shows it: escaped, then displayed.
std::string shown_argument(const char* text)
{
    std::string scratch, out;
    sealfind::append_displayed_path(out, scratch, text, std::strlen(text), path_display());
    return out;
}

// A process id: decimal digits, not 0, at most 2^32 - 1.
bool parse_pid(const char* text, std::uint64_t& pid)
{
    pid = 0;
    if (*text == '\0') return false;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') return false;
        pid = pid * 10 + static_cast<std::uint64_t>(*at - '0');
        if (pid > 0xFFFFFFFFu) return false;
    }
    return pid != 0;
}

int usage_error(sealfind::Streams& streams, const char* message, const char* argument)
{
    const std::string text =
        std::string("sealfind: ") + message + " '" + shown_argument(argument) + "'\n" + usage_line;
    streams.write_message(text.data(), text.size());
    return exit_trouble;
}

// Prints help or version text. A reader that has gone ends the run quietly,
// as after a search; any other failure is one.
int print_text(sealfind::Streams& streams, const std::string& text)
{
    platform::Error error;
    if (streams.write_output(text.data(), text.size(), error)) return exit_found;
    if (error.number == EPIPE) return exit_found;
    const std::string message = std::string("sealfind: standard output: ") + streams.describe(error) + "\n";
    streams.write_message(message.data(), message.size());
    return exit_trouble;
}

}  // namespace

int platform::program_main(int argc, char* argv[])
{
    // Before anything is opened: a closed standard stream is never taken by a file.
    const unsigned closed = platform::claim_standard_streams();
    // Output goes out in whole lines from the printers' buffers, and each
    // message at once (Windows' C library would keep standard error's
    // messages, into a file or pipe, until the end: after later lines).
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    static sealfind::StandardStreams streams((closed & 2u) != 0);

    sealfind::SearchSettings settings;
    settings.input_closed = (closed & 1u) != 0;
    settings.terminal = streams.terminal();
    settings.watch_reader = streams.pipe();
    settings.display = path_display();
    const char* id_argument = nullptr;
    std::vector<std::uint64_t> pids;
    int operand = 1;
    for (; operand < argc; ++operand) {
        const char* const arg = argv[operand];
        if (std::strcmp(arg, "--") == 0) {
            ++operand;
            break;
        }
        if (arg[0] != '-' || arg[1] == '\0') break;  // the first operand; "-" is standard input
        if (std::strcmp(arg, "--json") == 0) {
            settings.format = sealfind::Format::json;
        } else if (std::strcmp(arg, "--decompress") == 0) {
            settings.unpack = true;
        } else if (std::strcmp(arg, "--quiet") == 0) {
            settings.report = sealfind::Report::quiet;
        } else if (std::strcmp(arg, "--null") == 0) {
            settings.null_paths.on = true;
        } else if (std::strcmp(arg, "--files-with-matches") == 0) {
            if (settings.report != sealfind::Report::quiet) settings.report = sealfind::Report::files_with_matches;
        } else if (std::strcmp(arg, "--id") == 0 || std::strncmp(arg, "--id=", 5) == 0) {
            if (id_argument != nullptr) return usage_error(streams, "option given twice:", "--id");
            if (arg[4] == '=') {
                id_argument = arg + 5;
            } else if (operand + 1 < argc) {
                id_argument = argv[++operand];
            } else {
                return usage_error(streams, "option needs an identifier:", arg);
            }
        } else if (std::strcmp(arg, "--pid") == 0 || std::strncmp(arg, "--pid=", 6) == 0) {
            const char* value = arg + 6;
            if (arg[5] != '=') {
                if (operand + 1 == argc) return usage_error(streams, "option needs a process id:", arg);
                value = argv[++operand];
            }
            std::uint64_t pid;
            if (!parse_pid(value, pid)) return usage_error(streams, "not a process id:", value);
            pids.push_back(pid);
        } else if (std::strcmp(arg, "--help") == 0) {
            return print_text(streams, std::string(usage_line) + help_text);
        } else if (std::strcmp(arg, "--version") == 0) {
            return print_text(streams, "sealfind " SEALFIND_VERSION "\n");
        } else if (arg[1] != '-' && std::strspn(arg + 1, "hql0z") == std::strlen(arg + 1)) {
            // Short options, alone or together (-ql, -l0, -zl).
            if (std::strchr(arg + 1, 'h') != nullptr)
                return print_text(streams, std::string(usage_line) + help_text);
            if (std::strchr(arg + 1, '0') != nullptr) settings.null_paths.on = true;
            if (std::strchr(arg + 1, 'z') != nullptr) settings.unpack = true;
            if (std::strchr(arg + 1, 'q') != nullptr) settings.report = sealfind::Report::quiet;
            if (std::strchr(arg + 1, 'l') != nullptr && settings.report != sealfind::Report::quiet)
                settings.report = sealfind::Report::files_with_matches;
        } else {
            return usage_error(streams, "unknown option", arg);
        }
    }
    // Exact bytes for a program that reads them; a terminal gets them escaped.
    settings.null_paths.exact = settings.null_paths.on && !settings.terminal;
    static char wanted[platform::argument_display_size];  // the identifier's bytes, for the whole search
    if (id_argument != nullptr &&
        !platform::identifier_bytes(id_argument, wanted, sizeof wanted, settings.wanted, settings.wanted_length)) {
        const std::string message = "sealfind: identifier '" + shown_argument(id_argument) +
                                    "' cannot be stored exactly in code page " +
                                    std::to_string(platform::identifier_code_page()) + "\n";
        streams.write_message(message.data(), message.size());
        return exit_trouble;
    }

    static char standard_input_operand[] = "-";
    static char* const no_operands[] = {standard_input_operand};
    static sealfind::OrderedSearch search(settings, streams);
    if (operand == argc && pids.empty())
        search.run(nullptr, 0, no_operands, 1);
    else
        search.run(pids.data(), pids.size(), argv + operand, argc - operand);

    if (search.trouble()) return exit_trouble;
    return search.found() ? exit_found : exit_none;
}
