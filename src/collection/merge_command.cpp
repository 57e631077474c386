// `cedd-search merge OUT INDEX...`: the shards of a collection (or indexes of different
// folders) into one index.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "collection/index_file.h"
#include "collection/index_run.h"
#include "collection/merge.h"
#include "collection/reporter.h"
#include "console/console.h"
#include "main/subcommands.h"

// Takes OUT and the inputs from the arguments, locks OUT, opens and checks the inputs in the order
// given, merges them and writes the result. Once the arguments are accepted, every failure ends
// with kExitRunError, and those before writeIndex() come before any entry is written.
int mergeCommand(const SubcommandArgs& args)
{
    using namespace collection;
    std::vector<std::string> names;
    bool optionsEnded = false;
    for (const std::string& a : args)
        if (!takeOperand(a, optionsEnded, names))
            return usageError("merge", "unknown option " + console::escapeName(a));
    if (names.size() < 2) return usageError("merge", "an OUT and at least one INDEX are needed");
    const std::string out = names[0];
    const std::vector<std::string> inputNames(names.begin() + 1, names.end());

    Reporter reporter;
    IndexLock lock;
    // Locked before the inputs are read, since OUT may itself be one of them.
    if (!lockForWriting(out, lock, reporter)) return kExitRunError;
    std::string error;

    // Every input read whole and checked first: a merge never carries damage over, and one bad
    // input changes nothing.
    std::vector<std::unique_ptr<IndexFile>> files;
    // Borrowed pointers: each IndexFile has its own heap block, so they stay valid while files
    // grows. files must outlive writeIndex() below, which reads the entries through merged.
    std::vector<const IndexFile*> inputs;
    for (const std::string& name : inputNames) {
        files.push_back(std::make_unique<IndexFile>());
        IndexFile& f = *files.back();
        if (!f.open(name, error) || !f.verify(error)) {
            reporter.about(name, error + "; " + console::escapeName(out) + " was not changed");
            return kExitRunError;
        }
        // An intact input is still refused here, because levels made by different engine versions
        // are not comparable and one index would mix them.
        if (f.engineVersion() != kEngineVersion) {
            reporter.about(name, "made by another version of the descriptor engine (" +
                                     std::to_string(f.engineVersion()) + ", this one is " +
                                     std::to_string(kEngineVersion) + "): index it again; " +
                                     console::escapeName(out) + " was not changed");
            return kExitRunError;
        }
        inputs.push_back(&f);
    }

    MergedIndex merged;
    std::vector<MergeConflict> conflicts;
    // The memory bound is left at its default, UINT64_MAX, which no count exceeds, so the result
    // needs no test.
    mergeIndexes(inputs, merged, conflicts);
    for (const MergeConflict& c : conflicts) {
        // Conflicts number the inputs from 0, which fits inputNames but not names, where OUT comes
        // first.
        const std::string kept = console::escapeName(inputNames[c.kept]);
        // The two are named in the order given, whichever won: kept 2 and dropped 0 name the first
        // input, then the third.
        const std::string both = "in " + console::escapeName(inputNames[std::min(c.kept, c.dropped)]) + " and " +
                                 console::escapeName(inputNames[std::max(c.kept, c.dropped)]);
        reporter.about(c.path, c.keptNewer ? both + "; kept " + kept + "'s entry (later modification time)"
                                           : both + " with the same modification time; kept " + kept +
                                                 "'s entry (the later input)");
    }
    const std::uint64_t entries = merged.count();
    if (!writeIndex(out, merged, merged.roots, merged.shardIndex, merged.shardCount, error)) {
        reporter.about(out, error);
        return kExitRunError;
    }
    reporter.line("Merged: " + std::to_string(entries) + " entries from " + std::to_string(inputs.size()) +
                  " indexes, " + std::to_string(conflicts.size()) + " held by more than one input");
    return kExitOk;
}
