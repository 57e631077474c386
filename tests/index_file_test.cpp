#include "collection/index_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/bmp_writer.h"

using namespace collection;

namespace {

std::vector<unsigned char> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    c.entries.push_back(entry("photos/a/b.png", 2, {99, -5, 80, 80}));
    c.entries.push_back(entry("imported.bmp", 3));
    c.entries.push_back(entry("photos/B.bmp", 4, {7, 8, 9, 10}));
    c.roots = {"photos", "/abs/root"};
    c.shardIndex = 2, c.shardCount = 5;
    return c;
}

}  // namespace

TEST(Crc32c, KnownValueAndBothImplementationsAgree)
{
    EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
    // Chained calls equal one call over the whole, at every split (8-byte steps and the tail).
    std::string data;
    for (int i = 0; i < 100; ++i) data.push_back(char(i * 37 + 11));
    const std::uint32_t whole = crc32c(data.data(), data.size());
    for (std::size_t split = 0; split <= data.size(); ++split)
        EXPECT_EQ(crc32c(data.data() + split, data.size() - split, crc32c(data.data(), split)), whole) << split;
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
    const unsigned seeds[] = {3, 4, 2, 1};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(index.path(i), order[i]);
        const IndexEntry expected = entry("", seeds[i]);
        EXPECT_EQ(std::memcmp(index.levels(i), expected.levels, kLevelBytes), 0);
        unsigned norm = 0;
        for (const std::uint8_t l : expected.levels) norm += l * l;
        EXPECT_EQ(index.norm(i), norm);
    }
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
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "CEDDIDX1");
    IndexContents back;
    readContents(index, back);
    ASSERT_EQ(back.entries.size(), 4u);
    EXPECT_EQ(back.entries[3].path, "photos/a0.jpg");
    EXPECT_EQ(back.roots, c.roots);
    EXPECT_EQ(back.shardCount, 5u);
}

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
        IndexContents good = sampleContents();
        std::string error;
        ASSERT_TRUE(writeIndex(path, good, error));
        const auto before = readBytes(path);
        IndexContents bad = sampleContents();
        bad.entries.push_back(entry(c.path, 0));
        EXPECT_FALSE(writeIndex(path, bad, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(readBytes(path), before);
        // No temporary file is left behind either.
        const auto files =
            std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator());
        EXPECT_EQ(files, 1);
    }
}

TEST(IndexFile, WriteIntoAMissingDirectoryFails)
{
    TempDir dir;
    IndexContents c = sampleContents();
    std::string error;
    EXPECT_FALSE(writeIndex(dir.file("missing/i"), c, error));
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
        {"header checksum", 152, false, "damaged index (header checksum)"},
        {"a level", sectionAt(kLevels) + 5, true, "damaged index (levels section checksum)"},
        {"a norm", sectionAt(kNorms) + 1, true, "damaged index (norms section checksum)"},
        {"an entry's time", sectionAt(kEntries) + 9, true, "damaged index (entries section checksum)"},
        {"a path byte", sectionEnd(kPaths) - 1, true, "damaged index (paths section checksum)"},
        {"a root byte", sectionEnd(kRoots) - 1, true, "damaged index (roots section checksum)"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        auto bytes = good;
        bytes[k.at] ^= 0x40;
        IndexFile index;
        std::string why;
        const bool opened = index.openBytes(bytes.data(), bytes.size(), why);
        EXPECT_EQ(opened, k.opens) << why;
        if (opened) {
            EXPECT_FALSE(index.verify(why));
            // Damaged offsets never take a read outside the file.
            for (std::uint64_t i = 0; i < index.count(); ++i) (void)index.path(i);
        }
        EXPECT_EQ(why, k.error);
    }

    // Every truncation is refused at open.
    for (std::size_t len = 0; len < good.size(); len += len < 200 ? 1 : 13) {
        IndexFile index;
        std::string why;
        EXPECT_FALSE(index.openBytes(good.data(), len, why)) << len;
    }
}

TEST(IndexFile, VerifyCatchesContentThatChecksumsCannot)
{
    // A file whose CRCs are right but whose contents break the rules (levels above 7, paths out of
    // order) is one that some other writer made; verify() still refuses it.
    TempDir dir;
    IndexContents c;
    c.entries.push_back(entry("a", 1));
    c.entries.back().levels[0] = 9;
    std::string error;
    ASSERT_TRUE(writeIndex(dir.file("i"), c, error));
    IndexFile index;
    ASSERT_TRUE(index.open(dir.file("i"), error)) << error;
    EXPECT_FALSE(index.verify(error));
    EXPECT_EQ(error, "damaged index (a level above 7 in entry 0)");
}

TEST(IndexFile, OpenReportsMissingAndForeignFiles)
{
    TempDir dir;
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
