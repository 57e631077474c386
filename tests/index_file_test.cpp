/*
 * Writes collections with writeIndex, reads them back through IndexFile and compares values and
 * error texts exactly. Some tests use open() on a file, others openBytes() on a buffer edited byte
 * by byte first. The damage tests rest on a division of work: opening checks the header and that
 * the sections fit, while verify() checks section checksums and the rules of the content. Those
 * edits count on a fixed layout, a section table from byte 32 with 24 bytes a section, so a change
 * of format must be followed in the offsets here. Checksums, the lock and single entry records
 * have tests of their own.
 */
#include "collection/index_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "support/bmp_writer.h"

using namespace collection;

namespace {

// Stream-buffer iterators take every byte as it is, where formatted input would skip white space.
// A file that cannot be opened gives an empty vector, not an error.
std::vector<unsigned char> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds an entry whose levels can be made again from the seed alone, so a test needs to remember
// just the seed. The levels step down by one and wrap at 8: seed 1 gives 1, 0, 7, 6 and so on.
// They stay in 0 to 7, the range verify() accepts. Without an info argument the entry counts as
// imported.
IndexEntry entry(const std::string& path, unsigned seed, EntryInfo info = {})
{
    IndexEntry e;
    e.path = path;
    for (int i = 0; i < kLevelBytes; ++i) e.levels[i] = std::uint8_t((i * 7 + seed) % 8);
    e.info = info;
    return e;
}

IndexContents sampleContents()
{
    IndexContents c;
    // Out of order on purpose: the writer sorts by bytes ("B" < "a", "a/b" < "a0").
    c.entries.push_back(entry("photos/a0.jpg", 1, {1234, 1700000000123456789, 4000, 3000}));
    // A negative time shows that the field is kept signed on its way through the file.
    c.entries.push_back(entry("photos/a/b.png", 2, {99, -5, 80, 80}));
    // No EntryInfo is given here, and that is what makes imported() true for this entry after the
    // round trip.
    c.entries.push_back(entry("imported.bmp", 3));
    c.entries.push_back(entry("photos/B.bmp", 4, {7, 8, 9, 10}));
    c.roots = {"photos", "/abs/root"};
    c.shardIndex = 2, c.shardCount = 5;
    return c;
}

}  // namespace

TEST(Crc32c, KnownValueAndBothImplementationsAgree)
{
    // 0xE3069283 is the standard check value of CRC-32C for these nine digits, so a wrong
    // polynomial, bit order or final inversion shows up here.
    EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
    // Chained calls equal one call over the whole, at every split (8-byte steps and the tail).
    std::string data;
    for (int i = 0; i < 100; ++i) data.push_back(char(i * 37 + 11));
    const std::uint32_t whole = crc32c(data.data(), data.size());
    // Both ends are included: at split 0 and at split 100 one of the two pieces is empty, and an
    // empty piece must leave the running CRC as it was.
    for (std::size_t split = 0; split <= data.size(); ++split)
        EXPECT_EQ(crc32c(data.data() + split, data.size() - split, crc32c(data.data(), split)), whole) << split;
}

// Unlike chaining, both pieces are summed from a fresh start and joined afterwards, which is what
// lets blocks be summed independently of each other. The join needs the length of the second
// piece, not of the first.
TEST(Crc32c, BlocksJoinedGiveTheCrcOfTheWhole)
{
    std::string data;
    // Three MiB and 5 bytes, so the length is no multiple of 8. The multiplier spreads the values
    // so that the blocks differ from one another.
    for (std::size_t i = 0; i < (std::size_t(3) << 20) + 5; ++i) data.push_back(char((i * 2654435761u) >> 13));
    const std::uint32_t whole = crc32c(data.data(), data.size());
    for (const std::size_t split : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(8), std::size_t(1) << 20,
                                    (std::size_t(1) << 20) + 3, data.size() - 1, data.size()})
        EXPECT_EQ(crc32cCombine(crc32c(data.data(), split), crc32c(data.data() + split, data.size() - split),
                                data.size() - split),
                  whole)
            << split;
}

