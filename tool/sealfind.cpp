// sealfind: finds signature records and marker textures in files, folders
// and standard input, and prints one line per occurrence.
//
//   sealfind [--json] [--id IDENTIFIER] [--] [PATH...]
//
// Exit status: 0 when a marker or record was reported, 1 when none was,
// 2 when a path could not be read or the usage was wrong.
#include "marker_texture/marker_texture.hpp"
#include "tool/occurrence_printer.hpp"
#include "platform/platform.hpp"
#include "tool/chunk_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#ifndef SEALFIND_VERSION
#error "SEALFIND_VERSION comes from the build: the project's version"
#endif

namespace {

namespace mt = marker_texture;

constexpr int exit_found = 0;
constexpr int exit_none = 1;
constexpr int exit_trouble = 2;

const char usage_line[] = "Usage: sealfind [--json] [--id IDENTIFIER] [--] [PATH...]\n";
const char help_text[] =
    "Finds signature records and marker textures in files, folders (searched\n"
    "recursively) and standard input (\"-\", or no PATH), and prints one line\n"
    "per occurrence: PATH:OFFSET:KIND:IDENTIFIER, KIND being marker, record\n"
    "or damaged.\n"
    "\n"
    "  --json           print JSON Lines instead\n"
    "  --id IDENTIFIER  report only occurrences with exactly this identifier\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit status: 0 if a marker or record was found, 1 if none was, 2 if a\n"
    "path could not be read or the usage was wrong.\n";
const char standard_input_name[] = "(standard input)";

// Output goes straight to standard output from the printer's buffer.
bool write_standard_output(void*, const char* bytes, std::size_t size)
{
    errno = 0;
    return std::fwrite(bytes, 1, size, stdout) == size;
}

// The search's state, one for the run: big buffers, so static.
struct Search {
    bool json = false;
    const char* wanted = nullptr;  // --id's bytes, or none
    std::size_t wanted_length = 0;

    bool found = false;          // a marker or record was reported
    bool trouble = false;        // a path could not be read
    bool output_failed = false;  // nothing more can be written: stop

    // The path being searched, as bytes and as shown in messages.
    char path[platform::shown_size];
    std::size_t path_length = 0;
    const char* printed_path = nullptr;  // what the output lines carry
    std::size_t printed_length = 0;
    char printed_buffer[platform::shown_size];
    char shown_buffer[platform::shown_size];
};

Search search;
sealfind::OccurrencePrinter* printer;
sealfind::ChunkReader chunk_reader;

const char* displayed(const char* text)
{
    return platform::shown(text, search.shown_buffer, sizeof search.shown_buffer);
}

void report(const char* what, const platform::Error& error)
{
    std::fprintf(stderr, "sealfind: %s: %s\n", what, platform::describe(error));
    search.trouble = true;
}

// Standard output failed: a reader that has gone ends the run quietly, any
// other failure with a message.
void report_output_failure()
{
    const platform::Error error = platform::last_library_error();
    if (error.number != EPIPE) report("standard output", error);
}

// Sends what was printed.
void flush_output()
{
    if (search.output_failed || printer->flush()) return;
    search.output_failed = true;
    report_output_failure();
}

// Whether what went straight to standard output (help, version) got there.
bool printed()
{
    if (!std::ferror(stdout)) return true;
    report_output_failure();
    return false;
}

bool on_occurrence(void*, const mt::Occurrence& occurrence)
{
    if (search.wanted != nullptr &&
        (occurrence.identifier_length != search.wanted_length ||
         std::memcmp(occurrence.identifier, search.wanted, search.wanted_length) != 0))
        return true;
    if (occurrence.kind != mt::OccurrenceKind::damaged) search.found = true;
    if (printer->print(search.printed_path, search.printed_length, occurrence)) return true;
    flush_output();  // reports why
    return false;
}

mt::SignatureFinder finder(on_occurrence, nullptr);

bool feed_finder(void*, const std::uint8_t* bytes, std::size_t size)
{
    return finder.feed(bytes, size);
}

// Searches one opened input; `name` is what the output and messages call
// it. A regular file is read at offsets, by two threads.
void search_input(platform::Input input, const char* name, bool regular)
{
    if (search.json) {
        search.printed_path = name;
        search.printed_length = std::strlen(name);
    } else {
        search.printed_path = platform::shown(name, search.printed_buffer, sizeof search.printed_buffer);
        search.printed_length = std::strlen(search.printed_path);
    }
    finder.reset();
    platform::Error error;
    switch (chunk_reader.read(input, regular, feed_finder, nullptr, error)) {
    case sealfind::ChunkReader::Outcome::ended:
        finder.finish();
        break;
    case sealfind::ChunkReader::Outcome::failed:
        flush_output();  // what was found before the failure comes first
        report(displayed(name), error);
        break;
    case sealfind::ChunkReader::Outcome::stopped:  // the output failed, and said why
        break;
    }
    flush_output();
}

void search_file(const char* path, bool regular)
{
    platform::Input input;
    platform::Error error;
    if (!platform::open_input(path, input, error)) {
        report(displayed(path), error);
        return;
    }
    search_input(input, path, regular);
    platform::close_input(input);
}

// A folder's entries, to be searched in byte-wise order of their names.
struct Listing {
    std::vector<char> names;  // each name with its terminating zero
    struct Entry {
        std::size_t name;
        platform::Kind kind;
    };
    std::vector<Entry> entries;
};

void collect_entry(void* context, const char* name, platform::Kind kind)
{
    Listing& listing = *static_cast<Listing*>(context);
    if (kind == platform::Kind::other) return;  // links, FIFOs, sockets, devices
    listing.entries.push_back({listing.names.size(), kind});
    listing.names.insert(listing.names.end(), name, name + std::strlen(name) + 1);
}

void search_tree(platform::Kind kind);

// The folder in search.path, depth first.
void search_folder()
{
    Listing listing;
    platform::Error error;
    if (!platform::list_directory(search.path, collect_entry, &listing, error)) report(displayed(search.path), error);
    const char* const names = listing.names.data();
    std::sort(listing.entries.begin(), listing.entries.end(),
              [names](const Listing::Entry& a, const Listing::Entry& b) {
                  return std::strcmp(names + a.name, names + b.name) < 0;
              });

    const std::size_t folder_length = search.path_length;
    const bool has_separator = folder_length > 0 && platform::is_separator(search.path[folder_length - 1]);
    for (const Listing::Entry& entry : listing.entries) {
        if (search.output_failed) return;
        const char* const name = names + entry.name;
        const std::size_t name_length = std::strlen(name);
        const std::size_t length = folder_length + (has_separator ? 0 : 1) + name_length;
        if (length >= sizeof search.path) {
            platform::Error too_long;
            too_long.number = ENAMETOOLONG;
            search.path[folder_length] = '\0';
            std::fprintf(stderr, "sealfind: %s: entry %s: %s\n", displayed(search.path), name,
                         platform::describe(too_long));
            search.trouble = true;
            continue;
        }
        char* at = search.path + folder_length;
        if (!has_separator) *at++ = '/';
        std::memcpy(at, name, name_length + 1);
        search.path_length = length;
        search_tree(entry.kind);
        search.path_length = folder_length;
    }
    search.path[folder_length] = '\0';
}

void search_tree(platform::Kind kind)
{
    if (kind == platform::Kind::directory)
        search_folder();
    else
        search_file(search.path, kind == platform::Kind::regular);
}

void search_operand(const char* operand)
{
    if (std::strcmp(operand, "-") == 0) {
        search_input(platform::standard_input(), standard_input_name, false);
        return;
    }
    const std::size_t length = std::strlen(operand);
    if (length >= sizeof search.path) {
        platform::Error too_long;
        too_long.number = ENAMETOOLONG;
        report(displayed(operand), too_long);
        return;
    }
    platform::Kind kind;
    platform::Error error;
    if (!platform::kind_of(operand, kind, error)) {
        report(displayed(operand), error);
        return;
    }
    std::memcpy(search.path, operand, length + 1);
    search.path_length = length;
    // A named file is read whatever it is: a FIFO, a device, a link.
    search_tree(kind);
}

int usage_error(const char* message, const char* argument)
{
    std::fprintf(stderr, "sealfind: %s '%s'\n%s", message, displayed(argument), usage_line);
    return exit_trouble;
}

}  // namespace

