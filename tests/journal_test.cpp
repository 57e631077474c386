// The index run's journal: an interrupted run keeps what it described in INDEX.journal, and
// the next run over the same index and roots takes it instead of describing those files again;
// a journal it cannot trust is never used.
#include "collection/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "collection/index_file.h"
#include "collection/index_run.h"
#include "support/bmp_writer.h"
#include "support/program_run.h"
#include "support/search_run.h"
#include "support/terminal.h"

using namespace collection;

namespace {

// Different pictures under work/p, each with levels of its own.
struct Pictures {
    TempDir work;
    explicit Pictures(int count)
    {
        std::filesystem::create_directories(work.file("p"));
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "p/pic%03d.bmp", i);
            writeFile(work.file(name), makeBmp(80 + 8 * (i % 5), 80, [i](unsigned x, unsigned y) {
                          return tinted(x, y, unsigned(i));
                      }));
        }
    }
    std::string file(const std::string& name) const { return work.file(name); }
};

// A run over work/p in this process that stops itself once `after` files were begun; returns
// runIndex's status and counts the files it began.
int stoppedRun(const Pictures& pictures, const std::string& index, int after, int* begun = nullptr,
               std::vector<std::string> paths = {})
{
    std::atomic<int> cancel{0}, started{0};
    IndexRunOptions o;
    o.index = pictures.file(index);
    o.paths = paths.empty() ? std::vector<std::string>{pictures.file("p")} : paths;
    o.workers = 1;
    o.cancel = &cancel;
    o.shortage = [&](const std::string&, bool) {
        if (++started >= after && after > 0) cancel = 130;
        return false;
    };
    const int status = runIndex(o).status;
    if (begun) *begun = started;
    return status;
}

void putBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void set32(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int k = 0; k < 4; ++k) b[at + k] = char(v >> (8 * k));
}

}  // namespace

TEST(Journal, AStoppedRunKeepsItsWorkForTheNextWhichEndsWithTheWholeIndex)
{
    const Pictures pictures(12);
    ASSERT_EQ(stoppedRun(pictures, "whole.idx", 0), kExitOk);
    const std::string whole = readText(pictures.file("whole.idx"));
    EXPECT_FALSE(std::filesystem::exists(pictures.file("whole.idx.journal")));

    // Stopped after 5 files were begun: no index, the five in the journal.
    int begun = 0;
    EXPECT_EQ(stoppedRun(pictures, "t.idx", 5, &begun), kRunInterrupted);
    EXPECT_EQ(begun, 5);
    EXPECT_FALSE(std::filesystem::exists(pictures.file("t.idx")));
    ASSERT_TRUE(std::filesystem::exists(pictures.file("t.idx.journal")));
    // Stopped again: the next run begins only what the first did not describe.
    EXPECT_EQ(stoppedRun(pictures, "t.idx", 3, &begun), kRunInterrupted);
    EXPECT_EQ(begun, 3);
    EXPECT_EQ(stoppedRun(pictures, "t.idx", 0, &begun), kExitOk);
    EXPECT_EQ(begun, 12 - 5 - 3);
    EXPECT_TRUE(readText(pictures.file("t.idx")) == whole) << "the resumed index differs from the whole run's";
    EXPECT_FALSE(std::filesystem::exists(pictures.file("t.idx.journal"))) << "the journal outlived its index";

    // A stopped update of an existing index leaves it as it was; a run stopped once it has
    // described every file goes on to write its index.
    for (const char* name : {"p/new1.bmp", "p/new2.bmp"})
        writeFile(pictures.file(name), makeBmp(96, 96, [](unsigned x, unsigned y) { return tinted(x, y, 99); }));
    EXPECT_EQ(stoppedRun(pictures, "t.idx", 1), kRunInterrupted);
    EXPECT_TRUE(readText(pictures.file("t.idx")) == whole);
    EXPECT_EQ(stoppedRun(pictures, "t.idx", 1, &begun), kExitOk);
    EXPECT_EQ(begun, 1);
    EXPECT_FALSE(std::filesystem::exists(pictures.file("t.idx.journal")));
}

