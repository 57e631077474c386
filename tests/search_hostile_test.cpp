// cedd-search in the environments users give it: links, descriptor limits, and the like.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <signal.h>
#include <sys/resource.h>

#include "collection/index_file.h"
#include "platform/files.h"
#include "support/bmp_writer.h"
#include "support/descriptor_limit.h"
#include "support/format_writer.h"
#include "support/picture_writer.h"
#include "support/run_capture.h"
#include "support/program_run.h"
#include "support/search_run.h"

using namespace collection;

namespace {

std::vector<std::string> pathsOf(const std::string& indexPath)
{
    IndexFile index;
    std::string error;
    EXPECT_TRUE(index.open(indexPath, error)) << error;
    std::vector<std::string> paths;
    for (std::uint64_t i = 0; i < index.count(); ++i) paths.emplace_back(index.path(i));
    return paths;
}

Bgr pattern(unsigned x, unsigned y)
{
    return {static_cast<unsigned char>(x * 7 + y), static_cast<unsigned char>((x / 9) * 40 + y / 5),
            static_cast<unsigned char>(((x / 13 + y / 17) % 2) * 200 + 20)};
}

TEST(SearchHostile, AnIndexNamedThroughALinkIsUpdatedWhereItLies)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("store"));
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    ASSERT_EQ(runSearch(work, "index store/real.idx p").status, 0);
    std::filesystem::create_symlink("store/real.idx", work.file("link.idx"));
    writeFile(work.file("p/b.bmp"), makeBmp(96, 80, pattern));

    const SearchRun r = runSearch(work, "index link.idx p");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(work.file("link.idx"))) << "the link was replaced by a file";
    EXPECT_EQ(pathsOf(work.file("store/real.idx")), (std::vector<std::string>{work.file("p/a.bmp"), work.file("p/b.bmp")}));

    // One lock, whichever name a run is given.
    IndexLock held;
    std::string error;
    ASSERT_EQ(held.acquire(work.file("store/real.idx"), error), IndexLock::Result::Locked) << error;
    const std::string before = readText(work.file("store/real.idx"));
    writeFile(work.file("p/c.bmp"), makeBmp(112, 80, pattern));
    for (const char* command : {"index link.idx p", "import link.idx nothing.txt"}) {
        SCOPED_TRACE(command);
        const SearchRun locked = runSearch(work, command);
        EXPECT_EQ(locked.status, 2) << locked.err;
        EXPECT_NE(locked.err.find("locked by another run"), std::string::npos) << locked.err;
    }
    EXPECT_EQ(readText(work.file("store/real.idx")), before);
}

