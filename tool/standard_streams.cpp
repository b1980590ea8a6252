/*
 * Sends the writer's output to standard output and its messages to standard error; output is
 * refused with EBADF if standard output was closed when the run started, and a gone reader is
 * reported only when output is a pipe.
 */
#include "tool/standard_streams.hpp"

#include <cerrno>
#include <cstdio>

namespace sealfind {

StandardStreams::StandardStreams(bool output_closed)
    : output_closed_(output_closed), terminal_(platform::output_is_terminal()), pipe_(platform::output_is_pipe())
{
}

bool StandardStreams::write_output(const char* bytes, std::size_t size, platform::Error& error)
{
    if (output_closed_) {
        error = platform::Error{};
        error.number = EBADF;
        return false;
    }
    // Cleared so that any errno left after a short write comes from this fwrite alone.
    errno = 0;
    if (std::fwrite(bytes, 1, size, stdout) == size) return true;
    error = platform::last_library_error();
    return false;
}

void StandardStreams::write_message(const char* bytes, std::size_t size)
{
    std::fwrite(bytes, 1, size, stderr);
}

std::string StandardStreams::describe(const platform::Error& error)
{
    return platform::describe(error).text;
}

bool StandardStreams::output_reader_gone() const
{
    return pipe_ && platform::output_reader_gone();
}

}  // namespace sealfind
