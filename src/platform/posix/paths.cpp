/*
 * Reports the working directory and the column count of a terminal on standard output, with 0 when
 * there is none.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace platform {

bool workingDirectory(std::string& path, std::string& reason)
{
    std::string buffer(4096, '\0');
    for (;;) {
        if (::getcwd(&buffer[0], buffer.size())) {
            path.assign(buffer.c_str());
            return true;
        }
        // Only a too small buffer is retried: doubling from 4096, the last attempt has 2 MiB.
        if (errno != ERANGE || buffer.size() > (std::size_t(1) << 20)) break;
        buffer.resize(buffer.size() * 2);
    }
    reason = std::strerror(errno);
    return false;
}

std::size_t outputConsoleColumns()
{
    if (isatty(STDOUT_FILENO) != 1) return 0;
    winsize size{};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? std::size_t(size.ws_col) : 0;
}

}  // namespace platform
