#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace platform {

namespace {

termios savedTerminal;
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Interrupted while the terminal is raw: put it back, then end as the signal would have.
extern "C" void restoreAndReraise(int sig)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void consoleKeyWait()
{
    // Output redirected to a log, or a background job: nobody sees the prompt (and a
    // background job touching the terminal would be stopped).
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    const bool raw = tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
    struct sigaction previous[sizeof kEndingSignals / sizeof kEndingSignals[0]];
    if (raw) {
        struct sigaction restore = {};
        restore.sa_handler = restoreAndReraise;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
            sigaction(kEndingSignals[i], &restore, &previous[i]);
        termios t = savedTerminal;
        t.c_lflag &= ~tcflag_t(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    // Shown once an interruption would find the terminal restored.
    std::fputs("Press any key to continue . . .", stdout);
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
    }
    if (raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
            sigaction(kEndingSignals[i], &previous[i], nullptr);
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

}  // namespace platform
