#include "search/scan.h"

#include <algorithm>

#include "platform/platform.h"
#include "search/exchange.h"
#include "search/parallel.h"

namespace search {

bool ranksBefore(const EntrySet& set, const Hit& a, const Hit& b)
{
    if (const int c = compare(a.score, b.score)) return c > 0;
    if (a.entry == b.entry) return false;
    if (const int c = set.path(a.entry).compare(set.path(b.entry))) return c < 0;
    return a.entry < b.entry;
}

namespace {

// The k best hits seen so far, as a heap whose front is the worst of them.
class TopK {
public:
    TopK(const EntrySet& set, size_t k) : set_(set), k_(k) {}
    void offer(const Hit& hit)
    {
        if (k_ == 0) return;
        const auto before = [this](const Hit& a, const Hit& b) { return ranksBefore(set_, a, b); };
        if (heap_.size() < k_) {
            heap_.push_back(hit);
            std::push_heap(heap_.begin(), heap_.end(), before);
            return;
        }
        // Most entries lose on the score alone; only a tie needs the paths.
        const int c = compare(hit.score, heap_.front().score);
        if (c < 0 || (c == 0 && !before(hit, heap_.front()))) return;
        std::pop_heap(heap_.begin(), heap_.end(), before);
        heap_.back() = hit;
        std::push_heap(heap_.begin(), heap_.end(), before);
    }
    const std::vector<Hit>& hits() const { return heap_; }
    // The least score that may still enter: any while the heap has room (0 / 1).
    Score bar() const { return heap_.size() < k_ ? Score{0, 1} : heap_.front().score; }

private:
    const EntrySet& set_;
    size_t k_;
    std::vector<Hit> heap_;
};

constexpr size_t kChunk = 16384;   // entries a thread takes at a time
constexpr size_t kBlock = 256;     // entries per kernel call: their levels stay in L1/L2

// Scores [begin, end) a tile of entries at a time against every query; only the entries
// that reach a query's bar are offered to its heap.
uint8_t scoreTiles(const EntrySet& set, size_t begin, size_t end, const TileQueries& tileQueries,
                   const std::vector<uint32_t>& queryNorms, DotKernel kernel, std::vector<TopK>& best,
                   std::vector<uint32_t>& dots)
{
    const size_t queryCount = queryNorms.size();
    EntryTile tile;
    uint32_t norms[kTileEntries];
    // Each query's bar moves only by its own offers.
    std::vector<Score> bars(queryCount);
    for (size_t q = 0; q < queryCount; ++q) bars[q] = best[q].bar();
    std::vector<uint32_t> masks(queryCount);
    uint8_t seen = 0;
    for (size_t first = begin; first < end; first += kTileEntries) {
        const size_t n = std::min(kTileEntries, end - first);
        // The next tile's bytes on their way while this one is scored.
        if (first + 2 * kTileEntries <= end)
            for (size_t at = 0; at < kTileEntries * kLevels; at += 64)
                __builtin_prefetch(set.entry(first + kTileEntries) + at);
        makeTile(kernel, set.entry(first), n, tile, norms, seen);
        tileDotsAtLeast(kernel, tile, tileQueries, norms, queryNorms.data(), bars.data(), dots.data(), masks.data());
        const uint32_t present = n == 32 ? ~uint32_t(0) : (uint32_t(1) << n) - 1;
        for (size_t q = 0; q < queryCount; ++q) {
            uint32_t mask = masks[q] & present;
            if (!mask) continue;
            const uint32_t* d = dots.data() + q * kTileEntries;
            while (mask) {
                const unsigned e = unsigned(__builtin_ctz(mask));
                mask &= mask - 1;
                best[q].offer({tanimoto(d[e], norms[e], queryNorms[q]), first + e});
            }
            bars[q] = best[q].bar();
        }
    }
    return seen;
}

}  // namespace

Matches bestMatches(const EntrySet& set, const QueryPack& queries, size_t k, const ScanOptions& options)
{
    const size_t queryCount = queries.size();
    std::vector<uint32_t> queryNorms(queryCount);
    for (size_t q = 0; q < queryCount; ++q) queryNorms[q] = dot(queries.levels(q), queries.levels(q));

    const bool tiled = queryCount >= options.tileFrom;
    std::vector<uint8_t> levels;   // the queries one after another, for the tiles
    for (size_t q = 0; tiled && q < queryCount; ++q)
        levels.insert(levels.end(), queries.levels(q), queries.levels(q) + kLevels);
    const TileQueries tileQueries(levels.data(), tiled ? queryCount : 0);

    const int threads = std::max(1, std::min<int>(options.threads, int((set.count + kChunk - 1) / kChunk)));
    std::vector<std::vector<TopK>> found(threads);
    std::vector<uint8_t> seen(threads, 0);
    ChunkCounter chunks(set.count, kChunk);
    onThreads(threads, [&](int worker) {
        std::vector<TopK> best(queryCount, TopK(set, k));
        std::vector<uint16_t> norms(kBlock), dots(tiled ? 0 : kBlock * queryCount);
        std::vector<uint32_t> tiledDots(tiled ? kTileEntries * queryCount : 0);
        uint8_t bits = 0;
        size_t begin, end;
        while (chunks.next(begin, end)) {
            if (tiled) bits |= scoreTiles(set, begin, end, tileQueries, queryNorms, options.kernel, best, tiledDots);
            for (size_t block = begin; !tiled && block < end; block += kBlock) {
                const size_t n = std::min(kBlock, end - block);
                bits |= dotBlock(options.kernel, set.entry(block), n, queries, norms.data(), dots.data());
                for (size_t q = 0; q < queryCount; ++q) {
                    const uint16_t* d = dots.data() + q * n;
                    for (size_t e = 0; e < n; ++e)
                        best[q].offer({tanimoto(d[e], norms[e], queryNorms[q]), block + e});
                }
            }
            // Each thread tears down the page table of what it read; the unmapping at the end
            // would do all of it on one.
            if (set.levelsMapped) platform::releaseMappedPages(set.entry(begin), (end - begin) * kLevels);
        }
        found[worker] = std::move(best);
        seen[worker] = bits;
    });

    Matches matches;
    matches.best.resize(queryCount);
    for (size_t q = 0; q < queryCount; ++q) {
        std::vector<Hit>& hits = matches.best[q];
        for (const std::vector<TopK>& perThread : found)
            if (!perThread.empty()) hits.insert(hits.end(), perThread[q].hits().begin(), perThread[q].hits().end());
        std::sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) { return ranksBefore(set, a, b); });
        if (hits.size() > k) hits.resize(k);
    }
    for (const uint8_t bits : seen) matches.levelsValid = matches.levelsValid && bits <= kMaxLevel;
    return matches;
}

