// What the POSIX files of the platform layer share; not part of the interface.
#pragma once

#include "platform/platform.hpp"

namespace platform::posix {

Error system_error(int number);
// The error of the call that just failed (EIO where errno was not set).
Error errno_error();

}  // namespace platform::posix
