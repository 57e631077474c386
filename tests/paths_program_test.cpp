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
    ASSERT_EQ(symlink("p", work.file("plink").c_str()), 0);
    // Each run from the directory given: x.bmp reached as a root's file, as a root, listed.
    // env -C leaves $PWD at the test's directory, which the runs must not read; from plink
    // getcwd() gives p.
    const struct {
        const char* from;
        std::string args;
    } kWays[] = {
        {"p", "."},   {"p", "./"},          {"p", "x.bmp"},     {"p", "./x.bmp"},  {"p", x},
        {"p", ".//sub/.."},                 {"p", "sub/../x.bmp"},                  {"p", "--files-from list.txt"},
        {".", "p"},   {".", "./p//"},       {".", "p/x.bmp"},   {".", work.path + "/./p/"},
        {"p/sub", ".."}, {"p/sub", "../x.bmp"}, {"p/sub", "--files-from ../list.txt"},
        {"plink", "."},  {"plink", "./x.bmp"},  {"plink", "--files-from list.txt"},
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
// or FIFO the walk finds is: one outcome however the file was reached (a root's file, a PATH,
// a listed line). The hook that stands for the race is the library's, so the run is runIndex,
// the work the command line calls.
TEST(Paths, AFileReplacedByADirectoryAfterTheWalkIsSkippedAsTheWalkSkipsOne)
{
    const TempDir work;
    picture(work, "p/a.bmp", 1);
    ASSERT_EQ(mkfifo(work.file("p/fifo.bmp").c_str(), 0644), 0);
    const std::vector<std::string> files{work.file("p/a.bmp"), work.file("p/b.bmp"), work.file("p/fifo.bmp")};
    const struct {
        const char* way;
        std::vector<std::string> paths, listed;
    } kWays[] = {{"walked", {work.file("p")}, {}}, {"given", files, {}}, {"listed", {}, files}};
    int n = 0;
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.way);
        std::filesystem::remove_all(work.file("p/b.bmp"));
        picture(work, "p/b.bmp", 2);
        IndexRunOptions o;
        o.index = work.file("i" + std::to_string(n++) + ".idx");
        o.paths = way.paths;
        o.listed = way.listed;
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
        EXPECT_EQ(pathsOf(read(o.index)), std::vector<std::string>{work.file("p/a.bmp")});
    }
}

// Whatever keeps a file out of the index does so the same way, with the same message and
// status, whether the walk found it, it was given as a PATH (as typed or absolute), or listed.
TEST(Paths, OneOutcomeForEachFileHoweverItIsReached)
{
    const TempDir work;
    const struct {
        const char* name;    // alone in a folder of its own
        const char* shown;   // as messages name it
        std::string options, reason;
        bool failed;
    } kKinds[] = {
        {"f.bmp", "f.bmp", "", "not a regular file", false},   // a FIFO
        {"x.bmp", "x.bmp", "--exclude 'x.*'", "excluded by --exclude x.*", false},
        {"cr\r.bmp", "cr\\r.bmp", "", "a name with a line end cannot be indexed", false},
        {"s.bmp", "s.bmp", "", "narrower or lower than 80 pixels", false},
        {"t.jpg", "t.jpg", "",
         "not a picture this program reads: its first bytes are none of JPEG, PNG, BMP, WebP, TIFF, GIF, HEIF, "
         "AVIF or JPEG XL",
         true},
    };
    int n = 0;
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
        const auto& kind = kKinds[k];
        const std::string dir = "k" + std::to_string(k), file = dir + "/" + kind.name;
        const std::string shown = dir + "/" + kind.shown;
        std::filesystem::create_directories(work.file(dir));
        if (k == 0) ASSERT_EQ(mkfifo(work.file(file).c_str(), 0644), 0);
        if (k == 1 || k == 2) picture(work, file, unsigned(k));
        if (k == 3) writeFile(work.file(file), makeBmp(40, 40, [](unsigned x, unsigned y) { return tint(x, y, 3); }));
        if (k == 4) std::ofstream(work.file(file)) << "not a picture";
        std::ofstream(work.file("typed.lst"), std::ios::binary | std::ios::trunc) << file << "\n";
        std::ofstream(work.file("absolute.lst"), std::ios::binary | std::ios::trunc) << work.file(file) << "\n";
        // The shell's word for the file, its CR made by printf.
        const std::string word = "\"$(printf '" + shown + "')\"";
        const struct {
            const char* way;
            std::string args, shown;
        } kWays[] = {
            {"walked", dir, shown},
            {"given", word, shown},
            {"given absolute", "\"" + work.path + "\"/" + word, work.file(shown)},
            {"listed", "--files-from typed.lst", shown},
            {"listed absolute", "--files-from absolute.lst", work.file(shown)},
        };
        for (const auto& way : kWays) {
            SCOPED_TRACE(std::string(kind.shown) + ", " + way.way);
            const std::string index = "i" + std::to_string(n++) + ".idx";
            const SearchRun r = runSearch(work, "index " + index + " " + way.args + " " + kind.options);
            EXPECT_EQ(r.status, kind.failed ? 1 : 0);
            EXPECT_EQ(r.err, way.shown + ": " + kind.reason + "\nImages: 0 new, 0 updated, 0 unchanged, 0 removed, " +
                                 (kind.failed ? "0 skipped, 1 failed" : "1 skipped, 0 failed") + ", 0 other files\n");
            EXPECT_TRUE(read(work.file(index)).entries.empty());
        }
    }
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
                         "old.idx: 1 entry under no root made absolute from " + work.path + "\n" +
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

// An imported entry's path is P + name as cedd wrote it, naming the file from wherever cedd
// ran: no later run makes it absolute or normalises it, though a file of that name is here.
// Only a relative root of an older index that is converted takes those below it along.
TEST(Paths, ImportedPathsStayAsWrittenThroughLaterRuns)
{
    const TempDir work;
    picture(work, "p/a.bmp", 1);
    picture(work, "r/d.bmp", 2);
    const std::string line = std::string(144, '1') + " -> ";
    std::ofstream(work.file("a.txt")) << line << "a.bmp\n";
    std::ofstream(work.file("cd.txt")) << line << "c.bmp\n" << line << "d.bmp\n";
    ASSERT_EQ(runSearch(work, "import i.idx a.txt --prefix p/").status, 0);
    ASSERT_EQ(runSearch(work, "import i.idx cd.txt --prefix ./r//").status, 0);
    SearchRun r = runSearch(work, "index i.idx p");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Images: 1 new, 0 updated, 0 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    EXPECT_EQ(pathsOf(read(work.file("i.idx"))),
              (std::vector<std::string>{"./r//c.bmp", "./r//d.bmp", work.file("p/a.bmp"), "p/a.bmp"}));

    // An older index: root p relative, an imported entry below it and one under no root.
    ASSERT_EQ(runSearch(work, "index src.idx p").status, 0);
    ASSERT_EQ(runSearch(work, "import src.idx cd.txt --prefix p/").status, 0);
    ASSERT_EQ(runSearch(work, "import src.idx cd.txt --prefix r/").status, 0);
    writeRelative(work, "src.idx", "old.idx", {"p"}, [](const std::string&) { return true; });
    r = runSearch(work, "index old.idx p");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "old.idx: p -> " + work.file("p") +
                         "\nImages: 0 new, 0 updated, 1 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    EXPECT_EQ(pathsOf(read(work.file("old.idx"))),
              (std::vector<std::string>{work.file("p/a.bmp"), work.file("p/c.bmp"), work.file("p/d.bmp"), "r/c.bmp",
                                        "r/d.bmp"}));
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
