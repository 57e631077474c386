// cedd-search as a user runs it: index, import and verify on fixtures made here.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <xxhash.h>

#include "collection/index_file.h"
#include "support/bmp_writer.h"
#include "support/descriptor_limit.h"
#include "support/run_capture.h"
#include "support/program_run.h"
#include "support/search_run.h"

using namespace collection;

namespace {

// Path -> descriptor line of the index, as cedd would write it ("LEVELS -> NAME" with the path).
std::map<std::string, std::string> linesOf(const std::string& indexPath)
{
    IndexFile index;
    std::string error;
    // Only the EXPECT forms can be used here, since a fatal ASSERT needs a function that returns
    // void. When the open fails, the failure is recorded and the caller still gets a map.
    EXPECT_TRUE(index.open(indexPath, error)) << error;
    EXPECT_TRUE(index.verify(error)) << error;
    std::map<std::string, std::string> lines;
    for (std::uint64_t i = 0; i < index.count(); ++i) {
        std::string levels;
        // Turns each level, a number from 0 to 7, into its digit, which gives the same text as
        // cedd's own 144 characters and lets both sides be compared as strings.
        for (int b = 0; b < kLevelBytes; ++b) levels += char('0' + index.levels(i)[b]);
        lines[std::string(index.path(i))] = levels;
    }
    return lines;
}

// Runs cedd itself on dir with work as its current directory, then reads the ReviDIZI.txt it
// leaves there into the same shape as linesOf. The keys are the names as cedd writes them, so a
// caller has to put the directory in front before looking one up in the index.
std::map<std::string, std::string> ceddLines(const TempDir& work, const std::string& dir)
{
    ProgramLaunch cedd;
    cedd.program = CEDD_PROGRAM;
    cedd.args = {dir};
    cedd.dir = work.path;
    EXPECT_EQ(runProgram(cedd).status, 0);
    std::map<std::string, std::string> lines;
    std::istringstream in(readText(work.file("ReviDIZI.txt")));
    // A descriptor line is 144 levels, the 4 characters " -> " and a name of at least one
    // character, so it is longer than 148. Testing the length first also keeps compare from
    // throwing on a short line. Lines of another form, such as blank ones or the time, are
    // dropped.
    for (std::string line; std::getline(in, line);)
        if (line.size() > 148 && line.compare(144, 4, " -> ") == 0) lines[line.substr(148)] = line.substr(0, 144);
    return lines;
}

// A picture whose three channels vary at different rates, with each value wrapped to a byte by its
// cast. At x = 40, y = 3 blue is 283 - 256 = 27, green is 4 * 40 + 0 = 160 and red is (3 + 0) % 2
// * 200 + 20 = 220.
Bgr pattern(unsigned x, unsigned y)
{
    return {static_cast<unsigned char>(x * 7 + y), static_cast<unsigned char>((x / 9) * 40 + y / 5),
            static_cast<unsigned char>(((x / 13 + y / 17) % 2) * 200 + 20)};
}

// Sets the access and the modification time alike. The ASSERT leaves only this helper when it
// fails: the calling test records the failure and goes on.
void setMtime(const std::string& path, long long seconds, long nanoseconds)
{
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SearchProgram, DescriptorsAreCeddsLines)
{
    // The samples, and sizes up to cedd's cap of 1024 pixels per sub-block.
    const TempDir work, pictures;
    writeFile(pictures.file("small.bmp"), makeBmp(80, 80, pattern));
    // Neither side is a multiple of 80, so the part left over on the right and at the bottom comes
    // into play.
    writeFile(pictures.file("odd.bmp"), makeBmp(1031, 777, pattern));
    // 2639 is one short of 33 * 80, so the picture is cut to 32 * 80 = 2560 on each side. A
    // sub-block is then 32 * 32 = 1024 pixels, exactly the cap.
    writeFile(pictures.file("cap.bmp"), makeBmp(2639, 2639, pattern));
    for (const std::string& dir : {std::string(CEDD_SAMPLES), pictures.path}) {
        const std::map<std::string, std::string> cedd = ceddLines(work, dir);
        const SearchRun r = runSearch(work, "index i.idx '" + dir + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        const std::map<std::string, std::string> indexed = linesOf(work.file("i.idx"));
        ASSERT_EQ(cedd.size(), dir == CEDD_SAMPLES ? 3u : 3u);
        for (const auto& [name, levels] : cedd) {
            // cedd names the files relative to the directory it was given, while the index holds
            // whole paths, hence the join.
            const auto it = indexed.find(dir + "/" + name);
            ASSERT_NE(it, indexed.end()) << name;
            EXPECT_EQ(it->second, levels) << name;
        }
        // The next directory is then indexed from nothing instead of being added to this one's
        // entries.
        std::filesystem::remove(work.file("i.idx"));
    }
}

TEST(SearchProgram, IncrementalRunsOpenOnlyWhatChanged)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p/sub"));
    // Every picture gets the same fixed time, so that a file rewritten later can be given back
    // exactly the size and time the index has on record.
    const auto picture = [&](const std::string& name, unsigned w, unsigned h) {
        writeFile(work.file(name), makeBmp(w, h, pattern));
        setMtime(work.file(name), 1700000000, 123456789);
    };
    picture("p/a.bmp", 160, 160);
    picture("p/sub/b.bmp", 240, 160);
    picture("p/c.bmp", 160, 240);
    SearchRun r = runSearch(work, "index i.idx p");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Images: 3 new, 0 updated, 0 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    const std::map<std::string, std::string> first = linesOf(work.file("i.idx"));
    EXPECT_EQ(first.size(), 3u);
    IndexFile index;
    std::string error;
    ASSERT_TRUE(index.open(work.file("i.idx"), error));
    // Entry 0 is p/a.bmp, the first path in sorted order. The index keeps one number of
    // nanoseconds: 1700000000 * 1000000000 + 123456789.
    EXPECT_EQ(index.entry(0).mtimeNs, 1700000000123456789);
    EXPECT_EQ(index.entry(0).width, 160u);
    index.close();

    // Unchanged: same size and time, so a file is not read even when its content differs.
    const std::string before = readText(work.file("i.idx"));
    // All black, but with the width and height of the first a.bmp and so with the same file size.
    // Together with the restored time, nothing short of reading the file can tell the two apart.
    std::vector<unsigned char> other = makeBmp(160, 160, [](unsigned, unsigned) { return Bgr{0, 0, 0}; });
    writeFile(work.file("p/a.bmp"), other);
    setMtime(work.file("p/a.bmp"), 1700000000, 123456789);
    // "./p/" must come to the same root as "p". If it were taken for another one, the three
    // pictures would not count as unchanged.
    r = runSearch(work, "index i.idx ./p/");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Images: 0 new, 0 updated, 3 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    // Compares the bytes and not only the entries, so a run that finds nothing to do must leave an
    // identical file.
    EXPECT_EQ(readText(work.file("i.idx")), before);

    // Touched by one nanosecond: described again. Removed, added.
    setMtime(work.file("p/a.bmp"), 1700000000, 123456790);
    std::filesystem::remove(work.file("p/sub/b.bmp"));
    picture("p/sub/d.bmp", 320, 80);
    r = runSearch(work, "index i.idx p");
    EXPECT_EQ(r.status, 0) << r.err;
    // d.bmp is the new one, a.bmp the updated one, c.bmp the unchanged one and b.bmp the removed
    // one. The black content of a.bmp is read only now, which is why its levels differ from the
    // first run further down.
    EXPECT_EQ(r.err, "Images: 1 new, 1 updated, 1 unchanged, 1 removed, 0 skipped, 0 failed, 0 other files\n");
    const std::map<std::string, std::string> now = linesOf(work.file("i.idx"));
    ASSERT_EQ(now.size(), 3u);
    // Entry paths are absolute, whichever way the root was typed.
    EXPECT_NE(now.at(work.file("p/a.bmp")), first.at(work.file("p/a.bmp")));
    EXPECT_EQ(now.at(work.file("p/c.bmp")), first.at(work.file("p/c.bmp")));
    EXPECT_EQ(now.count(work.file("p/sub/b.bmp")), 0u);
    EXPECT_EQ(now.count(work.file("p/sub/d.bmp")), 1u);

    // Another root leaves p's entries alone; a root that cannot be walked removes nothing, and a
    // run whose every PATH is missing changes nothing at all.
    std::filesystem::create_directories(work.file("q"));
    picture("q/e.bmp", 80, 80);
    r = runSearch(work, "index i.idx q");
    // The counts cover the roots of this run only: p's three entries are still in the index but
    // are not among the unchanged.
    EXPECT_EQ(r.err, "Images: 1 new, 0 updated, 0 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    std::filesystem::rename(work.file("p"), work.file("p-away"));
    // One root is gone and one is there. The missing root counts as one failure and gives exit
    // status 1, while q is walked as usual.
    r = runSearch(work, "index i.idx p q");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "p: No such file or directory\n"
                     "Images: 0 new, 0 updated, 1 unchanged, 0 removed, 0 skipped, 1 failed, 0 other files\n");
    // Three entries from p, whose directory is gone, and one from q.
    EXPECT_EQ(linesOf(work.file("i.idx")).size(), 4u);
    const std::string held = readText(work.file("i.idx"));
    r = runSearch(work, "index i.idx p");
    // With no root left to walk this is a run error, status 2, unlike the run above where q still
    // could be walked.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "p: No such file or directory\n"
                     "cedd-search: none of the PATHs exists; i.idx was not changed\n");
    EXPECT_EQ(readText(work.file("i.idx")), held);
    EXPECT_EQ(linesOf(work.file("i.idx")).size(), 4u);
    IndexFile roots;
    ASSERT_TRUE(roots.open(work.file("i.idx"), error));
    // The index also records which roots were walked. p stays among them although its later walks
    // failed, and the roots come in path order.
    ASSERT_EQ(roots.rootCount(), 2u);
    EXPECT_EQ(roots.root(0), work.file("p"));
    EXPECT_EQ(roots.root(1), work.file("q"));
}

