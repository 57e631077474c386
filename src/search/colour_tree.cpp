#include "search/colour_tree.h"

#include <algorithm>
#include <cstring>

#include "search/exchange.h"
#include "search/parallel.h"

#if COLOUR_TREE_AVX2
#include <immintrin.h>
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

}  // namespace

uint32_t ColourTree::gap(DotKernel kernel, const uint8_t* lowA, const uint8_t* highA, const uint8_t* lowB,
                         const uint8_t* highB)
{
#if COLOUR_TREE_AVX2
    if (kernel == DotKernel::Avx2) return avx2Gap(lowA, highA, lowB, highB);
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
                       uint64_t q, const uint16_t* lowest, const uint16_t* highest, bool turned, int threads)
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
        ChunkCounter chunk(count, 16384);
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

    // A node's box and norms, from its entries.
    const auto describe = [&](Node& node) {
        uint8_t low[kColours], high[kColours];
        std::memset(low, 255, sizeof low);
        std::memset(high, 0, sizeof high);
        node.minNorm = UINT16_MAX;
        node.maxNorm = 0;
        node.left = 0;
        for (uint32_t s = node.begin; s < node.end; ++s) {
            const Record& r = records[s];
            for (int k = 0; k < kColours; ++k) {
                low[k] = std::min(low[k], r.colour[k]);
                high[k] = std::max(high[k], r.colour[k]);
            }
            node.minNorm = std::min(node.minNorm, norms[r.position]);
            node.maxNorm = std::max(node.maxNorm, norms[r.position]);
        }
        std::memcpy(node.low, low, sizeof low);
        std::memcpy(node.high, high, sizeof high);
    };
    // Splits a node into two children (false for a leaf).
    const auto split = [&](const Node& node, Node& left, Node& right) {
        if (node.end - node.begin <= kLeaf) return false;
        const auto first = records.begin() + node.begin, last = records.begin() + node.end;
        uint64_t sum[kColours] = {}, squares[kColours] = {};
        for (auto r = first; r != last; ++r)
            for (int k = 0; k < kColours; ++k) {
                sum[k] += r->colour[k];
                squares[k] += uint32_t(r->colour[k]) * r->colour[k];
            }
        const uint64_t count = last - first;
        int widest = 0;
        uint64_t spread = 0;   // count^2 times the variance
        for (int k = 0; k < kColours; ++k) {
            const uint64_t v = count * squares[k] - sum[k] * sum[k];
            if (v > spread) spread = v, widest = k;
        }
        if (spread == 0) return false;   // all alike: one leaf
        const unsigned middle = (unsigned(node.low[widest]) + node.high[widest]) / 2;
        auto at = std::partition(first, last, [&](const Record& r) { return r.colour[widest] <= middle; });
        if (size_t(std::min(at - first, last - at)) < kLeaf / 4) {
            at = first + (last - first) / 2;
            std::nth_element(first, at, last,
                             [&](const Record& x, const Record& y) { return x.colour[widest] < y.colour[widest]; });
        }
        left.begin = node.begin;
        left.end = right.begin = uint32_t(at - records.begin());
        right.end = node.end;
        describe(left);
        describe(right);
        return true;
    };

    // The largest nodes one at a time, until the subtrees are small enough to share out; then
    // each subtree on one thread, breadth first, into nodes of its own, put after the others.
    nodes_.assign(1, Node{});
    nodes_[0].end = uint32_t(count);
    describe(nodes_[0]);
    std::vector<uint32_t> frontier{0};
    const size_t share = std::max<size_t>(kLeaf, count / (8 * size_t(threads)));
    while (!frontier.empty()) {
        const auto largest = std::max_element(frontier.begin(), frontier.end(), [&](uint32_t a, uint32_t b) {
            return nodes_[a].end - nodes_[a].begin < nodes_[b].end - nodes_[b].begin;
        });
        const uint32_t k = *largest;
        if (nodes_[k].end - nodes_[k].begin <= share) break;
        frontier.erase(largest);
        Node left{}, right{};
        if (!split(nodes_[k], left, right)) continue;
        nodes_[k].left = uint32_t(nodes_.size());
        frontier.push_back(uint32_t(nodes_.size()));
        frontier.push_back(uint32_t(nodes_.size() + 1));
        nodes_.push_back(left);
        nodes_.push_back(right);
    }
    std::sort(frontier.begin(), frontier.end(), [&](uint32_t a, uint32_t b) {
        return nodes_[a].end - nodes_[a].begin > nodes_[b].end - nodes_[b].begin;
    });
    std::vector<std::vector<Node>> subtrees(frontier.size());
    {
        ChunkCounter chunk(frontier.size(), 1);
        onThreads(threads, [&](int) {
            size_t f, unused;
            while (chunk.next(f, unused)) {
                // Node m of the subtree has its children at m's left and left + 1 of the
                // subtree; the subtree's root (a node of the first levels) at 0 and 1.
                std::vector<Node>& own = subtrees[f];
                const Node& root = nodes_[frontier[f]];
                const size_t most = (root.end - root.begin) * kNodeBytes / 64;
                Node left{}, right{};
                if (most < 2 || !split(root, left, right)) continue;
                own.push_back(left);
                own.push_back(right);
                for (size_t m = 0; m < own.size() && own.size() + 2 <= most; ++m) {
                    if (!split(own[m], left, right)) continue;
                    own[m].left = uint32_t(own.size());
                    own.push_back(left);
                    own.push_back(right);
                }
            }
        });
    }
    for (size_t f = 0; f < frontier.size(); ++f) {
        if (subtrees[f].empty()) continue;
        const uint32_t base = uint32_t(nodes_.size());
        nodes_[frontier[f]].left = base;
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
    sketches_.resize(count * kSketchBytes);
    {
        ChunkCounter chunk(count, 16384);
        onThreads(threads, [&](int) {
            size_t begin, end;
            while (chunk.next(begin, end))
                for (size_t s = begin; s < end; ++s)
                    searchSketch(set.entry(entries[positions_[s]]), turned, sketches_.data() + s * kSketchBytes);
        });
    }
}

