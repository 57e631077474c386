#include "search/colour_tree.h"

#include <algorithm>
#include <cstring>

#include "search/exchange.h"
#include "search/parallel.h"

#if COLOUR_TREE_AVX2
#include <immintrin.h>
#endif
#if defined(__SSE2__)
#define COLOUR_TREE_SSE2 1
#include <emmintrin.h>
#else
#define COLOUR_TREE_SSE2 0
#endif

namespace search {

namespace {

// Per colour the gap g between two boxes (zero where they overlap), counted as max(6 g, g^2):
// six times a lower bound of the squared distance of the six levels behind it, which differ
// by integers summing to at least g, so that their squares sum to at least g and to at least
// g^2 / 6. Both kernels give the same sums.
uint32_t portableGap(const uint8_t* lowA, const uint8_t* highA, const uint8_t* lowB, const uint8_t* highB)
{
    uint32_t distance = 0;
    for (int c = 0; c < ColourTree::kColours; ++c) {
        const int gap = std::max(0, std::max(int(lowA[c]) - highB[c], int(lowB[c]) - highA[c]));
        distance += uint32_t(std::max(6 * gap, gap * gap));
    }
    return distance;
}

#if COLOUR_TREE_AVX2
// 32 bytes read from each, the last 8 masked off. Gaps are at most 42 (six levels of 7), so
// g^2 and 6 g fit a 16-bit lane.
__attribute__((target("avx2"))) uint32_t avx2Gap(const uint8_t* lowA, const uint8_t* highA, const uint8_t* lowB,
                                                 const uint8_t* highB)
{
    const __m256i la = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lowA));
    const __m256i ha = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(highA));
    const __m256i lb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lowB));
    const __m256i hb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(highB));
    const __m256i mask = _mm256_setr_epi64x(-1, -1, -1, 0);
    const __m256i gap =
        _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(la, hb), _mm256_subs_epu8(lb, ha)), mask);
    const __m256i g0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(gap));
    const __m256i g1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(gap, 1));
    const __m256i six = _mm256_set1_epi16(6);
    const __m256i f0 = _mm256_max_epi16(_mm256_mullo_epi16(g0, g0), _mm256_mullo_epi16(g0, six));
    const __m256i f1 = _mm256_max_epi16(_mm256_mullo_epi16(g1, g1), _mm256_mullo_epi16(g1, six));
    const __m256i sums = _mm256_madd_epi16(_mm256_add_epi16(f0, f1), _mm256_set1_epi16(1));
    const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    return uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1))));
}
#endif

#if SEARCH_VNNI
#define COLOUR_TREE_TARGET_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))
// The same sums as portableGap in 32-bit lanes: the larger of the two saturated differences
// (colours 24 to 31 masked off), and max(6 g, g^2) as g max(g, 6), four colours to a lane by
// one vpdpbusd (g <= 42, as above, so max(g, 6) is a positive signed byte).
COLOUR_TREE_TARGET_VNNI inline uint32_t vnniGapOf(__m256i lowA, __m256i highA, __m256i lowB, __m256i highB)
{
    const __m256i gap = _mm256_maskz_max_epu8(0x00FFFFFF, _mm256_subs_epu8(lowA, highB), _mm256_subs_epu8(lowB, highA));
    const __m256i f = _mm256_dpbusd_epi32(_mm256_setzero_si256(), gap, _mm256_max_epu8(gap, _mm256_set1_epi8(6)));
    const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(f), _mm256_extracti128_si256(f, 1));
    const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    return uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1))));
}

COLOUR_TREE_TARGET_VNNI inline __m256i colours(const uint8_t* bytes)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

COLOUR_TREE_TARGET_VNNI uint32_t vnniGap(const uint8_t* lowA, const uint8_t* highA, const uint8_t* lowB,
                                         const uint8_t* highB)
{
    return vnniGapOf(colours(lowA), colours(highA), colours(lowB), colours(highB));
}
#endif

}  // namespace

