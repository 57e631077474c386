#pragma once
// Which entries can be near enough to pair at all: a k-d tree over the entries' colour sums,
// searched as a metric range query.
//
// The colour sum C_c(x) is the sum of colour c's levels over the six texture groups. The six
// levels behind a colour differ by integers d_1 .. d_6 summing to g = C_c(x) - C_c(y), so
// their squares sum to at least |g| (each |d| <= d^2) and to at least g^2 / 6 (Cauchy-Schwarz):
//   6 |x - y|^2 >= D(x, y) = sum over colours of max(6 |g|, g^2),
// and T >= p / q needs |x - y|^2 <= (a + b)(q - p) / (p + q) (a, b the squared norms):
//   (p + q) D(x, y) <= 6 (q - p)(a + b).
// Between boxes of colour sums, g is the gap of the two ranges (zero where they overlap),
// which bounds every pair of their points alike. An exchange of texture groups leaves every
// colour sum as it is, so the same bound holds for every reading of y. A photograph's
// descriptor is mostly a handful of colours carried by all six groups, so the colour sums tell
// unrelated pictures apart (on the benchmark's 100K levels about one pair in 1,400 of those the
// norm window admits passes at 0.9, entry against entry).
//
// Each node splits its entries at the middle of the range of the colour sum that varies the
// most among them (not at the median: most colours are absent from most entries, and a split
// among the values puts the strong ones together, where the queries far from them skip them;
// but at the median where the middle would leave fewer than kLeaf / 4 on one side), down to
// leaves of at most kLeaf entries. A node keeps the box of its colour sums and the range of its
// norms. The search goes by stretches of consecutive leaves: the leaves from the stretch on (in
// slot order) that its box can reach are found once for the stretch, narrowed by each leaf's
// own box, then by each entry's sums, and each entry tests its sketch against the entries of
// the leaves left (one stretch of memory a leaf). So each pair of leaves is met once, from the
// first of the two.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "search/dot.h"
#include "search/entry_set.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define COLOUR_TREE_AVX2 1
#else
#define COLOUR_TREE_AVX2 0
#endif

namespace search {

class ColourTree {
public:
    static constexpr int kColours = 24;
    static constexpr size_t kLeaf = 16;
    // The bytes held per entry: position, norm and sketch by slot, and the nodes (64 bytes
    // each): a subtree shared out to a thread stops splitting where its nodes would pass
    // kNodeBytes an entry (leaves of about ten entries, as the splits give them anyway, come
    // to 12.8), so that its last leaves may hold more than kLeaf. While the tree is made,
    // records of 28 bytes take the place of the sketches.
    static constexpr uint64_t kNodeBytes = 13;
    static constexpr uint64_t kEntryBytes = 4 + 2 + kSketchBytes + kNodeBytes;

    // entries[0 .. count) in norm order and their squared norms, for T >= p / q. An entry of
    // norm a may pair only with norms lowest[a] .. highest[a] (a table over every norm). set,
    // entries and the tables must outlive the tree. The same tree on any number of threads.
    void build(const EntrySet& set, const uint32_t* entries, const uint16_t* norms, size_t count, uint64_t p,
               uint64_t q, const uint16_t* lowest, const uint16_t* highest, int threads);
    // The entries' sketches, which only the search reads (not estimate()): made once the tree
    // is chosen. With turned, those no exchange changes.
    void makeSketches(bool turned, int threads);

    size_t leafCount() const { return leaves_.size(); }

    // What searching every leaf would cost, from every kSampleStep-th leaf: the leaves tested
    // and the entries whose sketches would be tested, in all; the same on any number of threads.
    static constexpr size_t kSampleStep = 64;
    void estimate(DotKernel kernel, uint64_t& leafTests, uint64_t& entryTests, int threads) const;