void ColourTree::estimate(DotKernel kernel, uint64_t& leafTests, uint64_t& entryTests) const
{
    leafTests = entryTests = 0;
    std::vector<uint32_t> reached, near, stack;
    size_t sampled = 0;
    for (size_t leaf = 0; leaf < leaves_.size(); leaf += kSampleStep, ++sampled) {
        const Node& mine = nodes_[leaves_[leaf]];
        reach(mine, kernel, reached, stack);
        for (uint32_t s = mine.begin; s < mine.end; ++s) {
            Node point{};
            colourSums(set_->entry(entries_[positions_[s]]), point.low);
            std::memcpy(point.high, point.low, kColours);
            point.minNorm = point.maxNorm = norms_[s];
            leafTests += reached.size();
            near.resize(reached.size());
            const size_t n = filter(point, reached.data(), reached.size(), kernel, near.data());
            for (size_t r = 0; r < n; ++r) entryTests += nodes_[near[r]].end - nodes_[near[r]].begin;
        }
    }
    if (sampled == 0) return;
    leafTests = leafTests * leaves_.size() / sampled;
    entryTests = entryTests * leaves_.size() / sampled;
}

size_t ColourTree::filter(const Node& from, const uint32_t* nodes, size_t count, DotKernel kernel, uint32_t* out) const
{
#if COLOUR_TREE_AVX2
    if (kernel == DotKernel::Avx2) return avx2Filter(from, nodes, count, out);
#endif
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
        const Node& node = nodes_[nodes[k]];
        out[kept] = nodes[k];
        kept += within(from, node) &&
                !tooFar(portableGap(node.low, node.high, from.low, from.high), from.maxNorm, node.maxNorm);
    }
    return kept;
}

#if COLOUR_TREE_AVX2
// The same loop with the gap inlined.
__attribute__((target("avx2"))) size_t ColourTree::avx2Filter(const Node& from, const uint32_t* nodes, size_t count,
                                                              uint32_t* out) const
{
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
        const Node& node = nodes_[nodes[k]];
        out[kept] = nodes[k];
        kept += within(from, node) &&
                !tooFar(avx2Gap(node.low, node.high, from.low, from.high), from.maxNorm, node.maxNorm);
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