TEST(SearchHostile, OnlyTemporariesTheWriterMadeAreRemoved)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    ASSERT_EQ(runSearch(work, "index t.idx p").status, 0);
    // What a killed writer leaves: its temporary with the index magic first, no writer alive.
    const pid_t pid = fork();
    if (pid == 0) {
        auto* left = new platform::AtomicFile;   // never destroyed: the process ends as if killed
        std::string error;
        if (!left->create(work.file("t.idx"), error) || !left->write("CEDDIDX1", 8)) _exit(1);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
    std::string leftName;
    for (const auto& e : std::filesystem::directory_iterator(work.path))
        if (e.path().filename().string().rfind("t.idx.cedd-partial-", 0) == 0) leftName = e.path().filename();
    ASSERT_FALSE(leftName.empty());
    // A live writer's temporary, and files of the user's that only look like temporaries.
    platform::AtomicFile live;
    std::string error;
    ASSERT_TRUE(live.create(work.file("t.idx"), error)) << error;
    ASSERT_TRUE(live.write("CEDDIDX1", 8));
    const char* const kUsers[] = {"t.idx.tmp.backup", "t.idx.tmp.abcdef", "t.idx.cedd-partial-0123456789ab",
                                  "t.idx.cedd-partial-mine"};
    for (const char* name : kUsers) std::ofstream(work.file(name)) << "CEDDIDX1 the user's own";

    for (const char* command : {"index t.idx p", "import t.idx /dev/null"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(runSearch(work, command).status, 0);
        for (const char* name : kUsers) EXPECT_EQ(readText(work.file(name)), "CEDDIDX1 the user's own") << name;
        EXPECT_TRUE(std::filesystem::exists(live.temporary()));
        EXPECT_FALSE(std::filesystem::exists(work.file(leftName)));
    }
}

TEST(SearchHostile, LinksOfOtherUsersAndLinksToNothingAreNotFollowed)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    ASSERT_EQ(runSearch(work, "index real.idx p").status, 0);
    const std::string before = readText(work.file("real.idx"));
    writeFile(work.file("p/b.bmp"), makeBmp(96, 80, pattern));

    // A lock path that leads nowhere would create a file where the link points.
    std::filesystem::create_symlink("nowhere", work.file("t.idx.lock"));
    SearchRun r = runSearch(work, "index t.idx p");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "t.idx: cannot lock " + std::string("t.idx.lock") + ": a symbolic link to nothing\n");
    EXPECT_FALSE(std::filesystem::exists(work.file("nowhere")));
    EXPECT_FALSE(std::filesystem::exists(work.file("t.idx")));

    // Another user's link, in a directory of someone else's again: only root can make one.
    if (geteuid() != 0) GTEST_SKIP() << "lchown needs root";
    std::filesystem::create_symlink("real.idx", work.file("theirs.idx"));
    ASSERT_EQ(lchown(work.file("theirs.idx").c_str(), 65534, 65534), 0);
    r = runSearch(work, "index theirs.idx p");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "theirs.idx: a symbolic link owned by user 65534, who is neither you nor the owner of its "
                     "directory: not followed; nothing was changed\n");
    EXPECT_EQ(readText(work.file("real.idx")), before);
    // The same link in a directory of its owner's is followed as the user's own.
    ASSERT_EQ(chown(work.path.c_str(), 65534, 65534), 0);
    r = runSearch(work, "index theirs.idx p");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readText(work.file("real.idx")), before);
}

