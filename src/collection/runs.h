#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "collection/reporter.h"

// `cedd-search merge` and `verify` as library calls: typed options in, typed outcome out,
// messages through the options' reporter.
namespace collection {

struct MergeOptions : RunControl {
    std::string out;
    std::vector<std::string> inputs;
    // An OUT that exists and is none of the inputs is refused unless this is set; even then only
    // an index is replaced.
    bool replace = false;
    // The most heap the merge allocates: 16 bytes an entry of all inputs, and the paths that
    // more than one input holds; not the mapped inputs.
    std::uint64_t memory = kDefaultMemory;
};

struct MergeOutcome {
    int status = kExitRunError;
    std::uint64_t entries = 0;     // in OUT
    std::uint64_t conflicts = 0;   // paths held by more than one input
};

MergeOutcome runMerge(const MergeOptions& options);

struct VerifyOptions : RunControl {
    std::string index;
};

struct VerifyOutcome {
    int status = kExitRunError;   // kExitOk: intact
    std::string problem;          // why not (without the path)
    std::string note;             // intact, but its levels are another engine version's (or empty)
    std::uint64_t entries = 0, roots = 0;
    std::uint32_t shardIndex = 0, shardCount = 1;
};

// Reads the whole index and checks it; says nothing itself (the caller words the outcome).
VerifyOutcome runVerify(const VerifyOptions& options);

}  // namespace collection
