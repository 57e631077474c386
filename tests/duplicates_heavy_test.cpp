// duplicates on collections too large for their pairs to be held: run end to end, the output
// within a small --memory the same, byte for byte, as the default run's. Seeded; ctest label
// `heavy` (the sanitizer stage leaves these out).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "collection/index_file.h"
#include "support/bmp_writer.h"
#include "support/program_run.h"
#include "support/run_capture.h"

namespace {

struct Outcome {
    int status;
    std::string sha, lines;
    uint64_t peak;   // the peak resident bytes of the program
};

// The program with args in dir, its output reduced to its SHA-256 and its line count.
Outcome duplicates(const TempDir& dir, const std::string& args)
{
    // Its own process, so that its peak is its own and not that of an earlier run; the shell
    // execs it.
    const Finished run = runShell(dir.path, "exec '" CEDD_SEARCH_PROGRAM "' duplicates " + args + " >out.txt");
    // "HASH  -" and the count, a line each.
    const Finished summary = runShell(dir.path, "sha256sum <out.txt && wc -l <out.txt && rm out.txt");
    const std::string sha = summary.out.substr(0, summary.out.find(' '));
    std::string lines = summary.out.substr(summary.out.find('\n') + 1);
    while (!lines.empty() && (lines.back() == '\n' || lines.back() == ' ')) lines.pop_back();
    return {run.status, sha, lines + " lines; " + run.err, uint64_t(run.peakBytes)};
}

uint64_t fileSize(const std::string& path)
{
    struct stat info {};
    stat(path.c_str(), &info);
    return uint64_t(info.st_size);
}

// count entries in clusters of near-copies of sparse bases (a quarter of the bins at 5 to 7,
// so that copies a few bins apart stay far above 0.95 and clusters far apart); nudged false:
// every copy the same.
void writeEntries(const std::string& path, size_t count, size_t cluster, bool nudged, unsigned seed)
{
    std::mt19937 rng(seed);
    collection::IndexContents contents;
    contents.entries.resize(count);
    uint8_t base[collection::kLevelBytes] = {};
    for (size_t i = 0; i < count; ++i) {
        collection::IndexEntry& e = contents.entries[i];
        if (i % cluster == 0)
            for (uint8_t& v : base) v = rng() % 4 == 0 ? uint8_t(5 + rng() % 3) : 0;
        std::copy(std::begin(base), std::end(base), e.levels);
        for (unsigned c = nudged ? 1 + rng() % 3 : 0; c > 0; --c) e.levels[rng() % collection::kLevelBytes] ^= 1;
        char name[48];
        std::snprintf(name, sizeof name, "photos/%03u/img%07zu.jpg", unsigned(rng() % 1000), i);
        e.path = name;
    }
    contents.roots = {"photos"};
    std::string error;
    ASSERT_TRUE(collection::writeIndex(path, contents, error)) << error;
}

// What the program itself holds beside the budget and the mapped index: its code and the
// libraries it loads at start (serve's HTTP library brings OpenSSL's, about 5 MB resident).
constexpr uint64_t kProgramBytes = uint64_t(24) << 20;

}  // namespace

TEST(DuplicatesHeavy, GroupsOfTwoHundredThousandIdenticalEntriesWithinSixteenMegabytes)
{
    const TempDir dir;
    writeEntries(dir.file("same.idx"), 200000, 200000, false, 20);   // all identical
    const Outcome tight = duplicates(dir, "same.idx --groups --memory 16M --temp .");
    const Outcome whole = duplicates(dir, "same.idx --groups");
    EXPECT_EQ(tight.status, 0) << tight.lines;
    EXPECT_EQ(whole.status, 0) << whole.lines;
    EXPECT_EQ(tight.lines, "200001 lines; ");   // the group's line and every member
    EXPECT_EQ(tight.sha, whole.sha);
    // The budget, the mapped index and the program itself.
    EXPECT_LT(tight.peak, uint64_t(16 << 20) + fileSize(dir.file("same.idx")) + kProgramBytes);
}

TEST(DuplicatesHeavy, TwoAndAHalfMillionPairsSpillAndMergeInOrder)
{
    const TempDir dir;
    writeEntries(dir.file("bursts.idx"), 50000, 100, true, 21);   // 500 clusters of 100 near-copies
    const Outcome tight = duplicates(dir, "bursts.idx --memory 16M --temp .");
    const Outcome whole = duplicates(dir, "bursts.idx");
    EXPECT_EQ(tight.status, 0) << tight.lines;
    EXPECT_EQ(whole.status, 0) << whole.lines;
    EXPECT_EQ(tight.lines, "2475000 lines; ");   // 500 x 100 x 99 / 2
    EXPECT_EQ(tight.sha, whole.sha);
    EXPECT_LT(tight.peak, uint64_t(16 << 20) + fileSize(dir.file("bursts.idx")) + kProgramBytes);
    // Nothing is left in the scratch directory.
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find("scratch"), std::string::npos) << e.path();
}