TEST(SearchProgram, EachOutcomeWithItsExitStatus)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/good.bmp"), makeBmp(160, 80, pattern));
    // One pixel too narrow: 80 is the smallest side accepted, and the height of 200 does not make
    // up for the width of 79.
    writeFile(work.file("p/tiny.bmp"), makeBmp(79, 200, pattern));
    // The header still announces 160 x 160 pixels, but the file ends after 1000 bytes.
    BmpOptions cut;
    cut.truncateTo = 1000;
    writeFile(work.file("p/cut.bmp"), makeBmp(160, 160, pattern, cut));
    writeFile(work.file("p/text.jpg"), {'h', 'i'});

    // Skipped only: 0. Failed files: 1, after the index is written without them.
    SearchRun r = runSearch(work, "index i.idx p --exclude 'cut*' --exclude text.jpg");
    EXPECT_EQ(r.status, 0) << r.err;
    // Notes come in path order, then the summary. The three skipped files are the two excluded
    // ones and tiny.bmp, and a skipped file does not raise the exit status.
    EXPECT_EQ(r.err, "p/cut.bmp: excluded by --exclude cut*\n"
                     "p/text.jpg: excluded by --exclude text.jpg\n"
                     "p/tiny.bmp: narrower or lower than 80 pixels\n"
                     "Images: 1 new, 0 updated, 0 unchanged, 0 removed, 3 skipped, 0 failed, 0 other files\n")
        << r.err;
    r = runSearch(work, "index i.idx p");
    EXPECT_EQ(r.status, 1);
    // Without the two patterns the same files are opened and fail, which gives status 1. tiny.bmp
    // is still only skipped, so the counts are 1 skipped and 2 failed.
    EXPECT_EQ(r.err, "p/cut.bmp: truncated: shorter than its header says\n"
                     "p/text.jpg: not a picture this program reads: its first bytes are none of JPEG, PNG, "
                     "BMP, WebP, TIFF, GIF, HEIF, AVIF or JPEG XL\n"
                     "p/tiny.bmp: narrower or lower than 80 pixels\n"
                     "Images: 0 new, 0 updated, 1 unchanged, 0 removed, 1 skipped, 2 failed, 0 other files\n");
    EXPECT_EQ(linesOf(work.file("i.idx")).size(), 1u);

    // Run errors: 2, and the index is left as it was.
    const std::string before = readText(work.file("i.idx"));
    // Each row is a command line and the message it must produce. The quotes in the rows with ''
    // matter, since they hand the program an argument that is there but empty, which differs from
    // one that is missing.
    const struct {
        const char* args;
        std::string err;   // its first line
    } kRunErrors[] = {
        {"index", "cedd-search index: INDEX PATH... expected, none given\n"},
        {"index i.idx", "cedd-search index: INDEX and at least one PATH (or --files-from LIST) expected\n"},
        {"index i.idx p --memory", "cedd-search index: --memory needs a value (BYTES)\n"},
        {"index i.idx p --memory lots",
         "cedd-search index: --memory takes a number of bytes of at least 1 (K, M, G or T may follow), not 'lots'\n"},
        {"index i.idx p --max-pixels 0", "cedd-search index: --max-pixels takes a whole number of at least 1, not '0'\n"},
        {"index i.idx p --bogus", "cedd-search index: unknown option '--bogus' (write ./--bogus for a file of that name)\n"},
        {"index i.idx ''", "cedd-search index: an empty INDEX or PATH\n"},
        {"index '' p", "cedd-search index: an empty INDEX or PATH\n"},
        {"frobnicate", "cedd-search: unknown command frobnicate\n"},
        {"verify", "cedd-search verify: INDEX expected, none given\n"},
        {"import i.idx", "cedd-search import: INDEX FILE... expected, 1 given\n"},
    };
    for (const auto& k : kRunErrors) {
        r = runSearch(work, k.args);
        EXPECT_EQ(r.status, 2) << k.args;
        // Takes the text up to and including the first newline, so that any further lines are left
        // out of the comparison. Without a newline, find gives npos, npos + 1 wraps to 0 and the
        // empty result fails to match.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), k.err) << k.args;
    }
    {
        // The test takes the lock itself and keeps it while the program runs, so the program meets
        // a lock held by another process. The braces end the life of held before the runs further
        // down.
        IndexLock held;
        std::string error;
        ASSERT_EQ(held.acquire(work.file("i.idx"), error), IndexLock::Result::Locked);
        r = runSearch(work, "index i.idx p");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "i.idx: locked by another run; nothing was changed\n");
        r = runSearch(work, "import i.idx out.txt");
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(readText(work.file("i.idx")), before);

    // A damaged or foreign INDEX is refused by index, import and verify.
    std::string damaged = before;
    // Flips one bit near the end and leaves the length as it was, so the damage can be noticed
    // only from the content.
    damaged[damaged.size() - 3] ^= 1;
    writeFile(work.file("bad.idx"), {damaged.begin(), damaged.end()});
    writeFile(work.file("foreign.idx"), {'P', 'K', 3, 4});
    for (const char* name : {"bad.idx", "foreign.idx"}) {
        const std::string was = readText(work.file(name));
        for (const std::string& args : {std::string("index ") + name + " p", std::string("verify ") + name}) {
            r = runSearch(work, args);
            EXPECT_EQ(r.status, 2) << args;
            // rfind with position 0 tries the start of the text only, so this asks whether the
            // message begins with the name of the index as it was typed.
            EXPECT_EQ(r.err.rfind(std::string(name) + ": ", 0), 0u) << r.err;
        }
        // Refusing must not repair or replace the file: its bytes are the same after both
        // commands.
        EXPECT_EQ(readText(work.file(name)), was);
    }
    r = runSearch(work, "verify i.idx");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "i.idx: intact, 1 entry, 1 walked root, shard 0/1\n");
}

