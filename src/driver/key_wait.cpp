/*
 * Prompts and blocks for one byte from the terminal, with line buffering and echo off during the
 * wait.
 */
#include "driver/key_wait.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

void consoleKeyWait()
{
    if (!isatty(STDIN_FILENO)) return;
    std::fputs("Press any key to continue . . .", stdout);
    std::fflush(stdout);
    termios saved;
    const bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (raw) {
        termios t = saved;
        t.c_lflag &= ~tcflag_t(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    char c;
    // Only an interrupted read is repeated; end of input or another error ends the wait.
    while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
    }
    if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}
