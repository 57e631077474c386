// The progress line and the summary: drawn from a clock the test sets, and seen through a
// pseudo-terminal exactly as a person (or a script) would see them.
#include "console/progress.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "driver/extraction.h"
#include "support/bmp_writer.h"
#include "support/failing_runtime.h"

namespace {

// The stream's text so far.
struct MemoryStream {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&data, &size);
    ~MemoryStream()
    {
        std::fclose(f);
        std::free(data);
    }
    std::string text()
    {
        std::fflush(f);
        return std::string(data, size);
    }
};

TEST(ProgressText, RateAndTimeLeft)
{
    const struct { std::size_t done, total; double seconds; const char* text; } kCases[] = {
        {0, 10, 1.5, "0/10 images"},
        {3, 10, 1.5, "3/10 images, 2.0 images/s, 0:04 left"},   // 3.5 s, rounded up
        {10, 10, 2.0, "10/10 images, 5.0 images/s, 0:00 left"},
        {100, 100000, 2.0, "100/100000 images, 50.0 images/s, 33:18 left"},
        {1, 10000, 1.0, "1/10000 images, 1.0 images/s, 2:46:39 left"},
    };
    for (const auto& c : kCases) EXPECT_EQ(console::progressText(c.done, c.total, c.seconds), c.text);
}

TEST(Summary, CountsEachOutcome)
{
    console::ImageCounts c;
    c.described = 7;
    c.tooBig = 1;
    c.tooSmall = 2;
    c.unreadable = 3;
    EXPECT_EQ(console::summaryLine(c), "Images: 7 described, 1 too big, 2 too small, 3 unreadable\n");
    EXPECT_EQ(c.total(), 13u);
}

TEST(ProgressLine, WaitsASecondRedrawsTenTimesASecondAndLeavesNothingBehind)
{
    MemoryStream s;
    std::size_t seen = 0;
    const auto written = [&] {   // what was written since the last call
        const std::string all = s.text();
        const std::string added = all.substr(seen);
        seen = all.size();
        return added;
    };
    const std::string erase38 = "\r" + std::string(38, ' ') + "\r";
    double now = 100.0;
    {
        console::ProgressLine p(20, true, s.f, [&] { return now; });
        now = 100.9;
        p.update(5);
        EXPECT_EQ(written(), "") << "a run under a second shows nothing";
        now = 101.0;
        p.update(10);
        EXPECT_EQ(written(), "\r10/20 images, 10.0 images/s, 0:01 left");
        now = 101.05;
        p.update(11);
        EXPECT_EQ(written(), "") << "redrawn too soon";
        now = 110.0;
        p.update(15);   // a shorter text blanks the rest of the longer one
        EXPECT_EQ(written(), "\r15/20 images, 1.5 images/s, 0:04 left ");
        p.print("a message\n");
        EXPECT_EQ(written(), erase38 + "a message\n");
        p.update(16);   // drawn again at once after the message
        EXPECT_EQ(written(), "\r16/20 images, 1.6 images/s, 0:03 left");
        p.clear();
        EXPECT_EQ(written(), "\r" + std::string(37, ' ') + "\r");
        p.clear();
        EXPECT_EQ(written(), "");
        now = 110.01;
        p.update(17);
        EXPECT_EQ(written(), "\r17/20 images, 1.7 images/s, 0:02 left");
    }
    EXPECT_EQ(written(), "\r" + std::string(37, ' ') + "\r") << "erased when the line goes away";
}

TEST(ProgressLine, DisabledOrNeverDrawnWritesOnlyTheMessages)
{
    for (const bool enabled : {false, true}) {
        MemoryStream s;
        double now = 0;
        {
            console::ProgressLine p(5, enabled, s.f, [&] { return now; });
            if (!enabled) now = 30;   // however long the run
            p.update(1);
            p.print("a message\n");
            p.clear();
        }
        EXPECT_EQ(s.text(), "a message\n");
    }
}

// A line wider than the terminal wraps, and the return to its start then redraws only its last
// row: every update would leave a row behind, and the erasing at the end one more.
TEST(ProgressLine, NeverWiderThanTheTerminal)
{
    MemoryStream s;
    double now = 100.0;
    std::size_t columns = 30;
    {
        console::ProgressLine p(20, true, s.f, [&] { return now; }, [&] { return console::Screen{true, columns}; });
        now = 101.0;
        p.update(10);
        EXPECT_EQ(s.text(), "\r10/20 images, 10.0 images/s, ");   // one column short of the edge
        columns = 0;   // not known: the whole text
        now = 102.0;
        p.update(12);
        EXPECT_EQ(s.text().substr(30), "\r12/20 images, 6.0 images/s, 0:02 left");
    }
    EXPECT_EQ(s.text().substr(30 + 38), "\r" + std::string(37, ' ') + "\r");
}

// A run sent to the background (Ctrl-Z, bg) shares the terminal with the shell: its line would
// be drawn over what is typed there, and erasing it would wipe that. It shows again in front.
TEST(ProgressLine, DrawnOnlyWhileInTheForeground)
{
    MemoryStream s;
    double now = 100.0;
    bool foreground = true;
    {
        console::ProgressLine p(20, true, s.f, [&] { return now; }, [&] { return console::Screen{foreground, 0}; });
        now = 101.0;
        p.update(10);
        EXPECT_EQ(s.text(), "\r10/20 images, 10.0 images/s, 0:01 left");
        foreground = false;
        now = 102.0;
        p.update(12);
        p.clear();   // left on the screen: the shell's line is where it was
        p.update(14);
        EXPECT_EQ(s.text().size(), 39u);
        p.print("a message\n");   // messages as always
        EXPECT_EQ(s.text().substr(39), "a message\n");
        foreground = true;
        now = 103.0;
        p.update(15);
        EXPECT_EQ(s.text().substr(49), "\r15/20 images, 5.0 images/s, 0:01 left");
    }
    EXPECT_EQ(s.text().substr(49 + 38), "\r" + std::string(37, ' ') + "\r");
}

