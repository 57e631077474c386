// Paths as cedd-search keeps them: every root and listed file absolute (from the working
// directory, lexically), one entry and one shard per file however it is spelt or reached, an
// index of relative roots converted, a root moved with --moved-from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "collection/index_file.h"
#include "collection/index_run.h"
#include "support/bmp_writer.h"
#include "support/search_run.h"

using namespace collection;

namespace {

Bgr tint(unsigned x, unsigned y, unsigned seed)
{
    return {static_cast<unsigned char>(x * 5 + y * seed), static_cast<unsigned char>((x / 7) * 30 + seed * 11),
            static_cast<unsigned char>(((x / 11 + y / 13) % 2) * 200 + seed)};
}

void picture(const TempDir& work, const std::string& path, unsigned seed)
{
    std::filesystem::create_directories(std::filesystem::path(work.file(path)).parent_path());
    writeFile(work.file(path), makeBmp(80 + 8 * (seed % 4), 80, [seed](unsigned x, unsigned y) { return tint(x, y, seed); }));
}

struct Entry {
    std::string levels;
    std::uint64_t size;
    std::int64_t mtimeNs;
    bool operator==(const Entry& o) const { return levels == o.levels && size == o.size && mtimeNs == o.mtimeNs; }
};

struct Index {
    std::map<std::string, Entry> entries;
    std::vector<std::string> roots;
};

Index read(const std::string& path)
{
    Index out;
    IndexFile index;
    std::string error;
    EXPECT_TRUE(index.open(path, error) && index.verify(error)) << path << ": " << error;
    for (std::uint64_t i = 0; i < index.count(); ++i)
        out.entries[std::string(index.path(i))] = {
            std::string(reinterpret_cast<const char*>(index.levels(i)), kLevelBytes), index.entry(i).size,
            index.entry(i).mtimeNs};
    for (std::uint64_t r = 0; r < index.rootCount(); ++r) out.roots.emplace_back(index.root(r));
    return out;
}

std::vector<std::string> pathsOf(const Index& index)
{
    std::vector<std::string> out;
    for (const auto& [path, e] : index.entries) out.push_back(path);
    return out;
}

// FNV-1a-64, as the shard of a path is defined, worked out here beside the program.
std::uint64_t fnv(const std::string& text)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const unsigned char c : text) hash = (hash ^ c) * 0x100000001b3u;
    return hash;
}

// An index as an older version wrote it: the entries of `from` (with everything they hold)
// under paths relative to dir, where keep says so, with relative roots.
void writeRelative(const TempDir& work, const std::string& from, const std::string& to,
                   const std::vector<std::string>& roots, const std::function<bool(const std::string&)>& keep,
                   std::uint32_t shardIndex = 0, std::uint32_t shardCount = 1)
{
    IndexFile index;
    std::string error;
    ASSERT_TRUE(index.open(work.file(from), error)) << error;
    IndexContents c;
    c.roots = roots;
    c.shardIndex = shardIndex, c.shardCount = shardCount;
    for (std::uint64_t i = 0; i < index.count(); ++i) {
        const std::string path(index.path(i));
        const std::string relative = path.rfind(work.path + "/", 0) == 0 ? path.substr(work.path.size() + 1) : path;
        if (!keep(relative)) continue;
        IndexEntry e;
        e.path = relative;
        std::copy_n(index.levels(i), kLevelBytes, e.levels);
        e.info = index.entry(i);
        e.extra = index.extra(i);
        c.entries.push_back(e);
    }
    ASSERT_TRUE(writeIndex(work.file(to), c, error)) << error;
}

