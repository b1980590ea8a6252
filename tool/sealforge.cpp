// sealforge: writes one marker texture file.
//
//   sealforge PATH IDENTIFIER
//
// Exit status: 0 after the usage line, 1 after "Done", 2 on any failure.
// Failures are reported on standard error as "sealforge: what: reason".
// PATH ends up holding the whole new marker, or what it held before.
#include "marker_texture/marker_texture.hpp"
#include "platform/platform.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int exit_usage = 0;
constexpr int exit_done = 1;  // a completed run ends with 1; callers rely on it
constexpr int exit_failure = 2;

// The run's memory, all of it here: nothing is allocated, and nothing needs
// initialising when the program starts.
constinit char output_buffer[BUFSIZ];
constinit char display_buffer[platform::argument_display_size];
constinit char identifier_buffer[platform::argument_display_size];
constinit platform::WriteOutcome outcome;

// An argument, or a name made from one, as messages show it.
const char* shown(const char* text)
{
    std::size_t length = 0;
    const char* const result =
        platform::displayed(text, std::strlen(text), display_buffer, sizeof display_buffer, length);
    return result != nullptr ? result : "?";  // never short for what the platform takes as a name
}

void report(const char* what, const platform::Error& error)
{
    std::fprintf(stderr, "sealforge: %s: %s\n", what, platform::describe(error).text);
}

// Why the write was refused, in words.
const char* refusal_reason(platform::WriteRefusal refusal)
{
    switch (refusal) {
    case platform::WriteRefusal::set_id_bits: return "writing it would clear its set-ID bits";
    case platform::WriteRefusal::file_capabilities: return "writing it would clear its file capabilities";
    case platform::WriteRefusal::standard_stream:
        return "it is standard output or standard error, and would have to be written in place";
    case platform::WriteRefusal::kept_changing: return "it kept changing during the run; left as it was";
    case platform::WriteRefusal::none: break;
    }
    return "";
}

// Sends what was printed since errno was last cleared; a message that
// cannot be written makes the run a failure.
bool flush_output()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    report("standard output", platform::last_library_error());
    return false;
}

}  // namespace

int platform::program_main(int argc, char* argv[])
{
    namespace mt = marker_texture;

    // Standard output's buffer is the program's own: the C library would
    // allocate one, and ask the system what the output is to size it.
    // Every message is flushed as it is made, so nothing waits in it.
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    errno = 0;
    if (argc < 3) {
        std::fputs("sealforge texture.tqv identifier", stdout);
        return flush_output() ? exit_usage : exit_failure;
    }
    const char* const path = argv[1];

    const char* identifier = nullptr;
    std::size_t identifier_length = 0;
    if (!platform::identifier_bytes(argv[2], identifier_buffer, sizeof identifier_buffer, identifier,
                                    identifier_length)) {
        std::fprintf(stderr, "sealforge: identifier cannot be stored exactly in code page %u\n",
                     platform::identifier_code_page());
        return exit_failure;
    }
    mt::MarkerImage image;
    if (!mt::build_marker(image, identifier, identifier_length)) {
        std::fprintf(stderr, "sealforge: identifier is %lu bytes long; at most %lu bytes fit\n",
                     static_cast<unsigned long>(identifier_length),
                     static_cast<unsigned long>(mt::max_identifier_length));
        return exit_failure;
    }

    // Messages that would go into the very file to be written in place
    // are refused before there are any.
    const platform::WriteRefusal ahead = platform::refusal_ahead(path);
    if (ahead != platform::WriteRefusal::none) {
        std::fprintf(stderr, "sealforge: %s: %s\n", shown(path), refusal_reason(ahead));
        return exit_failure;
    }

    // Out before the file is touched, and flushed, so that it stands ahead
    // of any error when both streams go to one log.
    errno = 0;
    std::fputs("Creating texture <", stdout);
    std::fputs(shown(path), stdout);
    std::fputs("> with id '", stdout);
    std::fputs(identifier, stdout);
    std::fputs("'\n", stdout);
    if (!flush_output()) return exit_failure;

    if (!platform::write_whole_file(path, image.data(), image.size(), "sealforge", outcome)) {
        if (outcome.refusal != platform::WriteRefusal::none) {
            std::fprintf(stderr, "sealforge: %s: %s\n", shown(path), refusal_reason(outcome.refusal));
        } else {
            report(shown(path), outcome.error);
        }
        if (outcome.changed) std::fprintf(stderr, "sealforge: %s: left partly written\n", shown(path));
        if (outcome.leftover() != nullptr) {
            std::fprintf(stderr, "sealforge: %s: left behind: %s\n", shown(outcome.leftover()),
                         platform::describe(outcome.leftover_error).text);
        }
        return exit_failure;
    }

    errno = 0;
    std::fputs("Done\n", stdout);
    return flush_output() ? exit_done : exit_failure;
}
