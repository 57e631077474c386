// Kill trials at random moments of an index run: SIGINT and SIGTERM stop the run after its
// journal is synced (130, 143), SIGKILL ends it anywhere. Whatever happened, the next run ends
// with the index an uninterrupted run makes, byte for byte: no picture lost, none with another
// file's levels. Seeded; the seed is printed, and CEDD_KILL_SEED repeats a run's trials.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "support/bmp_writer.h"
#include "support/program_run.h"
#include "support/search_run.h"

TEST(JournalHeavy, RunsKilledAtRandomMomentsResumeToTheUninterruptedIndex)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    for (unsigned i = 0; i < 400; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p/pic%03u.bmp", i);
        writeFile(work.file(name), makeBmp(320 + 8 * (i % 5), 240, [i](unsigned x, unsigned y) { return tinted(x, y, i); }));
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(runSearch(work, "index whole.idx p --workers 2").status, 0);
    const double runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string whole = readText(work.file("whole.idx"));

    const char* given = std::getenv("CEDD_KILL_SEED");
    const unsigned seed = given ? unsigned(std::strtoul(given, nullptr, 10)) : unsigned(std::random_device{}());
    std::printf("kill trials: seed %u (CEDD_KILL_SEED=%u repeats them); an uninterrupted run takes %.3f s\n", seed,
                seed, runSeconds);
    std::mt19937 random(seed);
    const int kSignals[] = {SIGINT, SIGTERM, SIGKILL};
    int stopped = 0, killed = 0, finished = 0;
    const auto deadline = start + std::chrono::seconds(40);
    for (int trial = 0; trial < 60 && std::chrono::steady_clock::now() < deadline; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial) + " of seed " + std::to_string(seed));
        std::filesystem::remove(work.file("t.idx"));
        std::filesystem::remove(work.file("t.idx.journal"));
        // One to three interruptions, then a run to the end.
        const int interruptions = 1 + int(random() % 3);
        for (int i = 0; i < interruptions; ++i) {
            const bool indexed = std::filesystem::exists(work.file("t.idx"));   // an earlier run ended first
            ProgramLaunch l;
            l.program = CEDD_SEARCH_PROGRAM;
            l.args = {"index", "t.idx", "p", "--workers", "2"};
            l.dir = work.path;
            Running run(l);
            ASSERT_GT(run.pid(), 0);
            const int sig = kSignals[random() % 3];
            std::this_thread::sleep_for(std::chrono::microseconds(random() % unsigned(runSeconds * 1.2e6 + 1)));
            kill(run.pid(), sig);
            const Finished f = run.finish();
            const std::string& err = f.err;
            if (f.signal) {
                EXPECT_EQ(f.signal, sig) << err;
                ++killed;
            } else if (f.status != 0) {
                // Stopped by the signal itself: the index not written, the journal synced.
                EXPECT_EQ(f.status, 128 + sig) << err;
                EXPECT_NE(err.find(" pictures kept for the next run\n"), std::string::npos) << err;
                EXPECT_EQ(std::filesystem::exists(work.file("t.idx")), indexed);
                ++stopped;
            } else {
                ++finished;
            }
            // Whatever index there is, is the whole one: it is only ever written complete.
            if (std::filesystem::exists(work.file("t.idx"))) {
                EXPECT_TRUE(readText(work.file("t.idx")) == whole);
            }
        }
        const SearchRun r = runSearch(work, "index t.idx p --workers 2");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readText(work.file("t.idx")) == whole) << "the resumed index differs from the whole run's";
        EXPECT_FALSE(std::filesystem::exists(work.file("t.idx.journal")));
    }
    std::printf("kill trials: %d runs stopped themselves, %d were killed, %d ended first\n", stopped, killed, finished);
}
