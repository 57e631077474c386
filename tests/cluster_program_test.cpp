// cedd-search index --shard / --files-from and cedd-search merge, as a cluster job runs them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "collection/index_file.h"
#include "collection/shard.h"
#include "support/bmp_writer.h"
#include "support/run_capture.h"
#include "support/program_run.h"
#include "support/search_run.h"

using namespace collection;

namespace {

// Everything an index says of each path: levels, size, time and picture size.
struct Entry {
    std::string levels;
    EntryInfo info;
    bool operator==(const Entry& o) const
    {
        return levels == o.levels && info.size == o.info.size && info.mtimeNs == o.info.mtimeNs &&
               info.width == o.info.width && info.height == o.info.height;
    }
};

struct Index {
    std::map<std::string, Entry> entries;
    std::vector<std::string> roots;
    std::uint32_t shardIndex = 0, shardCount = 0;
};

Index read(const std::string& path)
{
    Index out;
    IndexFile index;
    std::string error;
    EXPECT_TRUE(index.open(path, error)) << path << ": " << error;
    EXPECT_TRUE(index.verify(error)) << path << ": " << error;
    for (std::uint64_t i = 0; i < index.count(); ++i)
        out.entries[std::string(index.path(i))] =
            Entry{std::string(reinterpret_cast<const char*>(index.levels(i)), kLevelBytes), index.entry(i)};
    for (std::uint64_t r = 0; r < index.rootCount(); ++r) out.roots.emplace_back(index.root(r));
    out.shardIndex = index.shardIndex();
    out.shardCount = index.shardCount();
    return out;
}

// A small nested collection of different pictures under work/p; returns their entry paths.
std::vector<std::string> makeCollection(const TempDir& work, int count)
{
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        const std::string dir = "p/" + std::to_string(i % 3) + (i % 2 ? "/deep" : "");
        std::filesystem::create_directories(work.file(dir));
        const std::string path = dir + "/pic" + std::to_string(i) + ".bmp";
        writeFile(work.file(path), makeBmp(80 + 8 * (i % 5), 80, [i](unsigned x, unsigned y) { return tinted(x, y, i); }));
        paths.push_back(path);
    }
    return paths;
}

TEST(ClusterProgram, FourShardsHoldEveryFileOnceAndMergeIntoTheSingleRun)
{
    const TempDir work;
    const std::vector<std::string> paths = makeCollection(work, 24);
    // Broken links with picture names: a stat of one fails loudly, so each must be reported by
    // its own shard only -- the others pass over it by name.
    std::vector<std::string> broken;
    for (int i = 0; i < 8; ++i) {
        broken.push_back("p/0/gone" + std::to_string(i) + ".jpg");
        ASSERT_EQ(symlink("nowhere.jpg", work.file(broken.back()).c_str()), 0);
    }
    ASSERT_EQ(runSearch(work, "index whole.idx p").status, 1);
    const Index whole = read(work.file("whole.idx"));
    ASSERT_EQ(whole.entries.size(), paths.size());

    std::map<std::string, int> holders, reports;
    std::string mergeArgs = "merge merged.idx";
    for (std::uint32_t s = 0; s < 4; ++s) {
        SCOPED_TRACE("shard " + std::to_string(s));
        const std::string name = "s" + std::to_string(s) + ".idx";
        const SearchRun r = runSearch(work, "index " + name + " p --shard " + std::to_string(s) + "/4");
        for (const std::string& b : broken) {
            const bool mine = (Shard{s, 4}).holds(work.file(b));   // the entry path is absolute
            reports[b] += r.err.find(b + ":") != std::string::npos;
            EXPECT_EQ(r.err.find(b + ":") != std::string::npos, mine) << b << "\n" << r.err;
        }
        const Index shard = read(work.file(name));
        EXPECT_EQ(shard.shardIndex, s);
        EXPECT_EQ(shard.shardCount, 4u);
        EXPECT_EQ(shard.roots, std::vector<std::string>{work.file("p")});
        for (const auto& [path, e] : shard.entries) {
            ++holders[path];
            EXPECT_TRUE((Shard{s, 4}).holds(path)) << path;
            ASSERT_EQ(whole.entries.count(path), 1u) << path;
            EXPECT_TRUE(e == whole.entries.at(path)) << path;
        }
        mergeArgs += " " + name;
    }
    for (const std::string& path : paths) EXPECT_EQ(holders[work.file(path)], 1) << path;
    for (const std::string& b : broken) EXPECT_EQ(reports[b], 1) << b;

    const SearchRun merged = runSearch(work, mergeArgs);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(merged.err, "Merged: 24 entries from 4 indexes, 0 held by more than one input\n");
    const Index m = read(work.file("merged.idx"));
    EXPECT_EQ(m.shardIndex, 0u);
    EXPECT_EQ(m.shardCount, 1u);
    EXPECT_EQ(m.roots, whole.roots);
    ASSERT_EQ(m.entries.size(), whole.entries.size());
    for (const auto& [path, e] : whole.entries) {
        ASSERT_EQ(m.entries.count(path), 1u) << path;
        EXPECT_TRUE(m.entries.at(path) == e) << path;
    }
    // The merged index is an ordinary one: a later unsharded run finds nothing to do.
    const SearchRun again = runSearch(work, "index merged.idx p");
    EXPECT_EQ(again.status, 1);   // the broken links
    EXPECT_NE(again.err.find(" 0 new, 0 updated, 24 unchanged, 0 removed"), std::string::npos) << again.err;
}

