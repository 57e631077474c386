#include "collection/index_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "collection/decoders/decode.h"
#include "collection/describer.h"
#include "collection/index_file.h"
#include "collection/journal.h"
#include "collection/layout.h"
#include "collection/reporter.h"
#include "collection/walk.h"
#include "console/console.h"
#include "platform/platform.h"
#include "platform/worker_pool.h"

namespace collection {

namespace {

// What became of one file that had to be described.
struct Outcome {
    enum class Kind { Pending, Described, Skipped, Failed, Resource, EngineFailed } kind = Kind::Pending;
    std::string reason;
    std::string note;   // Described: something to say about it all the same
    IndexEntry entry;
};

// Describes files[jobs[k]] into outcomes[k] on a number of workers, reporting each outcome
// that is not a success from the calling thread as it comes.
class Pool {
public:
    using Shortage = std::function<bool(const std::string&, bool)>;
    Pool(const WalkResult& walked, const std::vector<std::size_t>& jobs, std::vector<Outcome>& outcomes,
         Describer& describer, MemoryBudget& budget, const DecodeLimits& limits, Reporter& reporter,
         Shortage shortage, Journal& journal, const std::atomic<int>* cancel)
        : walked_(walked), files_(walked.files), jobs_(jobs), outcomes_(outcomes), describer_(describer),
          budget_(budget), limits_(limits), reporter_(reporter), shortage_(std::move(shortage)), journal_(journal),
          cancel_(cancel)
    {
    }

    bool cancelled() const { return cancel_ && cancel_->load() != 0; }

    // Runs the jobs listed in order (indices into jobs) on up to workers threads of the worker
    // pool cedd's readers use, reporting each outcome in list order, that is in byte order of
    // the paths, whichever finished first.
    void run(const std::vector<std::size_t>& order, int workers, bool retrying)
    {
        order_ = &order;
        done_.store(0);
        retrying_ = retrying;
        workers = std::max(1, std::min<int>(workers, int(order.size())));
        states_.clear();
        states_.resize(std::size_t(workers));
        {
            platform::WorkerPool pool(order.size(), int(std::min(order.size(), kLookAhead)));
            // Four megabytes: the decoding libraries keep some tables on the stack.
            pool.start(workers, [this](int worker, std::size_t i, int) { work(worker, i); }, std::size_t(4) << 20,
                       cancel_);
            for (std::size_t i = 0; i < order.size(); ++i) {
                if (!pool.ready()) {
                    reporter_.progress(done_.load(), order.size());
                    syncJournal(false);
                    while (!pool.waitFor(kProgressEvery) && !pool.exhausted()) {
                        reporter_.progress(done_.load(), order.size());
                        syncJournal(false);
                    }
                }
                const int slot = pool.take();
                if (slot < 0) break;   // cancelled: what was begun is done, nothing more will be
                if (pool.ranShort(slot)) ranShort(order[i]);
                report(order[i]);
                pool.giveBack(slot);
            }
            if (!order.empty()) reporter_.progress(done_.load(), order.size());
        }
        states_.clear();
        syncJournal(true);
        reporter_.endProgress();
    }

private:
    // How far the workers may run ahead of the oldest file not yet done: far enough that one
    // large picture among small ones holds nobody up.
    static constexpr std::size_t kLookAhead = 4096;
    static constexpr std::chrono::milliseconds kProgressEvery{100};

    // What a worker keeps from file to file, made with its first one.
    struct WorkerState {
        bool made = false;
        std::unique_ptr<ImageDecoder> decoder;   // null: there was no memory for it
        std::unique_ptr<int[]> sums;
    };

    // A shortage of memory is an outcome like any other. One the decoder or the engine meets
    // is said so here; one anywhere else in a job (its entry copied, the journal's record)
    // the worker pool catches and ranShort() says. Without worker threads the run's own
    // thread (-1) does the jobs as worker 0, and such a shortage ends the run.
    void work(int worker, std::size_t i)
    {
        worker = std::max(worker, 0);
        WorkerState& state = states_[std::size_t(worker)];
        if (!state.made) {
            state.made = true;
            try {
                state.decoder = std::make_unique<ImageDecoder>(budget_, limits_);
                // The colour sums, then the alpha sums the layout takes.
                state.sums.reset(new int[kSubBlockSumCount + kSubBlocks]);
            } catch (const std::bad_alloc&) {
                state.decoder.reset();
            }
        }
        const std::size_t k = (*order_)[i];
        if (state.decoder) {
            describeOne(*state.decoder, state.sums.get(), worker, k);
            if (outcomes_[k].kind == Outcome::Kind::Described && limits_.sums) journal_.add(outcomes_[k].entry);
        } else {
            outcomes_[k].kind = Outcome::Kind::Resource;
            outcomes_[k].reason = "out of memory";
        }
        done_.fetch_add(1);
    }