TEST(SearchProgram, ImportTakesCeddFilesFromEitherPlatform)
{
    const TempDir work;
    const std::string a(144, '1'), b(144, '7'), c = std::string(143, '0') + "5";
    // The file has Windows line ends, and its lines are numbered for the notes below: 1 and 3 are
    // good, 2 is cedd's message about a large picture, 4 has 143 levels, 5 has 145 and 6 lacks the
    // space and name after the arrow. The blank lines and the time close it as cedd does.
    const std::string windows = a + " -> a.bmp\r\n" + "Image big.bmp is too big. The number of pixels has to be "
                                "lower than 6.553.600 .\r\n" + b + " -> b b.bmp\r\n" +
                                std::string(143, '2') + " -> short.bmp\r\n" + a + "8 -> long.bmp\r\n" +
                                std::string(144, '3') + " ->\r\n" + "\r\n\r\n\r\ntime=1.5\r\n";
    writeFile(work.file("win.txt"), {windows.begin(), windows.end()});
    const std::string unix_ = c + " -> a.bmp\n" + std::string(144, '9') + " -> nine.bmp\n\n\n\ntime=0.25\n";
    writeFile(work.file("unix.txt"), {unix_.begin(), unix_.end()});

    SearchRun r = runSearch(work, "import i.idx win.txt unix.txt missing.txt --prefix photos/");
    EXPECT_EQ(r.status, 1);
    // The four malformed lines are 4, 5 and 6 of win.txt and 2 of unix.txt. The too-big message,
    // the blank lines and the time are passed over without a note. Two paths come out of three
    // good lines, hence 2 imported and 1 replaced. The missing file does not stop the others from
    // being imported.
    EXPECT_EQ(r.err, "win.txt:4: only 143 levels, a descriptor line has 144\n"
                     "win.txt:5: more than 144 levels\n"
                     "win.txt:6: the 144 levels are not followed by \" -> \"\n"
                     "unix.txt:1: photos/a.bmp replaces the line at win.txt:1\n"
                     "unix.txt:2: character 1 is not a level 0 to 7\n"
                     "missing.txt: No such file or directory\n"
                     "Lines: 2 imported, 1 replaced, 4 malformed\n");
    std::map<std::string, std::string> lines = linesOf(work.file("i.idx"));
    // The prefix is put in front of the name as plain text. For photos/a.bmp the later line wins,
    // so it has the levels c of unix.txt and not a.
    EXPECT_EQ(lines, (std::map<std::string, std::string>{{"photos/a.bmp", c}, {"photos/b b.bmp", b}}));

    // A walk never removes imported entries, even under its root; a later import replaces them.
    std::filesystem::create_directories(work.file("photos"));
    writeFile(work.file("photos/new.bmp"), makeBmp(80, 80, pattern));
    r = runSearch(work, "index i.idx photos");
    EXPECT_EQ(r.status, 0) << r.err;
    // The two imported entries and the picture just walked. Neither imported path exists as a file
    // under photos, yet the walk leaves both in place.
    EXPECT_EQ(linesOf(work.file("i.idx")).size(), 3u);
    // The path is written out in full this time, as the import below is given no prefix.
    const std::string again = a + " -> photos/a.bmp\n";
    writeFile(work.file("again.txt"), {again.begin(), again.end()});
    r = runSearch(work, "import i.idx again.txt");
    EXPECT_EQ(r.status, 0);
    // The note names the index as the place of the old entry, where a collision within one import
    // names the file and line.
    EXPECT_EQ(r.err, "again.txt:1: photos/a.bmp replaces the entry already in the index\n"
                     "Lines: 0 imported, 1 replaced, 0 malformed\n");
    lines = linesOf(work.file("i.idx"));
    EXPECT_EQ(lines.at("photos/a.bmp"), a);
    IndexFile index;
    std::string error;
    ASSERT_TRUE(index.open(work.file("i.idx"), error));
    // An imported path stays as written (relative), beside the walk's absolute ones.
    ASSERT_EQ(index.path(1), "photos/a.bmp");
    EXPECT_TRUE(index.entry(1).imported());
    // The absolute path comes first because '/' sorts before the 'p' of photos.
    EXPECT_EQ(index.path(0), work.file("photos/new.bmp"));
}

