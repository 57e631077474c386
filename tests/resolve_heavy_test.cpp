// resolve killed at random moments and run again: each run ends where an uninterrupted one
// does, no picture ever loses its last copy, and undo puts the tree back to the byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "support/bmp_writer.h"
#include "support/program_run.h"
#include "support/resolve_tree.h"

namespace {

// Starts resolve in work with the tree's home and kills it after delay; its exit status, or
// -1 when the kill came first.
int killedResolve(const TempDir& work, const std::string& action, std::chrono::microseconds delay)
{
    ProgramLaunch l = searchInTree(work, "resolve plan " + action + " --apply");
    l.outTo = "/dev/null";
    Running run(l);
    std::this_thread::sleep_for(delay);
    kill(run.pid(), SIGKILL);
    const Finished f = run.finish();
    return f.signal ? -1 : f.status;
}

// Runs of action killed at random moments and resumed, beside one never stopped; with across,
// the pictures are moved to another file system (a tmpfs at vol in each tree).
void killTrials(const std::string& action, std::mt19937& random, bool across = false)
{
    {
        SCOPED_TRACE(action);
        const TempDir straight, killed;
        std::unique_ptr<ScratchVolume> volumes[2];
        if (across) {
            volumes[0] = std::make_unique<ScratchVolume>(straight.file("vol"), "64m", false);
            volumes[1] = std::make_unique<ScratchVolume>(killed.file("vol"), "64m", false);
            if (volumes[0]->path.empty() || volumes[1]->path.empty()) GTEST_SKIP() << volumes[0]->skipped;
        }
        makeResolveTree(straight, 12);
        makeResolveTree(killed, 12);
        for (const TempDir* w : {&straight, &killed})
            ASSERT_EQ(runSearch(*w, "duplicates idx --groups --reference ref --plan plan").status, 0);
        const TreeSnapshot before = pictures(snapshotTree(killed.path));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(runSearch(straight, std::string("resolve plan --apply ") + action, "/dev/null", kHome).status, 0);
        // The kills come ever later, from within an eighth of an uninterrupted run's time up
        // to past its end: a fixed bound let the first run of a quick machine finish before
        // its kill, and one too short left no run to finish.
        const auto runMicros = std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());

        int kills = 0, status = -1;
        for (int attempt = 0; attempt < 60 && status != 0; ++attempt) {
            const auto delay = std::chrono::microseconds(random() % (runMicros * (attempt + 1) / 8 + 1));
            status = killedResolve(killed, action, delay);
            kills += status < 0;
            // Every picture keeps a copy in place whatever moment the kill came at.
            ASSERT_TRUE(std::filesystem::exists(killed.file("ref/sea.bmp")));
            ASSERT_TRUE(std::filesystem::exists(killed.file("photos/a/hill.bmp")));
        }
        ASSERT_EQ(status, 0);
        EXPECT_GT(kills, 0);
        SearchRun last = runSearch(killed, std::string("resolve plan --apply ") + action, "/dev/null", kHome);
        EXPECT_EQ(last.status, 0) << last.out << last.err;
        EXPECT_NE(last.out.find("13 "), std::string::npos) << last.out;
        // However often the index update was cut short, the index ends up told of every action.
        const bool linked = action.find("link") != std::string::npos;
        const std::string index = runSearch(killed, "index idx photos ref").err;
        EXPECT_EQ(index.rfind(std::string("Images: 0 new, 0 updated, ") + (linked ? "15" : "2") +
                                  " unchanged, 0 removed, 0 skipped, 0 failed",
                              0),
                  0u)
            << index;

        // The same tree, trash and all, as the run that was never stopped (paths below the tree).
        const auto relative = [](const TempDir& w) {
            TreeSnapshot t = snapshotTree(w.path), out;
            const auto unplaced = [&](std::string text) {
                for (size_t at; (at = text.find(w.path)) != std::string::npos;) text.replace(at, w.path.size(), "TREE");
                return text;
            };
            for (auto& [name, value] : t) {
                if (name.rfind("plan", 0) == 0 || name.rfind("idx", 0) == 0) continue;
                std::string v = unplaced(value);
                if (name.find(".trashinfo") != std::string::npos) v = v.substr(0, v.find("DeletionDate="));
                out[unplaced(name)] = v;
            }
            return out;
        };
        const TreeSnapshot a = relative(killed), b = relative(straight);
        for (const auto& [name, value] : a)
            EXPECT_TRUE(b.count(name) && b.at(name) == value) << name << " differs from the uninterrupted run's";
        for (const auto& [name, value] : b) EXPECT_TRUE(a.count(name)) << name << " is missing";

        SearchRun undo = runSearch(killed, "undo plan.log", "/dev/null", kHome);
        EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
        EXPECT_EQ(pictures(snapshotTree(killed.path)), before);
    }
}