    // A job that ran short of memory part-way on its worker: whatever it made is dropped, and
    // the file is retried as any shortage is (the reason fits in the string's own buffer, so
    // saying it allocates nothing).
    void ranShort(std::size_t k)
    {
        Outcome& out = outcomes_[k];
        out.kind = Outcome::Kind::Resource;
        out.reason = "out of memory";
        done_.fetch_add(1);
    }

    void describeOne(ImageDecoder& decoder, int* sums, int worker, std::size_t k)
    {
        const WalkedFile& file = files_[jobs_[k]];
        Outcome& out = outcomes_[k];
        out = Outcome{};
        DecodeResult r;
        try {
            if (shortage_ && shortage_(file.path, retrying_)) throw std::bad_alloc();
            r = decoder.decode(file.path, sums, sums + kSubBlockSumCount);
        } catch (const std::bad_alloc&) {
            r = DecodeResult{};
            r.kind = FailKind::Resource;
            r.reason = "out of memory";
        }
        // A file that became a directory or a FIFO after the walk is skipped as the walk skips one.
        if (r.status == DecodeStatus::Skipped || r.kind == FailKind::NotRegular) {
            out.kind = Outcome::Kind::Skipped;
            out.reason = r.reason;
            return;
        }
        if (r.status != DecodeStatus::Decoded) {
            out.kind = r.kind == FailKind::Resource ? Outcome::Kind::Resource : Outcome::Kind::Failed;
            out.reason = r.reason;
            return;
        }
        out.note = r.note;
        out.entry.path = file.path;
        out.entry.info.size = r.fileSize;
        out.entry.info.mtimeNs = r.mtimeNs;
        out.entry.info.width = r.width;
        out.entry.info.height = r.height;
        out.entry.extra.has = EntryExtra::kFileId;
        out.entry.extra.device = file.device;
        out.entry.extra.inode = file.inode;
        if (!limits_.sums) {   // decode-only: the pictures read, nothing described
            out.kind = Outcome::Kind::Described;
            return;
        }
        try {
            if (!describer_.describe(worker, sums, r.n, out.entry.levels, out.reason)) {
                out.kind = Outcome::Kind::EngineFailed;
                return;
            }
        } catch (const std::bad_alloc&) {
            out.kind = Outcome::Kind::Resource;
            out.reason = "out of memory";
            return;
        }
        if (r.hashed) {
            std::memcpy(out.entry.extra.hash, r.hash, kHashBytes);
            out.entry.extra.has |= EntryExtra::kHash;
        }
        layoutFromSums(sums, r.n, r.hasAlpha ? sums + kSubBlockSumCount : nullptr, out.entry.extra.layout);
        out.entry.extra.has |= EntryExtra::kLayout;
        out.kind = Outcome::Kind::Described;
    }

    // Every few seconds, and at the end: what a later run may take if this one is stopped.
    void syncJournal(bool now)
    {
        std::string error;
        if (!(now ? journal_.sync(error) : journal_.syncIfDue(error)))
            reporter_.about(journal_.path(), "cannot write it: " + error + "; the run goes on without it");
    }

    void report(std::size_t k)
    {
        const Outcome& out = outcomes_[k];
        const std::string path = shownPath(walked_, files_[jobs_[k]]);
        // A shortage on the first pass is retried before anything is said about it.
        if (out.kind == Outcome::Kind::Resource && !retrying_) return;
        if (out.kind == Outcome::Kind::Skipped || out.kind == Outcome::Kind::Failed ||
            out.kind == Outcome::Kind::Resource || out.kind == Outcome::Kind::EngineFailed)
            reporter_.about(path, out.reason);
        else if (out.kind == Outcome::Kind::Described && !out.note.empty())
            reporter_.about(path, out.note);
    }

    const WalkResult& walked_;
    const std::vector<WalkedFile>& files_;
    const std::vector<std::size_t>& jobs_;
    std::vector<Outcome>& outcomes_;
    Describer& describer_;
    MemoryBudget& budget_;
    const DecodeLimits limits_;
    Reporter& reporter_;
    const Shortage shortage_;
    Journal& journal_;
    const std::atomic<int>* cancel_;

    const std::vector<std::size_t>* order_ = nullptr;
    std::vector<WorkerState> states_;
    std::atomic<std::size_t> done_{0};
    bool retrying_ = false;
};

// What an index run holds besides the decoders' whole-image buffers, measured on this
// machine with some room: the program and its tables, each entry in memory (its levels, path
// and data, old and new), each worker's engine, row buffers and file buffer.
constexpr std::uint64_t kRunBytes = std::uint64_t(12) << 20;
constexpr std::uint64_t kBytesPerEntry = 320;
constexpr std::uint64_t kBytesPerWorker = std::uint64_t(1) << 20;
// Room for a decoder to stream one typical photo (a 12 MP baseline JPEG takes about 2 MiB).
constexpr std::uint64_t kLeastDecoderBytes = std::uint64_t(4) << 20;

// The old index's entries under the paths this run gives them: their own, or for an index of
// relative paths (made before every path was absolute) and a root given --moved-from, new ones.
// Entries are visited in byte order of these paths; one whose new path another entry holds
// already, or that the new path puts in another shard, is dropped.
class OldPaths {
public:
    explicit OldPaths(const IndexFile& old) : old_(old) {}

