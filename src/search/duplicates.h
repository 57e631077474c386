#pragma once
// Every pair of entries at or above a threshold, exactly, found on every core within a memory
// budget; the sets of entries with identical levels found once as such; and the groups the
// pairs connect, joined as the pairs are found.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection/reporter.h"
#include "search/dot.h"
#include "search/entry_set.h"
#include "search/pair.h"
#include "search/pair_spool.h"
#include "search/score.h"

namespace search {

// The entries in byte order of their paths: order[r] is the entry of rank r. An index keeps
// its entries in that order already, which this checks in one pass before sorting.
std::vector<uint32_t> pathOrder(const EntrySet& set);

// Part I of N of the search (0 <= I < N): every pair is found in exactly one part.
struct PairPart {
    uint32_t index = 0, count = 1;
};
// "I/N" with 0 <= I < N <= 1000000.
bool parsePairPart(const std::string& text, PairPart& part);

// How the candidates of each entry are found: by the tree of colour sums, or as every entry of
// its norm window; chosen by what each would cost for these levels unless given (tests).
enum class PairMethod { Chosen, ColourTree, NormWindow };

struct PairOptions {
    const Threshold* threshold = nullptr;   // required
    bool turned = false;                    // score the best of the four exchanges
    PairPart part;
    uint64_t memory = collection::kDefaultMemory;   // bytes the search may hold besides the mapped levels
    std::string tempDir;                    // scratch files for pairs beyond it ("": the system's)
    const std::atomic<int>* cancel = nullptr;   // non-zero: the search stops, Cancelled
    // Rows of the candidate space done and in all, called from one worker at a time.
    std::function<void(uint64_t done, uint64_t total)> progress;
    DotKernel kernel = DotKernel::Portable;
    int threads = 1;
    PairMethod method = PairMethod::Chosen;
};

enum class PairStatus { Done, LevelsInvalid, MemoryShort, ScratchFailed, Cancelled };

// Entries whose levels are identical, two or more a set: each set's entries in path order, the
// sets in the order of their first entries' paths. Their pairs all score 1 and are implied.
struct IdenticalSets {
    std::vector<uint32_t> members;
    std::vector<size_t> starts{0};   // set s is members[starts[s] .. starts[s + 1])
    size_t count() const { return starts.size() - 1; }
    const uint32_t* begin(size_t s) const { return members.data() + starts[s]; }
    const uint32_t* end(size_t s) const { return members.data() + starts[s + 1]; }
};

// What a search gives: first the identical sets it covers, then, from its workers, the pairs
// of entries whose levels differ (or that an exchange makes equal), each entry of a pair
// standing for its whole identical set (it is the set's first entry).
class PairConsumer {
public:
    virtual ~PairConsumer() = default;
    virtual void sets(const IdenticalSets& found) = 0;
    // From worker w; false stops the search (failed() then says why).
    virtual bool take(int w, const Pair* pairs, size_t count) = 0;
    // Worker w has no more pairs.
    virtual void close(int w) { (void)w; }
    virtual PairStatus failed() const { return PairStatus::Done; }
};

// Runs the search. rank: entry -> position in path order (from pathOrder).
PairStatus searchPairs(const EntrySet& set, const std::vector<uint32_t>& rank, const PairOptions& options,
                       PairConsumer& consumer);

// The bytes the search itself holds for n entries; what --memory leaves beyond them goes to
// the pairs.
uint64_t searchBytes(size_t entries, int threads);

// Every pair, identical sets expanded, in output order: score (highest first), then a's path,
// then b's; held within a budget, the rest in scratch files.
class PairList : public PairConsumer {
public:
    // implied: whether next() gives the pairs within identical sets too (a caller that reports
    // the sets as such, from identicalSets(), leaves them out).
    PairList(const std::vector<uint32_t>& order, const std::vector<uint32_t>& rank, int workers, uint64_t budget,
             const std::string& tempDir, bool implied = true);
    const IdenticalSets& identicalSets() const { return sets_; }
    void sets(const IdenticalSets& found) override;
    bool take(int w, const Pair* pairs, size_t count) override;
    void close(int w) override { spool_.close(w); }
    PairStatus failed() const override { return spool_.failed() ? PairStatus::ScratchFailed : PairStatus::Done; }
    int scratchError() const { return spool_.error(); }

    // After the search: the pairs one by one; false at the end, when a scratch file failed or
    // when a pair came twice (parts given to a join that hold one twice: repeated()).
    bool next(Pair& p);
    bool repeated() const { return repeated_; }

    // After the search, instead of next(): the same pairs in blocks of about `target` pairs,
    // read by block(); the runs are readied on up to `threads` threads. False when a scratch
    // file failed.
    bool startBlocks(size_t target, int threads);
    enum class Block {
        More,       // pairs may follow
        Last,       // no pairs follow (the end, or a scratch file failed: failed())
        Repeated,   // no pairs follow: the next pair was the last one again
        None,       // no block k: an earlier one was the last
    };
    // Block k's pairs, in output order, into out: those between two keys sampled from the
    // pairs, so that blocks are read on any thread at once, in any order.
    Block block(size_t k, std::vector<Pair>& out);

private:
    bool nextImplied(Pair& p);
    // Where the pairs within identical sets are read from: the next rank to look at (up to
    // stop), and the members after `a` in its set still to pair with it.
    struct ImpliedAt {
        size_t rank = 0, stop = 0;
        const uint32_t* next = nullptr;
        const uint32_t* end = nullptr;
        uint32_t a = 0;
    };
    bool impliedAfter(ImpliedAt& at, Pair& p) const;
    ImpliedAt impliedFrom(const Pair* lo) const;   // at the first pair not below lo
    void sampleImplied(size_t step, std::vector<Pair>& keys) const;
    const std::vector<uint32_t>& order_;
    const std::vector<uint32_t>& rank_;
    IdenticalSets sets_;
    std::vector<uint32_t> setOf_;   // entry -> its set, UINT32_MAX for none
    PairSpool spool_;
    bool impliedPairs_;
    bool started_ = false, haveSpooled_ = false, haveImplied_ = false;
    Pair spooled_, implied_, last_;
    bool haveLast_ = false, repeated_ = false;
    size_t impliedRank_ = 0;
    const uint32_t* impliedNext_ = nullptr;
    const uint32_t* impliedEnd_ = nullptr;
    size_t blockTarget_ = 1;
    std::vector<Pair> cuts_;   // block k holds the pairs from cuts_[k - 1] to below cuts_[k]
};

// The connected groups of the pairs, joined as they come: each one keeper first (most
// pixels, then the largest file, then the first path), the others in path order; groups in
// the order of their first path.
class GroupJoiner : public PairConsumer {
public:
    explicit GroupJoiner(size_t entries);
    void sets(const IdenticalSets& found) override;
    bool take(int w, const Pair* pairs, size_t count) override;
    std::vector<std::vector<uint32_t>> groups(const EntrySet& set, const std::vector<uint32_t>& order);
    // One pair more, from one thread at a time (take() may be called from many).
    void join(uint32_t a, uint32_t b);

private:
    uint32_t root(uint32_t e);
    std::mutex lock_;
    std::vector<uint32_t> parent_, size_;
    std::vector<uint8_t> paired_;
};

}  // namespace search