TEST(ResolveHeavy, KilledRunsResumeToTheEndOfAnUninterruptedOne)
{
    std::mt19937 random(20261226);
    for (const char* action : {"--trash", "--hardlink", "--symlink", "--move-to moved"}) killTrials(action, random);
}

TEST(ResolveHeavy, KilledMovesAcrossFileSystemsResumeToTheEndOfAnUninterruptedOne)
{
    std::mt19937 random(20261227);
    killTrials("--move-to vol/moved", random, true);
}

// Runs at address-space limits closing in on the least a run needs: wherever the shortage
// comes (reading the plan, between actions, in the index update), nothing is lost, a run that
// acted is never said to have changed nothing, and undo puts the tree back.
TEST(ResolveHeavy, AShortageOfMemoryAnywhereInARunLosesNothingAndIsSaidAsSuch)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs the address space a limit takes away";
#endif
    // One member to act on and an index of many entries, so that the run needs the most at
    // its end (the index brought up to date) and a shortage there comes after the action.
    const TempDir work;
    for (const char* dir : {"home", "photos", "ref", "other"}) std::filesystem::create_directory(work.file(dir));
    const auto sea = makeBmp(80, 80, [](unsigned x, unsigned y) { return tinted(x, y, 3); });
    const auto hill = makeBmp(80, 80, [](unsigned x, unsigned y) { return tinted(x, y, 11); });
    writeFile(work.file("ref/sea.bmp"), sea);
    writeFile(work.file("photos/sea-copy.bmp"), sea);
    for (int k = 0; k < 1500; ++k) writeFile(work.file("other/hill" + std::to_string(k) + ".bmp"), hill);
    ASSERT_EQ(runSearch(work, "index idx photos ref other").status, 0);
    ASSERT_EQ(runSearch(work, "duplicates idx --groups --reference ref --plan plan").status, 0);
    // The hills' group dropped from the plan, as a person may.
    std::string plan = readText(work.file("plan")), kept;
    for (size_t at = 0, end; at < plan.size(); at = end + 1) {
        end = plan.find('\n', at);
        const std::string line = plan.substr(at, end - at + 1);
        if (at == 0 || line.find("sea-copy") != std::string::npos) kept += line;
    }
    writeFile(work.file("plan"), std::vector<unsigned char>(kept.begin(), kept.end()));
    const TreeSnapshot before = pictures(snapshotTree(work.path));
    ASSERT_EQ(before.size(), 4u);   // the two folders and the two seas
    const std::string index = readText(work.file("idx"));
    unsigned long long lo = 8ull << 20, hi = 1ull << 30;
    int actedThenShort = 0;
    while (hi - lo > 4096) {
        const unsigned long long limit = (lo + hi) / 2;
        SCOPED_TRACE(limit);
        ProgramLaunch l = searchInTree(work, "resolve plan --trash --apply");
        l.limits = {{RLIMIT_AS, limit}};
        const Finished run = runProgram(l);
        const std::string log = readText(work.file("plan.log"));
        const bool acted = log.find("{\"done\": ") != std::string::npos;
        if (run.status != 0 && run.err.find("out of memory") == std::string::npos) {
            // Too little even to start the program (its libraries, their start-up): nothing of
            // the tree is touched.
            EXPECT_FALSE(acted) << run.status << run.err;
        } else if (run.status != 0) {
            EXPECT_EQ(run.status, 2) << run.out << run.err;
            EXPECT_EQ(run.err.find("nothing was changed"), std::string::npos) << run.err;
            if (acted) {
                ++actedThenShort;
                EXPECT_NE(run.err.find("what was done is in the log"), std::string::npos) << run.err;
            }
        }
        ASSERT_TRUE(std::filesystem::exists(work.file("ref/sea.bmp")));
        // Back to the start for the next limit: the tree undone, the index as it was.
        SearchRun undo = runSearch(work, "undo plan.log", "/dev/null", kHome);
        ASSERT_TRUE(undo.status == 0 || (!acted && undo.status == 2)) << undo.out << undo.err;
        ASSERT_EQ(pictures(snapshotTree(work.path)), before);
        std::filesystem::remove(work.file("plan.log"));
        writeFile(work.file("idx"), std::vector<unsigned char>(index.begin(), index.end()));
        (run.status == 0 ? hi : lo) = limit;
    }
    // Right below the least a whole run needs, the shortage came after the run had acted.
    EXPECT_GT(actedThenShort, 0);
}

}  // namespace
