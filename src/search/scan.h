#pragma once
// The exact k best entries of an index for a few queries, in one pass over the levels on
// every core.

#include <cstddef>
#include <vector>

#include "search/dot.h"
#include "search/entry_set.h"
#include "search/pair.h"

namespace search {

struct Hit {
    Score score;
    size_t entry = 0;
    Exchange exchange = Exchange::None;   // under which the entry scored so (see exchange.h)
};

// a ranks before b: the higher score, then the path first in byte order, then the entry first
// in the index (two entries of one path only in a damaged index).
bool ranksBefore(const EntrySet& set, const Hit& a, const Hit& b);

struct ScanOptions {
    DotKernel kernel = DotKernel::Portable;
    int threads = 1;
    // From this many queries on, entries are scored a tile at a time (see EntryTile); the
    // hits are the same either way.
    size_t tileFrom = 8;
};

struct Matches {
    std::vector<std::vector<Hit>> best;   // per query, at most k hits, best first
    bool levelsValid = true;              // false: an entry has a level above 7 (the index is damaged)
};

Matches bestMatches(const EntrySet& set, const QueryPack& queries, size_t k, const ScanOptions& options);

// The same for count queries (count x kLevels bytes of levels), each entry scored as the best
// of the four exchanges of texture groups, the first of them on a tie; one scan.
Matches bestExchangedMatches(const EntrySet& set, const uint8_t* levels, size_t count, size_t k,
                             const ScanOptions& options);

}  // namespace search
