#include <windows.h>

#include "platform/platform.h"

namespace platform {

ErrorConsole errorConsole()
{
    // A console has no background jobs: whoever runs the program in it sees the line.
    DWORD mode;
    ErrorConsole c{};
    c.terminal = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
    c.foreground = c.terminal;
    return c;
}

}  // namespace platform