// The program as a user runs it: what it says, and what it does with journals it cannot trust.
TEST(Journal, AJournalThatCannotBeTrustedIsNeverUsed)
{
    const Pictures pictures(6);
    ASSERT_EQ(runSearch(pictures.work, "index whole.idx p").status, 0);
    const std::string whole = readText(pictures.file("whole.idx"));
    const std::string journal = pictures.file("t.idx.journal");
    const auto stopped = [&] {
        std::filesystem::remove(pictures.file("t.idx"));
        std::filesystem::remove(journal);
        EXPECT_EQ(stoppedRun(pictures, "t.idx", 4, nullptr, {"p"}), kRunInterrupted);
        return readText(journal);
    };
    const std::string good = [&] {
        // Relative paths, as the program below is given them.
        const std::string cwd = std::filesystem::current_path();
        std::filesystem::current_path(pictures.work.path);
        const std::string bytes = stopped();
        std::filesystem::current_path(cwd);
        return bytes;
    }();
    ASSERT_GT(good.size(), kJournalHeaderBytes);
    const std::size_t record = (good.size() - kJournalHeaderBytes) / 4;   // four records of one size

    // A header field set to value, the header's CRC made right again.
    const auto headerField = [](std::size_t at, std::uint32_t value) {
        return [=](std::string& b) {
            set32(b, at, value);
            set32(b, 32, crc32c(b.data(), 32));
        };
    };
    const std::string fullRun = "Images: 6 new, 0 updated, 0 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n";
    const struct {
        const char* what;
        std::function<void(std::string&)> craft;
        std::string err;
        bool kept = false;   // the file is left as it is (not a journal of this program)
    } kCases[] = {
        {"whole", [](std::string&) {},
         "t.idx.journal: 4 pictures taken from it, as a run that was stopped described them\n" + fullRun},
        {"a torn last record", [](std::string& b) { b.resize(b.size() - 5); },
         "t.idx.journal: " + std::to_string(record - 5) +
             " bytes after its last whole record (a run that ended while writing it) not used\n"
             "t.idx.journal: 3 pictures taken from it, as a run that was stopped described them\n" +
             fullRun},
        {"a damaged record", [&](std::string& b) { b[kJournalHeaderBytes + record + 40] ^= 1; },
         "t.idx.journal: " + std::to_string(3 * record) +
             " bytes after its last whole record (a run that ended while writing it) not used\n"
             "t.idx.journal: 1 pictures taken from it, as a run that was stopped described them\n" +
             fullRun},
        {"a damaged header", [](std::string& b) { b[20] ^= 1; },
         "t.idx.journal: damaged journal (header); not used\n" + fullRun},
        {"another journal version",
         headerField(8, 2),
         "t.idx.journal: journal version 2, this program keeps 1; not used\n" + fullRun},
        {"another engine's levels",
         headerField(16, 7),
         "t.idx.journal: entries of index format 2 and engine version 7, this program makes 2 and 1; not used\n" +
             fullRun},
        {"entries of another index format",
         headerField(12, 1),
         "t.idx.journal: entries of index format 1 and engine version 1, this program makes 2 and 1; not used\n" +
             fullRun},
        {"a run over other roots",
         headerField(28, 12345),
         "t.idx.journal: a journal of a run over other paths or another shard; not used\n" + fullRun},
        {"not a journal at all", [](std::string& b) { b = "my notes\n"; },
         "t.idx.journal: not a journal of cedd-search; left as it is; this run keeps no journal\n" + fullRun, true},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        std::string bytes = good;
        k.craft(bytes);
        putBytes(journal, bytes);
        std::filesystem::remove(pictures.file("t.idx"));
        const SearchRun r = runSearch(pictures.work, "index t.idx p");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, k.err);
        EXPECT_TRUE(readText(pictures.file("t.idx")) == whole) << "another index than the whole run's";
        EXPECT_EQ(std::filesystem::exists(journal), k.kept);
        if (k.kept) EXPECT_EQ(readText(journal), bytes);
    }

    // A record of a file changed since is not taken: that file is described again.
    putBytes(journal, good);
    std::filesystem::remove(pictures.file("t.idx"));
    const std::string changed = pictures.file("p/pic000.bmp");
    writeFile(changed, makeBmp(80, 80, [](unsigned x, unsigned y) { return tinted(x, y, 50); }));
    ASSERT_EQ(runSearch(pictures.work, "index whole.idx p").status, 0);
    SearchRun r = runSearch(pictures.work, "index t.idx p");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "t.idx.journal: 3 pictures taken from it, as a run that was stopped described them\n" + fullRun);
    EXPECT_TRUE(readText(pictures.file("t.idx")) == readText(pictures.file("whole.idx")));

    // A journal path that is a link is written through only as an index is: one of the user's
    // own to a file (here one that is no journal, so left as it is); never one to nothing or
    // one of another user, nor anything but a regular file.
    std::filesystem::remove(pictures.file("t.idx"));
    putBytes(pictures.file("target"), "target\n");
    std::filesystem::create_symlink("target", journal);
    r = runSearch(pictures.work, "index t.idx p");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "t.idx.journal: not a journal of cedd-search; left as it is; this run keeps no journal\n" +
                         fullRun);
    EXPECT_EQ(readText(pictures.file("target")), "target\n");
    EXPECT_TRUE(std::filesystem::is_symlink(journal));
    std::filesystem::remove(journal);
    std::filesystem::create_symlink("nowhere", journal);
    std::filesystem::remove(pictures.file("t.idx"));
    r = runSearch(pictures.work, "index t.idx p");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "t.idx.journal: a symbolic link to nothing; this run keeps no journal\n" + fullRun);
    EXPECT_FALSE(std::filesystem::exists(pictures.file("nowhere")));
    if (geteuid() == 0) {
        std::filesystem::remove(journal);
        std::filesystem::create_symlink("target", journal);
        ASSERT_EQ(lchown(journal.c_str(), 65534, 65534), 0);
        std::filesystem::remove(pictures.file("t.idx"));
        r = runSearch(pictures.work, "index t.idx p");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "t.idx.journal: a symbolic link owned by user 65534, who is neither you nor the owner of its "
                         "directory: not followed; this run keeps no journal\n" + fullRun);
        EXPECT_EQ(readText(pictures.file("target")), "target\n");
    }
    std::filesystem::remove(journal);
    std::filesystem::remove(pictures.file("t.idx"));
    ASSERT_EQ(mkfifo(journal.c_str(), 0644), 0);
    r = runSearch(pictures.work, "index t.idx p");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "t.idx.journal: not a regular file; this run keeps no journal\n" + fullRun);
}

