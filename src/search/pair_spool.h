#pragma once
// Pairs brought into output order within a memory budget: each worker holds its pairs while
// they fit in its share, sorts them and writes them to a scratch file as one sorted run when
// they do not; reading merges the runs and what is still held.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "search/pair.h"

namespace search {

// The order of the output: score (highest first), then a's path, then b's.
struct PairOrder {
    const uint32_t* rank;   // entry -> position in path order
    bool operator()(const Pair& x, const Pair& y) const
    {
        if (const int c = compare(x.score, y.score)) return c > 0;
        if (x.a != y.a) return rank[x.a] < rank[y.a];
        return rank[x.b] < rank[y.b];
    }
};

class PairSpool {
public:
    // rank: entry -> position in path order, kept by the caller while the spool is used. dir:
    // where the scratch files go ("" the system's temporary directory).
    PairSpool(const uint32_t* rank, int workers, uint64_t budgetBytes, std::string dir);
    ~PairSpool();
    PairSpool(const PairSpool&) = delete;
    PairSpool& operator=(const PairSpool&) = delete;

    // From worker w only; false once a scratch file could not be written (then every add is).
    bool add(int w, const Pair& p);
    // From worker w, when it has no more pairs: sorts what it holds.
    void close(int w);
    // Once every worker is closed: prepares reading in output order.
    bool finish();
    // The next pair in output order; false at the end or when a run could not be read back.
    bool next(Pair& p);

    // Once every worker is closed, before sampleRuns(): once anything went to scratch files,
    // what is held goes too. False when a scratch file could not be written.
    bool settle();
    // Then, instead of finish(): readies the runs to be read in parts
    // of the output order at once, from any thread (see between()), reading every step-th
    // pair of each (the keys to cut the parts at, appended in no order) on up to `threads`
    // threads. False when a scratch file could not be written or read.
    bool sampleRuns(size_t step, int threads, std::vector<Pair>& keys);
    // The pairs p with lo <= p < hi (null: no bound) of every run, in output order, appended;
    // from any thread at once. False when a scratch file could not be read.
    bool between(const Pair* lo, const Pair* hi, std::vector<Pair>& out);

    bool failed() const { return error_ != 0; }
    int error() const { return error_; }   // errno value of the scratch file failure
    size_t runsWritten() const { return files_.size(); }

    // The bytes one held pair takes.
    static constexpr uint64_t kPairBytes = 12;

private:
    // A pair as held and written: 12 bytes, the exchange in the top bits of the denominator
    // (a denominator is at most 14112 < 2^14).
    struct Record {
        uint32_t a, b;
        uint16_t num, den;
    };
    static Record pack(const Pair& p);
    static Pair unpack(const Record& r);
    bool spill(int w);
    uint64_t lowerBound(size_t f, const Pair& key);
    struct Reader;

    const uint32_t* rank_;
    std::string dir_;
    size_t shareRecords_;
    std::vector<std::vector<Record>> held_;
    std::mutex filesLock_;
    std::vector<std::FILE*> files_;
    std::vector<uint64_t> fileRecords_;                 // beside files_
    std::vector<std::vector<Record>> fileSamples_;      // every step_-th record of each file
    size_t step_ = 1;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::vector<Reader*> heap_;
    std::atomic<int> error_{0};
};

}  // namespace search
