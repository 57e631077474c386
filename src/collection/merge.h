#pragma once
#include <cstddef>
#include <cstdint>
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

// The merge of open indexes, as the entries to take from them: nothing is copied, so merging
// tens of millions of entries costs 16 bytes each beside the inputs' mappings. The inputs
// must stay open while it is written.
class MergedIndex : public EntrySource {
public:
    struct Pick {
        std::uint64_t row;
        std::uint32_t input;
    };
    std::vector<const IndexFile*> inputs;
    std::vector<Pick> picks;   // in byte order of their paths, each path once
    std::vector<std::string> roots;
    std::uint32_t shardIndex = 0, shardCount = 1;

    std::uint64_t count() const override { return picks.size(); }
    std::string_view path(std::uint64_t k) const override { return inputs[picks[k].input]->path(picks[k].row); }
    const std::uint8_t* levels(std::uint64_t k) const override { return inputs[picks[k].input]->levels(picks[k].row); }
    EntryInfo info(std::uint64_t k) const override { return inputs[picks[k].input]->entry(picks[k].row); }
    EntryExtra extra(std::uint64_t k) const override { return inputs[picks[k].input]->extra(picks[k].row); }
};

// Merges the open indexes, in the order given: every path once, the entry with the later
// modification time where inputs share a path, on equal times the later input's; the walked
// roots of all inputs, each once, in the order first seen. The shard is that of the inputs
// when they all hold the same one, otherwise 0/1. Inputs must have their paths in byte order
// and unique (as verify() checks). False, with merged and conflicts emptied, when the picks
// and the conflicts (their paths with them) would take more than memory bytes.
bool mergeIndexes(const std::vector<const IndexFile*>& inputs, MergedIndex& merged,
                  std::vector<MergeConflict>& conflicts, std::uint64_t memory = UINT64_MAX);

// What merging entries of inputs holds before any conflict: the picks, the inputs' cursors
// and roots, and the writer's buffers.
std::uint64_t mergeBytes(std::uint64_t entries, std::size_t inputs);

}  // namespace collection
