// cedd-search verify: words in, collection::runVerify, its verdict out.
#include "collection/runs.h"
#include "console/console.h"
#include "main/search/subcommands.h"

namespace frontend {

namespace {
int verifyCommand(const Parsed& args, const FrontEnd& frontEnd);
}

// The two flags left out keep their defaults: an unwritten report fails the run, and a signal ends
// the process at once, since stopsOnSignal is false.
extern const Command kVerifyCommand = {
    "verify",
    "INDEX",
    1,
    1,
    "check a whole index against the rules of its format",
    "Reads the whole INDEX and checks every section's checksum and the rules of the format (levels 0 to 7, "
    "norms matching, paths in byte order and unique). Prints INDEX: intact, with its entries, walked roots "
    "and shard, on standard output and exits 0, or names the damage on standard error and exits 2.",
    {},
    "cedd-search verify photos.idx",
    verifyCommand,
};

namespace {

int verifyCommand(const Parsed& args, const FrontEnd& frontEnd)
{
    StderrReporter reporter(frontEnd);
    collection::VerifyOptions options;
    // The options keep a pointer to the reporter, which is why it is declared first and outlives
    // the call below.
    controlFor(frontEnd, reporter, options);
    options.index = args.operands[0];
    const collection::VerifyOutcome v = collection::runVerify(options);
    const std::string name = console::escapeName(options.index);
    // Damage is reported through the reporter and nothing goes to out, so a line on standard
    // output means the index is intact.
    if (v.status != collection::kExitOk) {
        reporter.about(options.index, v.problem);
        return v.status;
    }
    // A note does not change the verdict: the intact line and exit 0 still follow.
    if (!v.note.empty()) reporter.about(options.index, v.note);
    std::fprintf(frontEnd.out, "%s: intact, %s, %s, shard %u/%u\n", name.c_str(),
                 console::counted(v.entries, "entry", "entries").c_str(),
                 console::counted(v.roots, "walked root", "walked roots").c_str(), v.shardIndex, v.shardCount);
    return collection::kExitOk;
}

}  // namespace

}  // namespace frontend