TEST(SearchProgram, AnImportFileThatCannotBeReadToItsEndChangesNothing)
{
    const TempDir work;
    const std::string good = std::string(144, '1') + " -> a.bmp\n";
    writeFile(work.file("good.txt"), {good.begin(), good.end()});
    // Makes an index that the failing imports below must leave alone.
    SearchRun r = runSearch(work, "import i.idx good.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> before = linesOf(work.file("i.idx"));
    // A line longer than any descriptor line of a path the system takes (a stream without line
    // ends, a file that is no descriptor file), and a file that fails while read (a directory).
    const std::string endless = std::string(144, '2') + " -> " + std::string(std::size_t(1) << 20, 'x') + "\n";
    // The line starts with 144 good levels and an arrow, then goes on for 1 MiB of name. Its
    // beginning is in order, so only its length can get it refused.
    writeFile(work.file("endless.txt"), {endless.begin(), endless.end()});
    std::filesystem::create_directories(work.file("folder.txt"));
    for (const char* bad : {"endless.txt", "folder.txt"}) {
        SCOPED_TRACE(bad);
        // good.txt comes first, so the failure is met after lines have already been read. They
        // must not be written on their own.
        r = runSearch(work, std::string("import i.idx good.txt ") + bad);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(linesOf(work.file("i.idx")), before);
        // An import that gives up does not print the summary, which would suggest that its lines
        // were taken.
        EXPECT_EQ(r.err.find("Lines:"), std::string::npos) << r.err;
    }
    // r still holds the last run of the loop, so this check depends on folder.txt being the last
    // name in the list.
    EXPECT_NE(r.err.find("folder.txt: Is a directory"), std::string::npos) << r.err;
    r = runSearch(work, "import i.idx endless.txt");
    EXPECT_NE(r.err.find("endless.txt:1: longer than a descriptor line"), std::string::npos) << r.err;
}

// An index before the import with entries of its own (sizes, file ids), and descriptor files
// whose paths come in no order, repeat within a file and across files and replace some of the
// index's, with malformed lines among them. Seeded: the same lines on every run.
struct ImportFixture {
    // Written to base.idx, from which each test makes its own copies.
    IndexContents before;
    // Names relative to the work directory, in the order they must be imported: where a path
    // repeats, the last line wins.
    std::vector<std::string> files;
    std::map<std::string, std::string> expected;   // path -> levels after the import
    std::set<std::string> beforePaths, replacedBefore;   // the index's paths, and those a line replaces
    std::size_t replaced = 0;                      // lines that replace an entry or a line
};

// Builds the index and the descriptor files, and plays the import through in expected as it goes.
// The names in the files carry no directory, so an import has to be run with the prefix p/ for its
// result to match expected.
ImportFixture makeImportFixture(const TempDir& work, int filesCount, int linesPerFile, int pathSpace)
{
    ImportFixture f;
    f.before.roots = {"/photos"};
    for (int i = 0; i < 300; ++i) {
        IndexEntry e;
        // 37 and 1000 have no common factor, so the 300 names are all different while their order
        // jumps about: i = 27 gives 999 and i = 28 gives 36.
        e.path = "p/" + std::to_string(i * 37 % 1000) + ".jpg";
        for (int b = 0; b < kLevelBytes; ++b) e.levels[b] = std::uint8_t((i + b) % 8);
        e.info = {std::uint64_t(1000 + i), std::int64_t(i) * 1000000, 640, 480};
        // The file id marks an entry as one that came from before the import. Imported lines carry
        // none, so a test can tell from it whether an entry was kept or replaced.
        e.extra.has = EntryExtra::kFileId;
        e.extra.device = 9, e.extra.inode = std::uint64_t(i + 1);
        f.before.entries.push_back(e);
        f.beforePaths.insert(e.path);
        std::string digits;
        for (const std::uint8_t l : e.levels) digits += char('0' + l);
        f.expected[e.path] = digits;
    }
    std::string error;
    EXPECT_TRUE(writeIndex(work.file("base.idx"), f.before, error)) << error;
    // The C++ standard fixes the numbers mt19937 draws from a seed. Taking them modulo a range
    // keeps the result the same with any library, which the distribution classes do not promise.
    std::mt19937 pick(20261226);
    for (int n = 0; n < filesCount; ++n) {
        std::string text;
        for (int line = 0; line < linesPerFile; ++line) {
            if (line % 997 == 5) {
                text += "12x -> bad.jpg\n";
                continue;
            }
            std::string levels(kLevelBytes, '0');
            for (char& c : levels) c = char('0' + pick() % 8);
            // The base index has names below 1000 only. With a pathSpace of 100,000 a draw meets
            // one of its 300 paths in 0.3 percent of cases, so 24,000 lines replace around 70 of
            // them, besides repeating each other.
            const std::string name = std::to_string(pick() % unsigned(pathSpace)) + ".jpg";
            text += levels + " -> " + name + "\n";
            // Must come before expected is updated below. count gives 1 if the index or an earlier
            // line already has the path and 0 otherwise, so replaced grows by one for each line
            // that displaces something.
            f.replaced += f.expected.count("p/" + name);
            // A set, so a path of the index that several lines hit is held once, while replaced
            // counts each of those lines.
            if (f.beforePaths.count("p/" + name)) f.replacedBefore.insert("p/" + name);
            f.expected["p/" + name] = levels;
        }
        f.files.push_back("lines" + std::to_string(n) + ".txt");
        writeFile(work.file(f.files.back()), {text.begin(), text.end()});
    }
    return f;
}

TEST(SearchProgram, AnImportThatSpillsSortedRunsWritesTheSameIndexAndNotes)
{
    const TempDir work;
    const ImportFixture f = makeImportFixture(work, 2, 12000, 100000);
    std::string names;
    for (const std::string& file : f.files) names += " " + file;
    // 3 MiB holds some 5,000 of the 24,000 lines: the small run spills several sorted runs.
    SearchRun runs[2];
    // The same import twice, each into its own copy of base.idx: once with the default memory and
    // once with too little to hold all lines.
    const char* const kRuns[2][2] = {{"whole.idx", ""}, {"spilled.idx", " --memory 3M"}};
    for (int k = 0; k < 2; ++k) {
        std::filesystem::copy_file(work.file("base.idx"), work.file(kRuns[k][0]));
        runs[k] = runSearch(work, std::string("import ") + kRuns[k][0] + names + " --prefix p/" + kRuns[k][1]);
        // Status 1 comes from the malformed lines in the files and does not mean that the import
        // failed.
        EXPECT_EQ(runs[k].status, 1) << kRuns[k][1] << runs[k].err.substr(0, 300);
    }
    // The notes have to match in order as well as in wording, although the second run meets its
    // lines by way of sorted runs.
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(readText(work.file("spilled.idx")), readText(work.file("whole.idx")));
    EXPECT_EQ(linesOf(work.file("whole.idx")), f.expected);
    const std::string& err = runs[0].err;
    std::size_t notes = 0;
    // Counts the notes by their verb. The spaces and the final s keep the word "replaced" in the
    // summary from being counted too.
    for (std::size_t at = err.find(" replaces "); at != std::string::npos; at = err.find(" replaces ", at + 1)) ++notes;
    EXPECT_EQ(notes, f.replaced);
    EXPECT_NE(err.find("lines1.txt:6: character 3 is not a level 0 to 7\n"), std::string::npos) << err.substr(0, 300);
    // The entries of the index as it was keep what they held; those replaced hold none of it.
    IndexFile index;
    std::string error;
    ASSERT_TRUE(index.open(work.file("whole.idx"), error)) << error;
    EXPECT_EQ(index.root(0), "/photos");
    for (std::uint64_t i = 0; i < index.count(); ++i) {
        const std::string path(index.path(i));
        // Kept means that the path was in the index before and that no line named it. Any other
        // entry, whether new or replaced, must look imported and have no file id left over from
        // its predecessor.
        const bool kept = f.beforePaths.count(path) && !f.replacedBefore.count(path);
        EXPECT_EQ(index.has(i), kept ? EntryExtra::kFileId : 0) << path;
        EXPECT_EQ(index.entry(i).imported(), !kept) << path;
    }
    // No run is left beside the index.
    for (const auto& e : std::filesystem::directory_iterator(work.path))
        EXPECT_EQ(e.path().filename().string().find(".cedd-partial-"), std::string::npos) << e.path();
}

TEST(SearchProgram, AKilledSpillingImportLeavesTheIndexAndTheNextRunClearsUp)
{
    const TempDir work;
    const ImportFixture f = makeImportFixture(work, 1, 150000, 1000000);
    const std::string base = readText(work.file("base.idx"));
    // Lists what is in the directory apart from the files the test knows of: the two indexes, the
    // lock, the input and the captured output. Any other file the test makes has to be removed
    // before this is called, or it counts as a stray.
    const auto strays = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(work.path)) {
            const std::string name = e.path().filename().string();
            if (name != "base.idx" && name != "i.idx" && name != "i.idx.lock" && name != "lines0.txt" &&
                name != "out.txt" && name != "err.txt")
                names.push_back(name);
        }
        return names;
    };
    std::filesystem::copy_file(work.file("base.idx"), work.file("i.idx"));
    // One import left to finish gives the bytes that a complete run must produce. The status is 1
    // because of the malformed lines in lines0.txt.
    ASSERT_EQ(runSearch(work, "import i.idx lines0.txt --prefix p/ --memory 4M").status, 1);
    const std::string done = readText(work.file("i.idx"));
    ASSERT_NE(done, base);
    // The seed differs from run to run, so the kills fall at other moments each time. It is
    // printed so that the delays of a failing run can be drawn again.
    const unsigned seed = unsigned(std::random_device{}());
    std::printf("kill trials seeded %u\n", seed);
    std::mt19937 pick(seed);
    // Microseconds, so a kill comes at any point from the start up to 0.4 seconds in.
    std::uniform_int_distribution<int> delay(0, 400000);
    int left = 0;
    for (int trial = 0; trial < 8; ++trial) {
        // Each trial starts from the old index again, since an earlier run may have replaced it.
        std::filesystem::copy_file(work.file("base.idx"), work.file("i.idx"), std::filesystem::copy_options::overwrite_existing);
        ProgramLaunch l;
        l.program = CEDD_SEARCH_PROGRAM;
        l.args = {"import", "i.idx", "lines0.txt", "--prefix", "p/", "--memory", "4M"};
        l.dir = work.path;
        Running run(l);
        usleep(useconds_t(delay(pick)));
        // SIGKILL cannot be caught, so the program gets no chance to remove its temporary files.
        kill(run.pid(), SIGKILL);
        run.finish(60);
        const std::string now = readText(work.file("i.idx"));
        // Nothing but the two complete states is accepted. Which of them it is depends on whether
        // the kill came before or after the new file took the old one's place.
        EXPECT_TRUE(now == base || now == done) << "trial " << trial << ", seed " << seed;
        // Adds one when the trial left anything behind. The number is only printed and not
        // checked, because a kill may also fall before the first temporary file or after the last.
        left += !strays().empty();
        // The next run that writes the index removes what the killed one left, and no one else's.
        std::ofstream(work.file("i.idx.cedd-partial-mine")) << "the user's";
        const std::string one = std::string(kLevelBytes, '1') + " -> one.jpg\n";
        writeFile(work.file("one.txt"), {one.begin(), one.end()});
        EXPECT_EQ(runSearch(work, "import i.idx one.txt").status, 0);
        // one.txt is not among the names strays knows, so it has to go before the next check.
        std::filesystem::remove(work.file("one.txt"));
        // The user's file has the same beginning as the program's temporary files and must
        // survive, so the start of a name alone is not enough to have a file removed.
        EXPECT_EQ(strays(), std::vector<std::string>{"i.idx.cedd-partial-mine"}) << "seed " << seed;
        // Otherwise it would be found as a stray in the next trial and add to left.
        std::filesystem::remove(work.file("i.idx.cedd-partial-mine"));
    }
    std::printf("%d of 8 killed imports left files behind\n", left);
}