    std::string_view path(std::uint64_t o) const
    {
        return renamed_.empty() || renamed_[o].empty() ? old_.path(o) : std::string_view(renamed_[o]);
    }
    std::uint64_t size() const { return renamed_.empty() ? old_.count() : order_.size(); }
    // The entry number of the i-th in byte order.
    std::uint64_t at(std::uint64_t i) const { return renamed_.empty() ? i : order_[i]; }

    // The number of the entry with this path, or -1.
    std::int64_t find(std::string_view path) const
    {
        std::uint64_t lo = 0, hi = size();
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (this->path(at(mid)) < path) lo = mid + 1;
            else hi = mid;
        }
        return lo < size() && this->path(at(lo)) == path ? std::int64_t(at(lo)) : -1;
    }

    // renamed[o]: entry o's new path, or empty where it keeps its own. Returns how many entries
    // were dropped as repeats and as another shard's.
    std::pair<std::uint64_t, std::uint64_t> rename(std::vector<std::string> renamed, const Shard& shard)
    {
        renamed_ = std::move(renamed);
        std::vector<std::uint64_t> order(old_.count());
        for (std::uint64_t o = 0; o < order.size(); ++o) order[o] = o;
        // An entry already at a path goes before one renamed to it, and is the one kept.
        std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
            const std::string_view pa = path(a), pb = path(b);
            return pa != pb ? pa < pb : renamed_[a].empty() && !renamed_[b].empty();
        });
        std::uint64_t repeats = 0, otherShard = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::uint64_t o = order[i];
            if (!order_.empty() && path(order_.back()) == path(o)) ++repeats;
            else if (!renamed_[o].empty() && !shard.holds(path(o))) ++otherShard;
            else order_.push_back(o);
        }
        return {repeats, otherShard};
    }

private:
    const IndexFile& old_;
    std::vector<std::string> renamed_;   // empty when no entry was renamed
    std::vector<std::uint64_t> order_;   // the entries kept, in byte order of their paths
};

// An entry of the new index: one of the old index, read where it is mapped, or one described
// by this run. Nothing of the old index is copied, so a run over a large collection holds
// little more than the map.
struct NextEntry {
    std::string_view path;
    std::uint64_t old;
    const IndexEntry* fresh;
    const WalkedFile* walked = nullptr;   // an old entry's file, found by this run's walk
};

class MergedEntries : public EntrySource {
public:
    MergedEntries(const IndexFile& old, const std::vector<NextEntry>& entries) : old_(old), entries_(entries) {}
    std::uint64_t count() const override { return entries_.size(); }
    std::string_view path(std::uint64_t k) const override { return entries_[k].path; }
    const std::uint8_t* levels(std::uint64_t k) const override
    {
        return entries_[k].fresh ? entries_[k].fresh->levels : old_.levels(entries_[k].old);
    }
    EntryInfo info(std::uint64_t k) const override
    {
        return entries_[k].fresh ? entries_[k].fresh->info : old_.entry(entries_[k].old);
    }
    // The device and inode of an unchanged file are taken afresh from the walk: a copied or
    // restored collection keeps its times and sizes but not its inode numbers.
    EntryExtra extra(std::uint64_t k) const override
    {
        const NextEntry& e = entries_[k];
        if (e.fresh) return e.fresh->extra;
        EntryExtra x = old_.extra(e.old);
        if (e.walked) {
            x.device = e.walked->device, x.inode = e.walked->inode;
            x.has |= EntryExtra::kFileId;
        }
        return x;
    }

private:
    const IndexFile& old_;
    const std::vector<NextEntry>& entries_;
};

bool underAny(const std::string& path, const std::vector<std::string>& roots)
{
    for (const std::string& root : roots)
        if (isUnder(path, root)) return true;
    return false;
}