uint32_t ColourTree::gap(DotKernel kernel, const uint8_t* lowA, const uint8_t* highA, const uint8_t* lowB,
                         const uint8_t* highB)
{
#if SEARCH_VNNI
    if (kernel == DotKernel::Vnni) return vnniGap(lowA, highA, lowB, highB);
#endif
#if COLOUR_TREE_AVX2
    if (usesAvx2(kernel)) return avx2Gap(lowA, highA, lowB, highB);
#endif
    (void)kernel;
    return portableGap(lowA, highA, lowB, highB);
}

void ColourTree::colourSums(const uint8_t* levels, uint8_t* out)
{
    for (int c = 0; c < kColours; ++c) {
        unsigned sum = 0;
        for (int g = 0; g < kLevels / kColours; ++g) sum += levels[g * kColours + c];
        out[c] = uint8_t(sum);
    }
}

void ColourTree::build(const EntrySet& set, const uint32_t* entries, const uint16_t* norms, size_t count, uint64_t p,
                       uint64_t q, const uint16_t* lowest, const uint16_t* highest, int threads)
{
    lowest_ = lowest;
    highest_ = highest;
    set_ = &set;
    entries_ = entries;
    p_ = p;
    q_ = q;
    // The entries as records that the splits move, each with its colour sums, so that every
    // pass over a node reads one stretch of memory.
    struct Record {
        uint8_t colour[kColours];
        uint32_t position;
    };
    std::vector<Record> records(count);
    {
        ChunkCounter chunk(count, kEntryChunk);
        onThreads(threads, [&](int) {
            size_t begin, end;
            uint8_t sums[32];
            while (chunk.next(begin, end))
                for (size_t i = begin; i < end; ++i) {
                    colourSums(set.entry(entries[i]), sums);
                    std::memcpy(records[i].colour, sums, kColours);
                    records[i].position = uint32_t(i);
                }
        });
    }

    // A node's box and norms, from its entries (or a piece of them, joined after: bounds join
    // to the same in any order).
    struct Bounds {
        uint8_t low[kColours], high[kColours];
        uint16_t minNorm = UINT16_MAX, maxNorm = 0;
        Bounds()
        {
            std::memset(low, 255, sizeof low);
            std::memset(high, 0, sizeof high);
        }
        void join(const Bounds& b)
        {
            for (int k = 0; k < kColours; ++k) {
                low[k] = std::min(low[k], b.low[k]);
                high[k] = std::max(high[k], b.high[k]);
            }
            minNorm = std::min(minNorm, b.minNorm);
            maxNorm = std::max(maxNorm, b.maxNorm);
        }
        void into(Node& node) const
        {
            std::memcpy(node.low, low, kColours);
            std::memcpy(node.high, high, kColours);
            node.minNorm = minNorm;
            node.maxNorm = maxNorm;
            node.left = 0;
        }
    };
    // The sums and sums of squares of each colour sum (whole numbers: pieces add up to the
    // same in any order).
    struct Tally {
        uint64_t sum[kColours] = {}, squares[kColours] = {};
        void add(const Tally& t)
        {
            for (int k = 0; k < kColours; ++k) sum[k] += t.sum[k], squares[k] += t.squares[k];
        }
    };
    // The colour a node is split by, and where: the colour sum that varies the most among its
    // entries, at the middle of its range; false when all are alike (a leaf).
    const auto cut = [&](const Node& node, const Tally& t, int& widest, unsigned& middle) {
        const uint64_t count = node.end - node.begin;
        widest = 0;
        uint64_t spread = 0;   // count^2 times the variance
        for (int k = 0; k < kColours; ++k) {
            const uint64_t v = count * t.squares[k] - t.sum[k] * t.sum[k];
            if (v > spread) spread = v, widest = k;
        }
        middle = (unsigned(node.low[widest]) + node.high[widest]) / 2;
        return spread != 0;
    };
    // Where the middle would leave fewer than kLeaf / 4 on one side: at the median instead.
    const auto median = [&](const Node& node, int widest, uint32_t& at) {
        if (std::min(at - node.begin, node.end - at) >= kLeaf / 4) return;
        at = node.begin + (node.end - node.begin) / 2;
        std::nth_element(records.begin() + node.begin, records.begin() + at, records.begin() + node.end,
                         [&](const Record& x, const Record& y) { return x.colour[widest] < y.colour[widest]; });
    };
    const auto children = [&](const Node& node, uint32_t at, Node& left, Node& right) {
        left.begin = node.begin;
        left.end = right.begin = at;
        right.end = node.end;
    };
    // The first levels, a level at a time on this thread, every node larger than a share
    // split in one pass over its records that partitions them and takes the box, norms and
    // tallies of both sides at once (a node's tally comes from its parent's pass; the root's
    // box and tally from pieces on every thread). Then the subtrees left (at most a share
    // each) are shared out, each split on one thread, breadth first, into nodes of its own,
    // put after the others. The share is a fixed part of the entries and the first levels
    // are split on one thread, so the tree is the same on any number of threads.
    constexpr size_t kShares = 128;
    constexpr uint32_t kPiece = 8192;
    // The tally and bounds of records as they are met. The sums go in narrow lanes carried
    // into the 64-bit ones before they can overflow (colour sums are at most 42, their squares
    // at most 1764): whole numbers, so the same by either way.
    struct Tallier {
        Tally total;
        Bounds bounds;
#if COLOUR_TREE_SSE2
        // Colours 0-15 and 16-23 (the high half of the second unused); sums in 16-bit lanes
        // for 1560 records, squares in 32-bit ones.
        __m128i low0 = _mm_set1_epi8(char(255)), low1 = _mm_set1_epi8(char(255));
        __m128i high0 = _mm_setzero_si128(), high1 = _mm_setzero_si128();
        __m128i sum[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        __m128i squares[6] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                              _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        uint32_t count = 0, wide = 0;
        void add(const Record& r, uint16_t norm)
        {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.colour));
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.colour + 16));
            low0 = _mm_min_epu8(low0, a), high0 = _mm_max_epu8(high0, a);
            low1 = _mm_min_epu8(low1, b), high1 = _mm_max_epu8(high1, b);
            const __m128i zero = _mm_setzero_si128();
            const __m128i c[3] = {_mm_unpacklo_epi8(a, zero), _mm_unpackhi_epi8(a, zero), _mm_unpacklo_epi8(b, zero)};
            for (int v = 0; v < 3; ++v) {
                sum[v] = _mm_add_epi16(sum[v], c[v]);
                const __m128i q = _mm_mullo_epi16(c[v], c[v]);
                squares[2 * v] = _mm_add_epi32(squares[2 * v], _mm_unpacklo_epi16(q, zero));
                squares[2 * v + 1] = _mm_add_epi32(squares[2 * v + 1], _mm_unpackhi_epi16(q, zero));
            }
            bounds.minNorm = std::min(bounds.minNorm, norm);
            bounds.maxNorm = std::max(bounds.maxNorm, norm);
            if (++count == 1560) carrySums();
            if (++wide == (1u << 20)) carrySquares();
        }
        void carrySums()
        {
            alignas(16) uint16_t lanes[24];
            for (int v = 0; v < 3; ++v) {
                _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 8 * v), sum[v]);
                sum[v] = _mm_setzero_si128();
            }
            for (int k = 0; k < kColours; ++k) total.sum[k] += lanes[k];
            count = 0;
        }
        void carrySquares()
        {
            alignas(16) uint32_t lanes[24];
            for (int v = 0; v < 6; ++v) {
                _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4 * v), squares[v]);
                squares[v] = _mm_setzero_si128();
            }
            for (int k = 0; k < kColours; ++k) total.squares[k] += lanes[k];
            wide = 0;
        }
        void carry()
        {
            carrySums();
            carrySquares();
            alignas(16) uint8_t lanes[32];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes), low0);
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 16), low1);
            for (int k = 0; k < kColours; ++k) bounds.low[k] = std::min(bounds.low[k], lanes[k]);
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes), high0);
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 16), high1);
            for (int k = 0; k < kColours; ++k) bounds.high[k] = std::max(bounds.high[k], lanes[k]);
        }