// Ctrl-C on a terminal: the progress line goes before the run says what it kept.
TEST(Journal, CtrlCOnATerminalErasesTheProgressLineAndSaysWhatWasKept)
{
    Terminal t;
    if (t.slave < 0) GTEST_SKIP() << "no pseudo-terminal here";
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    // Enough of a large picture (hard links of one) to keep one worker busy for seconds.
    writeFile(work.file("p/a0.bmp"), makeBmp(2560, 2560, [](unsigned x, unsigned y) { return tinted(x, y, 3); }));
    for (int i = 1; i < 1500; ++i)
        ASSERT_EQ(link(work.file("p/a0.bmp").c_str(), work.file("p/a" + std::to_string(i) + ".bmp").c_str()), 0);
    ProgramLaunch l;
    l.program = CEDD_SEARCH_PROGRAM;
    l.args = {"index", "t.idx", "p", "--workers", "1"};
    l.dir = work.path;
    const std::string terminal = t.name;
    l.inChild = [&terminal] {
        setsid();   // the terminal becomes the controlling one, this process its foreground
        const int fd = open(terminal.c_str(), O_RDWR);
        if (fd < 0) _exit(123);
        dup2(fd, 0), dup2(fd, 1), dup2(fd, 2);
        if (fd > 2) close(fd);
    };
    Running run(l);
    const pid_t pid = run.pid();
    ASSERT_GT(pid, 0);
    std::string shown = t.readUntil(" left");
    ASSERT_NE(shown.find(" images/s, "), std::string::npos) << shown;
    kill(pid, SIGINT);
    shown += t.readUntil(" pictures kept for the next run\r\n");
    EXPECT_EQ(run.finish().status, 130);
    // The last drawing of the line, then blanks over it, then the run's last word.
    const std::size_t end = shown.rfind(" left");
    ASSERT_NE(end, std::string::npos) << shown;
    const std::string after = shown.substr(end + 5);
    const std::size_t erase = after.find('\r'), said = after.find("interrupted: ");
    ASSERT_NE(said, std::string::npos) << after;
    ASSERT_LT(erase, said) << after;
    EXPECT_EQ(after.substr(erase, said - erase), "\r" + std::string(said - erase - 2, ' ') + "\r") << after;
    unsigned long kept = 0;
    char more[8];
    EXPECT_EQ(std::sscanf(after.c_str() + said, "interrupted: %lu pictures kept for the next run%7s", &kept, more), 1)
        << after;
    EXPECT_GE(kept, 1u);
    EXPECT_FALSE(std::filesystem::exists(work.file("t.idx")));
    EXPECT_TRUE(std::filesystem::exists(work.file("t.idx.journal")));
}
