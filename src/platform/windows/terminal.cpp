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

std::size_t errorConsoleColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return std::size_t(info.srWindow.Right - info.srWindow.Left + 1);
}

}  // namespace platform
