#pragma once
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

// What a person watching a run on a terminal sees besides the program's own lines.
namespace console {

// What became of a run's images, as both programs count them.
struct ImageCounts {
    std::size_t described = 0, tooBig = 0, tooSmall = 0, unreadable = 0;
    std::size_t total() const { return described + tooBig + tooSmall + unreadable; }
};

// "Images: 3 described, 1 too big, 0 too small, 2 unreadable" and a line end.
std::string summaryLine(const ImageCounts& counts);

// One updating line: images done of the total, images per second and the time left. It shows
// only when enabled, once the run has taken a second (a quick run stays as quiet as in a
// script), and is redrawn at most ten times a second. Every other line written to the same
// stream goes through print(), which erases the line first; clear() erases it at the end.
// The text is cut one column short of the terminal's width: a line that wrapped could not be
// drawn over. While the process is out of the terminal's foreground (Ctrl-Z, bg) the line is
// neither drawn nor erased: the shell's line is there.
struct Screen {
    bool foreground = true;    // the process is in the terminal's foreground process group
    std::size_t columns = 0;   // the terminal's width, 0 when not known
};

class ProgressLine {
public:
    using Clock = std::function<double()>;   // seconds, steady
    using ScreenNow = std::function<Screen()>;

    // Without screen: standard error's terminal for stderr, a foreground of any width otherwise.
    ProgressLine(std::size_t total, bool enabled, std::FILE* stream = stderr, Clock clock = {},
                 ScreenNow screen = {});
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(std::size_t done);
    void print(const std::string& text);
    void clear();

    static constexpr double kDelaySeconds = 1.0;
    static constexpr double kRedrawSeconds = 0.1;

private:
    std::size_t total_;
    bool enabled_;
    std::FILE* stream_;
    Clock clock_;
    ScreenNow screen_;
    double start_;
    double drawnAt_ = -1.0;   // never drawn
    std::size_t shownLength_ = 0;   // characters of the line on screen now, 0 when erased
};

// Wipes a progress line that standard error's terminal shows, from a signal handler (it only
// writes, straight to the descriptor), before the signal ends the program.
void eraseProgressFromSignal();

// "12/500 images, 85.3 images/s, 0:05 left": the text of the line.
std::string progressText(std::size_t done, std::size_t total, double seconds);

}  // namespace console
