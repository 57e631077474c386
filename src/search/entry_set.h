#pragma once
// What the search needs to know of an index: the levels, and per entry its path and the
// facts that choose a group's keeper. The index file provides one; tests build their own.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "search/score.h"

namespace search {

// Which of an entry's file identity, content hash and layout it holds (as the index marks them).
constexpr uint8_t kHasFileId = 1, kHasHash = 2, kHasLayout = 4;
constexpr int kHashSize = 16, kLayoutSize = 256;

struct EntryFacts {
    uint64_t width = 0, height = 0, fileSize = 0;
    int64_t mtimeNs = 0;
    uint8_t has = 0;
    uint64_t device = 0, inode = 0;
    const uint8_t* hash = nullptr;     // kHashSize bytes where has & kHasHash
    const uint8_t* layout = nullptr;   // kLayoutSize bytes (8 x 8 cells of RGBA) where has & kHasLayout
    // An imported entry knows nothing of its file.
    bool imported() const { return width == 0 && height == 0 && fileSize == 0 && mtimeNs == 0; }
};

struct EntrySet {
    size_t count = 0;
    const uint8_t* levels = nullptr;   // count x kLevels bytes, entry i at i * kLevels
    // The levels are a read-only mapping of a file: a scan may let go of the pages it has passed.
    bool levelsMapped = false;
    const void* source = nullptr;
    std::string_view (*pathOf)(const void* source, size_t i) = nullptr;
    EntryFacts (*factsOf)(const void* source, size_t i) = nullptr;

    const uint8_t* entry(size_t i) const { return levels + i * kLevels; }
    std::string_view path(size_t i) const { return pathOf(source, i); }
    EntryFacts facts(size_t i) const { return factsOf(source, i); }
};

}  // namespace search