// Opens the index's journal and takes from it the entry of every file still to describe whose
// path, size and time are a record's; returns how many. A journal that cannot be kept is said
// once, and the run goes on without.
std::uint64_t resumeFromJournal(const IndexRunOptions& options, const WalkResult& walked,
                                const std::vector<std::size_t>& jobs, std::vector<Outcome>& outcomes,
                                Journal& journal, Reporter& reporter)
{
    std::vector<std::int64_t> jobOf(walked.files.size(), -1);
    for (std::size_t k = 0; k < jobs.size(); ++k) jobOf[jobs[k]] = std::int64_t(k);
    std::uint64_t resumed = 0;
    const auto take = [&](IndexEntry&& e) {
        const auto at = std::lower_bound(walked.files.begin(), walked.files.end(), e.path,
                                         [](const WalkedFile& f, const std::string& p) { return f.path < p; });
        if (at == walked.files.end() || at->path != e.path) return;
        const std::int64_t k = jobOf[std::size_t(at - walked.files.begin())];
        // Only a file as it was when described: another size or time is another picture.
        if (k < 0 || at->size != e.info.size || at->mtimeNs != e.info.mtimeNs) return;
        Outcome& out = outcomes[std::size_t(k)];
        if (out.kind != Outcome::Kind::Described) ++resumed;
        out.kind = Outcome::Kind::Described;
        out.entry = std::move(e);
        // As for every file: the device and inode the walk sees now.
        out.entry.extra.has |= EntryExtra::kFileId;
        out.entry.extra.device = at->device;
        out.entry.extra.inode = at->inode;
    };
    JournalKey key;
    key.roots = walked.roots;
    key.shardIndex = options.shard.index;
    key.shardCount = options.shard.count;
    std::vector<std::string> notes;
    std::string error;
    const bool opened = journal.open(options.index, key, take, notes, error);
    for (const std::string& note : notes) reporter.about(journal.path(), note);
    if (!opened) reporter.about(journal.path(), error + "; this run keeps no journal");
    if (resumed)
        reporter.about(journal.path(),
                       std::to_string(resumed) + " pictures taken from it, as a run that was stopped described them");
    return resumed;
}

// False when every PATH is missing and no list was given: a mistyped path, whose run would
// otherwise write an empty index (or empty the one there).
bool anyPathExists(const IndexRunOptions& options, const std::string& cwd)
{
    if (options.paths.empty() || !options.listed.empty()) return true;
    platform::FileStatus status;
    for (const std::string& path : options.paths) {
        const int error = platform::fileStatus(absolutePath(cwd, path), status);
        if (error != ENOENT && error != ENOTDIR) return true;
    }
    return false;
}

}  // namespace

bool indexOrNothing(const std::string& index, Reporter& reporter)
{
    // Before any work (and before a lock is made beside a link that may not be followed): a
    // run that could not write its result at the end would waste it all.
    std::string error;
    if (checkCanReplace(index, error)) return true;
    reporter.about(index, error + "; nothing was changed");
    return false;
}

bool lockForWriting(const std::string& index, IndexLock& lock, Reporter& reporter)
{
    if (!indexOrNothing(index, reporter)) return false;
    std::string error;
    switch (lock.acquire(index, error)) {
    case IndexLock::Result::Locked: break;
    case IndexLock::Result::Busy: reporter.about(index, "locked by another run; nothing was changed"); return false;
    case IndexLock::Result::Failed: reporter.about(index, error); return false;
    }
    const std::string unsearched = removeStaleTemporaries(index);
    if (!unsearched.empty())
        reporter.about(index, "what a killed run may have left beside it was not looked for: its directory cannot be "
                              "searched (" + unsearched + ")");
    return true;
}

namespace {

constexpr int kGoOn = -1;   // a step's result when the run goes on to the next

// One index run, in the order of its steps; each step returns kGoOn or the run's exit status.
class IndexRun {
public:
    explicit IndexRun(IndexRunOptions& options)
        : options_(options), sink_(options), reporter_(*sink_)
    {
    }

    IndexOutcome run()
    {
        for (int (IndexRun::*step)() : {&IndexRun::checkPaths, &IndexRun::openOld, &IndexRun::rebaseOld,
                                         &IndexRun::walkPaths, &IndexRun::findChanged,
                                         &IndexRun::planMemory, &IndexRun::describeChanged, &IndexRun::assemble,
                                         &IndexRun::writeResult})
            if (const int status = (this->*step)(); status != kGoOn) {
                outcome_.status = status;
                break;
            }
        return std::move(outcome_);
    }

private:
    // Before anything is made beside the index: it must be an index or nothing, and one PATH at
    // least must exist (a mistyped path would otherwise write an empty index, or empty the one
    // there).
    int checkPaths()
    {
        if (!indexOrNothing(options_.index, reporter_)) return kExitRunError;
        if (!workingDirectory()) return kExitRunError;
        if (anyPathExists(options_, cwd_)) return kGoOn;
        for (const std::string& path : options_.paths) reporter_.about(path, platform::errorText(ENOENT));
        reporter_.line("cedd-search: none of the PATHs exists; " + console::escapeName(options_.index) +
                       " was not changed");
        return kExitRunError;
    }

    // Every path is kept absolute, made so against the working directory: only a run given
    // nothing relative goes on without one (a directory removed under it).
    bool workingDirectory()
    {
        cwd_ = options_.workingDirectory;
        std::string reason;
        if (!cwd_.empty() || platform::workingDirectory(cwd_, reason)) return true;
        const auto relative = [](const std::string& path) { return !path.empty() && path[0] != '/'; };
        if (std::none_of(options_.paths.begin(), options_.paths.end(), relative) &&
            std::none_of(options_.listed.begin(), options_.listed.end(), relative) && !relative(options_.movedFrom))
            return true;
        reporter_.line("cedd-search: cannot tell the working directory, which relative paths are taken from (" +
                       reason + "); " + console::escapeName(options_.index) + " was not changed");
        return false;
    }

