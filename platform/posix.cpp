// The platform interface on POSIX systems: paths are the bytes given.
// The program's entry, errors and names; writing and reading files live in
// posix_write.cpp and posix_read.cpp.
#include "platform/posix.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return platform::program_main(argc, argv);
}

namespace platform {

namespace posix {

Error system_error(int number)
{
    Error error;
    error.number = number;
    return error;
}

Error errno_error()
{
    return system_error(errno != 0 ? errno : EIO);
}

}  // namespace posix

Reason describe(const Error& error)
{
    Reason reason;
    std::snprintf(reason.text, sizeof reason.text, "%s", error.text != nullptr ? error.text : std::strerror(error.number));
    return reason;
}

Error last_library_error()
{
    return posix::errno_error();
}

const char* displayed(const char* text, std::size_t size, char*, std::size_t, std::size_t& length)
{
    length = size;
    return text;
}

bool identifier_bytes(const char* argument, char*, std::size_t, const char*& bytes, std::size_t& length)
{
    bytes = argument;
    length = std::strlen(argument);
    return true;
}

unsigned identifier_code_page()
{
    return 0;
}

bool is_separator(char c)
{
    return c == '/';
}

}  // namespace platform
