#include "collection/merge.h"

#include <algorithm>
#include <queue>
#include <string_view>
#include <unordered_set>

namespace collection {

namespace {
// The next entry of one input; the inputs are merged by a heap of these, so the work is
// N log K for K inputs of N entries in all and nothing is sorted twice.
struct Cursor {
    const IndexFile* index;
    std::size_t input;
    std::uint64_t next;
    std::string_view path() const { return index->path(next); }
};

// Heap order: the smallest path on top, and among equal paths the earlier input, so a path's
// holders come off in the order the inputs were given.
struct ComesLater {
    bool operator()(const Cursor& a, const Cursor& b) const
    {
        const int c = a.path().compare(b.path());   // char_traits<char> compares bytes unsigned
        return c != 0 ? c > 0 : a.input > b.input;
    }
};
}  // namespace

std::uint64_t mergeBytes(std::uint64_t entries, std::size_t inputs)
{
    // The writer's buffers and the roots' set, with room; a cursor and a root table per input.
    constexpr std::uint64_t kFixedBytes = std::uint64_t(1) << 20;
    constexpr std::uint64_t kPerInput = 4096;
    return kFixedBytes + entries * sizeof(MergedIndex::Pick) + inputs * kPerInput;
}

bool mergeIndexes(const std::vector<const IndexFile*>& inputs, MergedIndex& contents,
                  std::vector<MergeConflict>& conflicts, std::uint64_t memory)
{
    contents = MergedIndex{};
    contents.inputs = inputs;
    conflicts.clear();

    std::unordered_set<std::string_view> seenRoots;
    std::uint64_t total = 0;
    for (const IndexFile* in : inputs) {
        total += in->count();
        for (std::uint64_t r = 0; r < in->rootCount(); ++r)
            if (seenRoots.insert(in->root(r)).second) contents.roots.emplace_back(in->root(r));
    }
    const bool oneShard = !inputs.empty() &&
        std::all_of(inputs.begin(), inputs.end(), [&](const IndexFile* in) {
            return in->shardIndex() == inputs[0]->shardIndex() &&
                   in->shardCount() == inputs[0]->shardCount();
        });
    if (oneShard) {
        contents.shardIndex = inputs[0]->shardIndex();
        contents.shardCount = inputs[0]->shardCount();
    }

    std::priority_queue<Cursor, std::vector<Cursor>, ComesLater> heap;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i]->count() > 0) heap.push(Cursor{inputs[i], i, 0});
    auto advance = [&](Cursor c) {
        if (++c.next < c.index->count()) heap.push(c);
    };

    std::uint64_t held = mergeBytes(total, inputs.size());
    const auto over = [&] {
        contents = MergedIndex{};
        conflicts.clear();
        return false;
    };
    if (held > memory) return over();
    contents.picks.reserve(std::size_t(total));
    // A conflict keeps its path: counted as it comes, so that a merge of many shared paths
    // stops at the bound instead of passing it.
    const auto conflict = [&](MergeConflict&& c) {
        held += sizeof(MergeConflict) + c.path.capacity();
        if (held > memory) return false;
        conflicts.push_back(std::move(c));
        return true;
    };
    while (!heap.empty()) {
        Cursor winner = heap.top();
        heap.pop();
        std::int64_t winnerTime = winner.index->entry(winner.next).mtimeNs;
        while (!heap.empty() && heap.top().path() == winner.path()) {
            const Cursor other = heap.top();
            heap.pop();
            const std::int64_t otherTime = other.index->entry(other.next).mtimeNs;
            // other comes from a later input than winner, so it takes equal times too.
            if (otherTime >= winnerTime) {
                if (!conflict({std::string(winner.path()), other.input, winner.input, otherTime > winnerTime}))
                    return over();
                advance(winner);
                winner = other;
                winnerTime = otherTime;
            } else {
                if (!conflict({std::string(winner.path()), winner.input, other.input, true})) return over();
                advance(other);
            }
        }
        contents.picks.push_back({winner.next, std::uint32_t(winner.input)});
        advance(winner);
    }
    return true;
}

}  // namespace collection
