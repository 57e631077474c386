/*
 * Checks descriptor scoring, its vector kernels, the index queries, the duplicate search and the
 * export against plain answers worked out by hand or by brute force. Most tests build Items, write
 * them to an index in a temporary directory with writeTestIndex, call the command line in this
 * process through run, and compare its text with text built from scoreOf and a stable sort over
 * byPath. Others call the kernels, the colour tree or the pair list directly, with the portable
 * kernel or a single thread as the reference. The random inputs come from generators with fixed
 * seeds, so a failing case comes back on the next run. A few end-to-end tests start the built
 * program through a shell, to see real files, pipes and devices.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "collection/index_file.h"
#include "main/search/subcommands.h"
#include "search/colour_tree.h"
#include "search/dot.h"
#include "search/duplicates.h"
#include "search/image_query.h"
#include "search/output.h"
#include "search/parallel.h"
#include "search/scan.h"
#include "search/score.h"
#include "support/bmp_writer.h"
#include "support/picture_writer.h"
#include "support/program_run.h"
#include "support/run_capture.h"

using namespace search;

namespace {

// Text output with each tab-separated field that is a date ("2024-05-01 12:34:56") as DATE.
std::string maskDates(const std::string& text)
{
    // A field is judged when the tab or newline after it arrives. The newline added to the text
    // flushes the last field in the same way and is taken off again at the end, so "a\t2024-05-01
    // 12:34:56" becomes "a\tDATE" and text without a final newline stays without one.
    std::string out, field;
    const auto isDate = [](const std::string& f) {
        static const char kShape[] = "dddd-dd-dd dd:dd:dd";
        // sizeof counts the terminating zero, hence the 1 taken off: the shape is 19 characters,
        // and a field of another length is no date. With the lengths equal, the loop below can
        // index both strings alike.
        if (f.size() != sizeof kShape - 1) return false;
        // A 'd' in the shape takes any digit, and other characters must match as they stand. Just
        // the form is tested, so "9999-99-99 99:99:99" would be masked too.
        for (size_t k = 0; k < f.size(); ++k)
            if (kShape[k] == 'd' ? !(f[k] >= '0' && f[k] <= '9') : f[k] != kShape[k]) return false;
        return true;
    };
    for (const char c : text + '\n') {
        if (c == '\t' || c == '\n') {
            out += isDate(field) ? "DATE" : field;
            out += c;
            field.clear();
        } else {
            field += c;
        }
    }
    out.pop_back();
    return out;
}

using Levels = std::vector<uint8_t>;   // kLevels bytes

// Bins are not range checked, so a caller must keep them below kLevels. A bin named twice keeps
// the later level.
Levels levelsOf(std::initializer_list<std::pair<int, int>> set)   // (bin, level) pairs, the rest 0
{
    Levels l(kLevels, 0);
    for (const auto& [bin, level] : set) l[bin] = uint8_t(level);
    return l;
}

// One character for each level, the form in which the command line takes a descriptor as a query.
// It reads back as long as levels stay below 10: a level of 10 would come out as ':'.
std::string digits(const Levels& l)
{
    std::string s;
    for (const uint8_t v : l) s += char('0' + v);
    return s;
}

// One entry of a test index: its path, its kLevels levels and what is known of the file. The info
// is zeroed unless a test fills it, which stands for a file of unknown size, date and dimensions.
struct Item {
    std::string path;
    Levels levels;
    collection::EntryInfo info{};
};

// Writes the items as an index in dir and returns its path. The items may come in any order; a
// test that needs the order of the written index sorts its own copy with byPath. Two indexes in
// one directory need different names, or the later one replaces the earlier.
std::string writeTestIndex(const TempDir& dir, const std::vector<Item>& items, const std::string& name = "test.idx",
                           const std::vector<std::string>& roots = {})
{
    collection::IndexContents c;
    c.roots = roots;
    for (const Item& item : items) {
        collection::IndexEntry e;
        e.path = item.path;
        // Copies the whole vector into the entry's fixed array, so an item must hold no more than
        // kLevels levels.
        std::copy(item.levels.begin(), item.levels.end(), e.levels);
        e.info = item.info;
        c.entries.push_back(std::move(e));
    }
    std::string error;
    const std::string path = dir.file(name);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // the path. After a failed write the test goes on, and its later checks fail as well.
    EXPECT_TRUE(collection::writeIndex(path, c, error)) << error;
    return path;
}

std::string readAll(std::FILE* f)
{
    // The stream was last written to. It has to be flushed and repositioned before it may be read,
    // and the rewind also makes the text start at its first byte.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

// What a run left behind. The members' order matters, since run fills them from a braced list: the
// status first, then both texts.
struct Result {
    int status;
    std::string out, err;
};

// The command line's front end in this process: the command's name, then its words.
Result run(const std::string& command, const std::vector<std::string>& args, DotKernel kernel = bestDotKernel(),
           int threads = 4)
{
    // Real streams rather than strings, as the front end writes to FILE pointers. The temporary
    // files have no name to clean up and vanish when they are closed below.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    frontend::FrontEnd cx;
    cx.out = out;
    cx.err = err;
    cx.kernel = kernel;
    cx.threads = threads;
    std::vector<std::string> words{command};
    words.insert(words.end(), args.begin(), args.end());
    // A braced list is evaluated from left to right, so the command has finished before either
    // stream is read. As ordinary function arguments the three could run in any order, and the
    // texts might be read empty.
    Result r{frontend::runCommandLine(words, cx), readAll(out), readAll(err)};
    std::fclose(out);
    std::fclose(err);
    return r;
}

// Random descriptors in clusters of near-copies: a base and copies with a few levels moved by one.
std::vector<Item> clusteredItems(size_t count, unsigned seed)
{
    // The generator's numbers are reduced with % instead of a standard distribution. The sequence
    // of mt19937 is fixed by the standard while that of the distributions is not, so the same seed
    // gives the same items with any library.
    std::mt19937 rng(seed);
    std::vector<Item> items;
    Levels base(kLevels);
    for (size_t i = 0; i < count; ++i) {
        // Index 0 meets the first condition, so the base is filled before its first use. After
        // that a cluster runs for at most seven items and often ends earlier, by the one chance in
        // five.
        if (i % 7 == 0 || rng() % 5 == 0) {
            // Sparse like real descriptors: most bins empty, a few high.
            for (uint8_t& v : base) v = rng() % 3 == 0 ? uint8_t(rng() % 8) : 0;
        }
        Levels l = base;
        // Up to five nudges, which may hit the same bin more than once. With none, the item is an
        // exact copy of its base, and that is where many of the pairs scoring 1 come from.
        for (unsigned c = rng() % 6; c > 0; --c) {
            uint8_t& v = l[rng() % kLevels];
            // Keeps the level within 0 to 7: an empty bin can just rise to 1 and a full one just
            // fall to 6, while a 4 becomes 3 or 5.
            v = uint8_t(v == 0 ? 1 : v == 7 ? 6 : v + (rng() % 2 ? 1 : -1));
        }
        // Index 0 is a multiple of 97 too, so the first item is all zero in every set made here.
        // Tests that query with items[0] therefore ask with the zero descriptor, which scores 1
        // against other zero entries and 0 against the rest.
        if (i % 97 == 0) std::fill(l.begin(), l.end(), 0);   // a few all-zero entries
        char name[32];
        // The random number makes the path order unlike the order of making, so a mix-up of
        // positions and ranks shows. The item's index added at the end keeps paths apart when two
        // numbers coincide.
        std::snprintf(name, sizeof name, "img/%05u.jpg", unsigned(rng() % 100000));
        items.push_back({std::string(name) + "-" + std::to_string(i), l, {}});
    }
    return items;
}

// The items in byte order of their paths, as the index holds them.
std::vector<Item> byPath(std::vector<Item> items)
{
    // std::string compares its characters as unsigned bytes, so a path with bytes above 0x7F sorts
    // after the ASCII ones whatever the sign of char.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.path < b.path; });
    return items;
}

// Empty when both texts are equal, else their line counts and the first line that differs.
std::string firstDifference(const std::string& got, const std::string& want)
{
    if (got == want) return "";
    size_t line = 1, at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) line += got[at++] == '\n';
    // Finds the line around the first difference by looking back from just before it. Both texts
    // are equal up to there, so the line starts at the same place in both. When one text is the
    // start of the other, the shorter one gives an empty line.
    const auto lineAt = [&](const std::string& s) {
        const size_t begin = s.rfind('\n', at == 0 ? 0 : at - 1);
        const size_t from = begin == std::string::npos || at == 0 ? 0 : begin + 1;
        return s.substr(from, s.find('\n', from) - from);
    };
    return "line " + std::to_string(line) + ": got '" + lineAt(got) + "', want '" + lineAt(want) + "' (" +
           std::to_string(std::count(got.begin(), got.end(), '\n')) + " lines, want " +
           std::to_string(std::count(want.begin(), want.end(), '\n')) + ")";
}

// The reference score of the tests: the plain dot of the pair and of each side with itself, turned
// into a fraction x·y / (x·x + y·y - x·y). It uses none of the vector kernels, so it can judge
// them.
Score scoreOf(const Levels& x, const Levels& y)
{
    return tanimoto(dot(x.data(), y.data()), dot(x.data(), x.data()), dot(y.data(), y.data()));
}

}  // namespace

// Holds scores to fractions worked out on paper, the zero vectors among them, and checks that
// swapping the two sides changes nothing.
TEST(Score, TanimotoOfHandWorkedPairs)
{
    // Identical: 9 + 49 = 58, so 58 / (58 + 58 - 58) = 58/58. Disjoint: 0 / (9 + 9 - 0) = 0/18.
    // Two zero vectors would give 0/0 and are defined as 1/1, while one zero vector against
    // another one scores 0.
    const struct {
        const char* name;
        Levels x, y;
        uint32_t num, den;
    } kCases[] = {
        {"identical", levelsOf({{0, 3}, {50, 7}}), levelsOf({{0, 3}, {50, 7}}), 58, 58},
        {"disjoint", levelsOf({{0, 3}}), levelsOf({{1, 3}}), 0, 18},
        {"both zero", levelsOf({}), levelsOf({}), 1, 1},
        {"one zero", levelsOf({{143, 1}}), levelsOf({}), 0, 1},
        // x·y = 2·1 + 1·3 = 5, x·x = 5, y·y = 10: 5 / (5 + 10 - 5) = 1/2.
        {"half", levelsOf({{0, 2}, {1, 1}}), levelsOf({{0, 1}, {1, 3}}), 5, 10},
        {"all sevens", Levels(kLevels, 7), Levels(kLevels, 7), kMaxNorm, kMaxNorm},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Score s = scoreOf(c.x, c.y);
        // Compared as values and not member by member, so a score may come in other terms than the
        // case writes, such as 1/2 for 5/10.
        EXPECT_EQ(compare(s, Score{c.num, c.den}), 0) << s.num << "/" << s.den;
        EXPECT_EQ(compare(scoreOf(c.y, c.x), s), 0);
    }
}

TEST(Score, ExactComparisonAndSixDecimalsRoundedHalfUp)
{
    // Fractions are ordered by value whatever their terms. The second case differs by about 2 in
    // 10^8, which a single-precision float cannot tell apart, and 0/5 equals 0/1 although the
    // denominators differ.
    EXPECT_EQ(compare({1, 2}, {2, 4}), 0);
    EXPECT_EQ(compare({7055, 7056}, {7054, 7055}), 1);   // 1 - 1/7056 > 1 - 1/7055
    EXPECT_EQ(compare({0, 5}, {0, 1}), 0);

    // The eighth parts of a millionth are where rounding rules part. 1/128 is exactly 0.0078125:
    // half up gives 0.007813, while rounding half to even, as printf commonly does, would give
    // 0.007812.
    const struct {
        uint32_t num, den;
        const char* text;
    } kCases[] = {
        {1, 1, "1.000000"},      {0, 7, "0.000000"},       {1, 3, "0.333333"},
        {2, 3, "0.666667"},      {1, 128, "0.007813"},     // 0.0078125: a half, rounded up
        {3, 128, "0.023438"},    {127, 128, "0.992188"},   // 0.9921875
        {1, 8, "0.125000"},      {14111, 14112, "0.999929"}, {1, 14112, "0.000071"},
        {13, 14112, "0.000921"},   // 0.00092120...: just above a half-millionth boundary
    };
    for (const auto& c : kCases) EXPECT_EQ(formatScore({c.num, c.den}), c.text) << c.num << "/" << c.den;
}

// The parser takes plain decimals above 0 and up to 1, and the parsed threshold is compared with a
// score without rounding.
TEST(Score, ThresholdsParseAsExactDecimals)
{
    // Leading and trailing zeros, a missing whole part and a bare final point are accepted. Zero
    // itself, more than 1, signs, exponents, spaces, commas and text without a digit are refused.
    const struct {
        const char* text;
        bool valid;
    } kCases[] = {{"0.95", true}, {".9", true},  {"1", true},    {"1.000", true}, {"0001", true},
                  {"0.5000", true}, {"1.", true}, {"0", false},  {"0.000", false}, {"1.01", false},
                  {"2.5", false}, {"", false},   {".", false},  {"abc", false},  {"-0.5", false},
                  {"1e-1", false}, {" 0.5", false}, {"0,5", false}};
    for (const auto& c : kCases) {
        // A fresh object for each text, so nothing parsed before can carry over into a refused
        // case.
        Threshold t;
        EXPECT_EQ(t.parse(c.text), c.valid) << "'" << c.text << "'";
    }

    // Cases on both sides of exact ties. 19/20 reaches 0.95 and 18/19 = 0.947... does not. A
    // double would round 0.5000000000000000000000001 to 0.5 and wrongly let 5/10 reach it; the
    // digits of 1/3 test the same thing for a fraction without an end.
    const struct {
        const char* threshold;
        Score score;
        bool reached;
    } kReach[] = {
        {"0.95", {19, 20}, true},  {"0.95", {18, 19}, false}, {"0.95", {1, 1}, true},
        {"0.5", {5, 10}, true},    {"0.5000000000000000000000001", {5, 10}, false},
        {"0.333333", {1, 3}, true}, {"0.3333333333333333333333333334", {1, 3}, false},
        {"0.3333333333333333333333333333", {1, 3}, true}, {"1", {7055, 7056}, false},
        {"1", {3, 3}, true},       {"0.0000001", {1, 14112}, true}, {"0.0001", {1, 14112}, false},
    };
    for (const auto& c : kReach) {
        Threshold t;
        // ASSERT, as reachedBy means nothing on a threshold that did not parse.
        ASSERT_TRUE(t.parse(c.threshold));
        EXPECT_EQ(t.reachedBy(c.score), c.reached) << c.threshold << " by " << c.score.num << "/" << c.score.den;
    }
}

// Every kernel; those this processor does not run are left out, and named. (Not in gtest's own
// skip words, which ctest would take for the whole test skipped.)
const DotKernel kAllKernels[] = {DotKernel::Portable, DotKernel::Avx2, DotKernel::Vnni};

// Asks the processor at run time, so one build of the tests serves machines with and without the
// vector instructions. The list keeps the order of kAllKernels, and a kernel left out is noted
// again at each call.
std::vector<DotKernel> kernelsThatRun()
{
    std::vector<DotKernel> kernels;
    for (const DotKernel kernel : kAllKernels) {
        if (kernelRuns(kernel))
            kernels.push_back(kernel);
        else
            std::printf("note: the %s kernel is left out: this processor does not run it\n", kernelName(kernel));
    }
    return kernels;
}

// Holds every runnable kernel to the plain dot over counts below, at and above multiples of eight,
// so that both the full groups and the leftovers are met.
TEST(Dot, SimdAndPortableKernelsGiveTheSameIntegers)
{
    std::mt19937 rng(7);
    for (const DotKernel kernel : kernelsThatRun())
        for (const size_t count : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(64), size_t(203)}) {
            SCOPED_TRACE(std::string(kernelName(kernel)) + ", count " + std::to_string(count));
            std::vector<uint8_t> entries(count * kLevels);
            // The first entry and, below, the first query are all 7. Their dot is 144 · 49 = 7056,
            // the largest there can be, so a sum that overflows or saturates on the way would show
            // here.
            for (size_t i = 0; i < entries.size(); ++i) entries[i] = i < kLevels ? 7 : uint8_t(rng() % 8);
            std::vector<uint8_t> q(3 * kLevels);
            for (size_t i = 0; i < q.size(); ++i) q[i] = i < kLevels ? 7 : uint8_t(rng() % 8);
            const QueryPack pack(q.data(), 3);
            // The dots lie query by query: the dot of query j with entry e is at j * count + e.
            // The norms hold one value for each entry.
            std::vector<uint16_t> norms(count), dots(3 * count);
            // The call returns the levels it read, ORed together. Levels of 0 to 7 use the low
            // three bits, and the all-7 entry sets them all, so the answer is exactly 7.
            EXPECT_EQ(dotBlock(kernel, entries.data(), count, pack, norms.data(), dots.data()), 7);
            for (size_t e = 0; e < count; ++e) {
                EXPECT_EQ(norms[e], dot(&entries[e * kLevels], &entries[e * kLevels]));
                for (size_t j = 0; j < 3; ++j) EXPECT_EQ(dots[j * count + e], dot(&q[j * kLevels], &entries[e * kLevels]));
            }
            EXPECT_EQ(norms[0], kMaxNorm);
            // A level above 7 shows in the returned bits.
            entries[count * kLevels - 1] = 9;
            // 9 is binary 1001, so its bit 8 must survive in the returned bits. The changed byte
            // is the last one of the last entry, where a kernel that skips its leftovers would
            // miss it.
            EXPECT_EQ(dotBlock(kernel, entries.data(), count, pack, norms.data(), dots.data()) & 8, 8);
        }
}

// One entry against gathered candidates, as the exact check of duplicates takes them: counts
// of none, one and more, zero and all-7 levels on both sides.
TEST(Dot, GatheredCandidatesGiveThePlainDots)
{
    std::mt19937 rng(11);
    // Row 0 is all zero, row 1 all at the largest level, and forty random rows follow.
    std::vector<Levels> rows = {Levels(kLevels, 0), Levels(kLevels, kMaxLevel)};
    for (int r = 0; r < 40; ++r) {
        Levels levels(kLevels);
        for (uint8_t& level : levels) level = uint8_t(rng() % 8);
        rows.push_back(levels);
    }
    for (const DotKernel kernel : kernelsThatRun())
        for (const size_t x : {size_t(0), size_t(1), size_t(2)})
            for (const size_t count : {size_t(0), size_t(1), size_t(5), rows.size()}) {
                SCOPED_TRACE(std::string(kernelName(kernel)) + ", row " + std::to_string(x) + ", count " + std::to_string(count));
                std::vector<const uint8_t*> ys;
                // Starts at row 1, so a count of one takes the all-7 row. The zero row comes up as
                // a candidate just at the full count, when the index wraps round to it at the end.
                for (size_t k = 0; k < count; ++k) ys.push_back(rows[(k + 1) % rows.size()].data());
                // Filled with a number that is not a dot of these rows, since no dot exceeds 7056.
                // A place the kernel forgets to write therefore shows as 12345.
                std::vector<uint32_t> got(count, 12345), want;
                for (const uint8_t* y : ys) want.push_back(dot(rows[x].data(), y));
                // A count of 0 is among the cases: the call must then write nothing and leave both
                // lists empty.
                dotsOf(kernel, rows[x].data(), ys.data(), count, got.data());
                EXPECT_EQ(got, want);
            }
}

TEST(Dot, TilesGiveTheDotsAndNormsOfThePlainKernel)
{
    // Entry 0 all 7 (the largest norm), entry 1 all zero; query 0 all 7, query 1 all zero. Query
    // counts that fill the passes of four (AVX2) and twelve (VNNI) queries and ones that do not;
    // entry counts that fill a tile, a half and neither (the end of a range, where the bytes
    // beyond count belong to no entry and must count as zero).
    std::mt19937 rng(5);
    // Whole buffers for a full tile and for 25 queries. Smaller counts take their beginning, so
    // the bytes behind a short tile hold real levels, and a kernel that reads past count gives a
    // value other than zero.
    std::vector<uint8_t> entries(kTileEntries * kLevels), q(25 * kLevels);
    for (uint8_t& v : entries) v = uint8_t(rng() % 8);
    for (uint8_t& v : q) v = uint8_t(rng() % 8);
    std::fill(entries.begin(), entries.begin() + kLevels, 7);
    std::fill(entries.begin() + kLevels, entries.begin() + 2 * kLevels, 0);
    std::fill(q.begin(), q.begin() + kLevels, 7);
    std::fill(q.begin() + kLevels, q.begin() + 2 * kLevels, 0);
    for (const DotKernel kernel : kernelsThatRun())
        for (const size_t queryCount : {size_t(1), size_t(4), size_t(5), size_t(12), size_t(13), size_t(25)}) {
            const TileQueries queries(q.data(), queryCount);
            for (const size_t count : {size_t(1), size_t(16), size_t(17), size_t(31), kTileEntries}) {
                SCOPED_TRACE(std::string(kernelName(kernel)) + ", " + std::to_string(queryCount) + " queries, " +
                             std::to_string(count) + " entries");
                EntryTile tile;
                uint32_t norms[kTileEntries];
                std::vector<uint32_t> dots(queryCount * kTileEntries);
                uint8_t seen = 0;
                // Turns count entries into the tile's own layout, fills in their norms and adds
                // the levels met to seen. The dots below read the tile and no longer the entries.
                makeTile(kernel, entries.data(), count, tile, norms, seen);
                tileDots(kernel, tile, queries, dots.data());
                EXPECT_EQ(seen, 7);
                // Runs over all places of the tile and not just the first count. Norms and dots of
                // the unused places must be zero, because the steps that follow work on whole
                // tiles.
                for (size_t e = 0; e < kTileEntries; ++e) {
                    const uint8_t* x = &entries[e * kLevels];
                    EXPECT_EQ(norms[e], e < count ? dot(x, x) : 0u) << e;
                    for (size_t j = 0; j < queryCount; ++j)
                        EXPECT_EQ(dots[j * kTileEntries + e], e < count ? dot(&q[j * kLevels], x) : 0u) << e << " " << j;
                }
                EXPECT_EQ(norms[0], kMaxNorm);
                EXPECT_EQ(dots[0], kMaxNorm);
                // The same dots with the bar's test at once, the test as the portable one's of them:
                // queries 0 and 1 at a bar of 1, which all-7 against all-7 and zero against zero
                // reach exactly, the others from 1/5 to 4/5.
                std::vector<uint32_t> queryNorms(queryCount), masks(queryCount), fusedDots(dots.size());
                // The bars vary with the query: 1 for the first two, then by (1 + j % 4) / 5, so
                // 3/5 for query 2, 4/5 for 3, 1/5 for 4 and 2/5 for 5. A kernel that takes the bar
                // of a neighbouring query gives a wrong mask.
                std::vector<Score> bars(queryCount);
                for (size_t j = 0; j < queryCount; ++j) {
                    queryNorms[j] = dot(&q[j * kLevels], &q[j * kLevels]);
                    bars[j] = j < 2 ? Score{1, 1} : Score{uint32_t(1 + j % 4), 5};
                }
                // Does the work of tileDots and tileAtLeast in one call. Its dots must equal the
                // separate ones, and bit e of masks[j] must say whether entry e reaches the bar of
                // query j.
                tileDotsAtLeast(kernel, tile, queries, norms, queryNorms.data(), bars.data(), fusedDots.data(),
                                masks.data());
                EXPECT_EQ(fusedDots, dots);
                for (size_t j = 0; j < queryCount; ++j)
                    EXPECT_EQ(masks[j], tileAtLeast(DotKernel::Portable, &dots[j * kTileEntries], norms, queryNorms[j],
                                                    bars[j].num, bars[j].den))
                        << j;
                // The portable test is itself the reference above, so one bit is checked on its
                // own: all-7 against all-7 scores 7056/7056 and reaches the bar of 1.
                EXPECT_EQ(masks[0] & 1u, 1u);
            }
        }
    // A level above 7 shows in the bits of the tile it is in, in its last bin of its last entry,
    // and not when it lies beyond the tile's entries.
    for (const DotKernel kernel : kernelsThatRun()) {
        SCOPED_TRACE(kernelName(kernel));
        std::vector<uint8_t> high(entries);
        // The last bin of the entry at index 16. A tile of 17 entries holds it and a tile of 16
        // ends just before it.
        high[17 * kLevels - 1] = 9;
        EntryTile tile;
        uint32_t norms[kTileEntries];
        uint8_t seen = 0;
        makeTile(kernel, high.data(), 17, tile, norms, seen);
        EXPECT_EQ(seen & 8, 8);
        // Levels gather in seen, so it starts again at zero. Otherwise the bit found in the tile
        // of 17 entries could still stand after the tile of 16.
        seen = 0;
        makeTile(kernel, high.data(), 16, tile, norms, seen);
        EXPECT_EQ(seen, 7);
    }
    // The bar: a score at least num / den, ties and two zero vectors in, just below out.
    uint32_t dots[kTileEntries] = {}, norms[kTileEntries] = {};
    // Sets one lane by hand: the entry's dot with the query and the entry's own norm. The score is
    // then d / (n + query norm - d).
    const auto lane = [&](size_t e, uint32_t d, uint32_t n) { dots[e] = d, norms[e] = n; };
    // With a query of norm 1:
    lane(0, 1, 2);     // 1 / (2 + 1 - 1) = 1/2: the bar itself
    lane(1, 2, 5);     // 2 / 4: equal as a fraction
    lane(2, 0, 0);     // 0 / 1
    lane(3, 2, 6);     // 2 / 5, just below
    lane(31, 3, 5);    // 3 / 3
    // With a query of norm kMaxNorm and the bar 14111 / 14112, products near 10^8:
    uint32_t bigDots[kTileEntries] = {}, bigNorms[kTileEntries] = {};
    bigDots[20] = bigNorms[20] = kMaxNorm;                  // 1
    bigDots[21] = kMaxNorm - 1, bigNorms[21] = kMaxNorm;    // 7055 / 7057, below
    bigDots[22] = 7054, bigNorms[22] = 7055;                // 7054 / 7057, below
    for (const DotKernel kernel : kernelsThatRun()) {
        SCOPED_TRACE(kernelName(kernel));
        // Expects exactly the three lanes at or above 1/2. The lanes not set by hand have dot 0
        // and norm 0, which against a query of norm 1 is 0/1 and stays out.
        EXPECT_EQ(tileAtLeast(kernel, dots, norms, 1, 1, 2), (1u << 0) | (1u << 1) | (1u << 31));
        // Looks at lane 2 alone. A query of norm 0 cannot have a dot of 1 or more, so the other
        // lanes set above make no sense with it.
        EXPECT_EQ(tileAtLeast(kernel, dots, norms, 0, 1, 1) & 4u, 4u);   // two zero vectors score 1
        EXPECT_EQ(tileAtLeast(kernel, dots, norms, 1, 0, 1), ~0u);       // no bar yet: every lane
        // The shift and the mask pick lanes 20 to 22, and just lane 20 may be set. Here 7055/7057
        // misses 14111/14112 by little, so a comparison done in too few bits would let it in.
        EXPECT_EQ(tileAtLeast(kernel, bigDots, bigNorms, kMaxNorm, kMaxDenominator - 1, kMaxDenominator) >> 20 & 7u,
                  1u);
    }
}

TEST(Query, TiledScanGivesThePlainScansHits)
{
    // Entries past a multiple of the tile and a chunk, queries that fill passes and tiles and
    // ones that do not; a few repeated entries tie on the score.
    std::vector<Item> items = clusteredItems(16384 + 77, 3);
    // Forty entries take the levels of item 7, more than the 20 hits asked for. A tie can so fall
    // on the cut, and both scans must then keep the same entries.
    for (size_t i = 0; i < 40; ++i) items[i * 300 + 5].levels = items[7].levels;
    std::vector<uint8_t> levels;
    for (const Item& it : items) levels.insert(levels.end(), it.levels.begin(), it.levels.end());
    // The entry set reaches its paths through a plain function and an untyped pointer. The lambda
    // below can therefore capture nothing and finds the items through this struct.
    struct Source {
        const std::vector<Item>* items;
    } source{&items};
    // The set holds pointers into levels, items and source and owns nothing, so all three have to
    // outlive it and the vector of levels must not be resized while it is in use.
    EntrySet set;
    set.count = items.size();
    set.levels = levels.data();
    set.source = &source;
    set.pathOf = [](const void* s, size_t i) {
        return std::string_view(static_cast<const Source*>(s)->items->at(i).path);
    };
    for (const size_t queryCount : {size_t(1), size_t(3), size_t(4), size_t(9), size_t(12), size_t(13), size_t(33)}) {
        std::vector<uint8_t> q;
        for (size_t j = 0; j < queryCount; ++j)
            q.insert(q.end(), items[j * 131 % items.size()].levels.begin(), items[j * 131 % items.size()].levels.end());
        // Packs the queries once for all kernels and thread counts tried on them.
        const QueryPack pack(q.data(), queryCount);
        for (const DotKernel kernel : kernelsThatRun())
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::to_string(queryCount) + " queries, " + std::to_string(threads) + " threads, " +
                             kernelName(kernel));
                // The two runs differ just in the last setting, the largest size_t for the plain
                // scan and 1 for the tiled one. Entries, queries, kernel and threads are the same,
                // so any difference in the hits comes from the tiles.
                const Matches plain = bestMatches(set, pack, 20, {kernel, threads, size_t(-1)});
                const Matches tiled = bestMatches(set, pack, 20, {kernel, threads, 1});
                // ASSERT here and on the sizes below, since the loops index both results with the
                // same numbers.
                ASSERT_EQ(tiled.best.size(), queryCount);
                EXPECT_TRUE(tiled.levelsValid);
                for (size_t j = 0; j < queryCount; ++j) {
                    ASSERT_EQ(tiled.best[j].size(), plain.best[j].size());
                    for (size_t h = 0; h < plain.best[j].size(); ++h) {
                        EXPECT_EQ(tiled.best[j][h].entry, plain.best[j][h].entry) << j << " " << h;
                        EXPECT_EQ(compare(tiled.best[j][h].score, plain.best[j][h].score), 0);
                    }
                }
            }
    }
    // A level above 7 in the last, partial tile is seen.
    levels[levels.size() - 1] = 9;
    // The set reads the changed byte through the pointer it holds and needs no rebuilding. The
    // query stays valid, so levelsValid can turn false just through the entries.
    const std::vector<uint8_t> q(items[0].levels);
    for (const DotKernel kernel : kernelsThatRun())
        EXPECT_FALSE(bestMatches(set, QueryPack(q.data(), 1), 5, {kernel, 2, 1}).levelsValid) << kernelName(kernel);
}

TEST(Query, RanksByScoreThenPathBytesAndEscapesPaths)
{
    const TempDir dir;
    // The norm is 16 + 16 = 32, so an equal entry scores 32/32.
    const Levels q = levelsOf({{0, 4}, {1, 4}});
    const Levels half = levelsOf({{0, 4}});   // 16 / (32 + 16 - 16) = 1/2
    const std::string index = writeTestIndex(
        dir, {{"b", q}, {"B", q}, {"a\tb\\c", q}, {"zero", levelsOf({})}, {"half\n2", half},
              {"half\r1", half}, {"far", levelsOf({{100, 7}})}});
    // Seven entries and five wanted: "zero" and "far" share no bin with the query, score 0 and
    // fall off the end.
    const Result r = run("query", {index, digits(q), "-k", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Byte order: "B" (0x42) < "a\tb\\c" < "b"; "half\n2" (LF, 0x0A) < "half\r1" (CR, 0x0D).
    EXPECT_EQ(r.out, "# " + digits(q) + "\n"
                     "1.000000\tB\n"
                     "1.000000\ta\\tb\\\\c\n"
                     "1.000000\tb\n"
                     "0.500000\thalf\\n2\n"
                     "0.500000\thalf\\r1\n");
}

TEST(Query, PathAndDescriptorQueriesInOrderAndFailuresNamed)
{
    const TempDir dir;
    std::vector<Item> items = clusteredItems(300, 3);
    items.push_back({"odd\tname", levelsOf({{5, 5}}), {}});
    const std::string index = writeTestIndex(dir, items);
    const std::string self = items[10].path;
    // The options stand among the queries and one query of each kind fails, so the run has to read
    // options anywhere and go on after a failure. The failed queries leave no heading in the
    // output.
    const Result r = run("query", {index, "@" + self, "@missing", "-k", "3", "@odd\tname", digits(items[10].levels),
                                    dir.file("no-such.bmp")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cedd-search: @missing: no entry of the index has this path\n"
                     "cedd-search: " + dir.file("no-such.bmp") + ": cannot open: no such file or directory\n");
    // Three answered queries, in the order given, each with three lines; the entry itself first
    // (or tied with an identical copy that sorts before it).
    std::vector<std::string> lines;
    // Cuts the output at its newlines. A last line without one would be dropped, and the count of
    // lines below would then be wrong.
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    // Three answered queries of one heading and three hits each. The headings are thus at 0, 4 and
    // 8, and the checks below rely on those places.
    ASSERT_EQ(lines.size(), 12u) << r.out;
    EXPECT_EQ(lines[0], "# @" + self);
    EXPECT_EQ(lines[4], "# @odd\\tname");
    EXPECT_EQ(lines[5], "1.000000\todd\\tname");
    EXPECT_EQ(lines[8], "# " + digits(items[10].levels));
    // The descriptor of an entry and the entry by path answer alike.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
              std::vector<std::string>(lines.begin() + 9, lines.begin() + 12));
    // The first hit is checked by its score alone, because an identical entry with an earlier path
    // may stand before the entry asked for.
    EXPECT_EQ(lines[1].substr(0, 9), "1.000000\t");
    bool selfListed = false;
    for (int i = 1; i < 4; ++i) selfListed = selfListed || lines[i] == "1.000000\t" + self;
    EXPECT_TRUE(selfListed) << r.out;
    // @PATH is the path itself: the escape a printed line has for its tab is not undone.
    const Result printed = run("query", {index, "@odd\\tname"});
    EXPECT_EQ(printed.status, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "cedd-search: @odd\\tname: no entry of the index has this path\n");
}

// Builds the expected text from a full sort of all 40000 entries and asks for the same 25 hits
// from several threads, where each one sees just a share of the entries.
TEST(Query, TopKAgreesWithAFullSortOnEveryKernelAndThreadCount)
{
    const TempDir dir;
    const std::vector<Item> items = clusteredItems(40000, 11);
    const std::string index = writeTestIndex(dir, items);
    const std::vector<Item> sorted = byPath(items);

    std::vector<std::string> args = {index, "-k", "25"};
    std::string expected;
    // The first and the last item are among the queries. Item 0 is all zero and ties at score 1
    // with more than four hundred other zero entries, so its 25 hits are chosen by path alone.
    for (const size_t qi : {size_t(0), size_t(123), size_t(39999), size_t(777)}) {
        const Levels& q = items[qi].levels;
        args.push_back(digits(q));
        std::vector<std::pair<Score, const Item*>> all;
        for (const Item& it : sorted) all.push_back({scoreOf(q, it.levels), &it});
        // The list starts in path order and the sort is stable, so equal scores stay in path
        // order, the rule the program must follow for ties.
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return compare(a.first, b.first) > 0; });
        expected += "# " + digits(q) + "\n";
        for (size_t i = 0; i < 25; ++i) expected += formatScore(all[i].first) + "\t" + all[i].second->path + "\n";
    }
    for (const DotKernel kernel : {DotKernel::Portable, bestDotKernel()})
        for (const int threads : {1, 3, 15}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", " + kernelName(kernel));
            const Result r = run("query", args, kernel, threads);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(firstDifference(r.out, expected), "");
        }
    // More wanted than there are: all of them.
    const Result all = run("query", {index, "-k1000000", digits(items[0].levels)});
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 40001);
}

// Faults in the command line and an index that cannot be opened end with status 2 and an empty
// output, while a query that fails on its own gives status 1.
TEST(Query, UsageAndBadIndexesExitTwo)
{
    const TempDir dir;
    const std::string index = writeTestIndex(dir, {{"a", levelsOf({{0, 1}}), {}}});
    // Each text is searched for within the error output, so a case need name just the part that
    // tells its fault apart.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } kCases[] = {
        {{index}, "cedd-search query: INDEX QUERY... expected, 1 given\n"
                  "usage: cedd-search query INDEX QUERY... [-k K] [--turned] [--min T] [--format FORMAT] [--memory BYTES]\n"
                  "see cedd-search query --help\n"},
        {{index, "@a", "-k"}, "-k needs a value (K)"},
        {{index, "@a", "-k", "0"}, "-k takes a whole number of at least 1, not '0'"},
        {{index, "@a", "-k", "x"}, "not 'x'"},
        {{index, "-x"}, "unknown option '-x'"},
        {{dir.file("absent.idx"), "@a"}, "absent.idx"},
        {{dir.path, "@a"}, "cedd-search: "},
    };
    for (const auto& c : kCases) {
        const Result r = run("query", c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // "--" ends the options: "-x" is then a file name.
    const Result named = run("query", {index, "--", "-x"});
    EXPECT_EQ(named.status, 1);
}

TEST(Query, AtPathIsNormalisedAndFoundInAnIndexWhosePathsAreOutOfOrder)
{
    const TempDir dir;
    const std::string index = writeTestIndex(dir, {{"a1", levelsOf({{0, 3}}), {}}, {"b1", levelsOf({{5, 7}}), {}}});
    // The two paths exchanged in place: open() reads no checksum, so query meets them out of order.
    std::string bytes = readText(index);
    // The paths stand in the file one after the other with nothing between them, so both can be
    // found and exchanged as one piece of four bytes.
    const size_t at = bytes.find("a1b1");
    ASSERT_NE(at, std::string::npos);
    // Same length, so nothing behind it moves. The levels stay where they were: the first entry is
    // now "b1" with level 3 in bin 0, the second "a1" with level 7 in bin 5.
    bytes.replace(at, 4, "b1a1");
    std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
    // All four spellings must lead to the entry "a1", by dropping "./", a doubled slash and a
    // slash at the end. The heading repeats the query as it was typed.
    for (const char* query : {"@a1", "@./a1", "@a1/", "@.//a1"}) {
        SCOPED_TRACE(query);
        const Result r = run("query", {index, query, "-k", "1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "# " + std::string(query) + "\n1.000000\ta1\n");
    }
    // An index out of order must not make the search settle on a neighbour: a path that is absent
    // is still reported as absent.
    EXPECT_EQ(run("query", {index, "@c1"}).err, "cedd-search: @c1: no entry of the index has this path\n");
}

// Damaged indexes must be turned down by query, duplicates and export alike, with status 2, no
// output and a message that starts with the index's name.
TEST(Query, HostileIndexesAreRefused)
{
    const TempDir dir;
    std::vector<Item> items = clusteredItems(50, 5);
    const std::string good = writeTestIndex(dir, items);
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Cut short, header flipped, and well formed but with a level of 9.
    const auto writeBytes = [&](const std::string& name, const std::string& b) {
        // The stream is a temporary and closes at the end of the statement, so the bytes are on
        // file before the name is handed back.
        std::ofstream(dir.file(name), std::ios::binary) << b;
        return dir.file(name);
    };
    // One bit changed in a copy, at offset 20. The good bytes stay as they are for the shortened
    // file.
    std::string flipped = bytes;
    flipped[20] ^= 1;
    // Changed before the array below calls writeTestIndex, so "nine.idx" is well formed in all but
    // this level.
    items[17].levels[3] = 9;
    const std::string cases[] = {writeBytes("short.idx", bytes.substr(0, bytes.size() / 2)),
                                 writeBytes("flipped.idx", flipped), writeTestIndex(dir, items, "nine.idx"),
                                 writeBytes("empty.idx", "")};
    for (const std::string& index : cases) {
        for (const std::string command : {"query", "duplicates", "export"}) {
            // query needs a descriptor and export an output name to get past the usage check.
            // Without them status 2 would come from the missing word and say nothing about the
            // index.
            std::vector<std::string> args = {index};
            if (command == "query") args.push_back(digits(items[0].levels));
            if (command == "export") args.push_back(dir.file("out"));
            const Result r = run(command, args);
            EXPECT_EQ(r.status, 2) << index;
            EXPECT_EQ(r.out, "");
            // Searching backwards from position 0 can match just at the very start, so this asks
            // whether the message begins with the program's and the index's names.
            EXPECT_EQ(r.err.rfind("cedd-search: " + index + ": ", 0), 0u) << r.err;
        }
    }
    // All the export runs were given the same output name. Not one of them may have left the file
    // there before it noticed the damage.
    EXPECT_FALSE(std::ifstream(dir.file("out.npy")).good());
}

TEST(Query, ClosedPipeEndsQuietly)
{
    const TempDir dir;
    const std::vector<Item> items = clusteredItems(3000, 9);
    const std::string index = writeTestIndex(dir, items);
    // Without this the first write to the broken pipe would kill the test process. Ignored, the
    // write fails with an error the command can see. The setting stays for the tests that follow
    // in this process.
    std::signal(SIGPIPE, SIG_IGN);   // as the program's start-up does
    for (const std::string command : {"query", "duplicates"}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Closing the reading end before the command starts makes the pipe broken from the first
        // byte, so the outcome does not hang on timing.
        close(fds[0]);
        std::FILE* out = fdopen(fds[1], "w");
        std::FILE* err = std::tmpfile();
        frontend::FrontEnd cx;
        cx.out = out;
        cx.err = err;
        std::vector<std::string> args = {command, index};
        if (command == "query") args.insert(args.end(), {"-k", "3000", "@" + items[0].path});
        if (command == "duplicates") args.insert(args.end(), {"--min", "0.5"});
        // A reader that has gone is no fault of the run, so the status is 0 and nothing is said,
        // unlike a device that is full.
        EXPECT_EQ(frontend::runCommandLine(args, cx), 0);
        EXPECT_EQ(readAll(err), "");
        std::fclose(out);
        std::fclose(err);
    }
}

TEST(Duplicates, OutputThatFailsMidwayEndsTheRunAsItSays)
{
    // Enough pairs for several blocks of lines and many writes, held or from scratch files.
    const TempDir dir;
    const std::vector<Item> items = clusteredItems(4000, 12);
    const std::string index = writeTestIndex(dir, items);
    std::signal(SIGPIPE, SIG_IGN);   // as the program's start-up does
    // The reference output, made without a memory limit. The interrupted runs below must give a
    // beginning of this text.
    const Result whole = run("duplicates", {index, "--min", "0.4"}, bestDotKernel(), 6);
    ASSERT_EQ(whole.status, 0);
    // Well above the 250 KB that the reader takes, so its leaving falls in the middle of the
    // output and not at its end.
    ASSERT_GT(whole.out.size(), 400000u);
    for (const bool tight : {false, true}) {
        SCOPED_TRACE(tight ? "scratch files" : "held");
        const auto argsFor = [&](int threads) {
            std::vector<std::string> args = {"duplicates", index, "--min", "0.4"};
            // The search needs its own share, which grows with the entries and the threads, and
            // the 40000 bytes are what is left for pairs. They do not all fit, so they go to files
            // in dir.
            if (tight)   // room for some 3000 pairs beside the search
                args.insert(args.end(), {"--memory", std::to_string(searchBytes(items.size(), threads) + 40000), "--temp", dir.path});
            return args;
        };
        // A full device: the program's own standard output keeps the first failure's reason.
        std::string line = "'" CEDD_SEARCH_PROGRAM "'";
        // The program runs as its own process and is given no thread count, so the budget is
        // worked out for the number of cores. Each word is quoted, so spaces in the directory's
        // path do no harm.
        for (const std::string& a : argsFor(platform::usableCores())) line += " '" + a + "'";
        // Writes to /dev/full fail with "No space left on device", the reason that must reach the
        // message unchanged even though later writes fail as well.
        const Finished full = runShell(dir.path, line + " >/dev/full");
        EXPECT_EQ(full.status, 2);
        EXPECT_EQ(full.err, "cedd-search: the output could not be written: No space left on device\n");
        // A reader that takes the first 250 KB and goes away: the run ends quietly, and what
        // went through is the start of the whole output, in order.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::string read;
        // Reads on its own thread, because a pipe holds little: without a reader the command would
        // block once it is full. The length is tested before each read, so the loop stops at
        // 250000 bytes or just after and then closes its end.
        std::thread reader([&] {
            char buf[4096];
            for (ssize_t got; read.size() < 250000 && (got = ::read(fds[0], buf, sizeof buf)) > 0;) read.append(buf, size_t(got));
            close(fds[0]);
        });
        std::FILE* out = fdopen(fds[1], "w");
        std::FILE* err = std::tmpfile();
        frontend::FrontEnd cx;
        cx.out = out;
        cx.err = err;
        cx.threads = 6;
        EXPECT_EQ(frontend::runCommandLine(argsFor(cx.threads), cx), 0);
        // Closes the writing end before the join. Should the command stop early, the reader then
        // meets the end of the data and returns; in the other order the join could wait for ever.
        std::fclose(out);
        reader.join();
        EXPECT_EQ(readAll(err), "");
        std::fclose(err);
        EXPECT_GE(read.size(), 250000u);
        // The bytes must be a beginning of the whole output. Blocks of lines made on six threads
        // and put in the wrong order would show here.
        EXPECT_EQ(read, whole.out.substr(0, read.size()));
    }
    // Nothing is left in the scratch directory.
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find("scratch"), std::string::npos) << e.path();
}

// Describes one picture by the cedd command and by the image query and expects the same levels
// from both. A picture then finds its own entry with score 1.
TEST(Query, ImageGivesTheScoresOfItsOwnEntry)
{
    // The picture's descriptor as cedd writes it, put into an index beside others.
    const TempDir images, work;
    // Gradients with coarse steps in both directions, so the descriptor has several colours and
    // edges. The casts wrap values above 255 round.
    const auto pixel = [](unsigned x, unsigned y) {
        return Bgr{uint8_t(x * 3 + y), uint8_t(y * 5), uint8_t((x / 40) * 60 + (y / 30) * 20)};
    };
    writeFile(images.file("pic.bmp"), makeBmp(400, 240, pixel));
    const auto host = makeHostRuntime();
    const CapturedRun cedd = runDriver(work.path, {"cedd", images.path}, *host);
    ASSERT_EQ(cedd.status, 0) << cedd.err;
    // The file starts with one digit for each level. at() throws when it holds fewer than kLevels
    // characters, so a short file cannot fill the vector with stray bytes.
    const Levels fromCedd = [&] {
        Levels l(kLevels);
        for (int i = 0; i < kLevels; ++i) l[i] = uint8_t(cedd.file.at(i) - '0');
        return l;
    }();
    uint8_t described[kLevels];
    std::string error;
    ASSERT_TRUE(describeImageFile(images.file("pic.bmp"), described, collection::kDefaultMemory, error)) << error;
    EXPECT_EQ(Levels(described, described + kLevels), fromCedd);

    std::vector<Item> items = clusteredItems(500, 21);
    items.push_back({"indexed/pic.bmp", fromCedd, {}});
    const std::string index = writeTestIndex(work, items);
    const Result byImage = run("query", {index, images.file("pic.bmp"), "-k", "20"});
    const Result byPath = run("query", {index, "@indexed/pic.bmp", "-k", "20"});
    ASSERT_EQ(byImage.status, 0) << byImage.err;
    // The headings differ, one naming the file and the other the path, so the comparison starts at
    // the first newline and covers the hits alone.
    EXPECT_EQ(byImage.out.substr(byImage.out.find('\n')), byPath.out.substr(byPath.out.find('\n')));
    EXPECT_NE(byImage.out.find("1.000000\tindexed/pic.bmp\n"), std::string::npos);

    // A file that is no picture is named, and the run goes on.
    writeFile(work.file("junk.bmp"), {'n', 'o', 'p', 'e'});
    const Result junk = run("query", {index, work.file("junk.bmp"), "@indexed/pic.bmp"});
    EXPECT_EQ(junk.status, 1);
    EXPECT_EQ(junk.err, "cedd-search: " + work.file("junk.bmp") + ": not a picture this program reads: its first "
                        "bytes are none of JPEG, PNG, BMP, WebP, TIFF, GIF, HEIF, AVIF or JPEG XL\n");
    // The output opens with the heading of the second query: the failed one leaves no trace there.
    EXPECT_EQ(junk.out.rfind("# @indexed/pic.bmp\n1.000000\tindexed/pic.bmp\n", 0), 0u) << junk.out;
}

// Scores all pairs one by one as the reference, then asks the duplicate search for the same pairs
// in the same order, at thresholds placed on and beside exact scores.
TEST(Duplicates, SameExactPairsAsABruteForceScan)
{
    const TempDir dir;
    std::vector<Item> items = clusteredItems(3000, 1);
    // A pair at exactly 1/2 and one at exactly 0.9 (9 / 10), to meet the threshold on the dot.
    items.push_back({"half-a", levelsOf({{140, 2}, {141, 1}}), {}});
    items.push_back({"half-b", levelsOf({{140, 1}, {141, 3}}), {}});
    items.push_back({"nine-a", levelsOf({{142, 3}, {143, 1}}), {}});   // norm 10
    items.push_back({"nine-b", levelsOf({{142, 3}}), {}});             // norm 9, dot 9: 9/10
    // Multiples k u of one pattern: x·y reaches sqrt(x·x y·y), so their pairs lie on the edge of
    // the norm window (3u, 4u: 12/13 = 0.923076923...; 2u, 3u: 6/7; u, 2u: 2/3).
    std::mt19937 rng(77);
    for (int family = 0; family < 20; ++family) {
        Levels u(kLevels, 0);
        // Just 0 or 1, so that multiplying by up to 7 stays within the range of levels.
        for (uint8_t& v : u) v = rng() % 4 == 0;
        // Each family gives 21 pairs whose score depends on the two factors alone: j and k give jk
        // / (j² + k² - jk), whatever the pattern.
        for (int k = 1; k <= 7; ++k) {
            Levels l = u;
            for (uint8_t& v : l) v = uint8_t(v * k);
            items.push_back({"family" + std::to_string(family) + "x" + std::to_string(k), l, {}});
        }
    }
    const std::string index = writeTestIndex(dir, items);
    const std::vector<Item> sorted = byPath(items);

    // Every pair scored once, best first (ties in path order, as a and b already are), then
    // each threshold takes the pairs that reach it.
    struct Expected {
        Score s;
        size_t a, b;
    };
    // Pairs below 1/2 are left out, the lowest threshold tried below. A smaller threshold would
    // need a smaller floor here, or the expected text would lack pairs.
    std::vector<Expected> all;
    // Takes a below b in path order, so each pair comes once and its lines name the earlier path
    // first.
    for (size_t a = 0; a < sorted.size(); ++a)
        for (size_t b = a + 1; b < sorted.size(); ++b) {
            const Score s = scoreOf(sorted[a].levels, sorted[b].levels);
            if (compare(s, Score{1, 2}) >= 0) all.push_back({s, a, b});
        }
    std::stable_sort(all.begin(), all.end(), [](const Expected& x, const Expected& y) { return compare(x.s, y.s) > 0; });

    // Several thresholds straddle one exact score: 0.923076 lies just under 12/13 and 0.923077
    // just over it, 0.857142 just under 6/7, 0.666666 and the longer 0.666...7 on either side of
    // 2/3.
    for (const char* min : {"0.9", "0.5", "0.95", "1", "0.9000000000000000000001", "0.7311", "0.923076",
                            "0.923077", "0.857142", "0.666666", "0.6666666666666666666666667"}) {
        SCOPED_TRACE(min);
        Threshold t;
        ASSERT_TRUE(t.parse(min));
        std::vector<Expected> pairs;
        for (const Expected& p : all)
            if (t.reachedBy(p.s)) pairs.push_back(p);
        std::string expected;
        for (const Expected& p : pairs)
            expected += formatScore(p.s) + "\t" + sorted[p.a].path + "\t" + sorted[p.b].path + "\tsimilar\tnone\n";
        // An empty expectation would be met by a search that finds nothing, so each threshold has
        // to have pairs.
        EXPECT_GT(pairs.size(), 0u);
        for (const DotKernel kernel : {DotKernel::Portable, bestDotKernel()})
            for (const int threads : {1, 6}) {
                const Result r = run("duplicates", {index, "--min", min}, kernel, threads);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(firstDifference(r.out, expected), "") << "threads " << threads;
            }
    }
    // Without --min the threshold is 0.95, and the value may be joined to the option with an
    // equals sign.
    const Result defaults = run("duplicates", {index});
    const Result explicit95 = run("duplicates", {index, "--min=0.95"});
    EXPECT_EQ(defaults.out, explicit95.out);
    // The pair at exactly 9/10 is in at 0.9 and out at the threshold just above it: 9 / (10 + 9 -
    // 9), with no rounding on the way.
    EXPECT_NE(run("duplicates", {index, "--min", "0.9"}).out.find("0.900000\tnine-a\tnine-b\tsimilar\tnone\n"), std::string::npos);
    EXPECT_EQ(run("duplicates", {index, "--min", "0.9000000000000000000001"}).out.find("nine-a"), std::string::npos);
}

// The descriptor as a turned, mirrored or turned-and-mirrored picture gives it: the texture
// groups (no edge, non-directional, horizontal, vertical, 45, 135 degrees) read from others.
Levels exchanged(const Levels& l, int exchange)
{
    // Row e tells from which group each group is read. The rows just swap groups, so each undoes
    // itself, and exchanging either side of a pair gives the same score. That is why the brute
    // force exchanges the second side alone.
    static const int kGroupFrom[4][6] = {
        {0, 1, 2, 3, 4, 5},   // none
        {0, 1, 3, 2, 5, 4},   // turned: horizontal <-> vertical, 45 <-> 135
        {0, 1, 2, 3, 5, 4},   // mirrored: 45 <-> 135
        {0, 1, 3, 2, 4, 5},   // turned and mirrored: horizontal <-> vertical
    };
    Levels out(kLevels);
    // A bin keeps its place among the 24 colours and changes its texture group. For exchange 1,
    // bin 50 is place 2 of group 2; the row sends group 2 to group 3, so it is read from bin 3 *
    // 24 + 2 = 74.
    for (int i = 0; i < kLevels; ++i) out[i] = l[kGroupFrom[exchange][i / 24] * 24 + i % 24];
    return out;
}

// Every pair of the items (in path order) scoring at least `floor`, best first (ties in path
// order); when turned, each at its best exchange (the first of the best, in exchange order).
struct ExpectedPair {
    // a and b are places in the sorted items, with a below b. The exchange is 0 to 3, the row of
    // kGroupFrom that gave the score.
    Score s;
    size_t a, b;
    int exchange;
};
// Scores every pair, so its time grows with the square of the count; that keeps the item counts of
// its callers in the thousands. Callers pass the lowest threshold they will test as the floor and
// then narrow the list for each one.
std::vector<ExpectedPair> bruteForcePairs(const std::vector<Item>& sorted, bool turned, Score floor)
{
    std::vector<ExpectedPair> all;
    for (size_t a = 0; a < sorted.size(); ++a)
        for (size_t b = a + 1; b < sorted.size(); ++b) {
            // Starts from the pair as it stands, which wins when no exchange does better.
            ExpectedPair best{scoreOf(sorted[a].levels, sorted[b].levels), a, b, 0};
            for (int e = 1; turned && e < 4; ++e) {
                const Score s = scoreOf(sorted[a].levels, exchanged(sorted[b].levels, e));
                // Strictly better, so of equal scores the first exchange stays. A pair whose
                // levels look the same turned or not is reported as "none".
                if (compare(s, best.s) > 0) best = {s, a, b, e};
            }
            if (compare(best.s, floor) >= 0) all.push_back(best);
        }
    std::stable_sort(all.begin(), all.end(), [](const ExpectedPair& x, const ExpectedPair& y) { return compare(x.s, y.s) > 0; });
    return all;
}

// Levels as photographs have them: a few colours carried by all six texture groups in
// different strengths (the same handful of bins set in most entries, a few levels high), in
// clusters of near-copies with levels moved by one; and multiples k u of a few patterns of
// such colours, whose pairs score exactly 2/3, 6/7, 12/13, 20/21 and so on.
std::vector<Item> photoLikeItems(size_t count, unsigned seed)
{
    // Returns count entries and 42 more, the multiples added at the end. Callers that size their
    // own tables must go by the size of the result and not by count.
    std::mt19937 rng(seed);
    std::vector<Item> items;
    Levels base(kLevels);
    for (size_t i = 0; i < count; ++i) {
        if (i % 5 == 0) {
            unsigned colour[24] = {}, group[6];
            // Two to six draws of a colour. Half of them go to the first three colours, which
            // makes many entries share bins; a colour drawn twice gets stronger.
            for (unsigned k = 2 + rng() % 5; k > 0; --k) colour[rng() % 2 ? rng() % 3 : rng() % 24] += 1 + rng() % 8;
            for (unsigned& g : group) g = 1 + rng() % 4;
            // Starts at 1 so that the division below never meets a zero.
            unsigned strongest = 1;
            for (unsigned g = 0; g < 6; ++g)
                for (unsigned c = 0; c < 24; ++c) strongest = std::max(strongest, group[g] * colour[c]);
            // Scales the strongest product to 7 and rounds the others to the nearest level in
            // whole numbers: 7p / s becomes (14p + s) / 2s. With p = 6 and s = 16 this is 100 / 32
            // = 3, for 2.625; with p = s it is 7.
            for (unsigned b = 0; b < kLevels; ++b) base[b] = uint8_t((14 * group[b / 24] * colour[b % 24] + strongest) / (2 * strongest));
        }
        Levels l = base;
        for (unsigned c = rng() % 5; c > 0; --c) {
            uint8_t& v = l[rng() % kLevels];
            v = uint8_t(v == 0 ? 1 : v == 7 ? 6 : v + (rng() % 2 ? 1 : -1));
        }
        items.push_back({"photo/" + std::to_string(rng() % 1000) + "-" + std::to_string(i), l, {}});
    }
    for (int family = 0; family < 6; ++family) {
        Levels u(kLevels, 0);
        for (int c = 0; c < 3; ++c) {
            const unsigned colour = rng() % 24;
            // The same place in all six groups, present in about two thirds of them, so the
            // patterns have the shape of the photograph-like bases. The levels are 0 or 1 to leave
            // room for the factors up to 7.
            for (unsigned g = 0; g < 6; ++g) u[g * 24 + colour] = rng() % 3 != 0;
        }
        for (int k = 1; k <= 7; ++k) {
            Levels l = u;
            for (uint8_t& v : l) v = uint8_t(v * k);
            items.push_back({"multiple/" + std::to_string(family) + "x" + std::to_string(k), l, {}});
        }
    }
    return items;
}

// Over random sparse levels (which the norm window searches) and photograph-like ones (the
// colour tree), every option gives the brute force's pairs.
TEST(Duplicates, EveryOptionGivesTheBruteForcePairs)
{
    // Each kind of levels gets its own directory and index, so neither meets files of the other.
    for (const bool photo : {false, true}) {
        SCOPED_TRACE(photo ? "photograph-like" : "random");
        const TempDir dir;
        std::vector<Item> items = photo ? photoLikeItems(2500, 3) : clusteredItems(2500, 3);
        // Sets of identical levels, of all-zero levels and of single bins at every level.
        for (int copy = 0; copy < 6; ++copy) items.push_back({"same/" + std::to_string(copy), items[40].levels, {}});
        for (int copy = 0; copy < 3; ++copy) items.push_back({"zero/" + std::to_string(copy), Levels(kLevels, 0), {}});
        // Two single bins in the same place score by their levels alone, and in different places
        // they score 0, unless an exchange brings them together.
        for (int level = 1; level <= 7; ++level)
            for (const int bin : {0, 60, 143}) items.push_back({"single/" + std::to_string(bin) + "-" + std::to_string(level), levelsOf({{bin, level}}), {}});
        // Turned and mirrored copies of a few entries, some nudged: each exchange is met.
        std::mt19937 rng(11);
        // Takes the three real exchanges in turn and changes every second copy by one level.
        // Flipping the lowest bit keeps a level within 0 to 7, as 7 becomes 6 and 0 becomes 1.
        for (int k = 0; k < 60; ++k) {
            Levels l = exchanged(items[rng() % 2500].levels, 1 + k % 3);
            if (k % 2) l[rng() % kLevels] ^= 1;
            items.push_back({"turned/" + std::to_string(k), l, {}});
        }
        // Each first folder a walked root, for --across.
        const std::vector<std::string> roots = {"img", "multiple", "photo", "same", "single", "turned", "zero"};
        const std::string index = writeTestIndex(dir, items, "test.idx", roots);
        const std::vector<Item> sorted = byPath(items);
        // Works out the root from the path alone, apart from the index's own list, so that the
        // expected --across lines do not lean on the code under test.
        const auto rootOf = [](const std::string& path) { return path.substr(0, path.find('/')); };

        for (const bool turned : {false, true}) {
            // 3/5 equals the lowest threshold in the list below, so the one brute force serves
            // them all.
            const std::vector<ExpectedPair> all = bruteForcePairs(sorted, turned, Score{3, 5});
            const char* kNames[] = {"none", "turned", "mirrored", "turned+mirrored"};
            for (const char* min : {"0.6", "0.9", "0.95", "1", "0.875", "0.8333333333333333333334"}) {
                SCOPED_TRACE(std::string(min) + (turned ? " turned" : ""));
                Threshold t;
                ASSERT_TRUE(t.parse(min));
                std::string expected, across;
                size_t count = 0;
                for (const ExpectedPair& p : all)
                    if (t.reachedBy(p.s)) {
                        const std::string line = formatScore(p.s) + "\t" + sorted[p.a].path + "\t" + sorted[p.b].path +
                                                 "\tsimilar\t" + kNames[p.exchange] + "\n";
                        expected += line;
                        // --across keeps the pairs whose two files lie under different roots, in
                        // the same order as the full list.
                        if (rootOf(sorted[p.a].path) != rootOf(sorted[p.b].path)) across += line;
                        ++count;
                    }
                // Both outputs must have something in them, or the comparisons below would hold
                // for a search that finds nothing.
                EXPECT_GT(count, 100u);
                EXPECT_NE(across, "");
                std::vector<std::string> args = {index, "--min", min};
                if (turned) args.push_back("--turned");
                const Result whole = run("duplicates", args);
                EXPECT_EQ(whole.status, 0) << whole.err;
                EXPECT_EQ(firstDifference(whole.out, expected), "");
                std::vector<std::string> acrossArgs = args;
                acrossArgs.push_back("--across");
                EXPECT_EQ(firstDifference(run("duplicates", acrossArgs).out, across), "");
                // Scratch files and parts at two thresholds: the many pairs of 0.6 and the few of 0.95.
                if (std::string(min) != "0.6" && std::string(min) != "0.95") continue;
                // Within a budget so small that the pairs go to scratch files, and on one thread.
                for (const int threads : {1, 7}) {
                    std::vector<std::string> tight = args;
                    // Given in bytes for just this number of threads. The search takes its part
                    // first, and the rest is soon full of pairs.
                    const uint64_t bytes = searchBytes(items.size(), threads) + 20000;   // room for 1666 pairs
                    tight.insert(tight.end(), {"--memory", std::to_string(bytes), "--temp", dir.path});
                    // One thread goes with the portable kernel and seven with the best one, which
                    // covers both without running every combination.
                    const Result spilled = run("duplicates", tight, threads == 1 ? DotKernel::Portable : bestDotKernel(), threads);
                    EXPECT_EQ(spilled.status, 0) << spilled.err;
                    EXPECT_EQ(firstDifference(spilled.out, expected), "") << threads << " threads";
                }

                // Parts joined give the one run's pairs and groups, whatever their number.
                std::vector<std::string> groupArgs = args;
                groupArgs.push_back("--groups");
                const Result groups = run("duplicates", groupArgs);
                for (const int n : {1, 2, 5}) {
                    std::vector<std::string> from = {index, "--from"};
                    // From the last part to the first: the join must not depend on the order in
                    // which the parts are named.
                    for (int i = n - 1; i >= 0; --i) {
                        std::vector<std::string> partArgs = args;
                        partArgs.insert(partArgs.end(), {"--part", std::to_string(i) + "/" + std::to_string(n)});
                        const Result part = run("duplicates", partArgs);
                        ASSERT_EQ(part.status, 0) << part.err;
                        const std::string name = dir.file("part" + std::to_string(i));
                        std::ofstream(name, std::ios::binary) << part.out;
                        from.push_back(name);
                    }
                    SCOPED_TRACE(std::to_string(n) + " parts");
                    // The join is given neither --min nor --turned. It takes them from the parts,
                    // and its output must still equal that of the single run made with them.
                    const Result joined = run("duplicates", from);
                    EXPECT_EQ(joined.status, 0) << joined.err;
                    EXPECT_EQ(firstDifference(joined.out, expected), "");
                    from.push_back("--groups");
                    // Groups depend on pairs from all parts at once, so a join that grouped each
                    // part by itself would split some of them.
                    EXPECT_EQ(firstDifference(run("duplicates", from).out, groups.out), "");
                }
            }
        }
    }
}

TEST(Duplicates, PhotographLikeLevelsGiveTheBruteForcePairsAtEveryThreshold)
{
    const TempDir dir;
    std::vector<Item> items = photoLikeItems(4000, 5);
    items.push_back({"zero/a", Levels(kLevels, 0), {}});
    items.push_back({"zero/b", Levels(kLevels, 0), {}});
    // The bins lie at the edges of the texture groups: the first and last of group 0, the first of
    // group 1, one in the middle and the very last.
    for (const int bin : {0, 23, 24, 77, 143}) items.push_back({"single/" + std::to_string(bin), levelsOf({{bin, 3}}), {}});
    items.push_back({"single/0-4", levelsOf({{0, 4}}), {}});   // 3 beside 4 in one bin: 12/13
    const std::string index = writeTestIndex(dir, items);
    const std::vector<Item> sorted = byPath(items);
    const char* kNames[] = {"none", "turned", "mirrored", "turned+mirrored"};
    for (const bool turned : {false, true}) {
        const std::vector<ExpectedPair> all = bruteForcePairs(sorted, turned, Score{1, 2});
        // The long thresholds come just below or just above a score the multiples reach: 12/13
        // from factors 3 and 4, 20/21 from 4 and 5, 6/7 from 2 and 3, 2/3 from 1 and 2. One unit
        // in the 24th digit decides whether those pairs are in.
        for (const char* min : {"0.5", "0.8", "0.9", "0.95", "0.97", "0.99", "1", "0.923076923076923076923076",
                                "0.923076923076923076923077", "0.952380952380952380952380", "0.952380952380952380952381",
                                "0.857142857142857142857142", "0.666666666666666666666667"}) {
            SCOPED_TRACE(std::string(min) + (turned ? " turned" : ""));
            Threshold t;
            ASSERT_TRUE(t.parse(min));
            std::string expected;
            for (const ExpectedPair& p : all)
                if (t.reachedBy(p.s))
                    expected += formatScore(p.s) + "\t" + sorted[p.a].path + "\t" + sorted[p.b].path + "\tsimilar\t" +
                                kNames[p.exchange] + "\n";
            EXPECT_NE(expected, "");
            std::vector<std::string> args = {index, "--min", min};
            if (turned) args.push_back("--turned");
            for (const DotKernel kernel : {DotKernel::Portable, bestDotKernel()})
                for (const int threads : {1, 5}) {
                    const Result r = run("duplicates", args, kernel, threads);
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_EQ(firstDifference(r.out, expected), "") << threads << " threads";
                }
        }
    }
}

TEST(Duplicates, TheColourTreeAndTheNormWindowEachFindEveryPair)
{
    // Both ways of finding candidates, whichever the search would choose for these levels:
    // photograph-like ones (where it takes the tree) and random sparse ones (the window).
    for (const bool photo : {true, false}) {
        std::vector<Item> items = photo ? photoLikeItems(3000, 8) : clusteredItems(3000, 8);
        for (int copy = 0; copy < 4; ++copy) items.push_back({"same/" + std::to_string(copy), items[10].levels, {}});
        items.push_back({"zero/a", Levels(kLevels, 0), {}});
        for (const int bin : {5, 100}) items.push_back({"single/" + std::to_string(bin), levelsOf({{bin, 2}}), {}});
        // Sorted before the set is built, so an entry's number here is also its place in path
        // order, and the numbers from bruteForcePairs can be compared with those of the search.
        items = byPath(items);
        std::vector<uint8_t> levels;
        for (const Item& it : items) levels.insert(levels.end(), it.levels.begin(), it.levels.end());
        struct Source {
            const std::vector<Item>* items;
        } source{&items};
        EntrySet set;
        set.count = items.size();
        set.levels = levels.data();
        set.source = &source;
        set.pathOf = [](const void* s, size_t i) {
            return std::string_view(static_cast<const Source*>(s)->items->at(i).path);
        };
        const std::vector<uint32_t> order = pathOrder(set);
        std::vector<uint32_t> rank(set.count);
        // The inverse of order: order gives the entry at a rank, rank the rank of an entry. The
        // pair list is built from both, so they must belong together.
        for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = uint32_t(r);
        for (const bool turned : {false, true}) {
            // Every pair at or above 0.6, by brute force: (a, b, num, den, exchange), the score in
            // lowest terms (identical sets' pairs come as 1/1).
            using Found = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, int>;
            // Brings a pair into one form, the smaller entry first and the score in lowest terms.
            // The search may give an identical pair as 1/1 where the brute force has 58/58.
            const auto found = [](uint32_t a, uint32_t b, Score s, int exchange) {
                const uint32_t g = std::gcd(s.num, s.den);
                return Found{std::min(a, b), std::max(a, b), s.num / g, s.den / g, exchange};
            };
            const std::vector<ExpectedPair> all = bruteForcePairs(items, turned, Score{3, 5});
            for (const char* min : {"0.6", "0.9", "0.95", "1"}) {
                Threshold t;
                ASSERT_TRUE(t.parse(min));
                std::vector<Found> expected;
                for (const ExpectedPair& p : all)
                    if (t.reachedBy(p.s)) expected.push_back(found(uint32_t(p.a), uint32_t(p.b), p.s, p.exchange));
                std::sort(expected.begin(), expected.end());
                for (const PairMethod method : {PairMethod::ColourTree, PairMethod::NormWindow})
                    for (const int threads : {1, 3}) {
                        SCOPED_TRACE(std::string(photo ? "photo-like " : "random ") + min + (turned ? " turned" : "") +
                                     (method == PairMethod::ColourTree ? " tree " : " window ") + std::to_string(threads));
                        // The options keep a pointer to the threshold, so t has to live until the
                        // search is done.
                        PairOptions options;
                        options.threshold = &t;
                        options.turned = turned;
                        options.kernel = threads == 1 ? DotKernel::Portable : bestDotKernel();
                        options.threads = threads;
                        options.method = method;
                        // A budget of a gigabyte holds all these pairs, so no directory for
                        // scratch files is named.
                        PairList list(order, rank, threads, uint64_t(1) << 30, "");
                        ASSERT_EQ(searchPairs(set, rank, options, list), PairStatus::Done);
                        std::vector<Found> got;
                        for (Pair p; list.next(p);) got.push_back(found(p.a, p.b, p.score, int(p.exchange)));
                        // Both lists are sorted, so this compares which pairs are found and not in
                        // what order they come; the tests that compare printed text check the
                        // order.
                        std::sort(got.begin(), got.end());
                        EXPECT_EQ(got.size(), expected.size());
                        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print lists of
                        // thousands of pairs. The sizes above give the first hint.
                        EXPECT_TRUE(got == expected);
                    }
            }
        }
    }
}

// The tree, its estimate and what its search meets, leaf by leaf, are the same on any number
// of threads and with every kernel, over sizes that do and do not split evenly into the build's pieces and shares
// (random levels split off little at a time, photograph-like ones about evenly).
TEST(ColourTree, TheSameTreeOnAnyNumberOfThreadsAndKernel)
{
    // One limit for each norm from 0 to kMaxNorm, hence the size one larger. They span the full
    // range, so no entry is shut out by its norm and the tree alone decides what is met.
    const std::vector<uint16_t> lowest(kMaxNorm + 1, 0), highest(kMaxNorm + 1, uint16_t(kMaxNorm));
    const struct {
        bool photo;
        size_t count;
    } kSizes[] = {{false, 1}, {false, 17}, {false, 40001}, {true, 3000}, {true, 32768}};
    for (const auto& size : kSizes) {
        const std::vector<Item> items = size.photo ? photoLikeItems(size.count, 4) : clusteredItems(size.count, 4);
        SCOPED_TRACE(std::string(size.photo ? "photograph-like " : "random ") + std::to_string(items.size()));
        std::vector<uint8_t> levels;
        std::vector<uint16_t> norm;
        for (const Item& it : items) {
            levels.insert(levels.end(), it.levels.begin(), it.levels.end());
            // Worked out with the standard library and no kernel. The start value 0u makes the sum
            // unsigned, and the largest norm, 7056, fits in 16 bits.
            norm.push_back(uint16_t(std::inner_product(it.levels.begin(), it.levels.end(), it.levels.begin(), 0u)));
        }
        // No paths are set: the tree is built from levels and norms and does not ask for names.
        EntrySet set;
        set.count = items.size();
        set.levels = levels.data();
        std::vector<uint32_t> byNorm(set.count);
        std::iota(byNorm.begin(), byNorm.end(), 0u);
        // The tree takes the entries in order of rising norm. The sort is stable, so equal norms
        // keep the order of their numbers and each build gets exactly the same input.
        std::stable_sort(byNorm.begin(), byNorm.end(), [&](uint32_t a, uint32_t b) { return norm[a] < norm[b]; });
        std::vector<uint16_t> sorted;
        for (const uint32_t e : byNorm) sorted.push_back(norm[e]);
        // Writes all that can be seen of a tree into one list of numbers: its leaves, its
        // estimates, then each row with the entries it meets. Two trees that behave alike give
        // equal lists, and a change in the order counts as a difference.
        const auto trace = [&](int threads, DotKernel kernel) {
            ColourTree tree;
            tree.build(set, byNorm.data(), sorted.data(), set.count, 99, 100, lowest.data(), highest.data(), threads);
            tree.makeSketches(false, threads);
            uint64_t leafTests = 0, entryTests = 0;
            tree.estimate(kernel, leafTests, entryTests, threads);
            std::vector<uint64_t> seen{tree.leafCount(), leafTests, entryTests};
            ColourTree::Scratch scratch;
            // Sixteen leaves a call, the last call taking what remains. The scratch is handed from
            // call to call, so anything left over in it from one range would disturb the next.
            for (size_t first = 0; first < tree.leafCount(); first += 16)
                tree.searchLeaves(
                    first, std::min(tree.leafCount(), first + 16), kernel, 1700,
                    [](uint32_t, uint32_t) { return true; },
                    [&](size_t i, const uint32_t* js, size_t count) {
                        seen.push_back(i);
                        seen.insert(seen.end(), js, js + count);
                    },
                    scratch);
            return seen;
        };
        const std::vector<uint64_t> alone = trace(1, DotKernel::Portable);
        // The tree splits exactly when there are more entries than one leaf takes, so the sizes 1
        // and 17 need not give several leaves.
        EXPECT_EQ(alone[0] > 1, set.count > ColourTree::kLeaf);
        // Every kernel's boxes and sketches meet the same entries as the portable ones.
        for (const DotKernel kernel : kernelsThatRun())
            for (const int threads : {1, 3, 8})
                EXPECT_TRUE(trace(threads, kernel) == alone) << kernelName(kernel) << ", " << threads << " threads";
    }
}

TEST(Duplicates, PairsReadInBlocksOnManyThreadsComeInTheOrderOfOneMerge)
{
    // 700 entries whose path order is not their numbering; two identical sets (one of 45
    // members, whose 990 pairs of score 1 span many blocks); pairs of a few scores, so that
    // most keys tie on the score, some as unequal fractions (9/10, 18/20; 1/1, 7/7).
    const size_t n = 700;
    std::mt19937 rng(23);
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // The order of the entries is shuffled, so code that confuses an entry's number with its rank
    // gives a visibly different order.
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<uint32_t> rank(n);
    for (size_t r = 0; r < n; ++r) rank[order[r]] = uint32_t(r);
    IdenticalSets sets;
    std::vector<uint8_t> inSet(n, 0);
    for (const std::vector<uint32_t>& ranks : {std::vector<uint32_t>{3, 7, 650}, [] {
             std::vector<uint32_t> v(45);
             std::iota(v.begin(), v.end(), 100u);
             return v;
         }()}) {
        // The members are added by rising rank. The mark after each set is where it ends and the
        // next one begins.
        for (const uint32_t r : ranks) sets.members.push_back(order[r]), inSet[order[r]] = 1;
        sets.starts.push_back(sets.members.size());
    }
    inSet[order[3]] = inSet[order[100]] = 0;   // the first members stand for their sets
    const Score kScores[] = {{1, 1}, {7, 7}, {9, 10}, {18, 20}, {7, 9}, {1, 3}};
    std::vector<Pair> given;
    std::set<std::pair<uint32_t, uint32_t>> seen;
    while (given.size() < 3000) {
        const uint32_t a = uint32_t(rng() % n), b = uint32_t(rng() % n);
        // The pair is recorded as seen in the last test, so a draw refused for another reason
        // leaves no trace. The smaller number comes first in the record, which makes (5, 9) and
        // (9, 5) the same pair.
        if (a == b || inSet[a] || inSet[b] || !seen.insert({std::min(a, b), std::max(a, b)}).second) continue;
        given.push_back({kScores[rng() % 6], a, b, Exchange(rng() % 4)});
    }
    const auto text = [](const Pair& p) {
        return std::to_string(p.a) + " " + std::to_string(p.b) + " " + std::to_string(p.score.num) + "/" +
               std::to_string(p.score.den) + " " + std::to_string(int(p.exchange)) + "\n";
    };
    const TempDir scratch;
    // Deals the pairs to three workers in turn, one at a time, and then closes each of them. The
    // list is read just after all three are closed, and no worker then holds the pairs in order.
    const auto fill = [&](PairList& list, const std::vector<Pair>& pairs) {
        list.sets(sets);
        for (size_t k = 0; k < pairs.size(); ++k) ASSERT_TRUE(list.take(int(k % 3), &pairs[k], 1));
        for (int w = 0; w < 3; ++w) list.close(w);
    };
    std::vector<Pair> twice = given;
    // As parts of a join that hold one pair twice: one of the lowest score, met late.
    twice.push_back(*std::find_if(given.begin() + 1500, given.end(), [](const Pair& p) { return p.score.num == 1 && p.score.den == 3; }));
    for (const bool implied : {true, false})
        for (const bool repeat : {false, true}) {
            const std::vector<Pair>& pairs = repeat ? twice : given;
            // The reference: the same pairs, held in memory and read one after the other with
            // next. It takes the same implied setting as the lists compared with it.
            PairList one(order, rank, 3, uint64_t(1) << 30, "", implied);
            fill(one, pairs);
            std::string expected;
            for (Pair p; one.next(p);) expected += text(p);
            // Asked after the loop, because the repeated pair is noticed when the merge comes to
            // it and not when it is taken.
            ASSERT_EQ(one.repeated(), repeat);
            ASSERT_GT(expected.size(), 1000u);
            // All held, and spilled to scratch files (three runs a worker at least).
            for (const uint64_t budget : {uint64_t(1) << 30, uint64_t(3 * 256 * PairSpool::kPairBytes)})
                for (const size_t target : {1, 7, 300}) {
                    SCOPED_TRACE(std::string(implied ? "implied " : "") + (repeat ? "repeat " : "") +
                                 std::to_string(budget) + " " + std::to_string(target));
                    PairList list(order, rank, 3, budget, scratch.path, implied);
                    fill(list, pairs);
                    ASSERT_TRUE(list.startBlocks(target, 2));
                    // One buffer for each of the four makers, chosen by the worker's number, so no
                    // two threads write to the same one.
                    std::vector<std::vector<Pair>> hands(4);
                    // Set by whichever thread makes the block with the repeated pair, hence
                    // atomic. SIZE_MAX stands for no such block.
                    std::atomic<size_t> repeatedAt{SIZE_MAX};
                    std::string got;
                    size_t blocks = 0;
                    const bool fit = inOrder(
                        4, 6,
                        [&](int w, size_t k, std::string& out) {
                            // Fills the worker's own buffer with block k. The blocks are asked for
                            // by number on several threads, so each must be found without the ones
                            // before it having been read.
                            const PairList::Block b = list.block(k, hands[size_t(w)]);
                            if (b == PairList::Block::None) return Made::None;
                            for (const Pair& p : hands[size_t(w)]) out += text(p);
                            if (b == PairList::Block::Repeated) repeatedAt = k;
                            return b == PairList::Block::More ? Made::More : Made::Last;
                        },
                        [&](size_t k, const std::string& out) {
                            // The texts must be handed over as 0, 1, 2 and so on, although the
                            // blocks are made side by side and may be finished in another order.
                            EXPECT_EQ(k, blocks++);
                            got += out;
                            return true;
                        });
                    EXPECT_TRUE(fit);
                    EXPECT_EQ(firstDifference(got, expected), "");
                    // A repeated pair ends the output, so its block must be the last. Without one,
                    // repeatedAt is still SIZE_MAX, which is no block's number, and the comparison
                    // is false as it should be.
                    EXPECT_EQ(repeatedAt == blocks - 1, repeat);
                    // Makes sure that small targets really cut the list into many blocks; with one
                    // large block the order across blocks would go untested.
                    if (target < 300) EXPECT_GT(blocks, 100u);
                    EXPECT_TRUE(list.failed() == PairStatus::Done);
                }
        }
    // A writer that fails ends the making: nothing is put after it, and the run ends.
    PairList list(order, rank, 3, uint64_t(1) << 30, "");
    fill(list, given);
    ASSERT_TRUE(list.startBlocks(5, 2));
    std::vector<std::vector<Pair>> hands(4);
    size_t puts = 0;
    inOrder(
        4, 6,
        [&](int w, size_t k, std::string&) {
            const PairList::Block b = list.block(k, hands[size_t(w)]);
            return b == PairList::Block::None ? Made::None : b == PairList::Block::More ? Made::More : Made::Last;
        },
        [&](size_t, const std::string&) { return ++puts < 10; });
    // The first nine calls return true and the tenth false. A count of exactly ten shows that
    // blocks made ahead by then were dropped and not written.
    EXPECT_EQ(puts, 10u);
}

TEST(Duplicates, PartsThatDoNotMakeOneSearchAreRefused)
{
    const TempDir dir;
    const std::string index = writeTestIndex(dir, clusteredItems(300, 4));
    const std::string other = writeTestIndex(dir, clusteredItems(301, 4), "other.idx");
    // Runs one part and saves its output under a name in dir, the way a user would with a
    // redirection. The index goes first among the words.
    const auto part = [&](const std::string& idx, const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), idx);
        const Result r = run("duplicates", args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::ofstream(dir.file(name), std::ios::binary) << r.out;
        return dir.file(name);
    };
    const std::string p0 = part(index, "p0", {"--part", "0/2"}), p1 = part(index, "p1", {"--part", "1/2"});
    // The right part of the right index, but made with another threshold, so its pairs cannot be
    // joined with those of p0.
    const std::string q1 = part(index, "q1", {"--part", "1/2", "--min", "0.9"});
    const std::string foreign = part(other, "f1", {"--part", "1/2"});
    const std::string whole = readText(p1);
    // Four bytes less damage the closing line, by which a complete part is known.
    std::ofstream(dir.file("cut"), std::ios::binary) << whole.substr(0, whole.size() - 4);
    // The search finds the newline before the first pair line, and the 1 added moves to the line
    // itself. The line is then taken with its own newline, so putting it in again at that place
    // gives two whole equal lines.
    const size_t firstPair = whole.find("\nP ") + 1;
    const std::string pairLine = whole.substr(firstPair, whole.find('\n', firstPair) + 1 - firstPair);
    std::ofstream(dir.file("twice"), std::ios::binary) << std::string(whole).insert(firstPair, pairLine);
    std::ofstream(dir.file("bad"), std::ios::binary) << std::string(whole).replace(whole.find("\nP ") + 3, 1, "9");
    // Each set of parts fails for one reason, and the message must give that reason and, where one
    // part is to blame, its name.
    const struct {
        std::vector<std::string> parts;
        std::string why;
    } kCases[] = {
        {{p0}, "parts are missing: all 2 parts of the search are needed"},
        {{p0, p0}, "p0: part 0/2 is given twice"},
        {{p0, q1}, "q1: a part of another search than"},
        {{p0, foreign}, "f1: a part of duplicates over another index"},
        {{p0, dir.file("cut")}, "cut: cut short or damaged (no end line at its end)"},
        {{p0, dir.file("bad")}, "bad: a damaged pair line"},
        {{p0, dir.file("twice")}, "the parts hold a pair twice: one of them is damaged or made by another search"},
        {{p0, index}, "test.idx: not a part of duplicates --part"},
        {{p0, dir.file("absent")}, "absent: cannot be read: No such file or directory"},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> args = {index, "--from"};
        args.insert(args.end(), c.parts.begin(), c.parts.end());
        const Result r = run("duplicates", args);
        EXPECT_EQ(r.status, 2) << c.why;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        // A pair held twice shows only once the merge meets it, after the pairs before it.
        if (c.parts.back() != dir.file("twice")) EXPECT_EQ(r.out, "");
    }
    // Both parts in reverse order make a complete search, and --min may be repeated if it agrees
    // with the parts. These show that the refusals above are not refusals of everything.
    EXPECT_EQ(run("duplicates", {index, "--from", p1, p0}).status, 0);
    EXPECT_EQ(run("duplicates", {index, "--min", "0.95", "--from", p1, p0}).status, 0);
    const Result otherMin = run("duplicates", {index, "--min", "0.9", "--from", p1, p0});
    EXPECT_EQ(otherMin.status, 2);
    EXPECT_NE(otherMin.err.find("the parts were made with --min 0.95, not 0.9"), std::string::npos) << otherMin.err;
    // Part numbers run from 0 to one less than the number of parts, so 2/2 and 0/0 are wrong. A
    // part cannot be grouped on its own, and a join takes --turned from its parts.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {index, "--part", "2/2"}, {index, "--part", "0/0"}, {index, "--part", "1"}, {index, "--part", "0/2", "--groups"},
             {index, "--memory", "0"}, {index, "--memory", "12Q"}, {index, "--from", p0, "--turned"}}) {
        const Result r = run("duplicates", args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_NE(r.err.find("usage: cedd-search duplicates"), std::string::npos) << r.err;
    }
    // Too small even for the search itself, so the run ends before it begins and says so.
    const Result tight = run("duplicates", {index, "--memory", "200K"});
    EXPECT_EQ(tight.status, 2);
    EXPECT_NE(tight.err.find("is too little for 300 entries"), std::string::npos) << tight.err;
    // Enough for the search on the four threads that run uses by default, with 1000 bytes beyond
    // it. The pairs at 0.5 need more, and the directory for them does not exist.
    const Result full = run("duplicates", {index, "--min", "0.5", "--memory", std::to_string(searchBytes(300, 4) + 1000),
                                            "--temp", dir.file("absent")});
    EXPECT_EQ(full.status, 2);
    EXPECT_NE(full.err.find("cannot keep the pairs beyond --memory in " + dir.file("absent") + ": No such file or directory"),
              std::string::npos) << full.err;
}

TEST(Query, TurnedScoresEachEntryByItsBestExchange)
{
    const TempDir dir;
    std::vector<Item> items = clusteredItems(3000, 12);
    std::mt19937 rng(13);
    // All four exchanges in turn, no exchange included. The exclusive or takes k % 2, so odd
    // copies change one level and even ones stay exact. The originals are among the first forty
    // items, where the queries below are taken from too.
    for (int k = 0; k < 300; ++k) {
        Levels l = exchanged(items[rng() % 40].levels, k % 4);
        l[rng() % kLevels] ^= uint8_t(k % 2);
        items.push_back({"copy/" + std::to_string(k), l, {}});
    }
    const std::string index = writeTestIndex(dir, items);
    const std::vector<Item> sorted = byPath(items);
    const char* kNames[] = {"none", "turned", "mirrored", "turned+mirrored"};
    std::vector<std::string> args = {index, "-k", "30", "--turned"};
    std::string expected;
    for (const size_t qi : {size_t(3), size_t(17), size_t(39)}) {
        const Levels& q = items[qi].levels;
        args.push_back(digits(q));
        // An entry's best score, the exchange that gave it and the entry itself, kept together
        // through the sort.
        struct Best {
            Score s;
            int exchange;
            const Item* item;
        };
        // Filled in path order and sorted stably, so ties stay in path order. The exchange is no
        // part of the order: of two equal scores, "mirrored" may come before "none".
        std::vector<Best> all;
        for (const Item& it : sorted) {
            Best b{scoreOf(q, it.levels), 0, &it};
            for (int e = 1; e < 4; ++e)
                if (compare(scoreOf(q, exchanged(it.levels, e)), b.s) > 0) b = {scoreOf(q, exchanged(it.levels, e)), e, &it};
            all.push_back(b);
        }
        std::stable_sort(all.begin(), all.end(), [](const Best& a, const Best& b) { return compare(a.s, b.s) > 0; });
        expected += "# " + digits(q) + "\n";
        for (size_t i = 0; i < 30; ++i)
            expected += formatScore(all[i].s) + "\t" + all[i].item->path + "\t" + kNames[all[i].exchange] + "\n";
    }
    // Makes sure that each exchange occurs among the expected hits. The tab before and the newline
    // after keep "turned+mirrored" from counting as either of the shorter names.
    EXPECT_NE(expected.find("\tturned\n"), std::string::npos);
    EXPECT_NE(expected.find("\tmirrored\n"), std::string::npos);
    EXPECT_NE(expected.find("\tturned+mirrored\n"), std::string::npos);
    for (const int threads : {1, 5}) {
        const Result r = run("query", args, threads == 1 ? DotKernel::Portable : bestDotKernel(), threads);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(firstDifference(r.out, expected), "") << threads;
    }
}

TEST(Duplicates, GroupsWithTheirKeepersFirst)
{
    const TempDir dir;
    const Levels a = levelsOf({{0, 7}, {1, 7}}), b = levelsOf({{30, 5}}), c = levelsOf({{60, 6}, {61, 2}});
    // A chain: x1 ~ x2 ~ x3 with x1 and x3 below the threshold, one group all the same.
    const Levels x1 = levelsOf({{90, 7}, {91, 7}}), x2 = levelsOf({{90, 7}, {91, 7}, {92, 2}}),
                 x3 = levelsOf({{90, 7}, {91, 7}, {92, 4}});
    // The info gives the file's size, its time, its width and its height. The time of 1 prints as
    // the first second of 1970, so its unit is finer than a second. The entries without info print
    // dashes.
    const std::vector<Item> items = {
        {"a/small", a, {500, 1, 100, 100}},   {"a/big", a, {10, 1, 4000, 3000}},
        {"a/same-pixels", a, {900, 1, 3000, 4000}}, {"b/1", b, {100, 1, 50, 50}},
        {"b/0", b, {100, 1, 50, 50}},         {"b/2", b, {100, 1, 50, 50}},
        {"c/big-file", c, {200, 1, 80, 80}},  {"c/a", c, {100, 1, 80, 80}},
        {"c\tlone", levelsOf({{120, 1}}), {}}, {"x/3", x3, {}}, {"x/1", x1, {}}, {"x/2", x2, {}},
    };
    const std::string index = writeTestIndex(dir, items);
    // x1 and x3 give 98 / (98 + 114 - 98) = 98/114 = 0.859649, below 0.9. x1 and x2 give 98/102
    // and x2 and x3 106/110, both above it, so the group holds together through x2 alone.
    EXPECT_LT(compare(scoreOf(x1, x3), Score{9, 10}), 0);
    EXPECT_GE(compare(scoreOf(x1, x2), Score{9, 10}), 0);
    EXPECT_GE(compare(scoreOf(x2, x3), Score{9, 10}), 0);
    const Result r = run("duplicates", {index, "--groups", "--min", "0.9"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string epoch = "1970-01-01 00:00:00";
    // The score in a "remove" line is that against the keeper. x/3 therefore shows 0.859649
    // although the threshold was 0.9. "c\tlone" resembles nothing and appears in no group.
    EXPECT_EQ(r.out,
              "# GROUP 1 (3 files)\n"
              "keep\t-\t-\t-\t3000x4000\t900\t" + epoch + "\ta/same-pixels\n"   // 12 Mpixels like a/big, the larger file
              "remove\t1.000000\tsimilar\tnone\t4000x3000\t10\t" + epoch + "\ta/big\n"
              "remove\t1.000000\tsimilar\tnone\t100x100\t500\t" + epoch + "\ta/small\n"
              "# GROUP 2 (3 files)\n"
              "keep\t-\t-\t-\t50x50\t100\t" + epoch + "\tb/0\n"             // all alike: the first path
              "remove\t1.000000\tsimilar\tnone\t50x50\t100\t" + epoch + "\tb/1\n"
              "remove\t1.000000\tsimilar\tnone\t50x50\t100\t" + epoch + "\tb/2\n"
              "# GROUP 3 (2 files)\n"
              "keep\t-\t-\t-\t80x80\t200\t" + epoch + "\tc/big-file\n"
              "remove\t1.000000\tsimilar\tnone\t80x80\t100\t" + epoch + "\tc/a\n"
              "# GROUP 4 (3 files)\n"   // imported: nothing known of the files
              "keep\t-\t-\t-\t-\t-\t-\tx/1\n"
              "remove\t" + formatScore(scoreOf(x1, x2)) + "\tsimilar\tnone\t-\t-\t-\tx/2\n"
              "remove\t" + formatScore(scoreOf(x1, x3)) + "\tsimilar\tnone\t-\t-\t-\tx/3\n");
}

TEST(Duplicates, GroupsLeftOutDoNotShiftTheNumbersOfTheOthers)
{
    // Many groups (several blocks of them), a third of the entries under a, the rest under b:
    // --across lists the groups of both, numbered on as if the others had never been.
    std::vector<Item> items = clusteredItems(6000, 31);
    // The number after "a/" or "b/" does not depend on the cluster, so many groups have members
    // under both roots and others do not.
    for (size_t i = 0; i < items.size(); ++i) items[i].path = (i % 3 == 0 ? "a/" : "b/") + items[i].path;
    const TempDir dir;
    const std::string index = writeTestIndex(dir, items, "test.idx", {"a", "b"});
    const Result all = run("duplicates", {index, "--min", "0.8", "--groups"});
    const Result across = run("duplicates", {index, "--min", "0.8", "--groups", "--across"});
    ASSERT_EQ(all.status, 0) << all.err;
    ASSERT_EQ(across.status, 0) << across.err;
    std::string expected, group;
    size_t groups = 0, kept = 0;
    bool inA = false, inB = false;
    // Closes the group gathered so far. If it has files under both roots it goes to the expected
    // text under the next number: "# GROUP 7 (3 files)" as the fourth one kept becomes "# GROUP 4
    // (3 files)". Called before the first group, it does nothing.
    const auto endGroup = [&] {
        if (group.empty()) return;
        ++groups;
        if (inA && inB) expected += "# GROUP " + std::to_string(++kept) + group.substr(group.find(" ("));
        group.clear();
        inA = inB = false;
    };
    std::istringstream lines(all.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# GROUP ", 0) == 0) endGroup();
        group += line + "\n";
        // A path follows a tab in its line, so "\ta/" matches a path that begins with "a/" and not
        // one that has it further on.
        inA = inA || line.find("\ta/") != std::string::npos;
        inB = inB || line.find("\tb/") != std::string::npos;
    }
    // No heading follows the last group, so it has to be closed by hand.
    endGroup();
    // Enough groups to fill several blocks, with some kept and some left out. If --across kept
    // them all, the renumbering would go untested.
    EXPECT_GT(groups, 600u);
    EXPECT_GT(kept, 100u);
    EXPECT_LT(kept, groups);
    EXPECT_EQ(firstDifference(across.out, expected), "");
}

TEST(Duplicates, UsageErrors)
{
    const TempDir dir;
    const std::string index = writeTestIndex(dir, {{"a", levelsOf({}), {}}});
    // Each list is wrong in one way: no index, two of them, a missing or unusable value, and
    // "--group", which shows that a shortened option is not taken for "--groups".
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {index, index}, {index, "--min"}, {index, "--min", "0"}, {index, "--min", "1.5"},
             {index, "--min", "abc"}, {index, "--group"}}) {
        const Result r = run("duplicates", args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("\nusage: cedd-search duplicates INDEX [--min T] [--groups] [--turned] [--memory BYTES]"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" [--format FORMAT]\nsee cedd-search duplicates --help\n"), std::string::npos) << r.err;
    }
}

TEST(Export, ReadsBackWithNumpy)
{
    const TempDir dir;
    std::vector<Item> items = clusteredItems(1000, 4);
    items.push_back({"tab\there", levelsOf({{143, 7}}), {}});
    const std::string index = writeTestIndex(dir, items);
    // The name is a beginning: the export writes "out.npy" with the levels and "out.txt" with the
    // paths.
    const Result r = run("export", {index, dir.file("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    // The same entries in index (path) order, checked by numpy against the text written here.
    const std::vector<Item> sorted = byPath(items);
    std::string expectedPaths, expectedRows;
    for (const Item& it : sorted) {
        std::string escaped;
        // The path with a tab has to come out as one line with the tab written as an escape, or
        // the lines of paths would no longer match the rows by number.
        appendEscaped(escaped, it.path);
        expectedPaths += escaped + "\n";
        expectedRows += digits(it.levels) + "\n";
    }
    EXPECT_EQ(readText(dir.file("out.txt")), expectedPaths);
    // Closed at the end of the statement, so the text is complete before Python opens it.
    std::ofstream(dir.file("rows.txt")) << expectedRows;
    // Checks the type and the shape, 1001 rows of 144 bytes, and then joins each row's numbers
    // into text. The levels have one digit each, so equal text means equal levels.
    const std::string script =
        "import numpy, sys\n"
        "a = numpy.load(sys.argv[1])\n"
        "assert a.dtype == numpy.uint8 and a.shape == (1001, 144), (a.dtype, a.shape)\n"
        "rows = open(sys.argv[2]).read().split()\n"
        "assert [''.join(map(str, r)) for r in a.tolist()] == rows\n"
        "print('ok')\n";
    std::ofstream(dir.file("check.py")) << script;
    // Debian's numpy belongs to the system's Python, which another on the PATH may hide.
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    ProgramLaunch check;
    check.program = python;
    check.args = {dir.file("check.py"), dir.file("out.npy"), dir.file("rows.txt")};
    const Finished checked = runProgram(check);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, "ok\n");

    // An output that cannot be written: no partial file, exit 2.
    const Result bad = run("export", {index, dir.file("missing-dir/out")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "cedd-search: " + dir.file("missing-dir/out.npy") +
                           ": cannot create a temporary file beside it: No such file or directory; nothing was changed\n");
}

TEST(SearchCommands, IndexQueryDuplicatesAndExportEndToEnd)
{
    const TempDir work;
    // Blocks of colour with steps at 20 and 16 pixels and a slow gradient. The casts wrap large
    // sums round.
    const auto pattern = [](unsigned x, unsigned y) {
        return Bgr{uint8_t(x * 2 + y), uint8_t((x / 20) * 40), uint8_t((y / 16) * 50 + x / 3)};
    };
    // b-big is b at twice the size (each pixel four times): the same block means, one descriptor.
    const auto twice = [&](unsigned x, unsigned y) { return pattern(x / 2, y / 2); };
    const auto other = [](unsigned x, unsigned y) { return Bgr{uint8_t(255 - y), uint8_t(x ^ y), 30}; };
    const std::string pics = work.file("pics");
    ASSERT_TRUE(std::filesystem::create_directory(pics));
    writeFile(pics + "/b.bmp", makeBmp(240, 160, pattern));
    writeFile(pics + "/b-big.bmp", makeBmp(480, 320, twice));
    writeFile(pics + "/c.bmp", makeBmp(320, 240, other));
    const auto rings = [](unsigned x, unsigned y) { return Bgr{uint8_t((x * x + y * y) / 64), uint8_t(y), 200}; };
    writeFile(pics + "/d.jpg", makeJpeg(400, 300, rings));
    writeFile(pics + "/e.png", makePng(300, 200, other));
    // Runs the built program through a shell in the work directory, so the tests below can give
    // short relative names and redirections.
    const auto program = [&](const std::string& args) {
        const Finished f = runShell(work.path, "'" CEDD_SEARCH_PROGRAM "' " + args);
        return Result{f.status, f.out, f.err};
    };
    ASSERT_EQ(program("index my.idx pics").status, 0);

    const Result byImage = program("query my.idx pics/c.bmp -k 3");
    const Result byPath = program("query my.idx @pics/c.bmp -k 3");
    EXPECT_EQ(byImage.status, 0) << byImage.err;
    // The index was given the relative name "pics" and the query a relative file, yet the hits
    // print the path under the work directory. The heading keeps the words of the query.
    EXPECT_EQ(byImage.out.rfind("# pics/c.bmp\n1.000000\t" + pics + "/c.bmp\n", 0), 0u) << byImage.out;
    EXPECT_EQ(byImage.out.substr(byImage.out.find('\n')), byPath.out.substr(byPath.out.find('\n')));
    EXPECT_EQ(std::count(byImage.out.begin(), byImage.out.end(), '\n'), 4);

    // Pictures of every format are described as index described them.
    const Result formats = program("query my.idx pics/d.jpg pics/e.png -k 1");
    EXPECT_EQ(formats.status, 0) << formats.err;
    EXPECT_EQ(formats.out, "# pics/d.jpg\n1.000000\t" + pics + "/d.jpg\n# pics/e.png\n1.000000\t" + pics + "/e.png\n");

    // The failed query comes first, and the one after it must still be answered.
    const Result missing = program("query my.idx @pics/none.bmp @pics/b.bmp -k 1");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "cedd-search: @pics/none.bmp: no entry of the index has this path\n");
    EXPECT_EQ(missing.out, "# @pics/b.bmp\n1.000000\t" + pics + "/b-big.bmp\n");   // the tie goes to the first path

    // The keeper is b-big.bmp, with four times the pixels. The sizes are those of plain 24-bit
    // bitmaps: 480 * 320 * 3 + 54 = 460854 and 240 * 160 * 3 + 54 = 115254 bytes.
    const Result groups = program("duplicates my.idx --groups");
    EXPECT_EQ(groups.status, 0) << groups.err;
    // Keeper first, the date of each file between its size and its path.
    EXPECT_EQ(maskDates(groups.out), "# GROUP 1 (2 files)\n"
                                     "keep\t-\t-\t-\t480x320\t460854\tDATE\t" + pics + "/b-big.bmp\n"
                                     "remove\t1.000000\tsimilar\tnone\t240x160\t115254\tDATE\t" + pics + "/b.bmp\n");
    EXPECT_EQ(program("duplicates my.idx").out, "1.000000\t" + pics + "/b-big.bmp\t" + pics + "/b.bmp\tsimilar\tnone\n");

    // A reader that goes away at once: no message, and the command's own status.
    const Finished closed = runShell(work.path, "'" CEDD_SEARCH_PROGRAM "' duplicates my.idx --min 0.000001 | true");
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.err, "");

    // A full device is a failed run, said once.
    const Finished full = runShell(work.path, "'" CEDD_SEARCH_PROGRAM "' query my.idx @pics/c.bmp >/dev/full");
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "cedd-search: the output could not be written: No space left on device\n");

    EXPECT_EQ(program("export my.idx exported").status, 0);
    // The paths come in byte order: '-' (0x2D) sorts before '.' (0x2E), which puts b-big.bmp ahead
    // of b.bmp.
    EXPECT_EQ(readText(work.file("exported.txt")),
              pics + "/b-big.bmp\n" + pics + "/b.bmp\n" + pics + "/c.bmp\n" + pics + "/d.jpg\n" + pics + "/e.png\n");
    EXPECT_EQ(program("query my.idx").status, 2);
    EXPECT_EQ(program("query absent.idx @x").status, 2);
}

TEST(SearchCommands, TurnedAndMirroredPicturesFoundAsMeasured)
{
    const TempDir work;
    // Stripes in every direction, so that each texture group has its share; 400 x 320 keeps the
    // whole picture (multiples of 80), so a turn moves every block as a whole.
    const unsigned w = 400, h = 320;
    // Slanting, upright and level stripes, each in its own colour channel and with its own width,
    // so the turned and mirrored pictures really differ.
    const auto pattern = [](unsigned x, unsigned y) {
        return Bgr{uint8_t((x + 2 * y) / 16 % 2 ? 200 : 40), uint8_t(x / 40 % 2 ? 180 : 60), uint8_t(y / 24 % 3 * 90)};
    };
    const std::string pics = work.file("pics");
    ASSERT_TRUE(std::filesystem::create_directory(pics));
    writeFile(pics + "/a.bmp", makeBmp(w, h, pattern));
    // A quarter turn exchanges the sides: the picture is h wide and w high, and its pixel (x, y)
    // is read from (y, h - 1 - x). The transposed picture reads from (y, x), which is a turn and a
    // mirroring together.
    writeFile(pics + "/a-rot90.bmp", makeBmp(h, w, [&](unsigned x, unsigned y) { return pattern(y, h - 1 - x); }));
    writeFile(pics + "/a-rot180.bmp", makeBmp(w, h, [&](unsigned x, unsigned y) { return pattern(w - 1 - x, h - 1 - y); }));
    writeFile(pics + "/a-flip.bmp", makeBmp(w, h, [&](unsigned x, unsigned y) { return pattern(w - 1 - x, y); }));
    writeFile(pics + "/a-transposed.bmp", makeBmp(h, w, [&](unsigned x, unsigned y) { return pattern(y, x); }));
    const auto program = [&](const std::string& args) {
        const Finished f = runShell(work.path, "'" CEDD_SEARCH_PROGRAM "' " + args);
        return Result{f.status, f.out, f.err};
    };
    ASSERT_EQ(program("index my.idx pics").status, 0);
    // Both runs use the same index. The exchanges are tried on the stored descriptors when
    // comparing, so the pictures need no second indexing.
    const Result plain = program("duplicates my.idx --min 0.9");
    const Result turned = program("duplicates my.idx --min 0.9 --turned");
    // Without --turned only the half turn, which changes nothing; with it every copy, exactly,
    // each pair with the exchange that takes one picture to the other (all of them similar:
    // other bytes, and a layout turned with the picture).
    EXPECT_EQ(plain.out, "1.000000\t" + pics + "/a-rot180.bmp\t" + pics + "/a.bmp\tsimilar\tnone\n");
    // Five pictures make ten pairs, and all of them are here with score 1. The order is therefore
    // that of the paths, with a.bmp last because '.' sorts after '-'.
    EXPECT_EQ(turned.out,
              "1.000000\t" + pics + "/a-flip.bmp\t" + pics + "/a-rot180.bmp\tsimilar\tmirrored\n"
              "1.000000\t" + pics + "/a-flip.bmp\t" + pics + "/a-rot90.bmp\tsimilar\tturned+mirrored\n"
              "1.000000\t" + pics + "/a-flip.bmp\t" + pics + "/a-transposed.bmp\tsimilar\tturned\n"
              "1.000000\t" + pics + "/a-flip.bmp\t" + pics + "/a.bmp\tsimilar\tmirrored\n"
              "1.000000\t" + pics + "/a-rot180.bmp\t" + pics + "/a-rot90.bmp\tsimilar\tturned\n"
              "1.000000\t" + pics + "/a-rot180.bmp\t" + pics + "/a-transposed.bmp\tsimilar\tturned+mirrored\n"
              "1.000000\t" + pics + "/a-rot180.bmp\t" + pics + "/a.bmp\tsimilar\tnone\n"
              "1.000000\t" + pics + "/a-rot90.bmp\t" + pics + "/a-transposed.bmp\tsimilar\tmirrored\n"
              "1.000000\t" + pics + "/a-rot90.bmp\t" + pics + "/a.bmp\tsimilar\tturned\n"
              "1.000000\t" + pics + "/a-transposed.bmp\t" + pics + "/a.bmp\tsimilar\tturned+mirrored\n");
    // Each hit names the exchange between it and the query picture. All five tie at 1, so they too
    // come in path order, and the picture itself stands last.
    EXPECT_EQ(program("query my.idx @pics/a.bmp --turned -k 5").out,
              "# @pics/a.bmp\n"
              "1.000000\t" + pics + "/a-flip.bmp\tmirrored\n"
              "1.000000\t" + pics + "/a-rot180.bmp\tnone\n"
              "1.000000\t" + pics + "/a-rot90.bmp\tturned\n"
              "1.000000\t" + pics + "/a-transposed.bmp\tturned+mirrored\n"
              "1.000000\t" + pics + "/a.bmp\tnone\n");
}

TEST(Dot, SketchesBoundTheDistanceAndEveryKernelKeepsTheSamePositions)
{
    std::mt19937 rng(5);
    // Zero and all-7 levels among the rows and columns: sketch bytes of 0 and 35, the farthest apart.
    std::vector<Item> items = clusteredItems(300, 8);
    // Placed at 7 and 14 because the rows below are taken in steps of seven. The two extreme
    // entries thus serve as rows as well as columns.
    items.insert(items.begin() + 7, {"zero", Levels(kLevels, 0), {}});
    items.insert(items.begin() + 14, {"full", Levels(kLevels, kMaxLevel), {}});
    std::vector<uint8_t> sketches(items.size() * kSketchBytes);
    std::vector<uint16_t> norms(items.size());
    for (size_t j = 0; j < items.size(); ++j) {
        sketch(items[j].levels.data(), &sketches[j * kSketchBytes]);
        norms[j] = uint16_t(dot(items[j].levels.data(), items[j].levels.data()));
    }
    // The reference distance: the absolute differences of the sketch bytes added up. The bytes are
    // widened to int before the subtraction, so a negative difference is no trouble.
    const auto distance = [&](size_t i, size_t j) {
        uint32_t sum = 0;
        for (int r = 0; r < kSketchBytes; ++r) sum += uint32_t(std::abs(sketches[i * kSketchBytes + r] - sketches[j * kSketchBytes + r]));
        return sum;
    };
    for (size_t i = 0; i < items.size(); i += 7) {
        const uint32_t a = norms[i];
        for (size_t j = 0; j < items.size(); ++j) {
            // The squared distance of the full levels, |x - y|² = x·x + y·y - 2 x·y. The sketch
            // distance may never exceed it; otherwise a search that drops entries by their
            // sketches would lose true pairs.
            const uint32_t squared = a + norms[j] - 2 * dot(items[i].levels.data(), items[j].levels.data());
            ASSERT_LE(distance(i, j), squared) << i << " " << j;
        }
        // c16 is a factor in 65536ths of the two norms' sum. With 0 just equal sketches stay. With
        // 65536 all of them do, since the distance is at most the squared distance, which is at
        // most the sum of the norms. 1725 is a bar of about 0.026 between them.
        for (const uint32_t c16 : {0u, 1725u, 65536u}) {
            // Counts that do and do not fill the kernels' groups of 8 and 16, short and long
            // ranges (from 64 on the VNNI kernel takes groups of 8 first), up to the end.
            for (const size_t count : {size_t(0), size_t(7), size_t(8), size_t(15), size_t(16), size_t(17), size_t(40),
                                       size_t(63), size_t(64), size_t(71), items.size()}) {
                // The wanted positions in rising order, by the same inequality in 64-bit whole
                // numbers. The kernels must give this very list, in this order.
                std::vector<uint32_t> want;
                for (size_t j = 0; j < count; ++j)
                    if (uint64_t(distance(i, j)) * 65536 <= uint64_t(c16) * (a + norms[j])) want.push_back(uint32_t(j));
                for (const DotKernel k : kernelsThatRun()) {
                    // Room for count positions, as all of them may be near. The call returns how
                    // many it wrote, and the list is cut to that length before it is compared.
                    std::vector<uint32_t> got(count);
                    got.resize(nearSketches(k, &sketches[i * kSketchBytes], sketches.data(), norms.data(), count, a,
                                            c16, got.data()));
                    EXPECT_EQ(got, want) << "row " << i << " count " << count << " c16 " << c16;
                }
            }
        }
    }
}