// Runs are made in a directory of the test's through env -C: the output files stay in its own.
TEST(Paths, EverySpellingAndWayOfReachingIsOneEntryInOneShard)
{
    const TempDir work;
    picture(work, "p/x.bmp", 1);
    std::filesystem::create_directories(work.file("p/sub"));
    std::ofstream(work.file("p/text.jpg")) << "not a picture";
    const std::string x = work.file("p/x.bmp");
    std::ofstream(work.file("p/list.txt")) << "x.bmp\n./x.bmp\n" << x << "\nsub/../x.bmp\n";
    // Each run from the directory given: x.bmp reached as a root's file, as a root, listed.
    const struct {
        const char* from;
        std::string args;
    } kWays[] = {
        {"p", "."},   {"p", "./"},          {"p", "x.bmp"},     {"p", "./x.bmp"},  {"p", x},
        {"p", ".//sub/.."},                 {"p", "sub/../x.bmp"},                  {"p", "--files-from list.txt"},
        {".", "p"},   {".", "./p//"},       {".", "p/x.bmp"},   {".", work.path + "/./p/"},
        {"p/sub", ".."}, {"p/sub", "../x.bmp"}, {"p/sub", "--files-from ../list.txt"},
    };
    int n = 0;
    for (const auto& way : kWays) {
        SCOPED_TRACE(std::string(way.from) + ": " + way.args);
        const std::string index = work.file("i" + std::to_string(n++) + ".idx");
        const SearchRun r = runSearch(work, "index '" + index + "' " + way.args + " --exclude 'list.*'", "/dev/null",
                                      std::string("env -C ") + way.from + " ");
        EXPECT_EQ(pathsOf(read(index)), std::vector<std::string>{x}) << r.err;
    }
    // All of them at once, and split into three shards: one entry, in the shard of its absolute
    // path. The text file is named as reached from the spelling that found it first.
    const std::string all = ". ./ x.bmp ./x.bmp " + x + " ../p/x.bmp --files-from list.txt --exclude 'list.*'";
    SearchRun r = runSearch(work, "index ../all.idx " + all, "/dev/null", "env -C p ");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "./text.jpg: not a picture this program reads: its first bytes are none of JPEG, PNG, BMP, "
                     "WebP, TIFF, GIF, HEIF, AVIF or JPEG XL\n"
                     "Images: 1 new, 0 updated, 0 unchanged, 0 removed, 0 skipped, 1 failed, 1 other files\n");
    const Index whole = read(work.file("all.idx"));
    EXPECT_EQ(pathsOf(whole), std::vector<std::string>{x});
    EXPECT_EQ(whole.roots, (std::vector<std::string>{work.file("p"), x}));
    for (std::uint64_t s = 0; s < 3; ++s) {
        const std::string shard = "s" + std::to_string(s) + ".idx";
        runSearch(work, "index ../" + shard + " " + all + " --shard " + std::to_string(s) + "/3", "/dev/null",
                  "env -C p ");
        EXPECT_EQ(read(work.file(shard)).entries.size(), fnv(x) % 3 == s ? 1u : 0u) << s;
    }
    // query @PATH finds it by every spelling, from anywhere.
    for (const auto& [from, spelt] : std::vector<std::pair<std::string, std::string>>{
             {".", "@p/x.bmp"}, {".", "@./p//x.bmp"}, {"p", "@x.bmp"}, {"p/sub", "@../x.bmp"}, {"/", "@" + x}}) {
        SCOPED_TRACE(from + ": " + spelt);
        r = runSearch(work, "query '" + work.file("all.idx") + "' '" + spelt + "' -k 1", "/dev/null",
                      "env -C '" + from + "' ");
        EXPECT_EQ(r.out, "# " + spelt + "\n1.000000\t" + x + "\n") << r.err;
    }
}

TEST(Paths, AGivenFileObeysTheRulesOfNamesAndADotDotAfterALinkIsRefused)
{
    const TempDir work;
    picture(work, "p/x.bmp", 1);
    picture(work, "p/cr\r.bmp", 2);
    std::filesystem::create_directories(work.file("p/deep/er"));
    ASSERT_EQ(symlink("deep/er", work.file("p/link").c_str()), 0);
    picture(work, "p/deep/y.bmp", 4);   // where p/link/../y.bmp leads for the system
    std::ofstream(work.file("list.txt"), std::ios::binary) << "p/x.bmp\np/cr\r.bmp\n";
    const struct {
        std::string args;
        int status;
        std::string err;
    } kRuns[] = {
        {"p/x.bmp --exclude 'x.*'", 0,
         "p/x.bmp: excluded by --exclude x.*\n"
         "Images: 0 new, 0 updated, 0 unchanged, 0 removed, 1 skipped, 0 failed, 0 other files\n"},
        {"--files-from list.txt --exclude '*.bmp'", 0,
         "p/cr\\r.bmp: excluded by --exclude *.bmp\np/x.bmp: excluded by --exclude *.bmp\n"
         "Images: 0 new, 0 updated, 0 unchanged, 0 removed, 2 skipped, 0 failed, 0 other files\n"},
        {"\"$(printf 'p/cr\\r.bmp')\"", 0,
         "p/cr\\r.bmp: a name with a line end cannot be indexed\n"
         "Images: 0 new, 0 updated, 0 unchanged, 0 removed, 1 skipped, 0 failed, 0 other files\n"},
        {"--files-from list.txt", 0,
         "p/cr\\r.bmp: a name with a line end cannot be indexed\n"
         "Images: 1 new, 0 updated, 0 unchanged, 0 removed, 1 skipped, 0 failed, 0 other files\n"},
        {"p/link/../y.bmp", 1,
         "p/link/../y.bmp: its \"..\" follows a symbolic link, which leads elsewhere than the path as written; "
         "name it without \"..\"\n"
         "Images: 0 new, 0 updated, 0 unchanged, 0 removed, 0 skipped, 1 failed, 0 other files\n"},
    };
    picture(work, "p/y.bmp", 5);   // the lexical p/link/../y.bmp
    int n = 0;
    for (const auto& run : kRuns) {
        SCOPED_TRACE(run.args);
        const std::string index = "r" + std::to_string(n++) + ".idx";
        const SearchRun r = runSearch(work, "index " + index + " " + run.args);
        EXPECT_EQ(r.status, run.status);
        EXPECT_EQ(r.err, run.err);
    }
}