    // Locks the index, and maps and verifies the old one, which stays mapped through the run:
    // no damage is carried into the new one.
    int openOld()
    {
        if (!lockForWriting(options_.index, lock_, reporter_)) return kExitRunError;
        platform::FileStatus st;
        missing_ = platform::fileStatus(options_.index, st) == ENOENT;
        if (!missing_ && (!old_.open(options_.index, error_) || !old_.verify(error_) || !sameEngine(old_, error_))) {
            reporter_.about(options_.index, error_);
            return kExitRunError;
        }
        if (!missing_ && (old_.shardIndex() != options_.shard.index || old_.shardCount() != options_.shard.count)) {
            reporter_.about(options_.index, "holds shard " + std::to_string(old_.shardIndex()) + "/" +
                                                std::to_string(old_.shardCount()) + ", not " +
                                                std::to_string(options_.shard.index) + "/" +
                                                std::to_string(options_.shard.count) + "; nothing was changed");
            return kExitRunError;
        }
        return kGoOn;
    }

    // Each relative root of the old index, and whether it was made absolute.
    using RelativeRoots = std::vector<std::pair<std::string, bool>>;

    // An index of relative paths (made before every path was absolute) takes them from this
    // run's working directory: each relative root that exists from there becomes absolute with
    // its entries, said once per root; one that does not stays as it is, with its entries. An
    // entry under no relative root that a list gave is made absolute when its file is there;
    // an imported one keeps P + name as written: it names the file from wherever cedd ran,
    // and a file of that name here may be another.
    // --moved-from then takes a root and its entries to the one PATH. No file is described
    // again for it: the walk finds the same size and time under the new paths.
    int rebaseOld()
    {
        std::string from, to;
        if (!options_.movedFrom.empty()) {
            from = absolutePath(cwd_, options_.movedFrom);
            to = absolutePath(cwd_, options_.paths.at(0));
        }
        RelativeRoots relativeRoots;
        std::vector<std::string> roots = absoluteRoots(from, relativeRoots);
        if (!from.empty() && std::find(roots.begin(), roots.end(), from) == roots.end()) {
            reporter_.about(options_.index, "--moved-from " + console::escapeName(options_.movedFrom) +
                                                " is not one of its roots; nothing was changed");
            return kExitRunError;
        }
        std::vector<std::string> renamed = rebasedPaths(relativeRoots, from, to);
        if (!from.empty()) {
            std::replace(roots.begin(), roots.end(), from, to);
            rebased_ = true;
        }
        for (const std::string& root : roots)
            if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.push_back(root);
        rebased_ = rebased_ || roots_.size() != old_.rootCount() ||
                   std::any_of(relativeRoots.begin(), relativeRoots.end(), [](const auto& r) { return r.second; });
        if (!rebased_) return kGoOn;
        const auto [repeats, otherShard] = oldPaths_.rename(std::move(renamed), options_.shard);
        removed_ += repeats + otherShard;
        if (otherShard)
            reporter_.about(options_.index, std::to_string(otherShard) + " entries belong to other shards under " +
                                                "their absolute paths; those shards' runs describe them");
        return kGoOn;
    }

    // The old index's roots, each relative one that exists from the working directory made
    // absolute (the root moved away, from, where it was, to be taken to its new place).
    std::vector<std::string> absoluteRoots(const std::string& from, RelativeRoots& relativeRoots)
    {
        std::vector<std::string> roots;
        for (std::uint64_t r = 0; r < old_.rootCount(); ++r) roots.emplace_back(old_.root(r));
        for (std::string& root : roots) {
            if (root[0] == '/') continue;
            platform::FileStatus st;
            const std::string absolute = absolutePath(cwd_, root);
            const bool there = !cwd_.empty() && (platform::fileStatus(absolute, st) == 0 || absolute == from);
            relativeRoots.emplace_back(root, there);
            reporter_.about(options_.index, there ? console::escapeName(root) + " -> " + console::escapeName(absolute)
                                                  : "root " + console::escapeName(root) +
                                                        " stays relative: it does not exist from " +
                                                        console::escapeName(cwd_.empty() ? "here" : cwd_));
            if (there) root = absolute;
        }
        return roots;
    }