int platform::program_main(int argc, char* argv[])
{
    // The printer's buffer is the only output buffer.
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    const char* id_argument = nullptr;
    int operand = 1;
    for (; operand < argc; ++operand) {
        const char* const arg = argv[operand];
        if (std::strcmp(arg, "--") == 0) {
            ++operand;
            break;
        }
        if (arg[0] != '-' || arg[1] == '\0') break;  // the first operand; "-" is standard input
        if (std::strcmp(arg, "--json") == 0) {
            search.json = true;
        } else if (std::strcmp(arg, "--id") == 0 || std::strncmp(arg, "--id=", 5) == 0) {
            if (id_argument != nullptr) return usage_error("option given twice:", "--id");
            if (arg[4] == '=') {
                id_argument = arg + 5;
            } else if (operand + 1 < argc) {
                id_argument = argv[++operand];
            } else {
                return usage_error("option needs an identifier:", arg);
            }
        } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            errno = 0;
            std::fputs(usage_line, stdout);
            std::fputs(help_text, stdout);
            return printed() ? exit_found : exit_trouble;
        } else if (std::strcmp(arg, "--version") == 0) {
            errno = 0;
            std::fputs("sealfind " SEALFIND_VERSION "\n", stdout);
            return printed() ? exit_found : exit_trouble;
        } else {
            return usage_error("unknown option", arg);
        }
    }
    if (id_argument != nullptr && !platform::identifier_bytes(id_argument, search.wanted, search.wanted_length)) {
        std::fprintf(stderr, "sealfind: identifier '%s' cannot be stored exactly in code page %u\n",
                     displayed(id_argument), platform::identifier_code_page());
        return exit_trouble;
    }

    static sealfind::OccurrencePrinter the_printer(search.json ? sealfind::Format::json : sealfind::Format::text,
                                                   write_standard_output, nullptr);
    printer = &the_printer;
    if (operand == argc) search_operand("-");
    for (; operand < argc && !search.output_failed; ++operand) search_operand(argv[operand]);
    chunk_reader.shut_down();

    if (search.trouble) return exit_trouble;
    return search.found ? exit_found : exit_none;
}
