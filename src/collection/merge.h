#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "collection/index_file.h"

// Merging indexes (the shards of one collection, or indexes of different folders) into one.
namespace collection {

// Two inputs held one path; inputs are numbered from 0 in the order given.
struct MergeConflict {
    std::string path;
    std::size_t kept = 0, dropped = 0;
    bool keptNewer = false;   // kept for its later modification time; else the times were equal
                              // and the later input won
};

// Merges the open indexes, in the order given, into contents: every path once, the entry with
// the later modification time where inputs share a path, on equal times the later input's; the
// walked roots of all inputs, each once, in the order first seen. The shard is that of the
// inputs when they all hold the same one, otherwise 0/1. Inputs must have their paths in byte
// order and unique (as verify() checks).
void mergeIndexes(const std::vector<const IndexFile*>& inputs, IndexContents& contents,
                  std::vector<MergeConflict>& conflicts);

}  // namespace collection
