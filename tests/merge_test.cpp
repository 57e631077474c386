/*
 * Checks mergeIndexes on index files really written and opened: which entry wins when several
 * inputs hold one path, what is reported about the losers, and how roots and shards combine. Tests
 * build IndexContents with entry() and contents(), turn them into open files through the fixture's
 * input(), and merge those pointers in an order that decides ties. The fixture owns the files, and
 * the sharded test also depends on the numbering of their names.
 */
#include "collection/merge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "collection/shard.h"
#include "support/run_capture.h"

using namespace collection;

namespace {

// Inputs written by the real writer and read back through the map, as the program does.
class MergeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/cedd-merge-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The number of files opened so far names the next one: in0, in1 and so on. Failures are
    // reported with EXPECT because ASSERT needs a function returning void. The pointer returned
    // stays owned by files_.
    const IndexFile* input(IndexContents c)
    {
        const std::string path = dir_ + "/in" + std::to_string(files_.size());
        std::string error;
        EXPECT_TRUE(writeIndex(path, c, error)) << error;
        files_.push_back(std::make_unique<IndexFile>());
        EXPECT_TRUE(files_.back()->open(path, error)) << error;
        return files_.back().get();
    }

    std::string dir_;
    // Held by pointer, so that what input() gave out stays valid when the vector grows.
    std::vector<std::unique_ptr<IndexFile>> files_;
};

// Levels that tell the inputs apart: every level of input n's entries is n.
IndexEntry entry(const std::string& path, std::uint8_t input, std::int64_t mtimeNs)
{
    IndexEntry e;
    e.path = path;
    for (auto& l : e.levels) l = input;
    // The size names the input as the levels do, 102 for input 2, so levels of one entry merged
    // with the info of another would show.
    e.info = {100u + input, mtimeNs, 640, 480};
    if (mtimeNs == 0) e.info = {};   // an imported entry
    return e;
}

IndexContents contents(std::vector<IndexEntry> entries, std::vector<std::string> roots,
                       std::uint32_t shardIndex = 0, std::uint32_t shardCount = 1)
{
    IndexContents c;
    c.entries = std::move(entries);
    c.roots = std::move(roots);
    c.shardIndex = shardIndex;
    c.shardCount = shardCount;
    return c;
}

TEST_F(MergeTest, LaterTimeWinsThenLaterInputAndEveryConflictIsKept)
{
    const std::vector<const IndexFile*> inputs = {
        input(contents({entry("a", 0, 5), entry("b", 0, 3), entry("c", 0, 1), entry("d", 0, 9),
                        entry("only0", 0, 1)},
                       {"photos", "shared"})),
        input(contents({entry("a", 1, 3), entry("b", 1, 3), entry("c", 1, 2), entry("d", 1, 0)},
                       {"shared", "more"})),
        input(contents({entry("c", 2, 2), entry("only2", 2, 7)}, {"photos"})),
    };
    MergedIndex out;
    std::vector<MergeConflict> conflicts;
    mergeIndexes(inputs, out, conflicts);

    // path, input whose entry is kept
    const struct { const char* path; std::uint8_t from; } kKept[] = {
        {"a", 0},       // 5 beats 3: the earlier input with the later time
        {"b", 1},       // equal times: the later input
        {"c", 2},       // 2 beats 1, then an equal 2 in a later input
        {"d", 0},       // a walked entry beats an imported one (no time)
        {"only0", 0}, {"only2", 2},
    };
    ASSERT_EQ(out.count(), std::size(kKept));
    for (std::size_t i = 0; i < std::size(kKept); ++i) {
        SCOPED_TRACE(kKept[i].path);
        EXPECT_EQ(out.path(i), kKept[i].path);
        EXPECT_EQ(out.levels(i)[0], kKept[i].from);
        EXPECT_EQ(out.levels(i)[143], kKept[i].from);
        if (std::string(kKept[i].path) != "d") {
            EXPECT_EQ(out.info(i).size, 100u + kKept[i].from);
        }
    }

    // kept and dropped are positions in inputs, and each row sets a newcomer against the winner so
    // far. For c, input 1 beats 0 by time 2 over 1, then input 2 beats 1, not 0, on the tie at 2.
    // newer is true only where the times differed.
    const struct { const char* path; std::size_t kept, dropped; bool newer; } kConflicts[] = {
        {"a", 0, 1, true}, {"b", 1, 0, false}, {"c", 1, 0, true}, {"c", 2, 1, false}, {"d", 0, 1, true},
    };
    ASSERT_EQ(conflicts.size(), std::size(kConflicts));
    for (std::size_t i = 0; i < std::size(kConflicts); ++i) {
        SCOPED_TRACE("conflict " + std::to_string(i));
        EXPECT_EQ(conflicts[i].path, kConflicts[i].path);
        EXPECT_EQ(conflicts[i].kept, kConflicts[i].kept);
        EXPECT_EQ(conflicts[i].dropped, kConflicts[i].dropped);
        EXPECT_EQ(conflicts[i].keptNewer, kConflicts[i].newer);
    }
    // Roots are joined in order of first appearance, without repeats: photos and shared from input
    // 0, then more from input 1.
    EXPECT_EQ(out.roots, (std::vector<std::string>{"photos", "shared", "more"}));
    EXPECT_EQ(out.shardIndex, 0u);
    EXPECT_EQ(out.shardCount, 1u);
}