Matches bestExchangedMatches(const EntrySet& set, const uint8_t* levels, size_t count, size_t k,
                             const ScanOptions& options)
{
    // Query q read under exchange e is query 4q + e. An exchange is its own inverse, so the
    // query exchanged against the entry scores as the entry exchanged against the query.
    std::vector<uint8_t> exchanged(count * kExchanges * kLevels);
    for (size_t q = 0; q < count; ++q)
        for (int e = 0; e < kExchanges; ++e)
            exchangeLevels(Exchange(e), levels + q * kLevels, exchanged.data() + (q * kExchanges + e) * kLevels);
    Matches each = bestMatches(set, QueryPack(exchanged.data(), count * kExchanges), k, options);

    // An entry among the k best by its best exchange is among the k best of that exchange, as
    // every entry ahead of it there is ahead of it by its own best too: the union holds them.
    Matches matches;
    matches.levelsValid = each.levelsValid;
    matches.best.resize(count);
    for (size_t q = 0; q < count; ++q) {
        std::vector<Hit>& hits = matches.best[q];
        for (int e = 0; e < kExchanges; ++e)
            for (Hit hit : each.best[q * kExchanges + e]) {
                hit.exchange = Exchange(e);
                const auto same = std::find_if(hits.begin(), hits.end(), [&](const Hit& h) { return h.entry == hit.entry; });
                if (same == hits.end())
                    hits.push_back(hit);
                else if (compare(hit.score, same->score) > 0)
                    *same = hit;
            }
        std::sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) { return ranksBefore(set, a, b); });
        if (hits.size() > k) hits.resize(k);
    }
    return matches;
}

}  // namespace search