#else
        uint32_t sum[kColours] = {}, squares[kColours] = {};
        uint32_t count = 0;
        void add(const Record& r, uint16_t norm)
        {
            for (int k = 0; k < kColours; ++k) {
                sum[k] += r.colour[k];
                squares[k] += uint32_t(r.colour[k]) * r.colour[k];
                bounds.low[k] = std::min(bounds.low[k], r.colour[k]);
                bounds.high[k] = std::max(bounds.high[k], r.colour[k]);
            }
            bounds.minNorm = std::min(bounds.minNorm, norm);
            bounds.maxNorm = std::max(bounds.maxNorm, norm);
            if (++count == (1u << 20)) carry();
        }
        void carry()
        {
            for (int k = 0; k < kColours; ++k) total.sum[k] += sum[k], total.squares[k] += squares[k];
            std::memset(sum, 0, sizeof sum);
            std::memset(squares, 0, sizeof squares);
            count = 0;
        }
#endif
    };
    // Splits a node, whose tally is t, into two children on this thread (false for a leaf), in
    // one pass from both ends inward that leaves what is left of the middle before the rest
    // and takes the box, norms and tally of each side as it goes.
    const auto split = [&](const Node& node, const Tally& t, Node& left, Node& right, Tally& leftTally,
                           Tally& rightTally) {
        if (node.end - node.begin <= kLeaf) return false;
        int widest;
        unsigned middle;
        if (!cut(node, t, widest, middle)) return false;
        Tallier low, high;
        uint32_t i = node.begin, j = node.end;
        while (true) {
            while (i < j && records[i].colour[widest] <= middle) low.add(records[i], norms[records[i].position]), ++i;
            while (i < j && records[j - 1].colour[widest] > middle)
                high.add(records[j - 1], norms[records[j - 1].position]), --j;
            if (i >= j) break;
            std::swap(records[i], records[j - 1]);
        }
        uint32_t at = i;
        median(node, widest, at);
        children(node, at, left, right);
        if (at != i) {   // moved to the median: both sides again
            low = Tallier(), high = Tallier();
            for (uint32_t s = left.begin; s < left.end; ++s) low.add(records[s], norms[records[s].position]);
            for (uint32_t s = right.begin; s < right.end; ++s) high.add(records[s], norms[records[s].position]);
        }
        low.carry();
        high.carry();
        low.bounds.into(left);
        high.bounds.into(right);
        leftTally = low.total;
        rightTally = high.total;
        return true;
    };
    struct Pending {
        uint32_t node;
        Tally tally;
    };
    nodes_.assign(1, Node{});
    nodes_[0].end = uint32_t(count);
    std::vector<Pending> level(1), next;
    {
        const size_t pieces = (count + kPiece - 1) / kPiece;
        std::vector<Tallier> parts(pieces);
        ChunkCounter chunk(pieces, 1);
        onThreads(threads, [&](int) {
            size_t k, unused;
            while (chunk.next(k, unused)) {
                for (size_t s = k * kPiece; s < std::min(count, (k + 1) * kPiece); ++s)
                    parts[k].add(records[s], norms[records[s].position]);
                parts[k].carry();
            }
        });
        Bounds all;
        for (const Tallier& t : parts) all.join(t.bounds), level[0].tally.add(t.total);
        all.into(nodes_[0]);
        level[0].node = 0;
    }
    const size_t share = std::max<size_t>(kLeaf, count / kShares);
    std::vector<Pending> frontier;
    while (!level.empty()) {
        next.clear();
        for (const Pending& p : level) {
            const Node node = nodes_[p.node];
            if (node.end - node.begin <= share) {
                frontier.push_back(p);
                continue;
            }
            Node left{}, right{};
            Tally leftTally, rightTally;
            // All alike: a leaf however large.
            if (!split(node, p.tally, left, right, leftTally, rightTally)) continue;
            const uint32_t k = uint32_t(nodes_.size());
            nodes_[p.node].left = k;
            nodes_.push_back(left);
            nodes_.push_back(right);
            next.push_back({k, leftTally});
            next.push_back({k + 1, rightTally});
        }
        level.swap(next);
    }
    std::sort(frontier.begin(), frontier.end(), [&](const Pending& a, const Pending& b) {
        return nodes_[a.node].end - nodes_[a.node].begin > nodes_[b.node].end - nodes_[b.node].begin;
    });
    std::vector<std::vector<Node>> subtrees(frontier.size());
    {
        ChunkCounter chunk(frontier.size(), 1);
        onThreads(threads, [&](int) {
            std::vector<Tally> tallies;   // of the subtree's nodes
            size_t f, unused;
            while (chunk.next(f, unused)) {
                // Node m of the subtree has its children at m's left and left + 1 of the
                // subtree; the subtree's root (a node of the first levels) at 0 and 1.
                std::vector<Node>& own = subtrees[f];
                const Node& root = nodes_[frontier[f].node];
                const size_t most = (root.end - root.begin) * kNodeBytes / 64;
                Node left{}, right{};
                Tally leftTally, rightTally;
                if (most < 2 || !split(root, frontier[f].tally, left, right, leftTally, rightTally)) continue;
                own.reserve(most);
                tallies.clear();
                own.push_back(left), tallies.push_back(leftTally);
                own.push_back(right), tallies.push_back(rightTally);
                for (size_t m = 0; m < own.size() && own.size() + 2 <= most; ++m) {
                    if (!split(own[m], tallies[m], left, right, leftTally, rightTally)) continue;
                    own[m].left = uint32_t(own.size());
                    own.push_back(left), tallies.push_back(leftTally);
                    own.push_back(right), tallies.push_back(rightTally);
                }
            }
        });
    }
    size_t total = nodes_.size();
    for (const std::vector<Node>& own : subtrees) total += own.size();
    nodes_.reserve(total);
    for (size_t f = 0; f < frontier.size(); ++f) {
        if (subtrees[f].empty()) continue;
        const uint32_t base = uint32_t(nodes_.size());
        nodes_[frontier[f].node].left = base;
        for (Node& node : subtrees[f]) {
            if (node.left != 0) node.left += base;
            nodes_.push_back(node);
        }
        std::vector<Node>().swap(subtrees[f]);
    }

    // The leaves in slot order, and their entries' positions, norms and sketches by slot.
    leaves_.clear();
    widestLeaf_ = 0;
    for (size_t k = 0; k < nodes_.size(); ++k)
        if (nodes_[k].left == 0) {
            leaves_.push_back(uint32_t(k));
            widestLeaf_ = std::max<size_t>(widestLeaf_, nodes_[k].end - nodes_[k].begin);
        }
    std::sort(leaves_.begin(), leaves_.end(), [&](uint32_t a, uint32_t b) { return nodes_[a].begin < nodes_[b].begin; });
    positions_.resize(count);
    norms_.resize(count);
    for (size_t s = 0; s < count; ++s) {
        positions_[s] = records[s].position;
        norms_[s] = norms[records[s].position];
    }
    std::vector<Record>().swap(records);
}