TEST(SearchHostile, WhatMergeAndExportMayReplaceIsTheirOwnKindOfFile)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    ASSERT_EQ(runSearch(work, "index t.idx p").status, 0);
    std::ofstream(work.file("a.jpg")) << "\xff\xd8\xff a picture";
    std::ofstream(work.file("plain.npy")) << "not an array";
    std::filesystem::create_directories(work.file("dir.txt"));
    ASSERT_EQ(mkfifo(work.file("fifo.idx").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(work.file("fifo.npy").c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/null", work.file("null.idx"));
    std::filesystem::create_symlink("a.jpg", work.file("jpeg.idx"));
    std::filesystem::create_symlink("/dev/null", work.file("null.txt"));
    std::ofstream(work.file("ok.npy")) << "\x93NUMPY";
    // OUT is named among the inputs too, so that only what OUT is decides.
    const struct {
        const char* command;
        std::string err;
    } kCases[] = {
        {"merge fifo.idx fifo.idx t.idx", "fifo.idx: not a regular file, which no index replaces; nothing was changed\n"},
        {"merge a.jpg a.jpg t.idx", "a.jpg: exists and is not an index, which no index replaces (the index comes first among the operands); nothing was changed\n"},
        {"merge null.idx null.idx t.idx", "null.idx: not a regular file, which no index replaces; nothing was changed\n"},
        {"merge jpeg.idx jpeg.idx t.idx", "jpeg.idx: exists and is not an index, which no index replaces (the index comes first among the operands); nothing was changed\n"},
        {"export t.idx fifo", "cedd-search: fifo.npy: not a regular file; nothing was changed\n"},
        {"export t.idx plain", "cedd-search: plain.npy: exists and is not a NumPy file; nothing was changed\n"},
        {"export t.idx dir", "cedd-search: dir.npy: not a regular file; nothing was changed\n"},
        {"export t.idx ok", "cedd-search: ok.txt: not a regular file; nothing was changed\n"},
    };
    std::filesystem::remove(work.file("ok.npy"));
    std::ofstream(work.file("ok.npy")) << "\x93NUMPY";
    std::filesystem::create_directories(work.file("dir.npy"));
    std::filesystem::create_directories(work.file("ok.txt"));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.command);
        const SearchRun r = runSearch(work, c.command);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(readText(work.file("a.jpg")), "\xff\xd8\xff a picture");
    EXPECT_EQ(readText(work.file("plain.npy")), "not an array");
    EXPECT_EQ(readText(work.file("ok.npy")), "\x93NUMPY");
    EXPECT_TRUE(std::filesystem::is_fifo(work.file("fifo.idx")));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    // A pair of the user's own is replaced, through a link of the user's own as index does.
    std::filesystem::create_symlink("real.txt", work.file("linked.txt"));
    ASSERT_EQ(runSearch(work, "export t.idx linked").status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(work.file("linked.txt")));
    EXPECT_EQ(readText(work.file("real.txt")), work.file("p/a.bmp") + "\n");
    ASSERT_EQ(runSearch(work, "export t.idx linked").status, 0);
}

TEST(SearchHostile, AnInterruptedExportLeavesBothOldBothNewOrTheArrayAloneAndTheNextOneClearsUp)
{
    const TempDir work;
    IndexContents small, big;
    small.roots = big.roots = {"r"};
    small.entries.resize(3);
    big.entries.resize(200000);
    for (IndexContents* c : {&small, &big})
        for (std::size_t i = 0; i < c->entries.size(); ++i) {
            IndexEntry& e = c->entries[i];
            e.path = "r/" + std::to_string(c == &big) + "/picture" + std::to_string(i) + ".jpg";
            for (int b = 0; b < kLevelBytes; ++b) e.levels[b] = std::uint8_t((i + b) % 8);
            e.info = {1000 + i, std::int64_t(i), 640, 480};
        }
    std::string error;
    ASSERT_TRUE(writeIndex(work.file("small.idx"), small, error)) << error;
    ASSERT_TRUE(writeIndex(work.file("big.idx"), big, error)) << error;
    ASSERT_EQ(runSearch(work, "export small.idx old").status, 0);
    ProgramLaunch l;
    l.program = CEDD_SEARCH_PROGRAM;
    l.args = {"export", "big.idx", "new"};
    l.dir = work.path;
    // The kills fall around the end of an export as long as the quickest of three takes here
    // and now, so that many land in its commit however fast the copying is or busy the machine.
    auto took = std::chrono::microseconds::max();
    for (int run = 0; run < 3; ++run) {
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(runProgram(l).status, 0);
        took = std::min(took, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
    }
    const std::string oldNpy = readText(work.file("old.npy")), oldTxt = readText(work.file("old.txt"));
    const std::string newNpy = readText(work.file("new.npy")), newTxt = readText(work.file("new.txt"));
    const unsigned seed = unsigned(std::random_device{}());
    std::mt19937 pick(seed);
    std::uniform_int_distribution<long long> delay(took.count() / 2, took.count() * 3 / 2);
    // Each file as a kill left it. The commit removes the old OUT.txt before it renames
    // OUT.npy, so either array may be left alone; any other pair is mixed.
    const auto state = [&](const char* name, const std::string& old, const std::string& made) {
        if (!std::filesystem::exists(work.file(name))) return "absent";
        const std::string text = readText(work.file(name));
        return text == old ? "old" : text == made ? "new" : "neither";
    };
    const std::set<std::string> allowed = {"old+old", "new+new", "old+absent", "new+absent"};
    std::map<std::string, int> left;
    l.args[2] = "out";
    for (int trial = 0; trial < 30; ++trial) {
        std::filesystem::copy_file(work.file("old.npy"), work.file("out.npy"), std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(work.file("old.txt"), work.file("out.txt"), std::filesystem::copy_options::overwrite_existing);
        Running run(l);
        usleep(useconds_t(delay(pick)));
        kill(run.pid(), SIGKILL);
        run.finish();
        ++left[std::string(state("out.npy", oldNpy, newNpy)) + "+" + state("out.txt", oldTxt, newTxt)];
    }
    std::string seen;
    for (const auto& [pair, n] : left) seen += " " + pair + " x" + std::to_string(n);
    std::printf("kills seeded %u over %lld us left (npy+txt):%s\n", seed, static_cast<long long>(took.count()), seen.c_str());
    for (const auto& [pair, n] : left) EXPECT_TRUE(allowed.count(pair)) << pair << " left " << n << " times; seed " << seed;
    // The next export to the same name clears what killed ones left, and no one else's file.
    std::ofstream(work.file("out.npy.partial-1-2")) << "the user's";
    ASSERT_EQ(runSearch(work, "export big.idx out").status, 0);
    EXPECT_EQ(readText(work.file("out.npy")), newNpy);
    EXPECT_EQ(readText(work.file("out.txt")), newTxt);
    for (const auto& e : std::filesystem::directory_iterator(work.path)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("out.", 0) == 0)
            EXPECT_TRUE(name == "out.npy" || name == "out.txt" || name == "out.npy.partial-1-2") << name;
    }
    EXPECT_EQ(readText(work.file("out.npy.partial-1-2")), "the user's");
}

TEST(SearchHostile, DamageThatExportFindsWhileCopyingLeavesOutAsItWas)
{
    const TempDir work;
    IndexContents c, small;
    c.roots = small.roots = {"r"};
    c.entries.resize(40000);   // the levels take two of the pieces export copies at a time
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        IndexEntry& e = c.entries[i];
        char name[48];
        std::snprintf(name, sizeof name, "r/picture%06zu.jpg", i);
        e.path = name;
        for (int b = 0; b < kLevelBytes; ++b) e.levels[b] = std::uint8_t((i * 7 + b) % 8);
    }
    small.entries.assign(c.entries.begin(), c.entries.begin() + 3);
    std::string error;
    ASSERT_TRUE(writeIndex(work.file("good.idx"), c, error)) << error;
    ASSERT_TRUE(writeIndex(work.file("small.idx"), small, error)) << error;
    ASSERT_EQ(runSearch(work, "export small.idx pair").status, 0);
    const std::string good = readText(work.file("good.idx"));
    const std::string oldNpy = readText(work.file("pair.npy")), oldTxt = readText(work.file("pair.txt"));
    const auto sectionAt = [&](Section s) {
        std::uint64_t offset = 0;
        std::memcpy(&offset, good.data() + 32 + 24 * s, 8);   // the header's table, little-endian
        return std::size_t(offset);
    };
    // Damage only the CRC shows: a level that stays within 0..7, a letter of a path that keeps
    // the order.
    const struct {
        const char* what;
        std::size_t at;
        const char* err;
    } kCases[] = {
        {"a level in the second piece", sectionAt(kLevels) + 144 * 35000 + 5, "levels section checksum"},
        {"a path near the end", good.find("r/picture039000.jpg", sectionAt(kPaths)) + 16, "paths section checksum"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        std::string bad = good;
        bad[k.at] = char(bad[k.at] ^ 1);
        writeFile(work.file("bad.idx"), {bad.begin(), bad.end()});
        for (const char* out : {"pair", "none"}) {
            const SearchRun r = runSearch(work, std::string("export bad.idx ") + out);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, std::string("cedd-search: bad.idx: damaged index (") + k.err + "); nothing was changed\n");
        }
        EXPECT_EQ(readText(work.file("pair.npy")), oldNpy);
        EXPECT_EQ(readText(work.file("pair.txt")), oldTxt);
        for (const auto& e : std::filesystem::directory_iterator(work.path)) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name.rfind("none", 0) != 0 && name.find(".cedd-partial-") == std::string::npos) << name;
        }
    }
    EXPECT_EQ(runSearch(work, "export good.idx pair").status, 0);
    EXPECT_EQ(readText(work.file("pair.npy")).size(), 128 + 144 * c.entries.size());
}