// A file that became a directory between the walk and its opening is skipped, as a directory
// or FIFO the walk finds is: one outcome however the file was reached.
TEST(Paths, AFileReplacedByADirectoryAfterTheWalkIsSkippedAsTheWalkSkipsOne)
{
    const TempDir work;
    picture(work, "p/a.bmp", 1);
    picture(work, "p/b.bmp", 2);
    ASSERT_EQ(mkfifo(work.file("p/fifo.bmp").c_str(), 0644), 0);
    IndexRunOptions o;
    o.index = work.file("i.idx");
    o.paths = {work.file("p")};
    o.workers = 1;
    o.shortage = [&](const std::string& path, bool) {
        if (path == work.file("p/b.bmp") && std::filesystem::is_regular_file(path)) {
            std::filesystem::remove(path);
            std::filesystem::create_directory(path);
        }
        return false;
    };
    const IndexOutcome outcome = runIndex(o);
    EXPECT_EQ(outcome.status, kExitOk);
    EXPECT_EQ(outcome.added, 1u);
    EXPECT_EQ(outcome.skipped, 2u);
    EXPECT_EQ(outcome.failed, 0u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {work.file("p/fifo.bmp"), "not a regular file"}, {work.file("p/b.bmp"), "not a regular file"}};
    EXPECT_EQ(outcome.failures, expected);
}

TEST(Paths, AnIndexOfRelativeRootsIsConvertedWithoutDescribingItsFilesAgain)
{
    const TempDir work;
    picture(work, "p/a.bmp", 1);
    picture(work, "p/b.bmp", 2);
    picture(work, "q/c.bmp", 3);
    picture(work, "l.bmp", 4);
    picture(work, "gone/z.bmp", 5);
    std::ofstream(work.file("list.txt")) << "l.bmp\n";
    ASSERT_EQ(runSearch(work, "index new.idx p q gone --files-from list.txt").status, 0);
    std::filesystem::remove_all(work.file("gone"));
    // Made by an older version from work: relative roots, a listed file, a root now gone.
    writeRelative(work, "new.idx", "old.idx", {"p", "q", "gone"}, [](const std::string&) { return true; });
    std::filesystem::copy_file(work.file("old.idx"), work.file("elsewhere.idx"));

    SearchRun r = runSearch(work, "index old.idx p");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "old.idx: p -> " + work.file("p") + "\n" +
                         "old.idx: q -> " + work.file("q") + "\n" +
                         "old.idx: root gone stays relative: it does not exist from " + work.path + "\n" +
                         "old.idx: 1 entries under no root made absolute from " + work.path + "\n" +
                         "Images: 0 new, 0 updated, 2 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    Index converted = read(work.file("old.idx")), made = read(work.file("new.idx"));
    EXPECT_EQ(converted.roots, (std::vector<std::string>{work.file("p"), work.file("q"), "gone"}));
    const std::map<std::string, Entry>::node_type z = made.entries.extract(work.file("gone/z.bmp"));
    made.entries.insert({"gone/z.bmp", z.mapped()});
    EXPECT_EQ(converted.entries, made.entries);
    // Once converted, a run has nothing to change.
    const std::string before = readText(work.file("old.idx"));
    r = runSearch(work, "index old.idx p q");
    EXPECT_EQ(r.err, "old.idx: root gone stays relative: it does not exist from " + work.path + "\n" +
                         "Images: 0 new, 0 updated, 3 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    EXPECT_EQ(readText(work.file("old.idx")), before);

    // From another directory the relative roots lead nowhere: they stay, with their entries,
    // and the walk's absolute entries come beside them.
    std::filesystem::create_directories(work.file("sub"));
    r = runSearch(work, "index ../elsewhere.idx ../q", "/dev/null", "env -C sub ");
    EXPECT_EQ(r.status, 0);
    const std::string from = work.file("sub");
    EXPECT_EQ(r.err, "../elsewhere.idx: root p stays relative: it does not exist from " + from + "\n" +
                         "../elsewhere.idx: root q stays relative: it does not exist from " + from + "\n" +
                         "../elsewhere.idx: root gone stays relative: it does not exist from " + from + "\n" +
                         "Images: 1 new, 0 updated, 0 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    EXPECT_EQ(pathsOf(read(work.file("elsewhere.idx"))),
              (std::vector<std::string>{work.file("q/c.bmp"), "gone/z.bmp", "l.bmp", "p/a.bmp", "p/b.bmp",
                                        "q/c.bmp"}));
}

TEST(Paths, ShardsOfRelativePathsConvertedMergeIntoTheUnshardedRun)
{
    const TempDir work;
    for (unsigned i = 0; i < 12; ++i) picture(work, "p/" + std::to_string(i % 3) + "/pic" + std::to_string(i) + ".bmp", i);
    ASSERT_EQ(runSearch(work, "index whole.idx p").status, 0);
    const Index whole = read(work.file("whole.idx"));
    ASSERT_EQ(whole.entries.size(), 12u);
    std::string merge = "merge merged.idx";
    std::uint64_t unchanged = 0, stayed = 0;
    for (std::uint32_t s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        // As an older version sharded them: by the hash of the relative path.
        const std::string name = "s" + std::to_string(s) + ".idx";
        writeRelative(work, "whole.idx", name, {"p"},
                      [s](const std::string& relative) { return fnv(relative) % 3 == s; }, s, 3);
        const SearchRun r = runSearch(work, "index " + name + " p --shard " + std::to_string(s) + "/3");
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& [path, e] : read(work.file(name)).entries) {
            EXPECT_EQ(fnv(path) % 3, s) << path;
            stayed += fnv(path.substr(work.path.size() + 1)) % 3 == s;
        }
        const std::size_t at = r.err.find(" new, 0 updated, ");
        ASSERT_NE(at, std::string::npos) << r.err;
        unchanged += std::stoull(r.err.substr(at + 17));
        merge += " " + name;
    }
    EXPECT_EQ(unchanged, stayed);   // only the files that came from another shard are described
    ASSERT_EQ(runSearch(work, merge).status, 0);
    const Index merged = read(work.file("merged.idx"));
    EXPECT_EQ(merged.roots, whole.roots);
    EXPECT_EQ(merged.entries, whole.entries);
}