void ColourTree::makeSketches(bool turned, int threads)
{
    const size_t count = positions_.size();
    sketches_.resize(count * kSketchBytes);
    ChunkCounter chunk(count, kEntryChunk);
    onThreads(threads, [&](int) {
        size_t begin, end;
        while (chunk.next(begin, end))
            for (size_t s = begin; s < end; ++s)
                searchSketch(set_->entry(entries_[positions_[s]]), turned, sketches_.data() + s * kSketchBytes);
    });
}

void ColourTree::estimate(DotKernel kernel, uint64_t& leafTests, uint64_t& entryTests, int threads) const
{
    leafTests = entryTests = 0;
    const size_t sampled = (leaves_.size() + kSampleStep - 1) / kSampleStep;
    if (sampled == 0) return;
    // Each worker counts the sampled leaves it takes; the counts are whole numbers, so their
    // sum is the same however the leaves were shared out.
    std::vector<uint64_t> leafCounts(std::max(1, threads), 0), entryCounts(leafCounts.size(), 0);
    ChunkCounter chunk(sampled, 1);
    onThreads(int(leafCounts.size()), [&](int worker) {
        std::vector<uint32_t> reached, near, stack;
        uint64_t leafSum = 0, entrySum = 0;
        size_t begin, end;
        while (chunk.next(begin, end))
            for (size_t sample = begin; sample < end; ++sample) {
                const Node& mine = nodes_[leaves_[sample * kSampleStep]];
                reach(mine, kernel, reached, stack);
                near.resize(reached.size());
                for (uint32_t s = mine.begin; s < mine.end; ++s) {
                    Node point{};
                    colourSums(set_->entry(entries_[positions_[s]]), point.low);
                    std::memcpy(point.high, point.low, kColours);
                    point.minNorm = point.maxNorm = norms_[s];
                    leafSum += reached.size();
                    const size_t n = filter(point, reached.data(), reached.size(), kernel, near.data());
                    for (size_t r = 0; r < n; ++r) {
                        const Node& node = nodes_[reached[near[r]]];
                        entrySum += node.end - node.begin;
                    }
                }
            }
        leafCounts[worker] = leafSum;
        entryCounts[worker] = entrySum;
    });
    for (size_t w = 0; w < leafCounts.size(); ++w) leafTests += leafCounts[w], entryTests += entryCounts[w];
    leafTests = leafTests * leaves_.size() / sampled;
    entryTests = entryTests * leaves_.size() / sampled;
}

