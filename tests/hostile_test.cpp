// The built program in a hostile environment: resource limits, closed or failing standard
// streams, a descriptor file that is not a file or is held by another run, a terminal for the
// key wait. Whatever happens, ReviDIZI.txt holds the whole result of one run, the file that
// was there before, or the complete lines written so far; the exit status says which.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "support/bmp_writer.h"
#include "support/program_run.h"
#include "support/run_capture.h"
#include "support/socket_file.h"
#include "support/terminal.h"

namespace {

constexpr char kEarlier[] = "a line of an earlier run\n";
constexpr char kTimeLine[] = "\n\n\ntime=";

// Six images (hard links of one) and one that is no BMP, so that standard error has work.
struct Images {
    TempDir dir;
    explicit Images(int count = 6)
    {
        writeFile(dir.file("a0.bmp"), makeBmp(80, 80, positionPixel));
        for (int i = 1; i < count; ++i) {
            const std::string name = dir.file("a" + std::to_string(i) + ".bmp");
            EXPECT_EQ(link(dir.file("a0.bmp").c_str(), name.c_str()), 0);
        }
        writeFile(dir.file("z.bmp"), {'M', 'B', 0, 0});
    }
};

// How the child is started; applied between fork and exec.
struct Child {
    std::string work, images;
    std::vector<std::pair<int, rlim_t>> limits;
    std::vector<int> closed;            // standard descriptors left closed
    std::string out = "out.txt", err = "err.txt";   // in the working directory, or a device
    int stdoutFd = -1;                  // instead of out, when set
    std::string terminal;               // a pseudo-terminal for input and output
    bool terminalInputOnly = false;     // output to out instead
    bool background = false;            // on the terminal, but not its foreground job
    bool unprivileged = false;          // run by root: as nobody, whom the process limit binds
    bool oneCore = false;               // on the first core it may run on, with no reader threads
    std::string program = CEDD_PROGRAM;
};

constexpr uid_t kNobody = 65534;

// The child as the program runner starts it: the standard streams first, then in the child
// the terminal, the closed descriptors, the core and the user.
ProgramLaunch launchOf(const Child& c)
{
    ProgramLaunch l;
    l.program = c.program;
    l.args = {c.images};
    l.dir = c.work;
    l.outTo = c.out;
    l.outFd = c.stdoutFd;
    l.errTo = c.err;
    for (const auto& [resource, value] : c.limits) l.limits.emplace_back(resource, value);
    // A stack limit counts the environment's strings too, and the kernel moves the stack's top
    // by up to 8 KiB at random: under 16 KiB the caller's environment could leave the dynamic
    // loader too little in some runs. A bare one leaves the program the same room every time.
    for (const auto& limit : c.limits) l.bareEnvironment = l.bareEnvironment || limit.first == RLIMIT_STACK;
    l.inChild = [c] {
        if (!c.terminal.empty()) {
            setsid();   // the terminal becomes the controlling one, this process its foreground
            const int t = open(c.terminal.c_str(), O_RDWR);
            if (t < 0) _exit(123);
            dup2(t, 0);
            if (!c.terminalInputOnly) dup2(t, 1);
            if (t > 2) close(t);
            if (c.background) {
                const pid_t job = fork();
                if (job < 0) _exit(124);
                if (job > 0) {
                    int raw = 0;
                    waitpid(job, &raw, 0);
                    _exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 125);
                }
                setpgid(0, 0);
            }
        }
        for (const int fd : c.closed) close(fd);
        if (c.oneCore) {
            cpu_set_t cpus;
            if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
            int first = 0;
            while (!CPU_ISSET(first, &cpus)) ++first;
            CPU_ZERO(&cpus);
            CPU_SET(first, &cpus);
            if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
        }
        if (c.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
             setresuid(kNobody, kNobody, kNobody) != 0))
            _exit(126);
    };
    return l;
}

