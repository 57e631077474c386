#pragma once
// `cedd-search query`, `duplicates` and `export` as library calls: typed options in, typed
// outcome out, results handed to the caller as they are found, messages through the options'
// reporter. They never print: the command line, a server or a module words the results.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/index_file.h"
#include "collection/reporter.h"
#include "search/dot.h"
#include "search/duplicate_groups.h"
#include "search/duplicates.h"
#include "search/output.h"
#include "search/record_format.h"
#include "search/score.h"

namespace search {

// Describes the picture at path within memory bytes of heap (its decode buffers).
using ImageDescriber = bool (*)(const std::string& path, uint8_t (&levels)[kLevels], uint64_t memory,
                                std::string& error);

// What every search call takes beside its own options.
struct SearchControl : collection::RunControl {
    DotKernel kernel = bestDotKernel();
    int threads = 0;                // 0: every usable core
    std::string workingDirectory;   // what relative entry paths are relative to; empty: the process's
    // An index already open (a server's mapping), used instead of opening `index`, which still
    // names it in messages; a call that checks the whole index leaves that to whoever opened it.
    const collection::IndexFile* opened = nullptr;
    // JSON records: a caller's own fields after each member's (RecordWriter::memberTail).
    std::function<void(RecordWriter&, uint32_t entry)> memberTail;
};

struct QueryOptions : SearchControl {
    std::string index;
    // Each a descriptor (144 digits 0..7), @PATH (an entry of the index) or a picture's path.
    std::vector<std::string> queries;
    size_t k = 10;
    bool kGiven = false;     // without it, a least score alone gives every entry that reaches it
    bool turned = false;     // each entry scored by its best exchange of texture groups
    Threshold least;         // the least score of a hit, when leastGiven
    bool leastGiven = false;
    Format format = Format::Text;
    // The most heap the query allocates: the hits kept with -k (K per query on each thread),
    // and what is left of it for decoding each picture QUERY in turn.
    uint64_t memory = collection::kDefaultMemory;
    ImageDescriber describe = nullptr;   // null: the engine's own (describeImageFile)
};

struct QueryOutcome {
    int status = collection::kExitRunError;   // kExitFilesFailed: some query went unanswered (each reported)
};

// The hits, in the format asked for, go to out as they are found; the caller flushes it.
QueryOutcome runQuery(const QueryOptions& options, Output& out);

struct DuplicatesOptions : SearchControl {
    std::string index;
    Threshold min;                  // the least score of a pair
    std::string minText = "0.95";   // min as given: a part records it
    bool minGiven = false;          // with from: min must be the parts' own
    bool groups = false;
    bool turned = false;            // also the turned and mirrored readings of the second picture
    uint64_t memory = collection::kDefaultMemory;   // what the search and the pairs may hold
    std::string temp;               // scratch files for pairs beyond memory ("": the system's)
    bool writePart = false;         // write part `part` of the search (text) instead of pairs
    PairPart part;
    std::vector<std::string> from;  // join these parts instead of searching
    PairChecks checks;              // classes kept, layout limit (confirm is set from the next)
    int confirm = -1;               // the layout check: -1 as the output asks (on for groups), 0 off, 1 on
    GroupRules rules;               // keepers, across
    std::vector<std::string> references;   // folders whose files are never to remove
    Format format = Format::Text;
    // With groups: the groups go to this file as a plan for resolve (format aside), and out
    // gets one line that says how many. The class and keep lists as given, for its header.
    std::string plan;
    // Whether the file now at plan may be replaced by it: "" when it may, else why not. Asked
    // before the search and again the moment before the plan is written; unset, only a
    // missing file may be (a picture or the index named in the plan's place is never replaced).
    std::function<std::string(const std::string& path)> planReplaceable;
    bool planOnOutput = false;   // with groups: the plan's lines go to out instead of a file
    std::string classText = "same-file,same-bytes,same-picture,similar", keepText = "reference,pixels,size,path";
    DuplicatesOptions() { min.parse(minText); }
};

struct DuplicatesOutcome {
    int status = collection::kExitRunError;
};

// The pairs, groups or part, in the format asked for, go to out; the caller flushes it.
DuplicatesOutcome runDuplicates(const DuplicatesOptions& options, Output& out);

struct ExportOptions : collection::RunControl {
    std::string index;
    std::string out;   // OUT.npy and OUT.txt are written; an OUT ending in .npy or .txt names the same pair
};

struct ExportOutcome {
    int status = collection::kExitRunError;
    uint64_t entries = 0;
    std::string npy, txt;   // the files written
};

ExportOutcome runExport(const ExportOptions& options);

// The pair export writes for OUT: OUT.npy and OUT.txt, or the same pair when OUT ends in either.
void exportNames(const std::string& out, std::string& npy, std::string& txt);

}  // namespace search
