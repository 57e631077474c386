#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collection/reporter.h"
#include "collection/shard.h"
#include "engine/engine.h"

// `cedd-search index`: brings an index up to date with the pictures under its paths.
namespace collection {

class IndexLock;

// The start of every command that rewrites an index: refuses an index path that exists and is
// no index (a directory, a picture: the operands swapped) before anything is made beside it,
// takes its lock and clears what a killed writer left. False (reported: not an index, busy, or
// why the lock failed) ends the command with kExitRunError, nothing changed.
bool lockForWriting(const std::string& index, IndexLock& lock, Reporter& reporter);
// The first check of lockForWriting alone: false (reported) when the index could not be
// replaced (it exists and is no index, or a link that may not be followed).
bool indexOrNothing(const std::string& index, Reporter& reporter);

// What a run did, for a caller that words it itself (the Python module): its status, the
// counts of its summary line, and the files skipped or not described with why (the walk's
// first, then the decoders', each in path order). Its lines and progress go to the reporter.
struct IndexOutcome {
    // kExitFilesFailed: some files failed (each reported); kRunInterrupted: options.cancel
    // stopped it, the index unchanged, what was described kept in its journal.
    int status = kExitRunError;
    std::uint64_t added = 0, updated = 0, unchanged = 0, removed = 0, skipped = 0, failed = 0;
    std::uint64_t others = 0;   // files under the paths that are not pictures
    std::vector<std::pair<std::string, std::string>> failures;
};

struct IndexRunOptions : RunControl {
    std::string index;
    std::vector<std::string> paths;
    std::vector<std::string> excludes;
    std::vector<std::string> listed;    // entry paths of --files-from, taken beside the walk's
    // What relative paths (PATHs, listed files, relative roots an older index holds) are made
    // absolute against; empty: the process's working directory as getcwd() gives it.
    std::string workingDirectory;
    // --moved-from: the root of the index that the one PATH now stands for; its entries are
    // taken to that PATH's files without describing unchanged ones again.
    std::string movedFrom;
    // The shard this run indexes; the index records it and refuses a run with another one.
    Shard shard;
    std::uint64_t maxPixels = 400000000;
    std::uint64_t memory = kDefaultMemory;
    int workers = 0;                    // 0: every usable core
    bool verbose = false;               // name each other file and each camera RAW file
    // The benchmark's baseline: the same walk, pool and decoders, but no sub-block sums, no
    // descriptors and no index written.
    bool decodeOnly = false;
    std::unique_ptr<Runtime> device;    // null: chosen at start-up (tests give one)
    // Tests: a file for which this says true meets a shortage of memory instead of its decoder
    // (retry: whether this is the run's second attempt, on one worker).
    std::function<bool(const std::string& path, bool retry)> shortage;
};

// The whole run. RunControl::cancel set: no file more is begun, those described are kept in
// the journal, and the status is kRunInterrupted. The device is taken from options.
IndexOutcome runIndex(IndexRunOptions& options);

}  // namespace collection
