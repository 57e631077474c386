#include "collection/index_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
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
    Pool(const std::vector<WalkedFile>& files, const std::vector<std::size_t>& jobs, std::vector<Outcome>& outcomes,
         Describer& describer, MemoryBudget& budget, const DecodeLimits& limits, Reporter& reporter,
         Shortage shortage, Journal& journal, const std::atomic<int>* cancel)
        : files_(files), jobs_(jobs), outcomes_(outcomes), describer_(describer), budget_(budget), limits_(limits),
          reporter_(reporter), shortage_(std::move(shortage)), journal_(journal), cancel_(cancel)
    {
    }

    bool cancelled() const { return cancel_ && cancel_->load() != 0; }

    // Runs the jobs listed in order (indices into jobs) on up to workers threads.
    void run(const std::vector<std::size_t>& order, int workers, bool retrying)
    {
        order_ = &order;
        next_ = 0;
        done_ = 0;
        reported_ = 0;
        finished_.assign(order.size(), false);
        retrying_ = retrying;
        workers = std::max(1, std::min<int>(workers, int(order.size())));
        platform::ThreadGroup group;
        running_ = workers;   // each worker counts itself out when it runs out of jobs
        // Four megabytes: the decoding libraries keep some tables on the stack.
        const int started = order.empty() ? 0 : group.start(workers, [this](int w) { work(w); }, std::size_t(4) << 20);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ -= workers - started;
            if (started == 0) running_ = 1;
        }
        if (started == 0 && !order.empty()) work(0);   // no thread could start: this one does it all
        std::unique_lock<std::mutex> lock(mutex_);
        while (reported_ < order.size()) {
            // Reports in list order, that is in byte order of the paths, whichever finished first.
            progress_.wait_for(lock, std::chrono::milliseconds(100),
                               [&] { return finished_[reported_] || running_ == 0; });
            while (reported_ < order.size() && finished_[reported_]) {
                const std::size_t k = order[reported_++];
                lock.unlock();
                report(k);
                lock.lock();
            }
            const std::size_t done = done_;
            const bool stopped = running_ == 0 && reported_ < order.size() && !finished_[reported_];
            lock.unlock();
            reporter_.progress(done, order.size());
            syncJournal(false);
            lock.lock();
            if (stopped) break;   // cancelled: what was begun is done, nothing more will be
        }
        lock.unlock();
        group.join();
        syncJournal(true);
        reporter_.endProgress();
    }

private:
    // Nothing thrown may leave a worker: a shortage of memory is an outcome like any other.
    void work(int worker)
    {
        std::unique_ptr<ImageDecoder> decoder;
        std::unique_ptr<int[]> sums;
        try {
            decoder = std::make_unique<ImageDecoder>(budget_, limits_);
            sums.reset(new int[kSubBlockSumCount]);
        } catch (const std::bad_alloc&) {
            decoder.reset();
        }
        for (;;) {
            const std::size_t i = cancelled() ? order_->size() : next_.fetch_add(1);
            if (i >= order_->size()) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    --running_;
                }
                progress_.notify_one();
                return;
            }
            const std::size_t k = (*order_)[i];
            if (decoder) {
                describeOne(*decoder, sums.get(), worker, k);
                if (outcomes_[k].kind == Outcome::Kind::Described && limits_.sums) journal_.add(outcomes_[k].entry);
            } else {
                outcomes_[k].kind = Outcome::Kind::Resource;
                outcomes_[k].reason = "out of memory";
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_[i] = true;
                ++done_;
            }
            progress_.notify_one();
        }
    }

    void describeOne(ImageDecoder& decoder, int* sums, int worker, std::size_t k)
    {
        const WalkedFile& file = files_[jobs_[k]];
        Outcome& out = outcomes_[k];
        out = Outcome{};
        DecodeResult r;
        try {
            if (shortage_ && shortage_(file.path, retrying_)) throw std::bad_alloc();
            r = decoder.decode(file.path, sums);
        } catch (const std::bad_alloc&) {
            r = DecodeResult{};
            r.kind = FailKind::Resource;
            r.reason = "out of memory";
        }
        if (r.status == DecodeStatus::Skipped) {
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
        layoutFromSums(sums, r.n, nullptr, out.entry.extra.layout);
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
        const std::string& path = files_[jobs_[k]].path;
        // A shortage on the first pass is retried before anything is said about it.
        if (out.kind == Outcome::Kind::Resource && !retrying_) return;
        if (out.kind == Outcome::Kind::Skipped || out.kind == Outcome::Kind::Failed ||
            out.kind == Outcome::Kind::Resource || out.kind == Outcome::Kind::EngineFailed)
            reporter_.about(path, out.reason);
        else if (out.kind == Outcome::Kind::Described && !out.note.empty())
            reporter_.about(path, out.note);
    }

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
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable progress_;
    std::vector<bool> finished_;   // by position in the order
    std::size_t done_ = 0, reported_ = 0;
    int running_ = 0;   // workers that have not yet run out of jobs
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

// The number of the entry with this path in the old index, or -1.
std::int64_t findOld(const IndexFile& old, const std::string& path)
{
    std::uint64_t lo = 0, hi = old.count();
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (old.path(mid) < path) lo = mid + 1;
        else hi = mid;
    }
    return lo < old.count() && old.path(lo) == path ? std::int64_t(lo) : -1;
}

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

}  // namespace