TEST(ClusterProgram, ShardOfAKnownPathAndARefusedChangeOfShard)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("photos/2019"));
    writeFile(work.file("photos/2019/IMG_0001.jpg"), makeBmp(80, 80, [](unsigned x, unsigned y) { return tinted(x, y, 1); }));
    // The shard of a file is FNV-1a-64 of its absolute entry path (0xc17a86687627e594 for
    // "photos/2019/IMG_0001.jpg" alone, shard_test's): worked out here beside the program.
    const std::string file = work.file("photos/2019/IMG_0001.jpg");
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const unsigned char c : file) hash = (hash ^ c) * 0x100000001b3u;
    int held = 0;
    for (const std::string shard : {"0/4", "1/4", "2/4", "3/4", "3/7", "2/7"}) {
        SCOPED_TRACE(shard);
        const bool holds = hash % std::uint64_t(shard[2] - '0') == std::uint64_t(shard[0] - '0');
        held += holds && shard[2] == '4';
        const std::string name = "k" + std::to_string(shard[0] - '0') + "_" + shard.substr(2) + ".idx";
        ASSERT_EQ(runSearch(work, "index " + name + " photos --shard " + shard).status, 0);
        EXPECT_EQ(read(work.file(name)).entries.count(file), holds ? 1u : 0u);
        // A file named as a root is a member of its shard like any other, whichever way it is spelt.
        const std::string single = "f" + name;
        ASSERT_EQ(runSearch(work, "index " + single + " photos/2019/IMG_0001.jpg --shard " + shard).status, 0);
        EXPECT_EQ(read(work.file(single)).entries.size(), holds ? 1u : 0u);
        ASSERT_EQ(runSearch(work, "index " + single + " ./photos//2019/../2019/IMG_0001.jpg --shard " + shard).status, 0);
        EXPECT_EQ(read(work.file(single)).entries.size(), holds ? 1u : 0u);
    }
    EXPECT_EQ(held, 1);
    const std::string k0 = "k" + std::to_string(hash % 4) + "_4.idx", s0 = std::to_string(hash % 4) + "/4";
    const std::string s1 = std::to_string((hash + 1) % 4) + "/4";

    // An index is one shard for good: another I/N, or none, is refused and changes nothing.
    const std::string before = readText(work.file(k0));
    const struct { std::string args; int status; std::string err; } kRuns[] = {
        {"--shard " + s1, 2, k0 + ": holds shard " + s0 + ", not " + s1 + "; nothing was changed\n"},
        {"--shard 0/8", 2, k0 + ": holds shard " + s0 + ", not 0/8; nothing was changed\n"},
        {"", 2, k0 + ": holds shard " + s0 + ", not 0/1; nothing was changed\n"},
        {"--shard 4/4", 2, ""},
        {"--shard 1", 2, ""},
        {"--shard", 2, ""},
        {"--shard " + s0, 0, "Images: 0 new, 0 updated, 1 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n"},
    };
    for (const auto& run : kRuns) {
        SCOPED_TRACE(run.args);
        const SearchRun r = runSearch(work, "index " + k0 + " photos " + run.args);
        EXPECT_EQ(r.status, run.status) << r.err;
        if (!run.err.empty()) EXPECT_EQ(r.err, run.err);
        else EXPECT_NE(r.err.find("--shard needs "), std::string::npos) << r.err;
        EXPECT_EQ(readText(work.file(k0)), before);
    }
    // An unsharded index takes no shard afterwards either.
    ASSERT_EQ(runSearch(work, "index all.idx photos").status, 0);
    EXPECT_EQ(runSearch(work, "index all.idx photos --shard 0/2").status, 2);
}

