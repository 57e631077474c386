#pragma once
// What the search needs to know of an index: the levels, and per entry its path and the
// facts that choose a group's keeper. The index file provides one; tests build their own.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "search/score.h"

namespace search {

struct EntryFacts {
    uint64_t width = 0, height = 0, fileSize = 0;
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
