// The pairs of a PairList read in blocks, so that their lines can be made on every core.

#include <algorithm>

#include "search/duplicates.h"

namespace search {

namespace {

constexpr size_t kSamplesPerBlock = 16;   // keys sampled per block's worth of pairs

}  // namespace

bool PairList::impliedAfter(ImpliedAt& at, Pair& p) const
{
    while (at.next == at.end) {
        if (at.rank >= at.stop) return false;
        const uint32_t e = order_[at.rank++];
        const uint32_t s = setOf_[e];
        if (s == UINT32_MAX) continue;
        at.next = std::find(sets_.begin(s), sets_.end(s), e) + 1;
        at.end = sets_.end(s);
        at.a = e;
    }
    p.score = {1, 1};
    p.a = at.a;
    p.b = *at.next++;
    p.exchange = Exchange::None;
    return true;
}

PairList::ImpliedAt PairList::impliedFrom(const Pair* lo) const
{
    ImpliedAt at;
    at.stop = order_.size();
    if (!impliedPairs_) return at.rank = at.stop, at;
    if (!lo) return at;
    // All of them score 1, the highest score: they come before any pair below it.
    if (compare(lo->score, Score{1, 1}) < 0) return at.rank = at.stop, at;
    at.rank = size_t(rank_[lo->a]) + 1;
    const uint32_t s = setOf_[lo->a];
    if (s != UINT32_MAX) {
        const uint32_t* after = std::find(sets_.begin(s), sets_.end(s), lo->a) + 1;
        at.next = std::lower_bound(after, sets_.end(s), rank_[lo->b],
                                   [&](uint32_t member, uint32_t r) { return rank_[member] < r; });
        at.end = sets_.end(s);
        at.a = lo->a;
    }
    return at;
}

void PairList::sampleImplied(size_t step, std::vector<Pair>& keys) const
{
    size_t seen = 0, wanted = step - 1;
    for (const uint32_t e : order_) {
        const uint32_t s = setOf_[e];
        if (s == UINT32_MAX) continue;
        const uint32_t* after = std::find(sets_.begin(s), sets_.end(s), e) + 1;
        const size_t count = size_t(sets_.end(s) - after);
        for (; wanted < seen + count; wanted += step) keys.push_back({{1, 1}, e, after[wanted - seen], Exchange::None});
        seen += count;
    }
}

bool PairList::startBlocks(size_t target, int threads)
{
    started_ = true;
    if (!spool_.settle()) return false;
    blockTarget_ = std::max<size_t>(1, target);
    // Cut at every kSamplesPerBlock-th of keys sampled every step pairs of each run: a block
    // then holds about the target, give or take a step per run.
    const size_t step = std::max<size_t>(1, blockTarget_ / kSamplesPerBlock);
    std::vector<Pair> keys;
    if (!spool_.sampleRuns(step, threads, keys)) return false;
    if (impliedPairs_) sampleImplied(step, keys);
    std::sort(keys.begin(), keys.end(), PairOrder{rank_.data()});
    for (size_t i = kSamplesPerBlock - 1; i < keys.size(); i += kSamplesPerBlock) cuts_.push_back(keys[i]);
    return true;
}

PairList::Block PairList::block(size_t k, std::vector<Pair>& out)
{
    out.clear();
    if (k > cuts_.size()) return Block::None;
    const Pair* lo = k > 0 ? &cuts_[k - 1] : nullptr;
    const Pair* hi = k < cuts_.size() ? &cuts_[k] : nullptr;
    const PairOrder before{rank_.data()};
    std::vector<Pair> spooled;
    if (!spool_.between(lo, hi, spooled)) return Block::Last;
    ImpliedAt at = impliedFrom(lo);
    if (hi && compare(hi->score, Score{1, 1}) == 0) at.stop = std::min(at.stop, size_t(rank_[hi->a]) + 1);
    Pair implied;
    const auto nextImpliedHere = [&] { return impliedAfter(at, implied) && (!hi || before(implied, *hi)); };
    bool haveImplied = nextImpliedHere();
    for (size_t i = 0; i < spooled.size(); ++i) {
        for (; haveImplied && !before(spooled[i], implied); haveImplied = nextImpliedHere()) out.push_back(implied);
        // Equal pairs have equal keys, so that copies of one always fall in one block.
        if (i > 0 && spooled[i].a == spooled[i - 1].a && spooled[i].b == spooled[i - 1].b) return Block::Repeated;
        out.push_back(spooled[i]);
    }
    for (; haveImplied; haveImplied = nextImpliedHere()) out.push_back(implied);
    return k == cuts_.size() ? Block::Last : Block::More;
}

}  // namespace search