TEST(ClusterProgram, FilesFromTakesListedPathsAsTheWalkNamesThem)
{
    const TempDir work;
    const std::vector<std::string> paths = makeCollection(work, 9);
    ASSERT_EQ(runSearch(work, "index walked.idx p").status, 0);
    const Index walked = read(work.file("walked.idx"));

    // Written as sites' tools write lists: CR LF, empty lines, "./" and doubled slashes, repeats.
    std::ofstream list(work.file("list.txt"), std::ios::binary);
    list << "./" << paths[0] << "\r\n\n" << paths[1] << "\n" << paths[1] << "\n";
    list << "p//" << paths[2].substr(2) << "\n";
    for (std::size_t i = 3; i < paths.size(); ++i) list << paths[i] << "\n";
    list << "p/missing.bmp\np/0\n";   // no such file; a directory
    list.close();

    SearchRun r = runSearch(work, "index listed.idx --files-from list.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "p/0: a directory (--files-from lists files)\n"
                     "p/missing.bmp: No such file or directory\n"
                     "Images: 9 new, 0 updated, 0 unchanged, 0 removed, 1 skipped, 1 failed, 0 other files\n");
    const Index listed = read(work.file("listed.idx"));
    EXPECT_TRUE(listed.roots.empty());
    ASSERT_EQ(listed.entries.size(), walked.entries.size());
    for (const auto& [path, e] : walked.entries) {
        ASSERT_EQ(listed.entries.count(path), 1u) << path;
        EXPECT_TRUE(listed.entries.at(path) == e) << path;
    }

    // The same list, split by --shard (each task may be handed the whole list), read from stdin.
    std::map<std::string, int> holders;
    for (std::uint32_t s = 0; s < 3; ++s) {
        const std::string name = "l" + std::to_string(s) + ".idx";
        const SearchRun r = runSearch(work, "index " + name + " --files-from - --shard " + std::to_string(s) + "/3", "list.txt");
        EXPECT_EQ(r.status, (Shard{s, 3}).holds(work.file("p/missing.bmp")) ? 1 : 0) << r.err;
        for (const auto& [path, e] : read(work.file(name)).entries) ++holders[path];
    }
    EXPECT_EQ(holders.size(), paths.size());
    for (const std::string& path : paths) EXPECT_EQ(holders[work.file(path)], 1) << path;

    // A shorter list later: the files it leaves out keep their entries (no walk says they are gone).
    std::ofstream(work.file("one.txt")) << paths[0] << "\n";
    r = runSearch(work, "index listed.idx --files-from one.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Images: 0 new, 0 updated, 1 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    EXPECT_EQ(read(work.file("listed.idx")).entries.size(), paths.size());

    // A list that cannot be read changes nothing; a walk and a list together take both.
    r = runSearch(work, "index listed.idx --files-from absent.txt");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "absent.txt: No such file or directory; nothing was changed\n");
    // Nor does one that is read only in part: whatever of it came in would pass for the whole.
    const std::string before = readText(work.file("listed.idx"));
    std::ofstream(work.file("long.txt")) << paths[0] << "\n" << std::string(5000, 'x') << "\n";
    std::ofstream(work.file("nul.txt"), std::ios::binary) << paths[0] << "\n" << paths[1] << '\0' << "x\n";
    const struct {
        const char* list;
        std::string err;
    } kUnread[] = {
        {"/dev/zero", "/dev/zero: line 1 is longer than the system's path limit (4095 bytes); nothing was changed\n"},
        {"long.txt", "long.txt: line 2 is longer than the system's path limit (4095 bytes); nothing was changed\n"},
        {"nul.txt", "nul.txt: line 2 holds a NUL byte; nothing was changed\n"},
        {"p", "p: Is a directory; nothing was changed\n"},
    };
    for (const auto& k : kUnread) {
        SCOPED_TRACE(k.list);
        r = runSearch(work, std::string("index listed.idx --files-from ") + k.list);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, k.err);
        EXPECT_TRUE(readText(work.file("listed.idx")) == before) << "the index was changed";
    }
    EXPECT_EQ(runSearch(work, "index listed.idx").status, 2);
    std::filesystem::create_directories(work.file("q"));
    writeFile(work.file("q/x.bmp"), makeBmp(80, 80, [](unsigned x, unsigned y) { return tinted(x, y, 50); }));
    r = runSearch(work, "index listed.idx q --files-from one.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(work.file("listed.idx")).entries.size(), paths.size() + 1);
    EXPECT_EQ(read(work.file("listed.idx")).roots, std::vector<std::string>{work.file("q")});
}