size_t ColourTree::filter(const Node& from, const uint32_t* ids, size_t count, DotKernel kernel, uint32_t* out) const
{
    struct Nodes {
        const Node* nodes;
        const uint32_t* ids;
        const Node& operator[](size_t k) const { return nodes[ids[k]]; }
    };
    return filterOf(from, Nodes{nodes_.data(), ids}, count, kernel, out);
}

size_t ColourTree::filter(const Node& from, const Node* copies, size_t count, DotKernel kernel, uint32_t* out) const
{
    return filterOf(from, copies, count, kernel, out);
}

template <class Nodes>
size_t ColourTree::filterOf(const Node& from, Nodes nodes, size_t count, DotKernel kernel, uint32_t* out) const
{
#if SEARCH_VNNI
    if (kernel == DotKernel::Vnni) return vnniFilter(from, nodes, count, out);
#endif
#if COLOUR_TREE_AVX2
    if (usesAvx2(kernel)) return avx2Filter(from, nodes, count, out);
#endif
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
        const Node& node = nodes[k];
        out[kept] = uint32_t(k);
        kept += within(from, node) &&
                !tooFar(portableGap(node.low, node.high, from.low, from.high), from.maxNorm, node.maxNorm);
    }
    return kept;
}

#if COLOUR_TREE_AVX2
// The same loop with the gap inlined.
template <class Nodes>
__attribute__((target("avx2"))) size_t ColourTree::avx2Filter(const Node& from, Nodes nodes, size_t count,
                                                              uint32_t* out) const
{
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
        const Node& node = nodes[k];
        out[kept] = uint32_t(k);
        kept += within(from, node) &&
                !tooFar(avx2Gap(node.low, node.high, from.low, from.high), from.maxNorm, node.maxNorm);
    }
    return kept;
}
#endif