    // The new path of each old entry whose path changes ("" for the others): under a root made
    // absolute, or a listed file that is there from the working directory, then from the root
    // moved away (from) to its new place (to).
    std::vector<std::string> rebasedPaths(const RelativeRoots& relativeRoots, const std::string& from,
                                          const std::string& to)
    {
        std::vector<std::string> renamed(old_.count());
        std::uint64_t listedMade = 0;
        for (std::uint64_t o = 0; o < old_.count(); ++o) {
            std::string path(old_.path(o));
            if (path[0] != '/') {
                bool under = false, made = false;
                for (const auto& [root, there] : relativeRoots)
                    if (isUnder(path, root)) under = true, made = made || there;
                platform::FileStatus st;
                if (!under && !old_.entry(o).imported() && !cwd_.empty() &&
                    platform::fileStatus(absolutePath(cwd_, path), st) == 0)
                    made = true, ++listedMade;
                if (made) path = absolutePath(cwd_, path);
            }
            if (!from.empty() && isUnder(path, from)) path = rebasedPath(path, from, to);
            if (path != old_.path(o)) renamed[o] = std::move(path), rebased_ = true;
        }
        if (listedMade)
            reporter_.about(options_.index, console::counted(listedMade, "entry", "entries") + " under no root made absolute from " +
                                                console::escapeName(cwd_));
        return renamed;
    }

    // The walk of the paths and the listed files, its notices said in path order.
    int walkPaths()
    {
        walk(options_.paths, options_.excludes, walked_, options_.shard, options_.verbose, cwd_);
        if (!options_.listed.empty()) addListedFiles(options_.listed, options_.excludes, options_.shard, walked_, cwd_);
        if (!walked_.shortage.empty()) {
            reporter_.line("cedd-search: cannot walk the paths: " + walked_.shortage + "; " +
                           console::escapeName(options_.index) + " was not changed");
            return kExitRunError;
        }
        std::stable_sort(walked_.notices.begin(), walked_.notices.end(),
                         [](const WalkNotice& a, const WalkNotice& b) { return a.path < b.path; });
        for (const WalkNotice& n : walked_.notices) {
            reporter_.about(n.path, n.reason);
            ++(n.kind == WalkNotice::Kind::Skipped ? skipped_ : failed_);
            noteFailure(n.path, n.reason);
        }
        if (options_.verbose) {
            std::sort(walked_.otherPaths.begin(), walked_.otherPaths.end());
            for (const std::string& path : walked_.otherPaths) reporter_.about(path, "not a picture (other file)");
            for (const WalkedFile& raw : walked_.raws) reporter_.about(shownPath(walked_, raw), "camera RAW is not read");
        }
        if (!walked_.raws.empty()) {
            const std::size_t n = walked_.raws.size();
            reporter_.line(std::to_string(n) + (n == 1 ? " camera RAW file" : " camera RAW files") +
                           " skipped: camera RAW is not read (first: " +
                           console::escapeName(shownPath(walked_, walked_.raws[0])) + ")");
            skipped_ += n;
            for (const WalkedFile& raw : walked_.raws) noteFailure(shownPath(walked_, raw), "camera RAW is not read");
        }
        return kGoOn;
    }

    // Unchanged files keep their entries unopened; the others are to be described, except what
    // a run that was stopped described, as its journal keeps it.
    int findChanged()
    {
        previous_.resize(walked_.files.size());
        for (std::size_t f = 0; f < walked_.files.size(); ++f) {
            const WalkedFile& file = walked_.files[f];
            const std::int64_t o = oldPaths_.find(file.path);
            previous_[f] = o;
            const EntryInfo e = o >= 0 ? old_.entry(std::uint64_t(o)) : EntryInfo{};
            // An entry without its hash or layout (made by an older version) is described once more.
            const bool complete = o >= 0 && (old_.has(std::uint64_t(o)) | EntryExtra::kFileId) == EntryExtra::kAll;
            if (o >= 0 && !e.imported() && e.size == file.size && e.mtimeNs == file.mtimeNs && complete)
                ++unchanged_;
            else
                jobs_.push_back(f);
        }
        outcomes_.resize(jobs_.size());
        resumed_ = options_.decodeOnly ? 0 : resumeFromJournal(options_, walked_, jobs_, outcomes_, journal_, reporter_);
        for (std::size_t k = 0; k < jobs_.size(); ++k)
            if (outcomes_[k].kind != Outcome::Kind::Described) order_.push_back(k);
        return kGoOn;
    }

    // --memory bounds the whole run: what the run holds itself (the entries, and per worker its
    // engine and its decoder's rows) comes off the budget of the decoders' whole-image buffers,
    // with fewer workers where a small budget would otherwise go to them.
    int planMemory()
    {
        const int cores = options_.workers > 0 ? options_.workers : platform::usableCores();
        // Each worker holds one file open; a few descriptors stay for the index and the console.
        workers_ = std::max(1, std::min({cores, int(order_.size()), platform::spareDescriptors() - 4}));
        const std::uint64_t entries = old_.count() + walked_.files.size();
        const std::uint64_t fixed = kRunBytes + entries * kBytesPerEntry;
        while (workers_ > 1 && fixed + std::uint64_t(workers_) * kBytesPerWorker > options_.memory / 2) --workers_;
        const std::uint64_t held = fixed + std::uint64_t(workers_) * kBytesPerWorker;
        decoderBytes_ = options_.memory > held ? options_.memory - held : 0;
        // Less than that and every picture would fail, and changed ones lose their entries, for
        // want of what the run took itself (a large index under the default budget): no file is
        // at fault, so this is the run's error.
        if (order_.empty() || decoderBytes_ >= kLeastDecoderBytes) return kGoOn;
        reporter_.line("cedd-search: --memory " + console::memoryText(options_.memory) + " is too little beside what " +
                       "this run holds itself (about " + std::to_string((held >> 20) + 1) + " MiB for " +
                       std::to_string(entries) + " entries and " + std::to_string(workers_) +
                       (workers_ == 1 ? " worker" : " workers") + ") and at least " +
                       std::to_string(kLeastDecoderBytes >> 20) + " MiB for decoding; " +
                       console::escapeName(options_.index) + " was not changed");
        // A journal opened for this run alone goes with it; one that a stopped run left keeps
        // what it holds for the next.
        if (resumed_ == 0) journal_.remove();
        return kExitRunError;
    }