std::unique_ptr<Running> start(const Child& c) { return std::make_unique<Running>(launchOf(c)); }

// The exit status, 128 + the signal for a killed program; a program that is still running
// after a while is killed and reported as -1.
int finish(const std::unique_ptr<Running>& run) { return run->finish(20).status; }

// The file's lines before the time line, and whether there is one.
struct Lines {
    std::string lines;
    bool timed;
};
Lines split(const std::string& file)
{
    const auto at = file.find(kTimeLine);
    return at == std::string::npos ? Lines{file, false} : Lines{file.substr(0, at), true};
}

// The lines of an undisturbed run over the same images.
const std::string& referenceLines(const Images& images)
{
    static const std::string lines = [&] {
        const TempDir work;
        Child c;
        c.work = work.path;
        c.images = images.dir.path;
        EXPECT_EQ(finish(start(c)), 0);
        const Lines l = split(readText(work.file("ReviDIZI.txt")));
        EXPECT_TRUE(l.timed);
        return l.lines;
    }();
    return lines;
}

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;   // its shadow memory needs the address space, its checks descriptors and a thread
#else
    return false;
#endif
}

enum class Left {
    WholeRun,     // every line and the time line, of this run alone
    Earlier,      // the file of the earlier run, untouched
    LinesSoFar,   // complete lines of this run, no time line
};