#if SEARCH_VNNI
// The same loop with from's box held in registers and no branch on the node's test.
template <class Nodes>
COLOUR_TREE_TARGET_VNNI size_t ColourTree::vnniFilter(const Node& from, Nodes nodes, size_t count,
                                                      uint32_t* out) const
{
    const __m256i low = colours(from.low), high = colours(from.high);
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
        const Node& node = nodes[k];
        out[kept] = uint32_t(k);
        const uint32_t distance = vnniGapOf(colours(node.low), colours(node.high), low, high);
        kept += size_t(within(from, node) & !tooFar(distance, from.maxNorm, node.maxNorm));
    }
    return kept;
}
#endif

void ColourTree::widen(Node& node, const Node& other)
{
    for (int k = 0; k < kColours; ++k) {
        node.low[k] = std::min(node.low[k], other.low[k]);
        node.high[k] = std::max(node.high[k], other.high[k]);
    }
    node.end = other.end;
    node.minNorm = std::min(node.minNorm, other.minNorm);
    node.maxNorm = std::max(node.maxNorm, other.maxNorm);
}

void ColourTree::reach(const Node& from, DotKernel kernel, std::vector<uint32_t>& out,
                       std::vector<uint32_t>& stack) const
{
    out.clear();
    if (from.begin == from.end) return;
    stack.clear();
    stack.push_back(0);
    while (!stack.empty()) {
        const Node& node = nodes_[stack.back()];
        stack.pop_back();
        if (!reaches(from, node, kernel)) continue;   // partners come from this leaf on, in slot order
        if (node.left != 0) {
            stack.push_back(node.left);
            stack.push_back(node.left + 1);
        } else {
            out.push_back(uint32_t(&node - nodes_.data()));
        }
    }
}

}  // namespace search