TEST(SearchHostile, AReplacedIndexKeepsItsPermissions)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    const auto mode = [&](const char* name) {
        struct stat st {};
        EXPECT_EQ(stat(work.file(name).c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    // A new index as the umask says, like any file the user makes; a private one stays private.
    ASSERT_EQ(runSearch(work, "index private.idx p", "/dev/null", "umask 077 && ").status, 0);
    EXPECT_EQ(mode("private.idx"), 0600u);
    ASSERT_EQ(runSearch(work, "index shared.idx p", "/dev/null", "umask 002 && ").status, 0);
    EXPECT_EQ(mode("shared.idx"), 0664u);
    chmod(work.file("shared.idx").c_str(), 0640);
    writeFile(work.file("p/b.bmp"), makeBmp(96, 80, pattern));
    ASSERT_EQ(runSearch(work, "index shared.idx p", "/dev/null", "umask 000 && ").status, 0);
    EXPECT_EQ(mode("shared.idx"), 0640u);
    std::ofstream(work.file("lines.txt")) << std::string(144, '3') << " -> c.bmp\n";
    ASSERT_EQ(runSearch(work, "import private.idx lines.txt", "/dev/null", "umask 000 && ").status, 0);
    EXPECT_EQ(mode("private.idx"), 0600u);
}

TEST(SearchHostile, AnIndexOfAnotherEngineIsNotUpdatedAsIfItWereOurs)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    ASSERT_EQ(runSearch(work, "index old.idx p").status, 0);
    // The same index as another version of the descriptor chain would have made it.
    std::string bytes = readText(work.file("old.idx"));
    const std::uint32_t other = kEngineVersion + 1;
    for (int b = 0; b < 4; ++b) bytes[12 + b] = char(other >> (8 * b));
    const std::size_t crcAt = kHeaderBytes - 4;
    const std::uint32_t crc = crc32c(bytes.data(), crcAt);
    for (int b = 0; b < 4; ++b) bytes[crcAt + b] = char(crc >> (8 * b));
    std::ofstream(work.file("old.idx"), std::ios::binary) << bytes;
    writeFile(work.file("p/b.bmp"), makeBmp(96, 80, pattern));
    std::ofstream(work.file("lines.txt")) << std::string(144, '3') << " -> c.bmp\n";
    // Its unchanged entries would be kept beside levels of this engine, under a header that
    // says this engine made them all.
    for (const char* command : {"index old.idx p", "import old.idx lines.txt"}) {
        SCOPED_TRACE(command);
        const SearchRun r = runSearch(work, command);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("another version of the descriptor engine"), std::string::npos) << r.err;
        EXPECT_TRUE(readText(work.file("old.idx")) == bytes) << "the index was changed";
    }
    // Its levels are still alike among themselves: what compares them reads it and says so once;
    // a picture described now has this engine's levels and cannot be compared with them.
    const std::string note = "old.idx: levels made by engine version 2, this program makes 1\n";
    const struct {
        const char* command;
        int status;
        std::string err;
    } kReaders[] = {
        {"verify old.idx", 0, note},
        {"export old.idx out", 0, note},
        {"duplicates old.idx --min 0.5", 0, note},
        {"query old.idx @p/a.bmp -k 1", 0, note},
        {"query old.idx 0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000 @p/a.bmp",
         0, note},
        {"query old.idx p/b.bmp", 2,
         "cedd-search: old.idx: levels made by engine version 2, this program makes 1: a picture cannot be compared "
         "with them; index the pictures again into a new index\n"},
        {"query old.idx @p/a.bmp p/b.bmp", 2,
         "cedd-search: old.idx: levels made by engine version 2, this program makes 1: a picture cannot be compared "
         "with them; index the pictures again into a new index\n"},
    };
    for (const auto& k : kReaders) {
        SCOPED_TRACE(k.command);
        const SearchRun r = runSearch(work, k.command);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.err, k.err);
        if (k.status == 2) EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(readText(work.file("old.idx")) == bytes) << "the index was changed";
}