TEST(Paths, MovedFromTakesARootAndItsEntriesToTheNewPlace)
{
    const TempDir work;
    picture(work, "photos/a.bmp", 1);
    picture(work, "photos/sub/b.bmp", 2);
    picture(work, "other/c.bmp", 3);
    ASSERT_EQ(runSearch(work, "index i.idx photos other").status, 0);
    const Index first = read(work.file("i.idx"));
    std::filesystem::rename(work.file("photos"), work.file("moved"));
    picture(work, "moved/new.bmp", 4);

    SearchRun r = runSearch(work, "index i.idx moved --moved-from ./photos/");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Images: 1 new, 0 updated, 2 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    const Index moved = read(work.file("i.idx"));
    EXPECT_EQ(moved.roots, (std::vector<std::string>{work.file("moved"), work.file("other")}));
    EXPECT_EQ(pathsOf(moved), (std::vector<std::string>{work.file("moved/a.bmp"), work.file("moved/new.bmp"),
                                                         work.file("moved/sub/b.bmp"), work.file("other/c.bmp")}));
    EXPECT_TRUE(moved.entries.at(work.file("moved/a.bmp")) == first.entries.at(work.file("photos/a.bmp")));

    // Refused, changing nothing: a root the index does not have, and more PATHs than one.
    const std::string before = readText(work.file("i.idx"));
    r = runSearch(work, "index i.idx moved --moved-from photos");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "i.idx: --moved-from photos is not one of its roots; nothing was changed\n");
    r = runSearch(work, "index i.idx moved other --moved-from " + work.file("moved"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--moved-from OLDROOT takes one PATH, the root's new place"), std::string::npos) << r.err;
    EXPECT_EQ(readText(work.file("i.idx")), before);

    // An older version's index, of relative roots, whose root has moved: taken from where it
    // was to its new place in one run, nothing described again.
    writeRelative(work, "i.idx", "rel.idx", {"moved", "other"}, [](const std::string&) { return true; });
    std::filesystem::rename(work.file("moved"), work.file("again"));
    r = runSearch(work, "index rel.idx again --moved-from moved");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "rel.idx: moved -> " + work.file("moved") + "\n" + "rel.idx: other -> " + work.file("other") +
                         "\nImages: 0 new, 0 updated, 3 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    EXPECT_EQ(read(work.file("rel.idx")).roots, (std::vector<std::string>{work.file("again"), work.file("other")}));
}

}  // namespace