    // The changed files on the workers, then once more on one worker those that found the
    // machine short of memory or descriptors. A run stopped with files left, or one whose
    // engine failed, writes nothing.
    int describeChanged()
    {
        Describer describer;
        std::string warning;
        if (!order_.empty() && !options_.decodeOnly &&
            !describer.start(workers_, error_, std::move(options_.device), &warning)) {
            reporter_.line("cedd-search: " + error_ + "; " + options_.index + " was not changed");
            return kExitRunError;
        }
        if (!warning.empty()) reporter_.line(warning);
        MemoryBudget budget(decoderBytes_);
        DecodeLimits limits;
        limits.maxPixels = options_.maxPixels;
        limits.sums = !options_.decodeOnly;
        limits.memory = options_.memory;
        Pool pool(walked_, jobs_, outcomes_, describer, budget, limits, reporter_, options_.shortage, journal_,
                  options_.cancel);
        pool.run(order_, workers_, false);
        std::vector<std::size_t> retry;
        for (std::size_t k = 0; k < outcomes_.size(); ++k)
            if (outcomes_[k].kind == Outcome::Kind::Resource) retry.push_back(k);
        if (!retry.empty() && !pool.cancelled()) pool.run(retry, 1, true);
        // Stopped with files not yet described; a run that had described them all goes on to write.
        const bool unfinished = std::any_of(outcomes_.begin(), outcomes_.end(), [](const Outcome& o) {
            return o.kind == Outcome::Kind::Pending || o.kind == Outcome::Kind::Resource;
        });
        if (pool.cancelled() && unfinished) {
            reporter_.line("interrupted: " + std::to_string(journal_.isOpen() ? resumed_ + journal_.added() : 0) +
                           " pictures kept for the next run");
            return kRunInterrupted;
        }
        for (const Outcome& out : outcomes_)
            if (out.kind == Outcome::Kind::Resource || out.kind == Outcome::Kind::EngineFailed) {
                reporter_.line("cedd-search: the run could not describe every file; " +
                               console::escapeName(options_.index) + " was not changed");
                return kExitRunError;
            }
        if (options_.decodeOnly) {
            reporter_.line("Decoded: " + std::to_string(jobs_.size()) + " files; the index was not changed");
            return kExitOk;
        }
        return kGoOn;
    }

    // The new contents: every old entry stays unless a walk of this run says otherwise.
    int assemble()
    {
        oldRoots_ = roots_.size();
        for (const std::string& root : walked_.roots)
            if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.push_back(root);
        noteMovedFileIds();
        std::vector<bool> replaced(old_.count());   // old entries the walk has dealt with
        std::vector<NextEntry> fromWalk, kept;
        for (std::size_t f = 0, k = 0; f < walked_.files.size(); ++f) {
            const std::int64_t o = previous_[f];
            const bool described = k < jobs_.size() && jobs_[k] == f;
            if (!described) {
                replaced[std::size_t(o)] = true;
                fromWalk.push_back({oldPaths_.path(std::uint64_t(o)), std::uint64_t(o), nullptr, &walked_.files[f]});
                continue;
            }
            Outcome& out = outcomes_[k++];
            if (out.kind != Outcome::Kind::Described) noteFailure(shownPath(walked_, walked_.files[f]), out.reason);
            takeOutcome(out, o, replaced, fromWalk);
        }
        for (std::uint64_t i = 0; i < oldPaths_.size(); ++i) {
            const std::uint64_t o = oldPaths_.at(i);
            if (replaced[o]) continue;
            const std::string path(oldPaths_.path(o));
            const bool gone =
                !old_.entry(o).imported() && underAny(path, walked_.roots) && !underAny(path, walked_.unreadable);
            if (gone) {
                ++removed_;
                continue;
            }
            kept.push_back({oldPaths_.path(o), o, nullptr});
        }
        // Both lists are in byte order of their paths and share none: one merge puts them in order.
        next_.resize(fromWalk.size() + kept.size());
        std::merge(fromWalk.begin(), fromWalk.end(), kept.begin(), kept.end(), next_.begin(),
                   [](const NextEntry& a, const NextEntry& b) { return a.path < b.path; });
        return kGoOn;
    }