void setMtime(const std::string& path, long long seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ClusterProgram, MergeNotesEachPathHeldTwiceAndRefusesBadInputs)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    std::filesystem::create_directories(work.file("q"));
    const auto picture = [&](const std::string& path, unsigned seed, long long mtime) {
        writeFile(work.file(path), makeBmp(80, 80, [seed](unsigned x, unsigned y) { return tinted(x, y, seed); }));
        setMtime(work.file(path), mtime);
    };
    picture("p/a.bmp", 1, 1000);
    picture("p/b.bmp", 2, 1000);
    ASSERT_EQ(runSearch(work, "index old.idx p").status, 0);
    picture("p/a.bmp", 3, 2000);   // changed later: new.idx has the newer a, the same b
    picture("q/c.bmp", 4, 1000);
    ASSERT_EQ(runSearch(work, "index new.idx p q").status, 0);
    const Index oldIndex = read(work.file("old.idx")), newIndex = read(work.file("new.idx"));
    const std::string a = work.file("p/a.bmp"), b = work.file("p/b.bmp"), c = work.file("q/c.bmp");
    ASSERT_FALSE(oldIndex.entries.at(a) == newIndex.entries.at(a));

    // Either order: the later time wins; equal times go to the later input; each case noted.
    for (const char* args : {"merge m.idx old.idx new.idx", "merge --replace m.idx new.idx old.idx"}) {
        SCOPED_TRACE(args);
        const SearchRun r = runSearch(work, args);
        EXPECT_EQ(r.status, 0) << r.err;
        const bool newFirst = std::strstr(args, "new.idx old") != nullptr;
        const std::string pair = newFirst ? "in new.idx and old.idx" : "in old.idx and new.idx";
        // Entry paths, as the indexes hold them.
        EXPECT_EQ(r.err, a + ": " + pair + "; kept new.idx's entry (later modification time)\n" +
                         b + ": " + pair + " with the same modification time; kept " +
                             (newFirst ? "old.idx" : "new.idx") + "'s entry (the later input)\n"
                         "Merged: 3 entries from 2 indexes, 2 held by more than one input\n");
        const Index m = read(work.file("m.idx"));
        ASSERT_EQ(m.entries.size(), 3u);
        EXPECT_TRUE(m.entries.at(a) == newIndex.entries.at(a));
        EXPECT_TRUE(m.entries.at(c) == newIndex.entries.at(c));
        EXPECT_EQ(m.roots, (std::vector<std::string>{work.file("p"), work.file("q")}));
    }

    // A damaged or missing input, or a locked OUT: exit 2 and OUT as it was.
    const std::string before = readText(work.file("m.idx"));
    std::string damaged = readText(work.file("new.idx"));
    damaged[damaged.size() - 3] ^= 0x40;
    std::ofstream(work.file("damaged.idx"), std::ios::binary) << damaged;
    for (const char* args : {"merge --replace m.idx old.idx damaged.idx", "merge --replace m.idx old.idx absent.idx",
                             "merge m.idx", "merge --replace m.idx old.idx --fast", "merge m.idx old.idx"}) {
        SCOPED_TRACE(args);
        const SearchRun r = runSearch(work, args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(readText(work.file("m.idx")), before);
    }
    const int held = open(work.file("m.idx.lock").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const SearchRun locked = runSearch(work, "merge --replace m.idx old.idx new.idx");
    close(held);
    EXPECT_EQ(locked.status, 2);
    EXPECT_EQ(locked.err, "m.idx: locked by another run; nothing was changed\n");
    // OUT may be one of its own inputs.
    EXPECT_EQ(runSearch(work, "merge old.idx old.idx new.idx").status, 0);
    EXPECT_EQ(read(work.file("old.idx")).entries.size(), 3u);
}

TEST(ClusterProgram, AnInterruptedMergeLeavesNoPartialOut)
{
    const TempDir work;
    // Inputs big enough that writing OUT takes a while: the merge is interrupted the moment
    // its temporary file appears.
    for (int input = 0; input < 2; ++input) {
        IndexContents c;
        c.roots = {"r" + std::to_string(input)};
        c.entries.resize(150000);
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            IndexEntry& e = c.entries[i];
            e.path = c.roots[0] + "/dir" + std::to_string(i % 97) + "/picture" + std::to_string(i) + ".jpg";
            for (int b = 0; b < kLevelBytes; ++b) e.levels[b] = std::uint8_t((i + b) % 8);
            e.info = {1000 + i, std::int64_t(i), 640, 480};
        }
        std::string error;
        ASSERT_TRUE(writeIndex(work.file("in" + std::to_string(input) + ".idx"), c, error)) << error;
    }
    ASSERT_EQ(runSearch(work, "merge out.idx in0.idx").status, 0);
    const std::string before = readText(work.file("out.idx"));

    int interrupted = 0;
    for (int attempt = 0; attempt < 5 && interrupted < 2; ++attempt) {
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, work.path.c_str(), IN_CREATE), 0);
        ProgramLaunch l;
        l.program = CEDD_SEARCH_PROGRAM;
        l.args = {"merge", "--replace", "out.idx", "in0.idx", "in1.idx"};
        l.dir = work.path;
        Running run(l);
        const pid_t pid = run.pid();
        ASSERT_GT(pid, 0);
        // Wait for out.idx.cedd-partial-* to be created, then interrupt as a user's ^C would.
        bool seen = false;
        alignas(inotify_event) char buffer[4096];
        while (!seen) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) break;
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                if (ev->len && std::strncmp(ev->name, "out.idx.cedd-partial-", 21) == 0) seen = true;
                at += ssize_t(sizeof(inotify_event) + ev->len);
            }
        }
        kill(pid, SIGINT);
        const int status = run.finish().status;
        close(watch);
        ASSERT_TRUE(seen);
        if (status != 0) {
            EXPECT_EQ(status, 130) << "attempt " << attempt;
            ++interrupted;
            EXPECT_EQ(readText(work.file("out.idx")), before) << "attempt " << attempt;
        } else {
            // Finished before the signal came: then OUT is the whole merge.
            EXPECT_EQ(read(work.file("out.idx")).entries.size(), 300000u);
            ASSERT_EQ(runSearch(work, "merge --replace out.idx in0.idx").status, 0);
        }
    }
    EXPECT_GE(interrupted, 1) << "no merge was interrupted while writing";

    // The next merge clears what the interrupted ones left beside OUT.
    ASSERT_EQ(runSearch(work, "merge out.idx in0.idx in1.idx --replace").status, 0);
    EXPECT_EQ(read(work.file("out.idx")).entries.size(), 300000u);
    for (const auto& e : std::filesystem::directory_iterator(work.path))
        EXPECT_EQ(e.path().filename().string().find("out.idx.cedd-partial-"), std::string::npos) << e.path();
}

}  // namespace