TEST(HostileEnvironment, TheFileIsWholeEarlierOrCompleteLinesAndTheStatusSaysWhich)
{
    const Images images;
    const std::string& reference = referenceLines(images);
    ASSERT_EQ(std::count(reference.begin(), reference.end(), '\n'), 7);
    constexpr rlim_t kMiB = 1 << 20;
    const std::size_t lineBytes = reference.find('\n') + 1;

    const struct Case {
        const char* what;
        std::function<void(Child&)> prepare;
        int status;
        Left left;
        std::string errHas = "";
        bool notSanitized = false;   // limits the sanitizers themselves cannot live with
    } kCases[] = {
        {"256 MiB of address space", [](Child& c) { c.limits = {{RLIMIT_AS, 256 * kMiB}}; }, 0, Left::WholeRun, "",
         true},
        {"one process per user: no thread can start, the run reads on its own",
         [](Child& c) {
             c.limits = {{RLIMIT_NPROC, 1}};
             c.unprivileged = true;
         },
         0, Left::WholeRun, "", true},
        {"a 16 KiB stack on one core: the run has a stack of its own",
         [](Child& c) {
             c.limits = {{RLIMIT_STACK, 16 << 10}};
             c.oneCore = true;
         },
         0, Left::WholeRun, "", true},
        {"a 16 KiB stack and no thread can start: a clear refusal, not a crash",
         [](Child& c) {
             c.limits = {{RLIMIT_STACK, 16 << 10}, {RLIMIT_NPROC, 1}};
             c.unprivileged = true;
         },
         255, Left::Earlier,
         "Cannot continue: no thread could start and the stack size limit is too small for the run; raise it "
         "(ulimit -s 8192).\n",
         true},
        {"12 descriptors", [](Child& c) { c.limits = {{RLIMIT_NOFILE, 12}}; }, 0, Left::WholeRun, "", true},
        {"no descriptor to spare: the machine's failure, not the images'",
         [](Child& c) { c.limits = {{RLIMIT_NOFILE, 4}}; }, 255, Left::LinesSoFar,
         "Cannot read images: Too many open files\n", true},
        {"standard output closed", [](Child& c) { c.closed = {1}; }, 0, Left::WholeRun},
        {"all standard streams closed", [](Child& c) { c.closed = {0, 1, 2}; }, 0, Left::WholeRun},
        {"standard output on a full device", [](Child& c) { c.out = "/dev/full"; }, 255, Left::WholeRun,
         "cedd: the console output could not be written whole.\n"},
        {"standard error on a full device", [](Child& c) { c.err = "/dev/full"; }, 255, Left::WholeRun},
        {"a file size limit: whole lines only", [&](Child& c) { c.limits = {{RLIMIT_FSIZE, 3 * lineBytes + 10}}; },
         255, Left::LinesSoFar, "Cannot write to ReviDIZI.txt: File too large\n"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        if (k.notSanitized && sanitized()) continue;
        const TempDir work;
        writeFile(work.file("ReviDIZI.txt"), std::vector<unsigned char>(kEarlier, kEarlier + std::strlen(kEarlier)));
        Child c;
        c.work = work.path;
        c.images = images.dir.path;
        k.prepare(c);
        if (c.unprivileged && geteuid() == 0) {
            // What nobody needs: to read the images and to write the working directory.
            ASSERT_EQ(chmod(images.dir.path.c_str(), 0755), 0);
            ASSERT_EQ(chown(work.path.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(chown(work.file("ReviDIZI.txt").c_str(), kNobody, kNobody), 0);
            c.program = copyForAnyUser(work, CEDD_PROGRAM);
        }
        EXPECT_EQ(finish(start(c)), k.status);
        const std::string file = readText(work.file("ReviDIZI.txt"));
        const Lines l = split(file);
        switch (k.left) {
        case Left::WholeRun:
            EXPECT_EQ(l.lines, reference);
            EXPECT_TRUE(l.timed);
            EXPECT_EQ(file.back(), '\n');
            break;
        case Left::Earlier: EXPECT_EQ(file, kEarlier); break;
        case Left::LinesSoFar:
            EXPECT_FALSE(l.timed);
            EXPECT_EQ(reference.substr(0, file.size()), file);
            EXPECT_TRUE(file.empty() || file.back() == '\n') << file;
            break;
        }
        if (k.left == Left::LinesSoFar && k.errHas.find("File too large") != std::string::npos)
            EXPECT_EQ(file.size(), 3 * lineBytes);   // the fourth line was cut back, not left half
        const std::string err = c.err == "err.txt" ? readText(work.file("err.txt")) : "";
        EXPECT_NE(err.find(k.errHas), std::string::npos) << err;
        // Console text never lands in the file (a closed stream got the null device).
        EXPECT_EQ(file.find("Target directory"), std::string::npos);
        EXPECT_EQ(file.find("ERROR"), std::string::npos);
    }
}

TEST(HostileEnvironment, AReaderThatWentAwayDoesNotStopTheFile)
{
    const Images images;
    const TempDir work;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    Child c;
    c.work = work.path;
    c.images = images.dir.path;
    c.stdoutFd = pipeFds[1];
    // The reader goes before the program starts, so that every console write fails however
    // quickly the run ends.
    close(pipeFds[0]);
    const auto run = start(c);
    close(pipeFds[1]);
    EXPECT_EQ(finish(run), 255);   // not 128 + SIGPIPE
    const Lines l = split(readText(work.file("ReviDIZI.txt")));
    EXPECT_EQ(l.lines, referenceLines(images));
    EXPECT_TRUE(l.timed);
}

TEST(HostileEnvironment, TheFileOfAnotherRunIsNeverTouched)
{
    const Images images;
    // Held by another run; a FIFO, which would block an open for writing; a directory.
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> make;
        std::string err;
    };
    std::vector<Case> cases = {
        {"locked by another run", [](const TempDir&) {},
         "Cannot create ReviDIZI.txt: another run is writing it\n"},
        {"a FIFO", [](const TempDir& w) {
             std::remove(w.file("ReviDIZI.txt").c_str());
             mkfifo(w.file("ReviDIZI.txt").c_str(), 0644);
         }, "Cannot create ReviDIZI.txt: not a regular file\n"},
        {"a directory", [](const TempDir& w) {
             std::remove(w.file("ReviDIZI.txt").c_str());
             mkdir(w.file("ReviDIZI.txt").c_str(), 0755);
         }, "Cannot create ReviDIZI.txt: Is a directory\n"},
    };
    // Another user's link, in a directory not of that user's: only root can make one.
    if (geteuid() == 0)
        cases.push_back({"another user's link", [](const TempDir& w) {
             std::rename(w.file("ReviDIZI.txt").c_str(), w.file("target.txt").c_str());
             symlink("target.txt", w.file("ReviDIZI.txt").c_str());
             lchown(w.file("ReviDIZI.txt").c_str(), kNobody, kNobody);
         }, "Cannot create ReviDIZI.txt: a symbolic link owned by user 65534, who is neither you nor the owner of its "
            "directory: not followed\n"});
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const TempDir work;
        writeFile(work.file("ReviDIZI.txt"), std::vector<unsigned char>(kEarlier, kEarlier + std::strlen(kEarlier)));
        k.make(work);
        const int held = open(work.file("ReviDIZI.txt").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(held, 0);
        struct stat info;
        ASSERT_EQ(fstat(held, &info), 0);
        if (S_ISREG(info.st_mode)) ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        Child c;
        c.work = work.path;
        c.images = images.dir.path;
        EXPECT_EQ(finish(start(c)), 255);
        EXPECT_EQ(readText(work.file("err.txt")), k.err);
        struct stat after;
        ASSERT_EQ(stat(work.file("ReviDIZI.txt").c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, info.st_mode & S_IFMT);
        if (S_ISREG(info.st_mode)) EXPECT_EQ(readText(work.file("ReviDIZI.txt")), kEarlier);
        close(held);
    }
}

TEST(HostileEnvironment, ASocketNamedLikeAnImageIsNotARegularFile)
{
    const TempDir images;
    writeFile(images.file("a.bmp"), makeBmp(80, 80, positionPixel));
    ASSERT_TRUE(makeSocketFile(images.file("x.bmp")));
    const TempDir work;
    Child c;
    c.work = work.path;
    c.images = images.path;
    EXPECT_EQ(finish(start(c)), 0);
    const std::string name = images.file("x.bmp");
    EXPECT_EQ(readText(work.file("err.txt")), "bitmap_image::load_bitmap() ERROR: bitmap_image - file " + name +
                                                  " not found!\n" + name + ": not a regular file\n");
}

TEST(HostileEnvironment, TwoRunsAtOnceLeaveTheWholeFileOfOne)
{
    // Enough images that the runs overlap: hard links cost no room.
    const Images images(1500);
    const TempDir work;
    Child c;
    c.work = work.path;
    c.images = images.dir.path;
    Child second = c;
    second.out = "out2.txt";
    second.err = "err2.txt";
    const auto a = start(c), b = start(second);
    const int sa = finish(a), sb = finish(b);
    // One wrote the file; the other was refused, or started after the first was done.
    EXPECT_TRUE((sa == 0 && sb == 255) || (sa == 255 && sb == 0) || (sa == 0 && sb == 0)) << sa << " " << sb;
    if (sa == 255) EXPECT_EQ(readText(work.file("err.txt")), "Cannot create ReviDIZI.txt: another run is writing it\n");
    if (sb == 255) EXPECT_EQ(readText(work.file("err2.txt")), "Cannot create ReviDIZI.txt: another run is writing it\n");
    const std::string file = readText(work.file("ReviDIZI.txt"));
    const Lines l = split(file);
    EXPECT_TRUE(l.timed);
    EXPECT_EQ(std::count(l.lines.begin(), l.lines.end(), '\n'), 1501);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\0'), 0);
    EXPECT_EQ(file.find(kTimeLine), file.rfind(kTimeLine));   // one time line
}

TEST(HostileEnvironment, TheKeyWaitOnlyWhereSomeoneCanAnswerAndTheTerminalIsLeftAsItWas)
{
    const Images images;
    const std::string prompt = "Press any key to continue . . .";
    enum class Then { Key, Interrupt, None };
    const struct {
        const char* what;
        bool background;
        std::string out;   // "" for the terminal
        Then then;
        int status;
    } kCases[] = {
        {"foreground, a key answers", false, "", Then::Key, 0},
        {"foreground, interrupted", false, "", Then::Interrupt, 128 + SIGINT},
        {"output to a log: no wait", false, "out.txt", Then::None, 0},
        {"a background job: no wait, not stopped", true, "", Then::None, 0},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        Terminal t;
        if (t.slave < 0) GTEST_SKIP() << "no pseudo-terminal here";
        termios before;
        ASSERT_EQ(tcgetattr(t.slave, &before), 0);
        const TempDir work;
        Child c;
        c.work = work.path;
        c.images = images.dir.path;
        c.terminal = t.name;
        c.background = k.background;
        c.terminalInputOnly = !k.out.empty();
        const auto run = start(c);
        std::string shown;
        if (k.then != Then::None) {
            shown = t.readUntil(prompt);
            EXPECT_NE(shown.find(prompt), std::string::npos) << shown;
            if (k.then == Then::Key) {
                ASSERT_EQ(write(t.master, "x", 1), 1);
            } else {
                kill(run->pid(), SIGINT);
            }
        }
        EXPECT_EQ(finish(run), k.status);
        shown += t.drain();
        if (k.then == Then::None) {
            EXPECT_EQ(shown.find(prompt), std::string::npos) << shown;
            if (!k.out.empty()) EXPECT_EQ(readText(work.file("out.txt")).find(prompt), std::string::npos);
        }
        termios after;
        ASSERT_EQ(tcgetattr(t.slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
        // The file was written before the wait, whole.
        const Lines l = split(readText(work.file("ReviDIZI.txt")));
        EXPECT_EQ(l.lines, referenceLines(images));
        EXPECT_TRUE(l.timed);
    }
}

// Ctrl-C or SIGTERM in the middle of a run on a terminal: the signal ends the program as ever,
// but the progress line is wiped first, not left for the shell's prompt to follow.
TEST(HostileEnvironment, ASignalErasesTheProgressLineBeforeItEndsTheRun)
{
    TempDir images;
    // Enough of a large picture (hard links of one) to keep one core busy for seconds.
    writeFile(images.file("a0.bmp"), makeBmp(2560, 2560, positionPixel));
    for (int i = 1; i < 1500; ++i)
        ASSERT_EQ(link(images.file("a0.bmp").c_str(), images.file("a" + std::to_string(i) + ".bmp").c_str()), 0);
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        Terminal t;
        if (t.slave < 0) GTEST_SKIP() << "no pseudo-terminal here";
        const TempDir work;
        Child c;
        c.work = work.path;
        c.images = images.path;
        c.terminal = t.name;
        c.err = t.name;
        c.oneCore = true;
        const auto run = start(c);
        std::string shown = t.readUntil(" left");
        ASSERT_NE(shown.find(" images/s, "), std::string::npos) << shown;
        kill(run->pid(), sig);
        EXPECT_EQ(finish(run), 128 + sig);
        shown += t.drain();
        // The end of what the terminal shows: the line drawn over with blanks, the cursor at its start.
        const std::size_t lastDraw = shown.rfind(" left");
        ASSERT_NE(lastDraw, std::string::npos);
        const std::string after = shown.substr(lastDraw + 5);
        const std::size_t blanks = after.find_first_of('\r');
        ASSERT_NE(blanks, std::string::npos) << "the progress line was left on the screen";
        const std::string erase = after.substr(blanks);
        EXPECT_GE(erase.size(), 2u + std::strlen(" images/s, 0:01 left"));
        EXPECT_EQ(erase, "\r" + std::string(erase.size() - 2, ' ') + "\r");
    }
}

}  // namespace