TEST_F(MergeTest, ShardsOfOneCollectionGiveTheWholeInByteOrder)
{
    // Paths whose byte order differs from a signed-char order, spread over 4 shards.
    std::vector<IndexEntry> all;
    for (int i = 0; i < 200; ++i) {
        // For i = 1 and i = 27 the folder is root/1, and the names start with 0xC3 and 'e' (0x65).
        // Unsigned bytes put e27.jpg first; as a signed char 0xC3 is negative and would come
        // before it.
        std::string path = "root/" + std::to_string(i % 13) + (i % 3 ? "/\xc3\xa9" : "/e") + std::to_string(i) + ".jpg";
        all.push_back(entry(path, std::uint8_t(i % 8), 1000 + i));
    }
    std::vector<const IndexFile*> inputs;
    for (std::uint32_t s = 0; s < 4; ++s) {
        std::vector<IndexEntry> part;
        for (const IndexEntry& e : all)
            if ((Shard{s, 4}).holds(e.path)) part.push_back(e);
        EXPECT_FALSE(part.empty());
        inputs.push_back(input(contents(part, {"root"}, s, 4)));
    }
    MergedIndex out;
    std::vector<MergeConflict> conflicts;
    mergeIndexes(inputs, out, conflicts);
    EXPECT_TRUE(conflicts.empty());

    IndexContents whole = contents(all, {"root"});
    // This is the fifth input() call of the test, so its file is in4, the name compared below.
    // Another call before it would shift that number.
    const IndexFile* reference = input(whole);
    ASSERT_EQ(out.count(), reference->count());
    for (std::uint64_t i = 0; i < reference->count(); ++i) {
        ASSERT_EQ(out.path(i), reference->path(i)) << "entry " << i;
        EXPECT_EQ(std::memcmp(out.levels(i), reference->levels(i), kLevelBytes), 0) << "entry " << i;
        EXPECT_EQ(out.info(i).mtimeNs, reference->entry(i).mtimeNs) << "entry " << i;
    }
    EXPECT_EQ(out.roots, std::vector<std::string>{"root"});
    EXPECT_EQ(out.shardCount, 1u);

    // Written straight from the inputs, it is the very file the whole collection makes.
    std::string error;
    const std::string merged = dir_ + "/merged";
    ASSERT_TRUE(writeIndex(merged, out, out.roots, out.shardIndex, out.shardCount, error)) << error;
    EXPECT_EQ(readText(merged), readText(dir_ + "/in4"));
    // A source out of order is refused and writes nothing.
    std::swap(out.picks[10], out.picks[11]);
    // The swap leaves the smaller path at 11, so that is the position the error names; entry 10
    // still follows 9 in order.
    EXPECT_FALSE(writeIndex(dir_ + "/disordered", out, out.roots, 0, 1, error));
    EXPECT_EQ(error, "entries out of order at " + std::string(out.path(11)));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/disordered"));
}

TEST_F(MergeTest, ShardIsKeptOnlyWhenAllInputsShareIt)
{
    // Index and count must both agree: 1/4 with 2/4 differs in the index, 1/4 with 1/8 in the
    // count, and either way the result is 0/1, the unsharded form.
    const struct { std::uint32_t i0, n0, i1, n1, i, n; } kCases[] = {
        {1, 4, 1, 4, 1, 4},   // shard 1/4 of two folders is still shard 1/4
        {1, 4, 2, 4, 0, 1},
        {1, 4, 1, 8, 0, 1},
        {0, 1, 0, 1, 0, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.i0) + "/" + std::to_string(c.n0) + " + " + std::to_string(c.i1) +
                     "/" + std::to_string(c.n1));
        MergedIndex out;
        std::vector<MergeConflict> conflicts;
        // The second input has no entries, yet its shard and its root still take part in the
        // result.
        mergeIndexes({input(contents({entry("x", 0, 1)}, {"a"}, c.i0, c.n0)),
                      input(contents({}, {"b"}, c.i1, c.n1))},
                     out, conflicts);
        EXPECT_EQ(out.shardIndex, c.i);
        EXPECT_EQ(out.shardCount, c.n);
        EXPECT_EQ(out.count(), 1u);
        EXPECT_EQ(out.roots, (std::vector<std::string>{"a", "b"}));
    }
}

}  // namespace
