#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace platform {

void consoleKeyWait()
{
    // Only a console on both sides has a person who sees the prompt and can answer it; a
    // redirected input or output (a script, CI, a log file) is never held up, and neither is
    // a console without a window (a scheduled task or service started with CREATE_NO_WINDOW).
    DWORD mode;
    if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) || !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
        return;
    if (!GetConsoleWindow()) return;
    std::fflush(stdout);
    std::fflush(stderr);
    // The console's own prompt, which restores the console mode itself, also after Ctrl-C.
    std::system("pause");
}

}  // namespace platform
