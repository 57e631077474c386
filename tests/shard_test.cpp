/*
 * Checks path hashing, the assignment of paths to shards and the parsing of shard text against
 * fixed tables. The first test ties a path's hash to the one shard that must hold it, the second
 * feeds texts to the parser. Neither leaves state behind for the other.
 */
#include "collection/shard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using collection::Shard;

TEST(Shard, HashAndShardOfKnownPaths)
{
    // The first three are FNV-1a's published 64-bit vectors; the accented path holds bytes
    // above 0x7f, which a hash over signed chars would get wrong.
    const struct { std::string path; std::uint64_t hash; std::uint32_t of4, of7; } kCases[] = {
        {"", 0xcbf29ce484222325u, 1, 2},
        {"a", 0xaf63dc4c8601ec8cu, 0, 5},
        {"foobar", 0x85944171f73967e8u, 0, 6},
        {"photos/2019/IMG_0001.jpg", 0xc17a86687627e594u, 0, 3},
        {"photos/\xc3\xa9t\xc3\xa9/IMG_0001.jpg", 0x99f21e5abe825196u, 2, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        EXPECT_EQ(collection::fnv1a64(c.path), c.hash);
        // Running to 6 for both counts also asks shards 4 to 6 of 4, which must hold nothing. The
        // empty path's hash ends in 0x25, 37, and 37 % 4 gives its of4 of 1.
        for (std::uint32_t i = 0; i < 7; ++i) {
            EXPECT_EQ((Shard{i, 4}).holds(c.path), i == c.of4) << "shard " << i << "/4";
            EXPECT_EQ((Shard{i, 7}).holds(c.path), i == c.of7) << "shard " << i << "/7";
        }
        EXPECT_TRUE(Shard{}.holds(c.path));   // unsharded: 0/1 holds everything
    }
}

TEST(Shard, ParsesOnlyWellFormedShards)
{
    // Leading zeros stay decimal, so 010 is 10, not 8. Refused rows never have their index and
    // count read.
    const struct { const char* text; bool ok; std::uint32_t index, count; } kCases[] = {
        {"0/1", true, 0, 1},
        {"3/4", true, 3, 4},
        {"007/010", true, 7, 10},
        {"4294967294/4294967295", true, 4294967294u, 4294967295u},
        {"4/4", false, 0, 0}, {"1/0", false, 0, 0}, {"0/0", false, 0, 0}, {"-1/4", false, 0, 0}, {"+1/4", false, 0, 0},
        {"1/4294967296", false, 0, 0}, {"99999999999/4", false, 0, 0}, {"1 /4", false, 0, 0}, {"1/4/2", false, 0, 0},
        {"1/", false, 0, 0}, {"/4", false, 0, 0}, {"14", false, 0, 0}, {"", false, 0, 0}, {"a/b", false, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // No row expects 99, so a parse that succeeds without filling s fails below.
        Shard s{99, 99};
        EXPECT_EQ(collection::parseShard(c.text, s), c.ok);
        if (c.ok) {
            EXPECT_EQ(s.index, c.index);
            EXPECT_EQ(s.count, c.count);
        }
    }
}

}  // namespace