bool lockForWriting(const std::string& index, IndexLock& lock, Reporter& reporter)
{
    std::string error;
    // Before any work (and before a lock is made beside a link that may not be followed): a
    // run that could not write its result at the end would waste it all.
    if (!checkCanReplace(index, error)) {
        reporter.about(index, error + "; nothing was changed");
        return false;
    }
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

int runIndex(IndexRunOptions& options)
{
    Reporter reporter;
    IndexLock lock;
    if (!lockForWriting(options.index, lock, reporter)) return kExitRunError;
    std::string error;
    // The old index stays mapped through the run; verified first, so that no damage is carried
    // into the new one.
    IndexFile old;
    platform::FileStatus st;
    const bool missing = platform::fileStatus(options.index, st) == ENOENT;
    if (!missing && (!old.open(options.index, error) || !old.verify(error) || !sameEngine(old, error))) {
        reporter.about(options.index, error);
        return kExitRunError;
    }

    if (!missing && (old.shardIndex() != options.shard.index || old.shardCount() != options.shard.count)) {
        reporter.about(options.index, "holds shard " + std::to_string(old.shardIndex()) + "/" +
                                          std::to_string(old.shardCount()) + ", not " +
                                          std::to_string(options.shard.index) + "/" +
                                          std::to_string(options.shard.count) + "; nothing was changed");
        return kExitRunError;
    }

    WalkResult walked;
    walk(options.paths, options.excludes, walked, options.shard, options.verbose);
    if (!options.listed.empty()) addListedFiles(options.listed, options.shard, walked);
    if (!walked.shortage.empty()) {
        reporter.line("cedd-search: cannot walk the paths: " + walked.shortage + "; " +
                      console::escapeName(options.index) + " was not changed");
        return kExitRunError;
    }
    std::uint64_t skipped = 0, failed = 0;
    std::stable_sort(walked.notices.begin(), walked.notices.end(),
                     [](const WalkNotice& a, const WalkNotice& b) { return a.path < b.path; });
    for (const WalkNotice& n : walked.notices) {
        reporter.about(n.path, n.reason);
        ++(n.kind == WalkNotice::Kind::Skipped ? skipped : failed);
    }
    if (options.verbose) {
        std::sort(walked.otherPaths.begin(), walked.otherPaths.end());
        for (const std::string& path : walked.otherPaths) reporter.about(path, "not a picture (other file)");
        for (const std::string& path : walked.raws) reporter.about(path, "camera RAW is not read");
    }
    if (!walked.raws.empty()) {
        const std::size_t n = walked.raws.size();
        reporter.line(std::to_string(n) + (n == 1 ? " camera RAW file" : " camera RAW files") +
                      " skipped: camera RAW is not read (first: " + console::escapeName(walked.raws[0]) + ")");
        skipped += n;
    }

    // Unchanged files keep their entries unopened; the others are described.
    std::vector<std::int64_t> previous(walked.files.size());   // its entry in the old index, or -1
    std::vector<std::size_t> jobs;
    std::uint64_t unchanged = 0;
    for (std::size_t f = 0; f < walked.files.size(); ++f) {
        const WalkedFile& file = walked.files[f];
        const std::int64_t o = findOld(old, file.path);
        previous[f] = o;
        const EntryInfo e = o >= 0 ? old.entry(std::uint64_t(o)) : EntryInfo{};
        // An entry without its hash or layout (made by an older version) is described once more.
        const bool complete = o >= 0 && (old.has(std::uint64_t(o)) | EntryExtra::kFileId) == EntryExtra::kAll;
        if (o >= 0 && !e.imported() && e.size == file.size && e.mtimeNs == file.mtimeNs && complete)
            ++unchanged;
        else
            jobs.push_back(f);
    }

    // What a run that was stopped described, as its journal keeps it, is not described again.
    std::vector<Outcome> outcomes(jobs.size());
    Journal journal;
    const std::uint64_t resumed =
        options.decodeOnly ? 0 : resumeFromJournal(options, walked, jobs, outcomes, journal, reporter);
    std::vector<std::size_t> order;   // the jobs left to describe
    for (std::size_t k = 0; k < jobs.size(); ++k)
        if (outcomes[k].kind != Outcome::Kind::Described) order.push_back(k);

    const int cores = options.workers > 0 ? options.workers : platform::usableCores();
    // Each worker holds one file open; a few descriptors stay for the index and the console.
    int workers = std::max(1, std::min({cores, int(order.size()), platform::spareDescriptors() - 4}));
    // --memory bounds the whole run: what the run holds itself (the entries, and per worker its
    // engine and its decoder's rows) comes off the budget of the decoders' whole-image buffers,
    // with fewer workers where a small budget would otherwise go to them.
    const std::uint64_t fixed = kRunBytes + (old.count() + walked.files.size()) * kBytesPerEntry;
    while (workers > 1 && fixed + std::uint64_t(workers) * kBytesPerWorker > options.memory / 2) --workers;
    const std::uint64_t held = fixed + std::uint64_t(workers) * kBytesPerWorker;
    const std::uint64_t decoderBytes = options.memory > held ? options.memory - held : 0;
    // Less than that and every picture would fail, and changed ones lose their entries, for
    // want of what the run took itself (a large index under the default budget): no file is
    // at fault, so this is the run's error.
    if (!order.empty() && decoderBytes < kLeastDecoderBytes) {
        const std::string given = options.memory < (std::uint64_t(1) << 20)
                                      ? std::to_string(options.memory) + " bytes"
                                      : std::to_string(options.memory >> 20) + " MiB";
        reporter.line("cedd-search: --memory " + given + " is too little beside what " +
                      "this run holds itself (about " + std::to_string((held >> 20) + 1) + " MiB for " +
                      std::to_string(old.count() + walked.files.size()) + " entries and " + std::to_string(workers) +
                      (workers == 1 ? " worker" : " workers") + ") and at least " +
                      std::to_string(kLeastDecoderBytes >> 20) + " MiB for decoding; " +
                      console::escapeName(options.index) + " was not changed");
        return kExitRunError;
    }
    Describer describer;
    std::string warning;
    if (!order.empty() && !options.decodeOnly && !describer.start(workers, error, std::move(options.device), &warning)) {
        reporter.line("cedd-search: " + error + "; " + options.index + " was not changed");
        return kExitRunError;
    }
    if (!warning.empty()) reporter.line(warning);
    MemoryBudget budget(decoderBytes);
    DecodeLimits limits;
    limits.maxPixels = options.maxPixels;
    limits.sums = !options.decodeOnly;
    limits.memory = options.memory;
    Pool pool(walked.files, jobs, outcomes, describer, budget, limits, reporter, options.shortage, journal,
              options.cancel);
    pool.run(order, workers, false);
    // Out of memory or descriptors: once more with a single worker, for those files only.
    std::vector<std::size_t> retry;
    for (std::size_t k = 0; k < outcomes.size(); ++k)
        if (outcomes[k].kind == Outcome::Kind::Resource) retry.push_back(k);
    if (!retry.empty() && !pool.cancelled()) pool.run(retry, 1, true);
    // Stopped with files not yet described; a run that had described them all goes on to write.
    const bool unfinished = std::any_of(outcomes.begin(), outcomes.end(),
                                        [](const Outcome& o) {
                                            return o.kind == Outcome::Kind::Pending ||
                                                   o.kind == Outcome::Kind::Resource;
                                        });
    if (pool.cancelled() && unfinished) {
        reporter.line("interrupted: " + std::to_string(journal.isOpen() ? resumed + journal.added() : 0) +
                      " pictures kept for the next run");
        return kRunInterrupted;
    }
    for (const Outcome& out : outcomes)
        if (out.kind == Outcome::Kind::Resource || out.kind == Outcome::Kind::EngineFailed) {
            reporter.line("cedd-search: the run could not describe every file; " +
                          console::escapeName(options.index) + " was not changed");
            return kExitRunError;
        }

    if (options.decodeOnly) {
        reporter.line("Decoded: " + std::to_string(jobs.size()) + " files; the index was not changed");
        return kExitOk;
    }

    // The new contents: every old entry stays unless a walk of this run says otherwise.
    std::vector<std::string> roots;
    for (std::uint64_t r = 0; r < old.rootCount(); ++r) roots.emplace_back(old.root(r));
    const std::size_t oldRoots = roots.size();
    for (const std::string& root : walked.roots)
        if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    std::vector<bool> replaced(old.count());   // old entries the walk has dealt with
    std::vector<NextEntry> fromWalk, kept;
    std::uint64_t added = 0, updated = 0, removed = 0, dropped = 0;
    bool upgraded = false;   // entries gained what they lacked, or the index is of an older version
    // Device and inode numbers of unchanged files move with a restored or copied tree.
    for (std::size_t f = 0, k = 0; f < walked.files.size(); ++f) {
        if (k < jobs.size() && jobs[k] == f) {
            ++k;
            continue;
        }
        const EntryExtra x = old.extra(std::uint64_t(previous[f]));
        if (!(x.has & EntryExtra::kFileId) || x.device != walked.files[f].device || x.inode != walked.files[f].inode)
            upgraded = true;
    }
    if (!missing && old.formatVersion() != kFormatVersion) upgraded = true;
    for (std::size_t f = 0, k = 0; f < walked.files.size(); ++f) {
        const std::int64_t o = previous[f];
        const bool described = k < jobs.size() && jobs[k] == f;
        if (!described) {
            replaced[std::size_t(o)] = true;
            fromWalk.push_back({old.path(std::uint64_t(o)), std::uint64_t(o), nullptr, &walked.files[f]});
            continue;
        }
        Outcome& out = outcomes[k++];
        if (out.kind == Outcome::Kind::Described) {
            // A file read again only for what an older index lacked is still unchanged.
            const bool same = o >= 0 && old.entry(std::uint64_t(o)).size == out.entry.info.size &&
                              old.entry(std::uint64_t(o)).mtimeNs == out.entry.info.mtimeNs &&
                              std::memcmp(old.levels(std::uint64_t(o)), out.entry.levels, kLevelBytes) == 0;
            if (same) {
                ++unchanged;
                upgraded = true;
            } else {
                ++(o >= 0 ? updated : added);
            }
            if (o >= 0) replaced[std::size_t(o)] = true;
            fromWalk.push_back({out.entry.path, 0, &out.entry});
        } else {
            ++(out.kind == Outcome::Kind::Skipped ? skipped : failed);
            // A file that no longer decodes has no entry; an imported line is only ever replaced.
            if (o >= 0 && !old.entry(std::uint64_t(o)).imported()) {
                replaced[std::size_t(o)] = true;
                ++dropped;
            }
        }
    }
    for (std::uint64_t o = 0; o < old.count(); ++o) {
        if (replaced[o]) continue;
        const std::string path(old.path(o));
        const bool gone =
            !old.entry(o).imported() && underAny(path, walked.roots) && !underAny(path, walked.unreadable);
        if (gone) {
            ++removed;
            continue;
        }
        kept.push_back({old.path(o), o, nullptr});
    }
    // Both lists are in byte order of their paths and share none: one merge puts them in order.
    std::vector<NextEntry> next(fromWalk.size() + kept.size());
    std::merge(fromWalk.begin(), fromWalk.end(), kept.begin(), kept.end(), next.begin(),
               [](const NextEntry& a, const NextEntry& b) { return a.path < b.path; });

    const bool changed = missing || added || updated || removed || dropped || upgraded || roots.size() != oldRoots;
    std::string note;
    if (changed && !writeIndex(options.index, MergedEntries(old, next), roots, options.shard.index,
                               options.shard.count, error, &note)) {
        reporter.about(options.index, error);
        return kExitRunError;
    }
    if (!note.empty()) reporter.about(options.index, note);
    journal.remove();   // every record it held is in the index now
    // In the form of cedd's summary line.
    reporter.line("Images: " + std::to_string(added) + " new, " + std::to_string(updated) + " updated, " +
                  std::to_string(unchanged) + " unchanged, " + std::to_string(removed) + " removed, " +
                  std::to_string(skipped) + " skipped, " + std::to_string(failed) + " failed" +
                  (walked.others ? ", " + std::to_string(walked.others) + " other files" : ""));
    return failed ? kExitFilesFailed : kExitOk;
}

}  // namespace collection