// Descriptors that take a while: every copy-back waits, so a dozen images take over a second.
class SlowRuntime : public FailingRuntime {
public:
    int copyToHost(void* dst, const void* src, std::size_t bytes) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(110));
        return FailingRuntime::copyToHost(dst, src, bytes);
    }
};

enum class Stderr { ForegroundTerminal, BackgroundTerminal, Pipe };

// Runs the driver in a child whose standard error is a new terminal (in its own session, the
// child in the foreground or in a background process group) or a pipe; returns what reached
// standard error, byte for byte (no line-end translation).
pid_t startRun(Stderr kind, const std::string& images, const std::string& work, int& readFd)
{
    int master = -1, slave = -1, pipeFds[2] = {-1, -1};
    if (kind == Stderr::Pipe) {
        if (pipe(pipeFds) != 0) return -1;
        readFd = pipeFds[0];
    } else {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        t.c_lflag &= ~tcflag_t(TOSTOP);   // a background job may write, as on most terminals
        tcsetattr(slave, TCSANOW, &t);
        readFd = master;
    }
    const pid_t pid = fork();
    if (pid != 0) {
        if (slave >= 0) close(slave);
        if (pipeFds[1] >= 0) close(pipeFds[1]);
        return pid;
    }
    const int errFd = kind == Stderr::Pipe ? pipeFds[1] : slave;
    if (kind != Stderr::Pipe) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        close(master);
    } else {
        close(pipeFds[0]);
    }
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(errFd, 2);
    if (kind == Stderr::BackgroundTerminal) {
        // The session's foreground group is this process's; the run goes on in another group.
        const pid_t job = fork();
        if (job != 0) {
            int status = 0;
            waitpid(job, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
        }
        setpgid(0, 0);
    }
    if (chdir(work.c_str()) != 0) _exit(98);
    std::string program = "cedd", dir = images;
    char* argv[] = {program.data(), dir.data(), nullptr};
    SlowRuntime rt;
    _exit(exitStatus(runExtraction(2, argv, rt, [] {})) & 0xff);
}

TEST(ProgressLine, OnTheForegroundTerminalOnlyAndTheSummaryOnAnyTerminal)
{
    const TempDir images, work[3];
    const auto black = [](unsigned, unsigned) { return Bgr{0, 0, 0}; };
    for (char c = 'a'; c <= 'l'; ++c) writeFile(images.file(std::string(1, c) + ".bmp"), makeBmp(80, 80, black));
    writeFile(images.file("w.bmp"), makeBmp(2640, 2560, black));   // too big
    writeFile(images.file("x.bmp"), makeBmp(40, 90, black));     // too small
    writeFile(images.file("y.bmp"), makeBmp(80, 80, black, {19778, 32}));   // unreadable
    const std::string kMessage = "bitmap_image::load_bitmap() ERROR: bitmap_image - Invalid bit depth 32 expected 24.\n" +
                                 images.file("y.bmp") + ": not a 24-bit BMP\n";
    const std::string kSummary = "Images: 12 described, 1 too big, 1 too small, 1 unreadable\n";

    // All three at once: each takes over a second.
    const Stderr kinds[] = {Stderr::ForegroundTerminal, Stderr::BackgroundTerminal, Stderr::Pipe};
    pid_t pids[3];
    pollfd fds[3];
    std::string err[3];
    for (int i = 0; i < 3; ++i) {
        pids[i] = startRun(kinds[i], images.path, work[i].path, fds[i].fd);
        ASSERT_GT(pids[i], 0);
        fds[i].events = POLLIN;
    }
    for (int open = 3; open > 0;) {
        ASSERT_GT(poll(fds, 3, 20000), 0) << "a run hangs";
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                err[i].append(buffer, std::size_t(got));
            } else {   // end of the pipe, or EIO once the terminal's last user is gone
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        int status = 0;
        waitpid(pids[i], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
    }

    // Foreground: the line shows after a second, is erased before the reader's message and at
    // the end, and the summary follows on a clean line.
    const std::string& fg = err[0];
    const auto drawn = fg.find("\r1");
    ASSERT_NE(drawn, std::string::npos) << fg;
    EXPECT_NE(fg.find("/15 images, "), std::string::npos) << fg;
    EXPECT_NE(fg.find(" images/s, "), std::string::npos) << fg;
    const auto message = fg.find(kMessage);
    ASSERT_NE(message, std::string::npos) << fg;
    ASSERT_GT(message, drawn) << "the slow images come first";
    const auto erased = fg.rfind('\r', message - 2);   // the erasing line's second \r
    EXPECT_EQ(fg[message - 1], '\r');
    EXPECT_EQ(fg.substr(erased + 1, message - 1 - erased - 1), std::string(message - 2 - erased, ' '));
    ASSERT_GE(fg.size(), kSummary.size() + 1);
    EXPECT_EQ(fg.substr(fg.size() - kSummary.size() - 1), "\r" + kSummary) << fg;

    // Background: no line, but the summary; a pipe sees only what a script always saw.
    EXPECT_EQ(err[1], kMessage + kSummary);
    EXPECT_EQ(err[2], kMessage);
}

}  // namespace