TEST(SearchHostile, AMemoryBudgetTheRunItselfFillsChangesNothing)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    writeFile(work.file("p/b.bmp"), makeBmp(96, 80, pattern));
    ASSERT_EQ(runSearch(work, "index i.idx p").status, 0);
    const std::string before = readText(work.file("i.idx"));
    writeFile(work.file("p/a.bmp"), makeBmp(112, 80, pattern));   // changed
    writeFile(work.file("p/c.bmp"), makeBmp(128, 80, pattern));   // new
    // What the run keeps for its entries leaves nothing for a decoder: no picture is at fault,
    // and a changed one must not lose its entry for it (as a large index with the default
    // budget would, every file "failed").
    const SearchRun r = runSearch(work, "index i.idx p --memory 1M");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "cedd-search: --memory 1 MiB is too little beside what this run holds itself (about 14 MiB for "
                     "5 entries and 1 worker) and at least 4 MiB for decoding; i.idx was not changed\n");
    EXPECT_TRUE(readText(work.file("i.idx")) == before) << "the index was changed";
}

TEST(SearchHostile, APictureOverTheMemoryBudgetNamesWhatItNeedsAndWhatIsLeft)
{
    // An interlaced picture is gathered whole (some 6 MiB here); of --memory 18M the run keeps
    // its own share, and what is left for pictures is less than the 18 MiB the user gave.
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/a.png"), makePng(1600, 1200, pattern, {PngOptions::Rgb, 8, true}));
    const SearchRun r = runSearch(work, "index i.idx p --memory 18M");
    EXPECT_EQ(r.status, 1) << r.err;
    // "p/a.png: needs N MiB to decode; --memory 18 MiB leaves L MiB for pictures"
    unsigned needs = 0, left = 0;
    char end = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str(), "p/a.png: needs %u MiB to decode; --memory 18 MiB leaves %u MiB for pictures%c",
                          &needs, &left, &end),
              3)
        << r.err;
    EXPECT_EQ(end, '\n');
    EXPECT_GT(needs, left);
    EXPECT_LT(left, 18u);
    EXPECT_GT(left, 0u);
}