TEST(IndexFile, RoundTripKeepsEverythingInPathOrder)
{
    TempDir dir;
    const std::string path = dir.file("index.cedd");
    IndexContents c = sampleContents();
    std::string error;
    ASSERT_TRUE(writeIndex(path, c, error)) << error;

    IndexFile index;
    ASSERT_TRUE(index.open(path, error)) << error;
    ASSERT_EQ(index.count(), 4u);
    const char* order[] = {"imported.bmp", "photos/B.bmp", "photos/a/b.png", "photos/a0.jpg"};
    // The seeds in sorted order: imported.bmp was made with 3, photos/B.bmp with 4, and so on.
    // This table and the one above must be changed together with sampleContents().
    const unsigned seeds[] = {3, 4, 2, 1};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(index.path(i), order[i]);
        const IndexEntry expected = entry("", seeds[i]);
        EXPECT_EQ(std::memcmp(index.levels(i), expected.levels, kLevelBytes), 0);
        // The norm is the sum of the squared levels. With 144 levels the pattern 0 to 7 runs
        // through 18 times at 140 each, so it is 2520 whatever the seed; telling the entries apart
        // is left to the comparison of the levels.
        unsigned norm = 0;
        for (const std::uint8_t l : expected.levels) norm += l * l;
        EXPECT_EQ(index.norm(i), norm);
    }
    // The levels lie back to back with no padding between entries, and the first one starts on a
    // 64-byte boundary. Code that walks from levels(0) over several entries depends on this.
    EXPECT_EQ(index.levels(1), index.levels(0) + 144);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(index.levels(0)) % 64, 0u);
    EXPECT_TRUE(index.entry(0).imported());
    const EntryInfo e = index.entry(3);
    EXPECT_EQ(e.size, 1234u);
    EXPECT_EQ(e.mtimeNs, 1700000000123456789);
    EXPECT_EQ(e.width, 4000u);
    EXPECT_EQ(e.height, 3000u);
    EXPECT_EQ(index.entry(2).mtimeNs, -5);
    EXPECT_FALSE(index.entry(2).imported());
    ASSERT_EQ(index.rootCount(), 2u);
    EXPECT_EQ(index.root(0), "photos");
    EXPECT_EQ(index.root(1), "/abs/root");
    EXPECT_EQ(index.shardIndex(), 2u);
    EXPECT_EQ(index.shardCount(), 5u);
    EXPECT_EQ(index.engineVersion(), kEngineVersion);
    EXPECT_TRUE(index.verify(error)) << error;

    // The raw layout other programs rely on.
    const auto bytes = readBytes(path);
    // The first eight bytes are compared as raw text, without going through IndexFile, so a writer
    // and a reader changed in the same way would still be caught.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "CEDDIDX1");
    IndexContents back;
    readContents(index, back);
    ASSERT_EQ(back.entries.size(), 4u);
    EXPECT_EQ(back.entries[3].path, "photos/a0.jpg");
    EXPECT_EQ(back.roots, c.roots);
    EXPECT_EQ(back.shardCount, 5u);
}

// With no entries and no roots there is nothing in the tables to point at, yet the file still has
// to be a complete one that passes both open() and verify().
TEST(IndexFile, EmptyIndexOpensAndVerifies)
{
    TempDir dir;
    IndexContents c;
    std::string error;
    ASSERT_TRUE(writeIndex(dir.file("i"), c, error)) << error;
    IndexFile index;
    ASSERT_TRUE(index.open(dir.file("i"), error)) << error;
    EXPECT_EQ(index.count(), 0u);
    EXPECT_EQ(index.rootCount(), 0u);
    EXPECT_TRUE(index.verify(error)) << error;
}