    struct Node;
    // Scratch space of one searching thread.
    struct Scratch {
        std::vector<uint32_t> group, reached, entryReached, near, found, stack;
        std::vector<Node> reachedNodes;   // copies of the nodes of reached
    };
    // For every entry i of the leaves first .. last - 1 (i a position in norm order): the
    // positions j of later entries of its leaf and of every later leaf whose colour sums and
    // sketches (nearSketches with c16) leave them possible partners of i, and whose norms
    // admits(lower, higher) lets pair, given to take(i, js, count). The leaves that the
    // stretch's box can reach are found once for it, narrowed by each leaf's box, then by
    // each entry's sums.
    template <class Admits, class Take>
    void searchLeaves(size_t first, size_t last, DotKernel kernel, uint32_t c16, Admits admits, Take take,
                      Scratch& scratch) const
    {
        Node stretch = nodes_[leaves_[first]];
        for (size_t leaf = first + 1; leaf < last; ++leaf) widen(stretch, nodes_[leaves_[leaf]]);
        reach(stretch, kernel, scratch.group, scratch.stack);
        scratch.near.resize(widestLeaf_);
        scratch.reached.resize(scratch.group.size());
        scratch.entryReached.resize(scratch.group.size());
        for (size_t leaf = first; leaf < last; ++leaf) {
            const Node& mine = nodes_[leaves_[leaf]];
            const size_t reached = filter(mine, scratch.group.data(), scratch.group.size(), kernel, scratch.reached.data());
            // The nodes that each entry's filter passes over again, side by side: a stretch of
            // memory read in order rather than a node here and there over the whole tree.
            scratch.reachedNodes.resize(reached);
            for (size_t r = 0; r < reached; ++r) {
                scratch.reachedNodes[r] = nodes_[scratch.group[scratch.reached[r]]];
                scratch.reached[r] = scratch.group[scratch.reached[r]];
            }
            for (uint32_t s = mine.begin; s < mine.end; ++s) {
                const uint32_t i = positions_[s], a = norms_[s];
                Node point{};   // the entry as a box of one, reaching every leaf its own leaf reaches
                colourSums(set_->entry(entries_[i]), point.low);
                std::memcpy(point.high, point.low, kColours);
                point.begin = 0;
                point.minNorm = point.maxNorm = uint16_t(a);
                const uint8_t* row = sketches_.data() + size_t(s) * kSketchBytes;
                scratch.found.clear();
                const size_t near = filter(point, scratch.reachedNodes.data(), reached, kernel, scratch.entryReached.data());
                for (size_t r = 0; r < near; ++r) {
                    const uint32_t k = scratch.reached[scratch.entryReached[r]];
                    const Node& node = scratch.reachedNodes[scratch.entryReached[r]];
                    const uint32_t from = k == leaves_[leaf] ? s + 1 : node.begin;
                    if (from >= node.end) continue;
                    const size_t n = nearSketches(kernel, row, sketches_.data() + size_t(from) * kSketchBytes,
                                                  norms_.data() + from, node.end - from, a, c16, scratch.near.data());
                    for (size_t f = 0; f < n; ++f) {
                        const uint32_t t = from + scratch.near[f];
                        const uint16_t b = norms_[t];
                        if (a <= b ? admits(a, b) : admits(b, a)) scratch.found.push_back(positions_[t]);
                    }
                }
                if (!scratch.found.empty()) take(i, scratch.found.data(), scratch.found.size());
            }
        }
    }

    struct alignas(64) Node {
        uint8_t low[kColours], high[kColours];   // the box of the colour sums
        uint32_t begin, end;                     // its slots
        uint32_t left;                           // its children left and left + 1, or 0 for a leaf
        uint16_t minNorm, maxNorm;
    };
    // The colour sums of levels into out[0 .. kColours).
    static void colourSums(const uint8_t* levels, uint8_t* out);
    // The squared distance of two boxes of colour sums (a point is a box of one).
    static uint32_t gap(DotKernel kernel, const uint8_t* lowA, const uint8_t* highA, const uint8_t* lowB,
                        const uint8_t* highB);
    // Whether node's entries may hold partners of from's: it does not end before from begins,
    // and its norms and box are within reach of from's.
    bool reaches(const Node& from, const Node& node, DotKernel kernel) const
    {
        return within(from, node) && !tooFar(gap(kernel, node.low, node.high, from.low, from.high), from.maxNorm, node.maxNorm);
    }
    // The same for the slots and norms alone.
    bool within(const Node& from, const Node& node) const
    {
        return node.end > from.begin && node.minNorm <= highest_[from.maxNorm] && node.maxNorm >= lowest_[from.minNorm];
    }
private:
    // The positions k < count of the nodes that reaches(from, node k) keeps, in order, into
    // out; returns how many. Node k is nodes_[ids[k]], or copies[k].
    size_t filter(const Node& from, const uint32_t* ids, size_t count, DotKernel kernel, uint32_t* out) const;
    size_t filter(const Node& from, const Node* copies, size_t count, DotKernel kernel, uint32_t* out) const;
    template <class Nodes>
    size_t filterOf(const Node& from, Nodes nodes, size_t count, DotKernel kernel, uint32_t* out) const;
#if COLOUR_TREE_AVX2
    template <class Nodes>
    size_t avx2Filter(const Node& from, Nodes nodes, size_t count, uint32_t* out) const;
#endif
#if SEARCH_VNNI
    template <class Nodes>
    size_t vnniFilter(const Node& from, Nodes nodes, size_t count, uint32_t* out) const;
#endif
    // Node grown to hold other's slots (just after its own), box and norms.
    static void widen(Node& node, const Node& other);
    // The leaves from `from` on whose boxes its box can reach, into out.
    void reach(const Node& from, DotKernel kernel, std::vector<uint32_t>& out, std::vector<uint32_t>& stack) const;
    bool tooFar(uint32_t distance, uint32_t normA, uint32_t normB) const
    {
        return (p_ + q_) * distance > 6 * (q_ - p_) * (uint64_t(normA) + normB);
    }

    size_t widestLeaf_ = 0;
    uint64_t p_ = 0, q_ = 1;
    std::vector<Node> nodes_;                 // node 0 the root, children after their parents
    std::vector<uint32_t> leaves_;            // the leaves' nodes, in slot order
    std::vector<uint32_t> positions_;         // by slot
    std::vector<uint16_t> norms_;             // by slot
    std::vector<uint8_t> sketches_;           // by slot
    const EntrySet* set_ = nullptr;
    const uint32_t* entries_ = nullptr;       // by position
    const uint16_t *lowest_ = nullptr, *highest_ = nullptr;
};

}  // namespace search
