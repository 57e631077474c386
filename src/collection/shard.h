#pragma once
#include <cstdint>
#include <string_view>

// Splitting a collection into N shards that separate machines index on their own.
namespace collection {

// FNV-1a, 64 bits, over the bytes of text.
std::uint64_t fnv1a64(std::string_view text);

// Shard I of N (I from 0). A file belongs to shard fnv1a64(entry path) mod N: the hash depends
// on the path alone, so adding files elsewhere never moves a file to another shard.
struct Shard {
    std::uint32_t index = 0, count = 1;
    bool holds(std::string_view entryPath) const
    {
        return count <= 1 || fnv1a64(entryPath) % count == index;
    }
};

// "I/N" in decimal digits only, 0 <= I < N, N at most 2^32 - 1; false for anything else.
bool parseShard(std::string_view text, Shard& shard);

}  // namespace collection