TEST(IndexFile, WriterRefusesBadEntriesAndKeepsTheOldFile)
{
    const struct {
        const char* path;
        const char* error;
    } cases[] = {
        {"photos/B.bmp", "two entries have the path photos/B.bmp"},
        {"", "an entry has an empty path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir dir;
        const std::string path = dir.file("i");
        // The good file is written first so that the refused write has something to spoil; its
        // bytes are compared before and after.
        IndexContents good = sampleContents();
        std::string error;
        ASSERT_TRUE(writeIndex(path, good, error));
        const auto before = readBytes(path);
        IndexContents bad = sampleContents();
        // The bad entry joins four valid ones, so the whole write must be refused for the sake of
        // a single entry. The first case repeats a path that sampleContents() already holds.
        bad.entries.push_back(entry(c.path, 0));
        EXPECT_FALSE(writeIndex(path, bad, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(readBytes(path), before);
        // No temporary file is left behind either.
        const auto files =
            std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator());
        // The one file left is the index itself.
        EXPECT_EQ(files, 1);
    }
}

TEST(IndexFile, WriteIntoAMissingDirectoryFails)
{
    TempDir dir;
    IndexContents c = sampleContents();
    std::string error;
    EXPECT_FALSE(writeIndex(dir.file("missing/i"), c, error));
    // The text shows that the write goes to a temporary file in the target's own directory, which
    // is why a missing directory fails at that step already.
    EXPECT_EQ(error, "cannot create a temporary file beside it: No such file or directory");
}

// Damage anywhere is caught: in the header by open(), in a section by verify().
TEST(IndexFile, DamageIsRefusedNeverTrusted)
{
    TempDir dir;
    IndexContents c = sampleContents();
    std::string error;
    ASSERT_TRUE(writeIndex(dir.file("i"), c, error));
    const auto good = readBytes(dir.file("i"));
    IndexFile reference;
    // The untouched bytes must open, otherwise the refusals below would prove nothing about the
    // damage.
    ASSERT_TRUE(reference.openBytes(good.data(), good.size(), error));

    // Offsets of sections, read back from the header table.
    const auto sectionAt = [&](int s) {
        std::uint64_t v = 0;
        std::memcpy(&v, good.data() + 32 + 24 * s, 8);
        return std::size_t(v);
    };
    const auto sectionEnd = [&](int s) {
        std::uint64_t v = 0;
        std::memcpy(&v, good.data() + 32 + 24 * s + 8, 8);
        return sectionAt(s) + std::size_t(v);
    };
    const struct {
        const char* what;
        std::size_t at;
        bool opens;
        const char* error;
    } kCases[] = {
        {"magic", 3, false, "not a cedd-search index"},
        {"format version", 8, false, "damaged index (header checksum)"},
        {"entry count", 16, false, "damaged index (header checksum)"},
        {"header checksum", kHeaderBytes - 4, false, "damaged index (header checksum)"},
        {"a level", sectionAt(kLevels) + 5, true, "damaged index (levels section checksum)"},
        {"a norm", sectionAt(kNorms) + 1, true, "damaged index (norms section checksum)"},
        {"an entry's time", sectionAt(kEntries) + 9, true, "damaged index (entries section checksum)"},
        {"a path byte", sectionEnd(kPaths) - 1, true, "damaged index (paths section checksum)"},
        {"a root byte", sectionEnd(kRoots) - 1, true, "damaged index (roots section checksum)"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        auto bytes = good;
        // One flipped bit is enough. In the levels case it turns a value of 0 to 7 into one of 64
        // or more, yet the expected text names the checksum, so the checksum has to be reported
        // ahead of the range rule.
        bytes[k.at] ^= 0x40;
        IndexFile index;
        std::string why;
        const bool opened = index.openBytes(bytes.data(), bytes.size(), why);
        EXPECT_EQ(opened, k.opens) << why;
        if (opened) {
            EXPECT_FALSE(index.verify(why));
            // Damaged offsets never take a read outside the file.
            const char* const begin = reinterpret_cast<const char*>(bytes.data());
            for (std::uint64_t i = 0; i < index.count(); ++i) {
                const std::string_view path = index.path(i);
                EXPECT_TRUE(path.empty() || (path.data() >= begin && path.data() + path.size() <= begin + bytes.size()))
                    << "path " << i << " lies outside the file";
            }
        }
        EXPECT_EQ(why, k.error);
    }

    // Every truncation is refused at open, as what it is: no header, a header cut short, or the
    // first section in the header's order that no longer fits.
    const char* const kNames[kSectionCount] = {"levels", "norms",   "entries", "paths", "roots",
                                               "fileids", "hashes", "layouts", "marks"};
    // Each length up to 200 is tried, then every 13th, which keeps the number of openings down
    // where the cuts fall in section data.
    for (std::size_t len = 0; len < good.size(); len += len < 200 ? 1 : 13) {
        IndexFile index;
        std::string why;
        EXPECT_FALSE(index.openBytes(good.data(), len, why)) << len;
        std::string expected = len < kShortestHeader ? "not a cedd-search index"
                               : len < kHeaderBytes  ? "not a cedd-search index (too short)"
                                                     : "";
        // Looks for the first section that ends beyond the cut. The loop stops once a text is set,
        // so a cut inside the header keeps its own message.
        for (int s = 0; expected.empty() && s < kSectionCount; ++s)
            if (sectionEnd(s) > len) expected = "damaged or truncated index (" + std::string(kNames[s]) + " section outside the file)";
        EXPECT_EQ(why, expected) << len;
    }
}

TEST(IndexFile, VerifyCatchesContentThatChecksumsCannot)
{
    // A file whose CRCs are right but whose contents break the rules (levels above 7, paths out of
    // order) is one that some other writer made; verify() still refuses it.
    TempDir dir;
    IndexContents c;
    c.entries.push_back(entry("a", 1));
    // The writer stores the 9 and sums it like any other level, so the checksums match and
    // verify() has to look at the value itself.
    c.entries.back().levels[0] = 9;
    std::string error;
    ASSERT_TRUE(writeIndex(dir.file("i"), c, error));
    IndexFile index;
    ASSERT_TRUE(index.open(dir.file("i"), error)) << error;
    EXPECT_FALSE(index.verify(error));
    EXPECT_EQ(error, "damaged index (a level above 7 in entry 0)");
}

// An index of several checksum blocks a section: damage anywhere, and entries that break a
// rule in any stretch, are said as one pass in order says them, on any number of threads.
TEST(IndexFile, VerifySaysTheSameOnAnyNumberOfThreads)
{
    TempDir dir;
    constexpr int kEntries = 20000;   // 2.9 MB of levels, 5.1 MB of layouts
    IndexContents c;
    for (int i = 0; i < kEntries; ++i) {
        char name[16];
        // The padding with zeros makes byte order equal to number order, so entry number i is
        // still entry i after sorting. The expected messages below name entries by that number.
        std::snprintf(name, sizeof name, "p%06d", i);
        c.entries.push_back(entry(name, unsigned(i)));
    }
    std::string error;
    ASSERT_TRUE(writeIndex(dir.file("i"), c, error));
    const auto good = readBytes(dir.file("i"));
    const auto sectionAt = [&](int s) {
        std::uint64_t v = 0;
        std::memcpy(&v, good.data() + 32 + 24 * s, 8);
        return std::size_t(v);
    };
    // 1 MiB. The damage is set on the last byte of the first such block, on the first byte of the
    // second, and in the third block of the layouts, so a mistake at a block edge would be
    // noticed.
    const std::size_t block = std::size_t(1) << 20;
    const struct {
        std::size_t at;
        const char* error;
    } kDamage[] = {
        {sectionAt(kLevels), "damaged index (levels section checksum)"},
        {sectionAt(kLevels) + block - 1, "damaged index (levels section checksum)"},
        {sectionAt(kLevels) + block, "damaged index (levels section checksum)"},
        {sectionAt(kLevels) + kEntries * kLevelBytes - 1, "damaged index (levels section checksum)"},
        {sectionAt(kNorms) + 1, "damaged index (norms section checksum)"},
        {sectionAt(kLayouts) + 2 * block + 17, "damaged index (layouts section checksum)"},
        {good.size() - 1, "damaged index (marks section checksum)"},
    };
    for (const auto& d : kDamage) {
        auto bytes = good;
        // Flipping the lowest bit turns a level of 0 to 7 into another value of 0 to 7, so the
        // range rule sees nothing wrong and the checksum has to find it.
        bytes[d.at] ^= 0x01;
        IndexFile index;
        ASSERT_TRUE(index.openBytes(bytes.data(), bytes.size(), error)) << error;
        for (const int threads : {1, 3, 16}) {
            std::string why;
            EXPECT_FALSE(index.verify(why, threads));
            EXPECT_EQ(why, d.error) << "byte " << d.at << ", " << threads << " threads";
        }
    }

    // Entries written with rules broken (CRCs right): the first of them is said, with its rule.
    const struct {
        std::vector<int> levelAbove7;
        const char* error;
    } kBroken[] = {
        {{8192}, "damaged index (a level above 7 in entry 8192)"},
        {{8191, 8192}, "damaged index (a level above 7 in entry 8191)"},
        {{16384, 16383}, "damaged index (a level above 7 in entry 16383)"},
        {{19999, 30}, "damaged index (a level above 7 in entry 30)"},
    };
    for (const auto& b : kBroken) {
        IndexContents broken = c;
        // 8 is the smallest value that breaks the range. The change is made on a copy, so the
        // entries in the other cases stay valid.
        for (const int e : b.levelAbove7) broken.entries[e].levels[3] = 8;
        ASSERT_TRUE(writeIndex(dir.file("b"), broken, error)) << error;
        IndexFile index;
        ASSERT_TRUE(index.open(dir.file("b"), error)) << error;
        for (const int threads : {1, 3, 16}) {
            std::string why;
            EXPECT_FALSE(index.verify(why, threads));
            EXPECT_EQ(why, b.error) << threads << " threads";
        }
    }
    IndexFile index;
    ASSERT_TRUE(index.open(dir.file("i"), error)) << error;
    // The undamaged file must pass with many threads as well, or the refusals above could come
    // from the threading itself.
    EXPECT_TRUE(index.verify(error, 16)) << error;
}

// Indexes that another writer could make: their CRCs are right and open() takes them, but each
// breaks one rule of the layout, which verify() names.
TEST(IndexFile, VerifyRefusesEveryBreachOfTheLayout)
{
    TempDir dir;
    IndexContents c;
    c.entries = {entry("a", 1), entry("bc", 2)};
    c.roots = {"r1", "r2"};
    std::string error;
    ASSERT_TRUE(writeIndex(dir.file("i"), c, error)) << error;
    const auto good = readBytes(dir.file("i"));

    using Bytes = std::vector<unsigned char>;
    // Puts the number together from its lowest byte upwards, so the file's little-endian order is
    // read the same on any machine. set64 is its counterpart.
    const auto get64 = [](const Bytes& b, std::size_t at) {
        std::uint64_t v = 0;
        for (int k = 7; k >= 0; --k) v = v << 8 | b[at + k];
        return v;
    };
    const auto set64 = [](Bytes& b, std::size_t at, std::uint64_t v) {
        for (int k = 0; k < 8; ++k) b[at + k] = std::uint8_t(v >> (8 * k));
    };
    // The section table: {offset, length, CRC, reserved} from byte 32, 24 bytes each.
    const auto at = [&](const Bytes& b, int s) { return std::size_t(get64(b, 32 + 24 * s)); };
    const auto length = [&](const Bytes& b, int s) { return std::size_t(get64(b, 40 + 24 * s)); };
    // Makes a crafted file look as if a writer had produced it, so that the broken rule is what
    // verify() meets. The sections come first because their checksums stand in the table, which
    // the header checksum covers. Offsets and lengths are read from the edited table, so moved
    // sections are summed at their new place.
    const auto fixCrcs = [&](Bytes& b) {
        for (int s = 0; s < kSectionCount; ++s) {
            const std::uint32_t crc = crc32c(b.data() + at(b, s), length(b, s));
            for (int k = 0; k < 4; ++k) b[48 + 24 * s + k] = std::uint8_t(crc >> (8 * k));
        }
        const std::uint32_t crc = crc32c(b.data(), kHeaderBytes - 4);
        for (int k = 0; k < 4; ++k) b[kHeaderBytes - 4 + k] = std::uint8_t(crc >> (8 * k));
    };
    // The roots' table: count, three offsets, then "r1r2"; the paths' ends in "abc".
    const std::size_t rootBytes = at(good, kRoots) + 32, pathEnd = at(good, kPaths) + length(good, kPaths);

    const struct {
        const char* what;
        std::function<void(Bytes&)> craft;
        const char* error;
    } kCases[] = {
        {"a section after the last one, out of the header's order",
         [&](Bytes& b) {
             // Rounds up to the next multiple of 64, so 1000 would become 1024; the moved section
             // must not fail for its alignment.
             const std::size_t moved = (b.size() + 63) / 64 * 64;
             Bytes norms(b.begin() + at(b, kNorms), b.begin() + at(b, kNorms) + length(b, kNorms));
             // The old place is cleared because it now counts as padding, and left-over bytes
             // there would be another breach. The entries section is the one named, as it follows
             // the norms in the header but now lies before them.
             std::fill(b.begin() + at(b, kNorms), b.begin() + at(b, kNorms) + length(b, kNorms), 0);
             b.resize(moved);
             b.insert(b.end(), norms.begin(), norms.end());
             set64(b, 32 + 24 * kNorms, moved);
         },
         "damaged index (entries section out of order or overlapping the one before)"},
        {"two sections overlapping", [&](Bytes& b) { set64(b, 32 + 24 * kEntries, at(b, kNorms)); },
         "damaged index (entries section out of order or overlapping the one before)"},
        {"padding after the header", [](Bytes& b) { b[kHeaderBytes + 1] = 1; },
         "damaged index (non-zero padding before the levels section)"},
        {"padding between sections",
         [&](Bytes& b) { b[at(b, kLevels) + length(b, kLevels) + 1] = 0x20; },
         "damaged index (non-zero padding before the norms section)"},
        {"a reserved field", [](Bytes& b) { b[32 + 24 * kEntries + 20] = 1; },
         "damaged index (reserved field of the entries section is not zero)"},
        {"bytes after the last section", [](Bytes& b) { b.insert(b.end(), 3, 0); },
         "damaged index (3 bytes after the last section)"},
        {"a whole aligned block after the last section", [](Bytes& b) { b.insert(b.end(), 64, 0); },
         "damaged index (64 bytes after the last section)"},
        {"an empty root", [&](Bytes& b) { set64(b, rootBytes - 16, 0); }, "damaged index (root 0 is empty)"},
        {"a NUL in a root", [&](Bytes& b) { b[rootBytes + 3] = 0; }, "damaged index (a NUL byte in root 1)"},
        {"a root twice", [&](Bytes& b) { b[rootBytes + 3] = '1'; }, "damaged index (a root is listed twice)"},
        {"a NUL in a path", [&](Bytes& b) { b[pathEnd - 1] = 0; },
         "damaged index (a NUL byte in the path of entry 1)"},
    };
    {
        IndexFile index;
        ASSERT_TRUE(index.openBytes(good.data(), good.size(), error)) << error;
        ASSERT_TRUE(index.verify(error)) << error;
    }
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        Bytes bytes = good;
        k.craft(bytes);
        fixCrcs(bytes);
        IndexFile index;
        // Opening must succeed for every crafted file: these breaches are left to verify(), and an
        // earlier refusal would hide the message under test.
        ASSERT_TRUE(index.openBytes(bytes.data(), bytes.size(), error)) << error;
        EXPECT_FALSE(index.verify(error));
        EXPECT_EQ(error, k.error);
    }
}

// What verify() refuses the writer never writes.
TEST(IndexFile, WriterRefusesRootsAndPathsThatVerifyWould)
{
    TempDir dir;
    const struct {
        const char* what;
        std::vector<std::string> paths, roots;
        const char* error;
    } kCases[] = {
        {"an empty root", {"a"}, {"r", ""}, "a walked root is empty or holds a NUL byte"},
        {"a NUL in a root", {"a"}, {std::string("r\0s", 3)}, "a walked root is empty or holds a NUL byte"},
        {"a root twice", {"a"}, {"r", "s", "r"}, "the walked root r is listed twice"},
        {"a NUL in a path", {std::string("a\0b", 3)}, {"r"}, "an entry's path holds a NUL byte"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        IndexContents c;
        for (const std::string& p : k.paths) c.entries.push_back(entry(p, 1));
        c.roots = k.roots;
        std::string error;
        EXPECT_FALSE(writeIndex(dir.file("i"), c, error));
        EXPECT_EQ(error, k.error);
        // A refused write must not leave a file under the target name, not even an empty one.
        EXPECT_FALSE(std::filesystem::exists(dir.file("i")));
    }
}

TEST(IndexFile, OpenReportsMissingAndForeignFiles)
{
    TempDir dir;
    // The same object is used for all three attempts, so a failed open() must leave it fit for
    // another.
    IndexFile index;
    std::string error;
    EXPECT_FALSE(index.open(dir.file("missing"), error));
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_FALSE(index.open(dir.path, error));
    EXPECT_EQ(error, "not a regular file");
    writeFile(dir.file("text"), std::vector<unsigned char>(400, 'x'));
    EXPECT_FALSE(index.open(dir.file("text"), error));
    EXPECT_EQ(error, "not a cedd-search index");
}

// Both holders live in one process, so the lock has to belong to the holder and not to the
// process. The block's end destroys the first holder, and that alone must free the lock for the
// third.
TEST(IndexLock, SecondHolderIsRefusedUntilTheFirstEnds)
{
    TempDir dir;
    std::string error;
    {
        IndexLock first;
        ASSERT_EQ(first.acquire(dir.file("i"), error), IndexLock::Result::Locked) << error;
        IndexLock second;
        EXPECT_EQ(second.acquire(dir.file("i"), error), IndexLock::Result::Busy);
        EXPECT_EQ(error, "locked by another run");
    }
    IndexLock third;
    EXPECT_EQ(third.acquire(dir.file("i"), error), IndexLock::Result::Locked) << error;
}

TEST(IndexFile, VersionTwoKeepsEachEntrysFileIdHashAndLayout)
{
    TempDir dir;
    IndexContents c;
    c.entries.push_back(entry("b.png", 1, {10, 20, 80, 80}));
    // This reference is good only until the next push_back, which may move the entries. All writes
    // through it have to come before that.
    EntryExtra& x = c.entries.back().extra;
    x.has = EntryExtra::kAll;
    x.device = 0x1122334455667788u, x.inode = 42;
    for (int k = 0; k < kHashBytes; ++k) x.hash[k] = std::uint8_t(0xA0 + k);
    for (int k = 0; k < kLayoutBytes; ++k) x.layout[k] = std::uint8_t(k);
    // Imported: nothing; and one whose absent parts hold stray bytes, which are not written.
    c.entries.push_back(entry("a.bmp", 2));
    c.entries.push_back(entry("c.jpg", 3, {5, 6, 80, 80}));
    c.entries.back().extra.has = EntryExtra::kFileId;
    c.entries.back().extra.device = 7, c.entries.back().extra.inode = 8;
    // The marks name the file id alone, so these two bytes count as absent parts; they must read
    // back as zero from the index.
    c.entries.back().extra.hash[3] = 9, c.entries.back().extra.layout[100] = 9;
    std::string error;
    ASSERT_TRUE(writeIndex(dir.file("i"), c, error)) << error;

    IndexFile index;
    ASSERT_TRUE(index.open(dir.file("i"), error)) << error;
    EXPECT_TRUE(index.verify(error)) << error;
    EXPECT_EQ(index.formatVersion(), 2u);
    // Sorted by path, the entries are now a.bmp, b.png and c.jpg, so index 1 is the one with all
    // parts and index 2 the one with just a file id.
    EXPECT_EQ(index.has(0), 0);
    EXPECT_EQ(index.extra(0).inode, 0u);
    const EntryExtra b = index.extra(1);
    EXPECT_EQ(b.has, EntryExtra::kAll);
    EXPECT_EQ(b.device, 0x1122334455667788u);
    EXPECT_EQ(b.inode, 42u);
    EXPECT_EQ(b.hash[0], 0xA0);
    EXPECT_EQ(b.hash[15], 0xAF);
    EXPECT_EQ(b.layout[255], 255);
    EXPECT_EQ(index.layout(1)[7], 7);
    const EntryExtra j = index.extra(2);
    EXPECT_EQ(j.has, EntryExtra::kFileId);
    EXPECT_EQ(j.device, 7u);
    EXPECT_EQ(j.hash[3], 0);
    EXPECT_EQ(j.layout[100], 0);

    // Every field of an entry goes through one record and back.
    for (const IndexEntry& e : c.entries) {
        std::string record;
        appendEntryRecord(record, e);
        // The fixed part has the same size for every entry, and the path adds its own length
        // without a terminator.
        EXPECT_EQ(record.size(), kEntryRecordBytes + e.path.size());
        IndexEntry back;
        const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
        if (e.path == "c.jpg") {   // its stray bytes break the rule of the marks
            EXPECT_FALSE(readEntryRecord(bytes, record.size(), back));
            continue;
        }
        ASSERT_TRUE(readEntryRecord(bytes, record.size(), back)) << e.path;
        EXPECT_EQ(back.path, e.path);
        EXPECT_EQ(std::memcmp(back.levels, e.levels, kLevelBytes), 0);
        EXPECT_EQ(back.info.mtimeNs, e.info.mtimeNs);
        EXPECT_EQ(back.extra.has, e.extra.has);
        EXPECT_EQ(back.extra.device, e.extra.device);
        EXPECT_EQ(std::memcmp(back.extra.hash, e.extra.hash, kHashBytes), 0);
        EXPECT_EQ(std::memcmp(back.extra.layout, e.extra.layout, kLayoutBytes), 0);
        // A record short by one byte is refused. The refused reads come after the comparisons
        // because they use the same target entry.
        EXPECT_FALSE(readEntryRecord(bytes, record.size() - 1, back));
        // Counts back from the end of the fixed part: the layout, the hash, 16 bytes for device
        // and inode, and then the byte of marks. A change in the record's field order has to be
        // followed here, or the test would damage some other field.
        record[kEntryRecordBytes - kLayoutBytes - kHashBytes - 17] = char(0x08);   // an unknown mark
        EXPECT_FALSE(readEntryRecord(bytes, record.size(), back));
    }
}

TEST(IndexFile, AVersionOneIndexIsReadWithoutTheNewParts)
{
    // Written by the version-1 writer: three samples under the root "s".
    IndexFile index;
    std::string error;
    // CEDD_INDEX_SEEDS has to be defined by the build as a string literal, because it is joined to
    // the file name at compile time.
    ASSERT_TRUE(index.open(CEDD_INDEX_SEEDS "/samples.idx", error)) << error;
    EXPECT_EQ(index.formatVersion(), 1u);
    ASSERT_EQ(index.count(), 3u);
    EXPECT_TRUE(index.verify(error)) << error;
    EXPECT_EQ(index.path(0), "s/astronaut.bmp");
    EXPECT_EQ(index.has(0), 0);
    // For missing parts hash() and layout() give null, while extra() gives zeros. Callers that use
    // the pointers must check them first.
    EXPECT_EQ(index.hash(0), nullptr);
    EXPECT_EQ(index.layout(2), nullptr);
    EXPECT_EQ(index.extra(2).inode, 0u);
    // What a command that rewrites it writes is version 2, the entries marked as lacking.
    IndexContents c;
    readContents(index, c);
    TempDir dir;
    ASSERT_TRUE(writeIndex(dir.file("v2"), c, error)) << error;
    IndexFile again;
    ASSERT_TRUE(again.open(dir.file("v2"), error)) << error;
    EXPECT_TRUE(again.verify(error)) << error;
    EXPECT_EQ(again.formatVersion(), 2u);
    EXPECT_EQ(again.has(1), 0);
    // One comparison covers all three entries, which works because the levels of an index lie back
    // to back. The old index stays open meanwhile, as its levels are read here.
    EXPECT_EQ(std::memcmp(again.levels(0), index.levels(0), 3 * kLevelBytes), 0);
}