TEST(SearchProgram, AKilledRunLeavesTheOldIndex)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    for (int i = 0; i < 40; ++i) writeFile(work.file("p/" + std::to_string(i) + ".bmp"), makeBmp(800, 640, pattern));
    // Replaces the first of the large pictures with a small one, which alone makes up the old
    // index. The later runs have 39 large pictures to work through.
    writeFile(work.file("p/0.bmp"), makeBmp(80, 80, pattern));
    ASSERT_EQ(runSearch(work, "index i.idx p/0.bmp").status, 0);
    const std::string before = readText(work.file("i.idx"));
    // Killed at a few moments of the run: the index is always the old one or a complete new one.
    for (const int ms : {5, 20, 60}) {
        ProgramLaunch l;
        l.program = CEDD_SEARCH_PROGRAM;
        l.args = {"index", "i.idx", "p"};
        l.dir = work.path;
        Running run(l);
        // A pid of -1 handed to kill would signal every process the user may signal, so the test
        // stops here if the start failed.
        ASSERT_GT(run.pid(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        kill(run.pid(), SIGKILL);
        run.finish();
        const std::string after = readText(work.file("i.idx"));
        // An unchanged index is fine at any delay. A changed one must open, verify and hold all 40
        // pictures, so a partly filled index fails here.
        if (after != before) {
            EXPECT_EQ(linesOf(work.file("i.idx")).size(), 40u) << "killed after " << ms << " ms";
        }
    }
    // The next run clears what a killed one left beside the index.
    ASSERT_LE(runSearch(work, "index i.idx p").status, 1);
    for (const auto& e : std::filesystem::directory_iterator(work.path))
        EXPECT_EQ(e.path().filename().string().find("i.idx.cedd-partial-"), std::string::npos) << e.path();
}

TEST(SearchProgram, ConsoleFailuresAndClosedStreams)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    // Closed standard streams: the run goes on and writes its index (it has no output).
    EXPECT_EQ(runShell(work.path, "'" CEDD_SEARCH_PROGRAM "' index c.idx p <&- >&- 2>&-").status, 0);
    // With standard error closed as well the run cannot tell of any trouble, so the index is the
    // only sign that it did its work.
    EXPECT_EQ(linesOf(work.file("c.idx")).size(), 1u);
    // Reports that cannot be written: exit 2, though the index is written.
    EXPECT_EQ(runShell(work.path, "'" CEDD_SEARCH_PROGRAM "' index f.idx p 2>/dev/full").status, 2);
    // The status of 2 speaks of the report only: the picture is in the index all the same.
    EXPECT_EQ(linesOf(work.file("f.idx")).size(), 1u);
    // Out of descriptors: a run error that leaves the index as it was.
    writeFile(work.file("p/b.bmp"), makeBmp(80, 80, pattern));
    const std::string before = readText(work.file("c.idx"));
    // Four descriptors: the standard streams and the lock, none left for the rest.
    EXPECT_EQ(indexWithDescriptors(CEDD_SEARCH_PROGRAM, work.path, 4, "c.idx", "p"), 2);
    // The status alone would fit other run errors as well. The text shows that the shortage of
    // descriptors was the cause.
    EXPECT_NE(readText(work.file("err.txt")).find("Too many open files"), std::string::npos)
        << readText(work.file("err.txt"));
    EXPECT_EQ(readText(work.file("c.idx")), before);
}

