/*
 * Merges indexes or checks one, and hands the result back as an outcome. A merge goes in a fixed
 * order: refuse an OUT that must not be replaced, lock it, open and verify the inputs, pick the
 * entries, report conflicts, write. An outcome starts as kExitRunError, so a plain early return is
 * a failure; only finished work or a cancel flag seen set gives another status. The picks point
 * into the open inputs, which therefore have to stay open until the write is over.
 */
#include "collection/runs.h"

#include <algorithm>
#include <memory>

#include "collection/index_file.h"
#include "collection/index_run.h"
#include "collection/merge.h"
#include "console/console.h"
#include "platform/files.h"

namespace collection {

namespace {

// Whether out names one of the inputs: a merge may add to an index it reads, however spelled.
bool amongInputs(const std::string& out, const std::vector<std::string>& inputs)
{
    platform::FileStatus target;
    if (platform::fileStatus(out, target) != 0) return false;
    for (const std::string& name : inputs) {
        platform::FileStatus input;
        // Device and inode are compared, so a link to OUT or another spelling of its path counts
        // as the same file. An input whose status cannot be read is no match.
        if (platform::fileStatus(name, input) == 0 && input.device == target.device && input.inode == target.inode)
            return true;
    }
    return false;
}

}  // namespace

MergeOutcome runMerge(const MergeOptions& options)
{
    // Has to outlive reporter, which refers to the silent one inside it when the options name
    // none.
    RunReporter sink(options);
    Reporter& reporter = *sink;
    MergeOutcome outcome;
    const std::string& out = options.out;
    platform::FileStatus existing;
    // With replace set nothing is asked here, and an OUT whose status cannot be read goes on as a
    // new one.
    if (!options.replace && platform::fileStatus(out, existing) == 0 && !amongInputs(out, options.inputs)) {
        reporter.about(out, "OUT exists and is not one of the inputs: name it among them to add to it, or give "
                            "--replace; nothing was changed");
        return outcome;
    }
    IndexLock lock;
    if (!lockForWriting(out, lock, reporter)) return outcome;
    std::string error;

    // Every input read whole and checked first: a merge never carries damage over, and one bad
    // input changes nothing.
    std::vector<std::unique_ptr<IndexFile>> files;
    std::vector<const IndexFile*> inputs;
    for (const std::string& name : options.inputs) {
        files.push_back(std::make_unique<IndexFile>());
        IndexFile& f = *files.back();
        if (!f.open(name, error) || !f.verify(error)) {
            reporter.about(name, error + "; " + console::escapeName(out) + " was not changed");
            return outcome;
        }
        if (f.engineVersion() != kEngineVersion) {
            reporter.about(name, "made by another version of the descriptor engine (" +
                                     std::to_string(f.engineVersion()) + ", this one is " +
                                     std::to_string(kEngineVersion) + "): index it again; " +
                                     console::escapeName(out) + " was not changed");
            return outcome;
        }
        inputs.push_back(&f);
        // Looked at once per input, so a stop waits until the running open and verify are over.
        if (options.cancelled()) return outcome.status = kRunInterrupted, outcome;
    }

    MergedIndex merged;
    std::vector<MergeConflict> conflicts;
    // Summed from the inputs because a refused merge leaves merged empty. A path held by two
    // inputs counts twice, as it does in the bound mergeIndexes() starts from.
    std::uint64_t total = 0;
    for (const IndexFile* f : inputs) total += f->count();
    if (!mergeIndexes(inputs, merged, conflicts, options.memory)) {
        // Shown rounded up to whole MiB: a million entries from two inputs take 17056768 bytes, so
        // 17 MiB. When least is within the bound, the conflicts and their paths passed it, and the
        // message says that instead.
        const std::uint64_t least = mergeBytes(total, inputs.size());
        reporter.line("cedd-search: --memory " + console::memoryText(options.memory) + " is too little to merge " +
                      std::to_string(total) + (total == 1 ? " entry (" : " entries (") +
                      (least > options.memory ? "about " + std::to_string((least + (1u << 20) - 1) >> 20) + " MiB"
                                              : std::string("with the paths that several inputs hold")) +
                      "); " + console::escapeName(out) + " was not changed");
        return outcome;
    }
    const std::vector<std::string>& names = options.inputs;
    for (const MergeConflict& c : conflicts) {
        const std::string kept = console::escapeName(names[c.kept]);
        const std::string both = "in " + console::escapeName(names[std::min(c.kept, c.dropped)]) + " and " +
                                 console::escapeName(names[std::max(c.kept, c.dropped)]);
        reporter.about(c.path, c.keptNewer ? both + "; kept " + kept + "'s entry (later modification time)"
                                           : both + " with the same modification time; kept " + kept +
                                                 "'s entry (the later input)");
    }
    // The last look at the flag: a stop that comes later does not keep OUT from being written.
    if (options.cancelled()) return outcome.status = kRunInterrupted, outcome;
    // Filled before the write, so a failed write returns these counts together with kExitRunError.
    outcome.entries = merged.count();
    outcome.conflicts = conflicts.size();
    if (!writeIndex(out, merged, merged.roots, merged.shardIndex, merged.shardCount, error)) {
        reporter.about(out, error);
        return outcome;
    }
    reporter.line("Merged: " + console::counted(outcome.entries, "entry", "entries") + " from " +
                  console::counted(inputs.size(), "index", "indexes") + ", " + std::to_string(outcome.conflicts) +
                  " held by more than one input");
    outcome.status = kExitOk;
    return outcome;
}

VerifyOutcome runVerify(const VerifyOptions& options)
{
    VerifyOutcome outcome;
    IndexFile index;
    // verify() runs only on an index that opened. On failure the counts keep their defaults and
    // problem is left for the caller to report.
    if (!index.open(options.index, outcome.problem) || !index.verify(outcome.problem)) return outcome;
    outcome.status = kExitOk;
    // Intact all the same: another engine's levels are only not comparable with a new picture's.
    outcome.note = otherEngine(index);
    outcome.entries = index.count();
    outcome.roots = index.rootCount();
    outcome.shardIndex = index.shardIndex();
    outcome.shardCount = index.shardCount();
    return outcome;
}

}  // namespace collection
