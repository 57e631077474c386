#pragma once
// The pairs and groups of duplicates in each output format.

#include <string>
#include <vector>

#include "search/duplicate_groups.h"
#include "search/record_format.h"

namespace search {

struct DuplicateShape {
    Format format = Format::Text;
    bool confirm = false;   // pairs carry their layout transform
    bool act = false;       // JSON group members say whether resolve acts on them (a plan)
};

// The column names of a flat format (TSV, CSV): nothing for the others.
void appendPairHeader(std::string& out, RecordWriter& record, const DuplicateShape& shape);
void appendGroupHeader(std::string& out, RecordWriter& record, const DuplicateShape& shape);

// Text: SCORE, PATH_A, PATH_B, CLASS, EXCHANGE tab-separated; the others one record.
void appendPair(std::string& out, RecordWriter& record, const DuplicateShape& shape, const EntrySet& set,
                const EntryPlaces& places, const Pair& p, const PairVerdict& verdict);
// Text: "# GROUP N (M files)", then per member keep or remove, its score against the keeper,
// class, exchange, W x H, size, date and its paths; the keeper's score, class and exchange "-".
void appendGroup(std::string& out, RecordWriter& record, const DuplicateShape& shape, const EntrySet& set,
                 const EntryPlaces& places, size_t number, const DuplicateGroup& group);

}  // namespace search
