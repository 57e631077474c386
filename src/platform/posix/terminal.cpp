#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

ErrorConsole errorConsole()
{
    ErrorConsole c{};
    c.terminal = isatty(STDERR_FILENO) == 1;
    // A background job's line would mix into what the foreground shows.
    c.foreground = c.terminal && tcgetpgrp(STDERR_FILENO) == getpgrp();
    return c;
}

std::size_t errorConsoleColumns()
{
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? std::size_t(size.ws_col) : 0;
}

}  // namespace platform