// Output that cannot be written is a run error of every command that has any, said once in
// one form; a reader that goes away ends a search or help quietly. A command that writes
// nothing on standard output does not care where it leads.
TEST(SearchProgram, OutputThatCannotBeWrittenIsARunError)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    writeFile(work.file("p/b.bmp"), makeBmp(80, 80, pattern));
    ASSERT_EQ(runSearch(work, "index c.idx p").status, 0);
    // Leaves the plan that the resolve row below reads. a.bmp and b.bmp are the same picture, so
    // there is a group to plan for.
    ASSERT_EQ(runSearch(work, "duplicates c.idx --groups --plan d.plan").status, 0);
    std::ofstream(work.file("ReviDIZI.txt")) << std::string(144, '1') << " -> x.bmp\n";
    enum class Way { Closed, Full, NoReader };
    // The rows run in this order in one directory, each of them three times, so a command has to
    // work on what the earlier ones left there. Port 0 lets the system choose a free port for
    // serve.
    const struct {
        std::vector<std::string> args;
        // writes says that the command uses standard output at all. quietWhenReaderGone matters
        // only where writes is true, and then only for the pipe without a reader.
        bool writes, quietWhenReaderGone;
    } kCommands[] = {
        {{"index", "c.idx", "p"}, false, false},
        {{"import", "i.idx", "ReviDIZI.txt"}, false, false},
        {{"merge", "m.idx", "c.idx", "--replace"}, false, false},
        {{"export", "c.idx", "e"}, false, false},
        {{"verify", "c.idx"}, true, false},
        {{"query", "c.idx", "p/a.bmp"}, true, true},
        {{"duplicates", "c.idx"}, true, true},
        {{"resolve", "d.plan", "--trash"}, true, false},
        {{"serve", "c.idx", "--port", "0"}, true, false},
        {{"help"}, true, true},
        {{"help", "query"}, true, true},
        {{"index", "--help"}, true, true},
        {{"--version"}, true, true},
    };
    // name appears in the trace of a failure, and reason is the system's text for the error that
    // writing meets in this way.
    const struct {
        Way way;
        const char* name;
        const char* reason;
    } kWays[] = {{Way::Closed, "closed", "Bad file descriptor"},
                 {Way::Full, "/dev/full", "No space left on device"},
                 {Way::NoReader, "a pipe without reader", "Broken pipe"}};
    for (const auto& c : kCommands) {
        for (const auto& w : kWays) {
            std::string shown;
            for (const std::string& a : c.args) shown += a + " ";
            SCOPED_TRACE(shown + "with standard output " + w.name);
            ProgramLaunch launch;
            launch.program = CEDD_SEARCH_PROGRAM;
            launch.args = c.args;
            launch.dir = work.path;
            int pipeEnds[2] = {-1, -1};
            // Closed in the child before the program starts, so the program begins without a
            // descriptor 1.
            if (w.way == Way::Closed) launch.inChild = [] { close(1); };
            if (w.way == Way::Full) launch.outTo = "/dev/full";
            if (w.way == Way::NoReader) {
                ASSERT_EQ(pipe(pipeEnds), 0);
                close(pipeEnds[0]);   // gone before the first write
                // The program gets the write end of a pipe that nobody can read, so even its first
                // write fails.
                launch.outFd = pipeEnds[1];
            }
            const Finished f = runProgram(launch, 60);
            // The test's own copy of the write end. The -1 it starts with tells the ways that made
            // no pipe from the one that did.
            if (pipeEnds[1] >= 0) close(pipeEnds[1]);
            // Three outcomes: a command without output succeeds and says nothing about it, a
            // reader that left ends some commands quietly with 0, and everything else is a run
            // error with the one message and the system's reason.
            if (!c.writes) {
                EXPECT_EQ(f.status, 0) << f.err;
                EXPECT_EQ(f.err.find("could not be written"), std::string::npos) << f.err;
            } else if (w.way == Way::NoReader && c.quietWhenReaderGone) {
                EXPECT_EQ(f.status, 0);
                EXPECT_EQ(f.err, "");
            } else {
                EXPECT_EQ(f.status, 2);
                EXPECT_EQ(f.err, std::string("cedd-search: the output could not be written: ") + w.reason + "\n");
            }
        }
    }
    EXPECT_TRUE(std::filesystem::exists(work.file("p/b.bmp"))) << "the dry run changed nothing";
}

// Runs cedd-search index in dir as user nobody (permissions bind it, even when the tests run
// as root); returns the exit status and leaves standard error in err.txt.
int indexAsNobody(const TempDir& dir, const char* index, const char* path)
{
    ProgramLaunch l;
    l.program = copyForAnyUser(dir, CEDD_SEARCH_PROGRAM);
    l.name = "cedd-search";
    l.args = {"index", index, path};
    l.dir = dir.path;
    l.errTo = "err.txt";
    // The group is changed first, because after setuid the process has no right left to change it.
    // If either call fails the child exits with 125, which none of the expected statuses 0, 1 and
    // 2 can be taken for. When the tests do not run as root the user stays as it is.
    l.inChild = [] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    };
    return runProgram(l).status;
}