TEST(SearchHostile, AnIndexCutShortUnderARunningQueryEndsItWithAMessage)
{
    const TempDir work;
    {
        std::ofstream lines(work.file("lines.txt"));
        for (int i = 0; i < 3000; ++i) {
            std::string levels(144, '0');
            for (int b = 0; b < 144; ++b) levels[b] = char('0' + (i * 7 + b * b) % 8);
            lines << levels << " -> picture" << i << ".bmp\n";
        }
    }
    ASSERT_EQ(runSearch(work, "import q.idx lines.txt").status, 0);
    // The answers, far more than a pipe holds, name their entries from the mapped index.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    ProgramLaunch l;
    l.program = CEDD_SEARCH_PROGRAM;
    l.args = {"query", "q.idx", "@picture1.bmp", "@picture2.bmp", "-k", "3000"};
    l.dir = work.path;
    l.outFd = out[1];
    Running run(l);
    ASSERT_GT(run.pid(), 0);
    close(out[1]);
    char first = 0;
    ASSERT_EQ(read(out[0], &first, 1), 1);   // mapped, answering, and soon held up by the pipe
    // Another program (cp over the index, say) cuts the file short in place.
    ASSERT_EQ(truncate(work.file("q.idx").c_str(), 4096), 0);
    char buffer[1 << 16];
    while (read(out[0], buffer, sizeof buffer) > 0) {
    }
    close(out[0]);
    const Finished f = run.finish();
    EXPECT_EQ(f.status, 2) << "128 and up: ended by a signal";
    EXPECT_EQ(f.err, "cedd-search: an index file was cut short by another program while this one read it; "
                     "nothing was changed\n");
}

TEST(SearchHostile, ABmpShortOfDescriptorsIsNeverAFailedFile)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (a pipe) to work";
#endif
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    ASSERT_EQ(runSearch(work, "index c.idx p").status, 0);
    writeFile(work.file("p/b.bmp"), makeBmp(96, 80, pattern));
    const std::string before = readText(work.file("c.idx"));
    // Five descriptors: the standard streams, the lock and one for the worker's file; the BMP
    // reader needs one more. That is a shortage of the run, not a bad file left out of it.
    const int status = indexWithDescriptors(CEDD_SEARCH_PROGRAM, work.path, 5, "c.idx", "p");
    const std::string err = readText(work.file("err.txt"));
    EXPECT_EQ(status, 2) << err;
    EXPECT_EQ(err.find("read error"), std::string::npos) << err;
    EXPECT_EQ(readText(work.file("c.idx")), before);
}

