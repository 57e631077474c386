#include "collection/reporter.h"

#include <unistd.h>

#include <cstdio>

#include "console/console.h"

namespace collection {

Reporter::Reporter() : start_(std::chrono::steady_clock::now()), last_(start_)
{
    // Only a person watching a terminal wants the line; a job in the background would be
    // stopped or would scribble over the foreground's output.
    terminal_ = isatty(STDERR_FILENO) && tcgetpgrp(STDERR_FILENO) == getpgrp();
}

void Reporter::line(const std::string& text)
{
    endProgress();
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

void Reporter::about(const std::string& path, const std::string& reason)
{
    line(console::escapeName(path) + ": " + reason);
}

void Reporter::progress(const char* what, std::uint64_t done, std::uint64_t total)
{
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    if (elapsed < 1.0 || now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double rate = done / elapsed;
    char text[160];
    if (rate > 0)
        std::snprintf(text, sizeof text, "\r\x1b[K%s: %llu/%llu files, %.0f files/s, %.0f s left", what,
                      (unsigned long long)done, (unsigned long long)total, rate, (total - done) / rate);
    else
        std::snprintf(text, sizeof text, "\r\x1b[K%s: %llu/%llu files", what, (unsigned long long)done,
                      (unsigned long long)total);
    std::fputs(text, stderr);
    std::fflush(stderr);
    shown_ = true;
}

void Reporter::endProgress()
{
    if (!shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace collection