TEST(SearchProgram, ADirectoryThatTakesNoNewFileIsRefusedBeforeTheWorkAndOneThatCannotBeReadIsReported)
{
    const TempDir work;
    namespace fs = std::filesystem;
    // The user nobody must be able to write err.txt here and to reach the directories below.
    fs::permissions(work.path, fs::perms::all);
    fs::create_directories(work.file("p"));
    fs::create_directories(work.file("ro"));
    fs::create_directories(work.file("wo"));
    fs::permissions(work.file("ro"), fs::perms::all);
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, pattern));
    // A first run while ro is still open to all, so that the index and its lock file exist before
    // the directory is closed to new files.
    ASSERT_EQ(indexAsNobody(work, "ro/t.idx", "p"), 0) << readText(work.file("err.txt"));
    const std::string before = readText(work.file("ro/t.idx"));
    // A changed picture and one that fails: in a directory that takes no new file neither is
    // looked at, the run stops at once.
    writeFile(work.file("p/b.bmp"), makeBmp(96, 80, pattern));
    writeFile(work.file("p/bad.jpg"), {0xFF, 0xD8, 0xFF, 0});
    fs::permissions(work.file("ro"), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // With the lock file open to everyone the run gets past the lock, and the refusal can come
    // only from the directory.
    fs::permissions(work.file("ro/t.idx.lock"), fs::perms::all);
    EXPECT_EQ(indexAsNobody(work, "ro/t.idx", "p"), 2);
    // bad.jpg is not mentioned, which shows that the run ended before it opened any picture.
    EXPECT_EQ(readText(work.file("err.txt")),
              "ro/t.idx: cannot create a temporary file beside it: Permission denied; nothing was changed\n");
    EXPECT_EQ(readText(work.file("ro/t.idx")), before);

    // A directory that can be written but not read: the index is written, and what could not
    // be done beside it is said.
    fs::permissions(work.file("wo"), fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
    // Others may now create files in wo but not list it. Looking for leftovers and syncing the
    // directory both need to open it for reading, so both are reported, while writing the index
    // itself works.
    EXPECT_EQ(indexAsNobody(work, "wo/t.idx", "p"), 1);
    EXPECT_EQ(readText(work.file("err.txt")),
              "wo/t.idx: what a killed run may have left beside it was not looked for: its directory cannot be "
              "searched (Permission denied)\n"
              "p/bad.jpg: truncated: premature end of JPEG file\n"
              "wo/t.idx: the directory could not be synced (Permission denied): the new file may not last a crash\n"
              "Images: 2 new, 0 updated, 0 unchanged, 0 removed, 0 skipped, 1 failed, 0 other files\n");
    fs::permissions(work.file("wo"), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(work.file("wo/t.idx")));
}

TEST(SearchProgram, PermissionsDeniedFailTheFileAndKeepWhatIsBelowADirectory)
{
    const TempDir work;
    namespace fs = std::filesystem;
    fs::permissions(work.path, fs::perms::all);   // nobody writes the index and err.txt here
    fs::create_directories(work.file("p/locked"));
    writeFile(work.file("p/ok.bmp"), makeBmp(80, 80, pattern));
    writeFile(work.file("p/locked/kept.bmp"), makeBmp(160, 80, pattern));
    fs::permissions(work.file("p"), fs::perms::all);
    // Puts both pictures into the index while everything can still be read.
    ASSERT_EQ(indexAsNobody(work, "i.idx", "p"), 0) << readText(work.file("err.txt"));
    writeFile(work.file("p/secret.bmp"), makeBmp(80, 80, pattern));
    fs::permissions(work.file("p/secret.bmp"), fs::perms::none);
    fs::permissions(work.file("p/locked"), fs::perms::none);
    const int status = indexAsNobody(work, "i.idx", "p");
    // Opens the directory again right after the run, with the status put aside first, so that it
    // is accessible whatever the checks below find.
    fs::permissions(work.file("p/locked"), fs::perms::owner_all);
    EXPECT_EQ(status, 1);
    const std::string err = readText(work.file("err.txt"));
    // The two failures are the directory and secret.bmp. kept.bmp is counted neither as unchanged
    // nor as removed, as its directory could not be looked into.
    EXPECT_EQ(err, "p/locked: Permission denied\n"
                   "p/secret.bmp: cannot open: permission denied\n"
                   "Images: 0 new, 0 updated, 1 unchanged, 0 removed, 0 skipped, 2 failed, 0 other files\n");
    const std::map<std::string, std::string> lines = linesOf(work.file("i.idx"));
    // ok.bmp and kept.bmp. The file that could not be opened gets no entry.
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.count(work.file("p/locked/kept.bmp")), 1u);
}

TEST(SearchProgram, ProgressLineOnTheForegroundTerminal)
{
    // Enough pictures for over a second on one core: hard links to one small file.
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    writeFile(work.file("one.bmp"), makeBmp(80, 80, pattern));
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kFiles = 2500;   // the sanitizers slow each file down some tenfold
#else
    constexpr int kFiles = 25000;
#endif
    // Each link is a path of its own and so an image of its own to the index, while the disk holds
    // the pixels once.
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(link(work.file("one.bmp").c_str(), work.file("p/" + std::to_string(i) + ".bmp").c_str()), 0);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t;
    tcgetattr(slave, &t);
    // Raw mode turns off the terminal's output processing. Otherwise each newline would reach the
    // master side as "\r\n" and the summary would not match.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    ProgramLaunch l;
    l.program = CEDD_SEARCH_PROGRAM;
    l.args = {"index", "i.idx", "p"};
    l.dir = work.path;
    l.outTo = "/dev/null";
    l.errFd = slave;
    // The terminal is the run's own, in its foreground, and the run on one core.
    l.inChild = [] {
        // A process can take a controlling terminal only as the leader of a session that has none,
        // so setsid must come before the ioctl. The ioctl acts on descriptor 2, which is the slave
        // side by then.
        setsid();
        ioctl(2, TIOCSCTTY, 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        sched_setaffinity(0, sizeof one, &one);
    };
    Running run(l);
    ASSERT_GT(run.pid(), 0);
    // The test's own copy has to be closed, or reading from the master would never end: it ends
    // once no process holds the slave side open.
    close(slave);
    std::string err;
    char buffer[4096];
    // Reads while the program is running and waits for it only afterwards. The terminal's buffer
    // is small, and a program whose output nobody takes would stop when it is full. On Linux the
    // end shows as a read error and not as 0, so both end the loop.
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) err.append(buffer, std::size_t(got));
    close(master);
    EXPECT_EQ(run.finish().status, 0);
    const std::string summary =
        "Images: " + std::to_string(kFiles) + " new, 0 updated, 0 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n";
    // Stops here if the output is too short, since the subtractions below would wrap around for a
    // text shorter than the summary.
    ASSERT_GE(err.size(), summary.size());
    EXPECT_EQ(err.substr(err.size() - summary.size()), summary) << err;
    // The total after the slash is part of the progress line only, so finding it shows that
    // progress was displayed.
    EXPECT_NE(err.find("/" + std::to_string(kFiles) + " images, "), std::string::npos) << err;
    // Erased before the summary: nothing of it is left on the summary's line.
    const std::size_t lastLine = err.size() - summary.size();
    // Starts at the last carriage return before the summary and skips blanks, returns and the
    // characters of the erase sequence. The first other character must be the start of the
    // summary. Remains of the progress line would be found earlier, and with no return at all the
    // search gives npos, which fails as well.
    EXPECT_EQ(err.find_first_not_of(" \r\x1b[K", err.rfind('\r', lastLine - 1)), lastLine) << err;
}

}  // namespace