// Under a small address space the run meets a shortage anywhere: in a decoder, a worker's
// buffers, an entry's copy, the journal's record, a thread that cannot start. Every such run
// ends as the exit table says, never by a signal: the index whole (as it was for 2), and the
// journal one that the next run takes without a word of damage.
TEST(SearchHostile, ASmallAddressSpaceEndsTheIndexRunCleanly)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than the limits leave";
#endif
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    ASSERT_EQ(runSearch(work, "index c.idx p").status, 0);
    // 12 MP pictures whose libraries need more than the smaller limits leave.
    constexpr unsigned kWidth = 4032, kHeight = 3024;
    JxlOptions jxl;
    jxl.lossless = false;
    writeFile(work.file("p/big.jxl"), makeJxl(kWidth, kHeight, pattern, jxl));
    TiffOptions tiff;
    tiff.compression = 5;
    tiff.rowsPerStrip = 16;
    writeFile(work.file("p/big.tif"), makeTiff(kWidth, kHeight, pattern, tiff));
    writeFile(work.file("p/b.bmp"), makeBmp(2000, 1500, pattern));
    const std::string before = readText(work.file("c.idx"));
    constexpr unsigned long long kMiB = 1ull << 20;
    for (const unsigned long long mib : {44ull, 50ull, 54ull, 60ull, 96ull, 320ull}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        ProgramLaunch launch;
        launch.program = CEDD_SEARCH_PROGRAM;
        launch.args = {"index", "c.idx", "p"};
        launch.dir = work.path;
        launch.limits = {{RLIMIT_AS, mib * kMiB}};
        const Finished f = runProgram(launch, 60);
        EXPECT_EQ(f.signal, 0) << f.err;
        EXPECT_TRUE(f.status == 0 || f.status == 1 || f.status == 2) << f.status << "\n" << f.err;
        if (f.status == 2) EXPECT_EQ(readText(work.file("c.idx")), before) << f.err;
        if (f.status != 2) {
            EXPECT_EQ(runSearch(work, "verify c.idx").status, 0);
            writeFile(work.file("c.idx"), std::vector<unsigned char>(before.begin(), before.end()));
        }
        EXPECT_EQ(f.err.find("terminate"), std::string::npos) << f.err;
    }
    // What the journal kept is taken whole (or it is started afresh without a note of damage).
    const SearchRun r = runSearch(work, "index c.idx p");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not used"), std::string::npos) << r.err;
}

}  // namespace

// The commands run on a stack of their own: the main thread's, under a small limit, is too
// small even for loading the CUDA driver.
TEST(SearchHostile, ASixteenKibibyteStackLimitIsNoCrash)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs more stack than the limit leaves";
#endif
    const TempDir work;
    std::filesystem::create_directories(work.file("p/d"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    writeFile(work.file("p/d/b.bmp"), makeBmp(96, 80, pattern));
    for (const char* command : {"index s.idx p", "query s.idx p/a.bmp -k 1", "verify s.idx"}) {
        SCOPED_TRACE(command);
        // The limit counts the environment's strings too, and the kernel moves the stack's top
        // by up to 8 KiB at random: with the caller's environment the dynamic loader itself, long
        // before main, ran out of stack in a few runs of a hundred. A bare environment leaves
        // it the same room every time.
        const SearchRun r = runSearch(work, command, "/dev/null",
                                      "env -i PATH=/usr/bin:/bin sh -c 'ulimit -s 16 && exec \"$0\" \"$@\"' ");
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(runSearch(work, "query s.idx p/a.bmp -k 1").out, "# p/a.bmp\n1.000000\t" + work.file("p/a.bmp") + "\n");
}