    // Device and inode numbers of unchanged files move with a restored or copied tree; an index
    // of an older version is upgraded.
    void noteMovedFileIds()
    {
        for (std::size_t f = 0, k = 0; f < walked_.files.size(); ++f) {
            if (k < jobs_.size() && jobs_[k] == f) {
                ++k;
                continue;
            }
            const EntryExtra x = old_.extra(std::uint64_t(previous_[f]));
            if (!(x.has & EntryExtra::kFileId) || x.device != walked_.files[f].device ||
                x.inode != walked_.files[f].inode)
                upgraded_ = true;
        }
        if (!missing_ && old_.formatVersion() != kFormatVersion) upgraded_ = true;
    }

    void noteFailure(const std::string& path, const std::string& reason)
    {
        outcome_.failures.emplace_back(path, reason);
    }

    // A described file's entry (or, for one that failed, the old entry dropped) and its count.
    void takeOutcome(Outcome& out, std::int64_t o, std::vector<bool>& replaced, std::vector<NextEntry>& fromWalk)
    {
        if (out.kind == Outcome::Kind::Described) {
            // A file read again only for what an older index lacked is still unchanged.
            const bool same = o >= 0 && old_.entry(std::uint64_t(o)).size == out.entry.info.size &&
                              old_.entry(std::uint64_t(o)).mtimeNs == out.entry.info.mtimeNs &&
                              std::memcmp(old_.levels(std::uint64_t(o)), out.entry.levels, kLevelBytes) == 0;
            if (same) {
                ++unchanged_;
                upgraded_ = true;
            } else {
                ++(o >= 0 ? updated_ : added_);
            }
            if (o >= 0) replaced[std::size_t(o)] = true;
            fromWalk.push_back({out.entry.path, 0, &out.entry});
            return;
        }
        ++(out.kind == Outcome::Kind::Skipped ? skipped_ : failed_);
        // A file that no longer decodes has no entry; an imported line is only ever replaced.
        if (o >= 0 && !old_.entry(std::uint64_t(o)).imported()) {
            replaced[std::size_t(o)] = true;
            ++dropped_;
        }
    }

    // The index replaced when anything changed, and the summary in the form of cedd's.
    int writeResult()
    {
        const bool changed = missing_ || added_ || updated_ || removed_ || dropped_ || upgraded_ || rebased_ ||
                             roots_.size() != oldRoots_;
        std::string note;
        if (changed && !writeIndex(options_.index, MergedEntries(old_, next_), roots_, options_.shard.index,
                                   options_.shard.count, error_, &note)) {
            reporter_.about(options_.index, error_);
            return kExitRunError;
        }
        if (!note.empty()) reporter_.about(options_.index, note);
        journal_.remove();   // every record it held is in the index now
        IndexOutcome& o = outcome_;
        o.added = added_, o.updated = updated_, o.unchanged = unchanged_, o.removed = removed_;
        o.skipped = skipped_, o.failed = failed_, o.others = walked_.others;
        reporter_.line("Images: " + std::to_string(added_) + " new, " + std::to_string(updated_) + " updated, " +
                       std::to_string(unchanged_) + " unchanged, " + std::to_string(removed_) + " removed, " +
                       std::to_string(skipped_) + " skipped, " + std::to_string(failed_) + " failed, " +
                       std::to_string(walked_.others) + " other files");
        return failed_ ? kExitFilesFailed : kExitOk;
    }

    IndexRunOptions& options_;
    RunReporter sink_;
    Reporter& reporter_;
    IndexOutcome outcome_;
    IndexLock lock_;
    std::string error_;
    IndexFile old_;
    OldPaths oldPaths_{old_};
    std::string cwd_;
    bool missing_ = false;
    WalkResult walked_;
    std::vector<std::int64_t> previous_;   // each walked file's entry in the old index, or -1
    std::vector<std::size_t> jobs_;        // walked files to describe
    std::vector<Outcome> outcomes_;        // one per job
    std::vector<std::size_t> order_;       // the jobs left to describe
    Journal journal_;
    std::uint64_t resumed_ = 0;
    int workers_ = 1;
    std::uint64_t decoderBytes_ = 0;
    std::vector<std::string> roots_;
    std::size_t oldRoots_ = 0;
    std::vector<NextEntry> next_;
    std::uint64_t added_ = 0, updated_ = 0, unchanged_ = 0, removed_ = 0, dropped_ = 0, skipped_ = 0, failed_ = 0;
    bool upgraded_ = false;   // entries gained what they lacked, or the index is of an older version
    bool rebased_ = false;    // old paths made absolute, or moved to another root
};

}  // namespace

IndexOutcome runIndex(IndexRunOptions& options) { return IndexRun(options).run(); }

}  // namespace collection
