#pragma once
// Every pair of entries at or above a threshold, exactly, and the groups they connect.

#include <cstdint>
#include <vector>

#include "search/dot.h"
#include "search/entry_set.h"
#include "search/score.h"

namespace search {

// The entries in byte order of their paths: order[r] is the entry of rank r. An index keeps
// its entries in that order already, which this checks in one pass before sorting.
std::vector<uint32_t> pathOrder(const EntrySet& set);

struct Pair {
    Score score;
    uint32_t a = 0, b = 0;   // entries, a's path first in byte order
};

struct PairOptions {
    DotKernel kernel = DotKernel::Portable;
    int threads = 1;
};

struct SimilarPairs {
    std::vector<Pair> pairs;   // by score (highest first), then a's path, then b's
    bool levelsValid = true;   // false: an entry has a level above 7 (the index is damaged)
    bool memoryShort = false;  // the pairs did not fit in memory (none are given)
};

// Every pair with T >= t. Entries beyond 2^32 - 1 are not supported (the caller refuses them).
SimilarPairs similarPairs(const EntrySet& set, const Threshold& t, const PairOptions& options);

// The connected groups of the pairs: each one keeper first (most pixels, then the largest file,
// then the first path), the others in path order; groups in the order of their first path.
std::vector<std::vector<uint32_t>> duplicateGroups(const EntrySet& set, const std::vector<Pair>& pairs);

}  // namespace search