TEST(SearchProgram, EntriesKeepFileIdHashAndLayoutAndAnOldIndexIsUpgraded)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("s"));
    // The version-1 index of the three samples under "s", with the files as it describes them.
    for (const char* name : {"astronaut.bmp", "chelsea.bmp", "coffee.bmp"})
        std::filesystem::copy_file(std::string(CEDD_SAMPLES) + "/" + name, work.file(std::string("s/") + name));
    std::filesystem::copy_file(CEDD_INDEX_SEEDS "/samples.idx", work.file("i.idx"));
    std::string error;
    {
        IndexFile old;
        ASSERT_TRUE(old.open(work.file("i.idx"), error)) << error;
        for (std::uint64_t i = 0; i < old.count(); ++i) {
            const EntryInfo e = old.entry(i);
            ASSERT_EQ(std::filesystem::file_size(work.file(std::string(old.path(i)))), e.size);
            // Copying gave the files new times. They are set back to those in the index, split
            // into seconds and nanoseconds, or the run below would count the pictures as updated.
            setMtime(work.file(std::string(old.path(i))), e.mtimeNs / 1000000000, long(e.mtimeNs % 1000000000));
        }
    }
    const std::map<std::string, std::string> before = linesOf(work.file("i.idx"));
    // Every command reads it as it is.
    EXPECT_EQ(runSearch(work, "verify i.idx").status, 0);
    EXPECT_EQ(runSearch(work, "duplicates i.idx --min 0.1").status, 0);
    // The 22 characters are the 15 of the heading, a newline and the 6 of the score. A picture
    // looked up in the index it belongs to finds itself first, at 1.0000.
    EXPECT_EQ(runSearch(work, "query i.idx @s/coffee.bmp -k 1").out.substr(0, 22), "# @s/coffee.bmp\n1.0000");

    // The next run reads each file once more for what it lacks; the files are unchanged. Its
    // relative root is made absolute from where the run is, with its entries.
    SearchRun r = runSearch(work, "index i.idx s");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "i.idx: s -> " + work.file("s") + "\n"
                     "Images: 0 new, 0 updated, 3 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    std::map<std::string, std::string> absolute;
    // The levels must be those of the old index, now under absolute paths: the upgrade adds to the
    // entries and does not change their descriptors.
    for (const auto& [path, levels] : before) absolute[work.file(path)] = levels;
    EXPECT_EQ(linesOf(work.file("i.idx")), absolute);
    IndexFile index;
    ASSERT_TRUE(index.open(work.file("i.idx"), error)) << error;
    EXPECT_EQ(index.formatVersion(), 2u);
    for (std::uint64_t i = 0; i < index.count(); ++i) {
        const std::string path(index.path(i));
        SCOPED_TRACE(path);
        const EntryExtra x = index.extra(i);
        EXPECT_EQ(x.has, EntryExtra::kAll);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(x.device, std::uint64_t(st.st_dev));
        EXPECT_EQ(x.inode, std::uint64_t(st.st_ino));
        const std::string bytes = readText(path);
        XXH128_canonical_t expected;
        // The canonical form has a fixed byte order, so the 16 bytes can be compared on any
        // machine. The hash is taken over the whole file, header included, and not over the
        // pixels.
        XXH128_canonicalFromHash(&expected, XXH3_128bits(bytes.data(), bytes.size()));
        EXPECT_EQ(std::memcmp(x.hash, expected.digest, 16), 0);
    }
    index.close();
    // Then incremental again: nothing read, nothing written.
    const std::string upgraded = readText(work.file("i.idx"));
    r = runSearch(work, "index i.idx s");
    EXPECT_EQ(r.err, "Images: 0 new, 0 updated, 3 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    // Once the entries have all their extras, a further run leaves the file identical to the byte.
    EXPECT_EQ(readText(work.file("i.idx")), upgraded);

    // The layout: a picture red above, blue below, 170 x 100 (kept area 160 x 80).
    std::filesystem::create_directories(work.file("t"));
    // The kept area starts at the top left corner. Its 80 rows are split in the middle by y < 40,
    // and the lowest 20 rows of the picture are cut off.
    writeFile(work.file("t/halves.bmp"), makeBmp(170, 100, [](unsigned, unsigned y) {
                  return y < 40 ? Bgr{0, 0, 255} : Bgr{255, 0, 0};
              }));
    // A file moved to a new inode keeps its entry but not its old inode number.
    std::filesystem::copy_file(work.file("s/chelsea.bmp"), work.file("s/chelsea.new"));
    // Read before the rename, while the name still leads to the old file. The copy existed beside
    // the original, so its inode number is sure to differ.
    const std::int64_t chelseaTime = [&] {
        struct stat st;
        stat(work.file("s/chelsea.bmp").c_str(), &st);
        return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }();
    std::filesystem::rename(work.file("s/chelsea.new"), work.file("s/chelsea.bmp"));
    // Gives the new file the old one's time, so size and time agree with the entry and only the
    // inode number tells them apart. It therefore counts as unchanged below.
    setMtime(work.file("s/chelsea.bmp"), chelseaTime / 1000000000, long(chelseaTime % 1000000000));
    r = runSearch(work, "index i.idx s t");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Images: 1 new, 0 updated, 3 unchanged, 0 removed, 0 skipped, 0 failed, 0 other files\n");
    ASSERT_TRUE(index.open(work.file("i.idx"), error)) << error;
    struct stat st;
    ASSERT_EQ(stat(work.file("s/chelsea.bmp").c_str(), &st), 0);
    EXPECT_EQ(index.path(1), work.file("s/chelsea.bmp"));
    EXPECT_EQ(index.extra(1).inode, std::uint64_t(st.st_ino));
    // In path order the three samples under s take 0 to 2, with chelsea.bmp at 1, and the picture
    // under t follows at 3.
    ASSERT_EQ(index.path(3), work.file("t/halves.bmp"));
    const std::uint8_t* layout = index.layout(3);
    // The layout is an 8 x 8 grid with 4 bytes for each cell, stored row by row. Each cell covers
    // 20 x 10 pixels of the 160 x 80 kept, so the 40 red rows fill four rows of cells, 0 to 31.
    // The first three bytes are red, green and blue, and the fourth is 255 throughout.
    for (int cell = 0; cell < 64; ++cell) {
        const bool top = cell < 32;
        EXPECT_EQ(layout[4 * cell], top ? 255 : 0) << cell;
        EXPECT_EQ(layout[4 * cell + 1], 0) << cell;
        EXPECT_EQ(layout[4 * cell + 2], top ? 0 : 255) << cell;
        EXPECT_EQ(layout[4 * cell + 3], 255) << cell;
    }
}
