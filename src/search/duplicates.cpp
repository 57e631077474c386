#include "search/duplicates.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <numeric>

#include "search/parallel.h"

namespace search {

std::vector<uint32_t> pathOrder(const EntrySet& set)
{
    std::vector<uint32_t> order(set.count);
    std::iota(order.begin(), order.end(), 0u);
    bool sorted = true;
    for (size_t i = 1; i < set.count && sorted; ++i) sorted = set.path(i - 1) <= set.path(i);
    if (!sorted)
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return set.path(a) < set.path(b); });
    return order;
}

namespace {

// Which partners can reach T >= t = p / q at all, from the squared norms alone.
//
// Let a = x·x <= b = y·y and d = x·y. Unless both are zero, the denominator a + b - d is
// positive, so T >= t  <=>  q d >= p (a + b - d)  <=>  d (p + q) >= p (a + b). Cauchy-Schwarz
// gives d <= sqrt(ab), hence T >= t implies sqrt(ab) (p + q) >= p (a + b), and, both sides
// being non-negative, (p + q)^2 ab >= p^2 (a + b)^2. Both zero (T = 1) satisfy it too (0 >= 0);
// a zero x beside a non-zero y (T = 0 < t) fails it (-p^2 b^2 < 0).
//
// For fixed a, h(b) = (p + q)^2 ab - p^2 (a + b)^2 is a quadratic in b with leading coefficient
// -p^2 < 0, and h(a) = a^2 (q - p)(q + 3p) >= 0 since p <= q: so h >= 0 on an interval [a, b*]
// and < 0 beyond it. Over entries sorted by norm, the partners of an entry are therefore all
// within a window that ends at the first entry failing the test. For a > 0 the test depends on
// b / a alone (it is homogeneous), so b* = a r* grows with a and the windows' ends never move
// back; the zero entries come first and end their window at the first non-zero one.
//
// Any t' = p' / q' <= t gives a wider window that still holds every pair, so the threshold cut
// to six decimals is used for this test (keeping the products inside 128 bits); the score of
// every pair inside the window is then compared with the exact t.
struct NormWindow {
    uint64_t p, q;
    explicit NormWindow(const Threshold& t) : p(t.cutNum()), q(t.cutDen()) {}
    bool admits(uint32_t a, uint32_t b) const   // a <= b
    {
        using Wide = unsigned __int128;
        const Wide s = p + q, sum = uint64_t(a) + b;
        return s * s * a * b >= Wide(p) * p * sum * sum;
    }
    // 65536 (q - p) / (p + q) rounded up, the bound of nearSketches(): a pair at or above p / q
    // is never more than that far apart.
    uint32_t c16 = uint32_t(((q - p) << 16) / (p + q) + (((q - p) << 16) % (p + q) != 0));
};

constexpr size_t kRows = 256;      // entries compared at once against the window
constexpr size_t kColumns = 1024;  // window sketches per call (32 KB, kept in L1 while the rows pass)

// The order of the output: score (highest first), then a's path, then b's.
struct PairOrder {
    const std::vector<uint32_t>& rank;   // entry -> position in path order
    bool operator()(const Pair& x, const Pair& y) const
    {
        if (const int c = compare(x.score, y.score)) return c > 0;
        if (x.a != y.a) return rank[x.a] < rank[y.a];
        return rank[x.b] < rank[y.b];
    }
};

}  // namespace

