#pragma once
// The files of `duplicates --part I/N`, which `duplicates --from` joins into the output of one
// run: text, a header that names the index and the search, the part's identical sets, its
// pairs in any order (each entry standing for its set) and an end line, so that a part cut
// short is refused.
//
//   cedd-search pairs 1
//   entries N
//   paths FINGERPRINT        (16 hex digits over every path of the index, in index order)
//   min T                    (the threshold as given)
//   turned 0|1
//   part I/N
//   S ENTRY ENTRY...         (an identical set, its entries in path order)
//   P NUM DEN A B EXCHANGE   (a pair: the score NUM/DEN, entries A and B, exchange 0..3)
//   end

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "search/duplicates.h"
#include "search/entry_set.h"
#include "search/output.h"

namespace search {

struct PartHeader {
    uint64_t entries = 0;
    uint64_t paths = 0;   // pathsFingerprint() of the index
    std::string min;
    bool turned = false;
    PairPart part;
};

// FNV-1a over every path and a NUL after each, in index order.
uint64_t pathsFingerprint(const EntrySet& set);

// Writes one part to out as the search finds it.
class PartWriter : public PairConsumer {
public:
    PartWriter(Output& out, const PartHeader& header) : out_(out), header_(header) {}
    void sets(const IdenticalSets& found) override;
    bool take(int w, const Pair* pairs, size_t count) override;
    // The end line, once the search is done.
    void finish();

private:
    Output& out_;
    PartHeader header_;
    std::mutex lock_;
};

// Reads the parts, checks that they belong to this index and to one search, and that each of
// the N parts is there once and complete, then gives their sets and pairs to the consumer (as
// its worker 0). Every pair's score is worked out again from the levels and must be the
// part's. On failure, error names the file and the fault. header: the search they hold.
bool joinParts(const EntrySet& set, const std::vector<std::string>& paths, PairConsumer& consumer, PartHeader& header,
               std::string& error);

}  // namespace search
