/*
 * Draws a progress line over itself and wipes it before other text goes out. update() checks the
 * clock, then the screen, and writes the new text padded over the old; clear() blanks the line,
 * and print() and the destructor go through it. The length on screen lives in the object, with a
 * copy for standard error in an atomic, because the signal path has no object to ask.
 */
#include "console/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "platform/platform.h"

namespace console {

namespace {

// The characters of a progress line on standard error now, for a signal handler to wipe.
std::atomic<std::size_t> shownOnError{0};

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string clockTime(double seconds)
{
    // Rounded up, so 0.3 seconds left shows as 0:01 and 59.2 as 1:00.
    const long s = long(std::ceil(seconds));
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

std::string summaryLine(const ImageCounts& c)
{
    char text[160];
    std::snprintf(text, sizeof text, "Images: %zu described, %zu too big, %zu too small, %zu unreadable\n", c.described,
                  c.tooBig, c.tooSmall, c.unreadable);
    return text;
}

std::string progressText(std::size_t done, std::size_t total, double seconds)
{
    char text[128];
    // No rate can be formed yet, and the divisions below would have a zero divisor.
    if (done == 0 || seconds <= 0) {
        std::snprintf(text, sizeof text, "%zu/%zu images", done, total);
        return text;
    }
    const double rate = double(done) / seconds;
    // With 50 of 200 done in 10 seconds the rate is 5.0, and the 150 remaining give 0:30.
    std::snprintf(text, sizeof text, "%zu/%zu images, %.1f images/s, %s left", done, total, rate,
                  clockTime(double(total - done) / rate).c_str());
    return text;
}

// start_ is read through clock_, which works because clock_ is declared, and so initialised,
// before it.
ProgressLine::ProgressLine(std::size_t total, bool enabled, std::FILE* stream, Clock clock, ScreenNow screen)
    : total_(total), enabled_(enabled), stream_(stream), clock_(clock ? std::move(clock) : Clock(steadySeconds)),
      screen_(std::move(screen)), start_(clock_())
{
    if (!screen_)
        screen_ = [stream] {
            return stream == stderr ? Screen{platform::errorConsole().foreground, platform::errorConsoleColumns()}
                                    : Screen{};
        };
}

void ProgressLine::update(std::size_t done)
{
    if (!enabled_) return;
    const double now = clock_();
    if (now - start_ < kDelaySeconds || (drawnAt_ >= 0 && now - drawnAt_ < kRedrawSeconds)) return;
    // Set before the foreground test, so a background process too asks for the screen at most once
    // per redraw interval.
    drawnAt_ = now;
    // Asked at every redraw: the job may have been sent to the background, the terminal resized.
    const Screen screen = screen_();
    if (!screen.foreground) return;
    std::string text = progressText(done, total_, now - start_);
    // 80 columns leave room for 79 characters; an unknown width leaves the text uncut.
    const std::size_t room = screen.columns > 1 ? screen.columns - 1 : std::string::npos;
    if (text.size() > room) text.resize(room);
    // Drawn over the previous text from the line's start; a shorter text blanks what is left.
    std::string line = "\r" + text;
    // Capped at room because the terminal may have shrunk since the last draw. After 40
    // characters, a text of 35 gets 5 blanks.
    const std::size_t blank = std::min(shownLength_, room);
    if (text.size() < blank) line.append(blank - text.size(), ' ');
    std::fputs(line.c_str(), stream_);
    std::fflush(stream_);
    // The longest length since the last erase is kept, so clear() also covers the tail of an
    // earlier, longer text.
    shownLength_ = std::max(shownLength_, text.size());
    if (stream_ == stderr) shownOnError = shownLength_;
}

void ProgressLine::clear()
{
    if (shownLength_ == 0) return;
    if (!screen_().foreground) {   // the shell's line is where the text was: it stays
        shownLength_ = 0;
        drawnAt_ = -1.0;
        return;
    }
    std::fputs(("\r" + std::string(shownLength_, ' ') + "\r").c_str(), stream_);
    std::fflush(stream_);
    shownLength_ = 0;
    if (stream_ == stderr) shownOnError = 0;
    drawnAt_ = -1.0;   // the next update draws at once
}

void eraseProgressFromSignal()
{
    // Read and zeroed in one step, so a second call finds nothing to wipe.
    const std::size_t shown = shownOnError.exchange(0);
    if (shown == 0 || !platform::errorConsole().foreground) return;
    static const char blanks[] = "                                                                ";
    platform::writeErrorNow("\r", 1);
    // Written in pieces from a constant buffer, since building a string would allocate memory,
    // which a signal handler must not do.
    for (std::size_t left = shown; left > 0;) {
        const std::size_t n = std::min(left, sizeof blanks - 1);
        platform::writeErrorNow(blanks, n);
        left -= n;
    }
    platform::writeErrorNow("\r", 1);
}

// clear() also resets the redraw timer, so the next update() past the initial delay draws the line
// again below this text.
void ProgressLine::print(const std::string& text)
{
    clear();
    std::fputs(text.c_str(), stream_);
    std::fflush(stream_);
}

}  // namespace console
