// cedd-search merge: words in, collection::runMerge, its status out.
#include "collection/runs.h"
#include "main/search/subcommands.h"

namespace frontend {

namespace {
// Hands OUT, the inputs and the options of one subcommand to collection::runMerge and returns its
// status as the exit status. The table gives the parser its operand bounds and points at the
// handler, hence the declaration ahead of it. Option problems are reported as a usage error before
// the merge is started.
int mergeCommand(const Parsed& args, const FrontEnd& frontEnd);
}

// The least of 2 operands makes "merge all.idx" a usage error in the parser, so the handler may
// take operand 0 as OUT and count on one input after it.
extern const Command kMergeCommand = {
    "merge",
    "OUT INDEX...",
    2,
    kAnyNumber,
    "merge indexes (the shards of a collection, or indexes of different folders) into one",
    "Writes the entries of every INDEX into OUT, atomically, with the walked roots of all of them. Where two "
    "inputs hold one path, the entry with the later modification time wins, on equal times the later "
    "input's, and each case is a line on standard error. A damaged input changes nothing.\n\n"
    "OUT must not exist, or be one of the inputs (under any name) to add to it: an OUT that exists and is "
    "none of the inputs is refused unless --replace is given, so that no index is replaced by accident.",
    {
        {"--replace", 0, nullptr, "replace an OUT that exists and is none of the inputs (it must be an index)",
         nullptr},
        {"--memory", 0, "BYTES",
         "the most heap the merge allocates (K, M, G suffixes): 16 bytes for each entry of the inputs, and "
         "the paths more than one input holds; not the mapped inputs",
         "2G"},
    },
    "cedd-search merge photos.idx shard-0-of-2.idx shard-1-of-2.idx\n"
    "cedd-search merge all.idx all.idx new.idx",
    mergeCommand,
};

namespace {

int mergeCommand(const Parsed& args, const FrontEnd& frontEnd)
{
    collection::MergeOptions options;
    options.memory = args.bytes("--memory", options.memory);
    if (!args.problem().empty()) return usageError(kMergeCommand, frontEnd, args.problem());
    StderrReporter reporter(frontEnd);
    controlFor(frontEnd, reporter, options);
    options.out = args.operands[0];
    // The order typed is kept, because on equal modification times the later input's entry wins.
    options.inputs.assign(args.operands.begin() + 1, args.operands.end());
    options.replace = args.has("--replace");
    return exitStatus(frontEnd, collection::runMerge(options).status);
}

}  // namespace

}  // namespace frontend