SimilarPairs similarPairs(const EntrySet& set, const Threshold& t, const PairOptions& options)
{
    const size_t n = set.count;
    SimilarPairs result;
    const int threads = std::max(1, options.threads);

    // Norms of every entry, and the check that every level is at most 7.
    std::vector<uint16_t> norms(n);
    std::vector<uint8_t> seen(threads, 0);
    {
        ChunkCounter chunks(n, 16384);
        const QueryPack none;
        onThreads(threads, [&](int worker) {
            size_t begin, end;
            while (chunks.next(begin, end))
                seen[worker] |= dotBlock(options.kernel, set.entry(begin), end - begin, none, norms.data() + begin, nullptr);
        });
    }
    for (const uint8_t bits : seen) result.levelsValid = result.levelsValid && bits <= kMaxLevel;
    if (!result.levelsValid) return result;

    // Entries by norm (a counting sort: norms are at most kMaxNorm).
    std::vector<uint32_t> byNorm(n);
    {
        std::vector<size_t> start(kMaxNorm + 2, 0);
        for (size_t e = 0; e < n; ++e) ++start[norms[e] + 1];
        for (size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
        for (size_t e = 0; e < n; ++e) byNorm[start[norms[e]]++] = uint32_t(e);
    }
    std::vector<uint16_t> sortedNorms(n);
    for (size_t i = 0; i < n; ++i) sortedNorms[i] = norms[byNorm[i]];
    std::vector<uint16_t>().swap(norms);

    const std::vector<uint32_t> order = pathOrder(set);
    std::vector<uint32_t> rank(n);
    for (size_t r = 0; r < n; ++r) rank[order[r]] = uint32_t(r);

    const NormWindow window(t);
    // The first position after i whose norm the window of i no longer admits.
    const auto windowEnd = [&](size_t i) {
        return size_t(std::partition_point(sortedNorms.begin() + i + 1, sortedNorms.end(),
                                           [&](uint16_t b) { return window.admits(sortedNorms[i], b); }) -
                      sortedNorms.begin());
    };

    // The sketches in norm order, so that each window's are one stretch of memory.
    std::vector<uint8_t> sketches(n * kSketchBytes);
    {
        ChunkCounter chunks(n, 16384);
        onThreads(threads, [&](int) {
            size_t begin, end;
            while (chunks.next(begin, end))
                for (size_t i = begin; i < end; ++i) sketch(set.entry(byNorm[i]), sketches.data() + i * kSketchBytes);
        });
    }

    // Most pairs of a window are told apart by their sketches alone; the few left get their
    // exact score.
    std::vector<std::vector<Pair>> found(threads);
    ChunkCounter rows(n, kRows);
    std::atomic<bool> stop{false};
    const auto findPairs = [&](int worker) {
        std::vector<Pair>& pairs = found[worker];
        std::vector<uint32_t> near(kColumns);
        size_t first, last;
        while (!stop && rows.next(first, last)) {
            size_t ends[kRows];
            for (size_t i = first; i < last; ++i) ends[i - first] = windowEnd(i);
            const size_t reach = ends[last - 1 - first];   // the largest: ends never move back
            for (size_t column = first + 1; column < reach; column += kColumns) {
                const size_t width = std::min(kColumns, reach - column);
                for (size_t i = first; i < last; ++i) {
                    const uint32_t a = sortedNorms[i];
                    const size_t from = std::max(column, i + 1), to = std::min(column + width, ends[i - first]);
                    if (to <= from) continue;
                    const size_t count =
                        nearSketches(options.kernel, sketches.data() + i * kSketchBytes, sketches.data() + from * kSketchBytes,
                                     sortedNorms.data() + from, to - from, a, window.c16, near.data());
                    for (size_t f = 0; f < count; ++f) {
                        const size_t j = from + near[f];
                        uint32_t x = byNorm[i], y = byNorm[j];
                        const Score s = tanimoto(dot(set.entry(x), set.entry(y)), a, sortedNorms[j]);
                        if (!t.reachedBy(s)) continue;
                        if (rank[y] < rank[x]) std::swap(x, y);
                        pairs.push_back({s, x, y});
                    }
                }
            }
        }
        std::sort(pairs.begin(), pairs.end(), PairOrder{rank});
    };
    onThreads(threads, [&](int worker) {
        try {
            findPairs(worker);
        } catch (const std::bad_alloc&) {
            // Too many pairs to hold: every thread stops at its next stretch.
            stop = true;
        }
    });
    if (stop) {
        result.memoryShort = true;
        return result;
    }

    // Merge the sorted lists of the threads.
    std::vector<Pair>& all = result.pairs;
    try {
        size_t total = 0;
        for (const std::vector<Pair>& pairs : found) total += pairs.size();
        all.reserve(total);
    } catch (const std::bad_alloc&) {
        result.memoryShort = true;
        return result;
    }
    for (std::vector<Pair>& pairs : found) {
        const size_t middle = all.size();
        all.insert(all.end(), pairs.begin(), pairs.end());
        std::vector<Pair>().swap(pairs);
        std::inplace_merge(all.begin(), all.begin() + middle, all.end(), PairOrder{rank});
    }
    return result;
}

std::vector<std::vector<uint32_t>> duplicateGroups(const EntrySet& set, const std::vector<Pair>& pairs)
{
    std::vector<uint32_t> parent(set.count);
    std::iota(parent.begin(), parent.end(), 0u);
    const auto root = [&](uint32_t e) {
        while (parent[e] != e) e = parent[e] = parent[parent[e]];
        return e;
    };
    std::vector<uint8_t> paired(set.count, 0);
    for (const Pair& p : pairs) {
        parent[root(p.a)] = root(p.b);
        paired[p.a] = paired[p.b] = 1;
    }

    // Members in path order; a group is numbered when its first path comes up.
    std::vector<std::vector<uint32_t>> groups;
    std::vector<uint32_t> groupOf(set.count, UINT32_MAX);
    for (const uint32_t e : pathOrder(set)) {
        if (!paired[e]) continue;
        uint32_t& g = groupOf[root(e)];
        if (g == UINT32_MAX) {
            g = uint32_t(groups.size());
            groups.emplace_back();
        }
        groups[g].push_back(e);
    }
    for (std::vector<uint32_t>& members : groups) {
        // The first member with the most pixels, then the largest file, goes to the front.
        const auto keeps = [&](uint32_t x, uint32_t y) {   // x is a better keeper than y
            const EntryFacts fx = set.facts(x), fy = set.facts(y);
            using Wide = unsigned __int128;
            const Wide px = Wide(fx.width) * fx.height, py = Wide(fy.width) * fy.height;
            if (px != py) return px > py;
            return fx.fileSize > fy.fileSize;
        };
        size_t keeper = 0;
        for (size_t m = 1; m < members.size(); ++m)
            if (keeps(members[m], members[keeper])) keeper = m;
        std::rotate(members.begin(), members.begin() + keeper, members.begin() + keeper + 1);
    }
    return groups;
}

}  // namespace search
