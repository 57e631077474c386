/*
 * Pairs come in through add() as packed records in the vector of their worker, and spill() sorts a
 * full vector and writes it out as one run. Once the workers have called close(), settle() leaves
 * the rest in memory or sends it to files as well. Reading then takes one of two ways: finish()
 * and next() merge the runs through a heap with one cursor per run, for a single thread, while
 * sampleRuns() and between() read key ranges at explicit offsets, from several threads at once.
 * error_ is shared by all of them; once set it is not cleared, and each step that sees it gives
 * up.
 */
#include "search/pair_spool.h"

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"
#include "search/parallel.h"

namespace search {

// One sorted run being read: a worker's held pairs, or a scratch file read a block at a time.
struct PairSpool::Reader {
    const Record* at = nullptr;
    const Record* end = nullptr;
    std::FILE* file = nullptr;
    std::vector<Record> block;
    Pair head;

    // Moves to the next pair of the run; false at its end or on a read failure (error set).
    bool advance(std::atomic<int>& error)
    {
        // Only a file run can refill. A run in memory has no file, so it ends when at reaches end.
        if (at == end && file) {
            const size_t got = std::fread(block.data(), sizeof(Record), block.size(), file);
            if (got == 0 && std::ferror(file)) error = errno ? errno : EIO;
            at = block.data();
            end = at + got;
        }
        if (at == end) return false;
        head = unpack(*at++);
        return true;
    }
};

PairSpool::PairSpool(const uint32_t* rank, int workers, uint64_t budgetBytes, std::string dir)
    : rank_(rank), dir_(std::move(dir)), held_(size_t(std::max(1, workers)))
{
    // With 1 MiB and 4 workers, 1048576 / 12 / 4 gives 21845 records each. The floor of 256 wins
    // over a tiny budget, so a worker may then hold more than its part of it.
    shareRecords_ = size_t(std::max<uint64_t>(256, budgetBytes / sizeof(Record) / held_.size()));
}

PairSpool::~PairSpool()
{
    // The spool owns the files; the readers only borrow them.
    for (std::FILE* f : files_) std::fclose(f);
}

PairSpool::Record PairSpool::pack(const Pair& p)
{
    // The exchange sits above the 14 bits of the denominator: den 14112 with exchange 1 is stored
    // as 14112 + 16384 = 30496, and unpack() gets 14112 back from the low bits and 1 from the top
    // two.
    return {p.a, p.b, uint16_t(p.score.num), uint16_t(p.score.den | unsigned(p.exchange) << 14)};
}

Pair PairSpool::unpack(const Record& r)
{
    Pair p;
    p.a = r.a;
    p.b = r.b;
    p.score = {r.num, uint32_t(r.den & 0x3fff)};
    p.exchange = Exchange(r.den >> 14);
    return p;
}

bool PairSpool::add(int w, const Pair& p)
{
    std::vector<Record>& held = held_[size_t(w)];
    if (held.capacity() < shareRecords_) held.reserve(shareRecords_);   // once: no doubling beyond the share
    // The vector is emptied before the new pair goes in. After a failed spill it stays full, so
    // later adds fail here too.
    if (held.size() == shareRecords_ && !spill(w)) return false;
    held.push_back(pack(p));
    // A failure in another worker also shows here, which lets every worker stop early.
    return error_ == 0;
}

bool PairSpool::spill(int w)
{
    // Nothing is written after the first failure, whichever worker had it.
    if (error_) return false;
    std::vector<Record>& held = held_[size_t(w)];
    const PairOrder order{rank_};
    std::sort(held.begin(), held.end(), [&](const Record& x, const Record& y) { return order(unpack(x), unpack(y)); });
    int error = 0;
    std::FILE* file = platform::openScratchFile(dir_, error);
    if (file) {
        // The flush brings out a write error while it can still be reported, rather than leaving
        // buffered bytes to fail later.
        const bool written = std::fwrite(held.data(), sizeof(Record), held.size(), file) == held.size() &&
                             std::fflush(file) == 0;
        if (!written) error = errno ? errno : EIO;
        {
            // Workers spill at the same time, and both vectors must grow together because a file
            // and its record count share an index. A file whose write failed is added as well, so
            // that the destructor closes it.
            const std::lock_guard<std::mutex> lock(filesLock_);
            files_.push_back(file);
            fileRecords_.push_back(held.size());
        }
    }
    if (error) {
        error_ = error;
        return false;
    }
    // The capacity stays, so the worker fills the same memory again without a new allocation.
    held.clear();
    return true;
}

// This turns the held pairs into a run in memory. The merge of finish() and the bisection of
// between() both depend on its order.
void PairSpool::close(int w)
{
    std::vector<Record>& held = held_[size_t(w)];
    const PairOrder order{rank_};
    std::sort(held.begin(), held.end(), [&](const Record& x, const Record& y) { return order(unpack(x), unpack(y)); });
}

bool PairSpool::settle()
{
    if (error_) return false;
    // Once anything went to scratch files, what is held goes too, so that what reads them
    // back has the whole budget.
    if (!files_.empty()) {
        for (size_t w = 0; w < held_.size(); ++w)
            if (!held_[w].empty() && !spill(int(w))) return false;
        // Swapping with an empty vector gives the memory back, which clear() would not do.
        for (std::vector<Record>& held : held_) std::vector<Record>().swap(held);
    }
    return true;
}

bool PairSpool::finish()
{
    if (!settle()) return false;
    // The whole budget is divided among the files, between 256 and 8192 records each: 4 shares of
    // 21845 over 20 files give blocks of 4369 records, about 52 KB.
    const size_t blockRecords =
        std::max<size_t>(256, std::min<size_t>(size_t(1) << 13, shareRecords_ * held_.size() / std::max<size_t>(1, files_.size())));
    for (std::vector<Record>& held : held_) {
        auto r = std::make_unique<Reader>();
        // The reader points into the held vector, which must not change while the merge runs.
        r->at = held.data();
        r->end = held.data() + held.size();
        readers_.push_back(std::move(r));
    }
    for (std::FILE* f : files_) {
        // The file was last written, and C requires a reposition before a stream turns from
        // writing to reading. The run is also read from its start.
        if (std::fseek(f, 0, SEEK_SET) != 0) {
            error_ = errno ? errno : EIO;
            return false;
        }
        auto r = std::make_unique<Reader>();
        r->file = f;
        r->block.resize(blockRecords);
        readers_.push_back(std::move(r));
    }
    // Each reader needs a head before it can be compared, so empty runs never enter the heap.
    for (const std::unique_ptr<Reader>& r : readers_)
        if (r->advance(error_)) heap_.push_back(r.get());
    const PairOrder order{rank_};
    // Standard heaps keep the greatest element in front. Swapping the arguments puts the reader
    // with the earliest pair there.
    const auto later = [&](const Reader* x, const Reader* y) { return order(y->head, x->head); };
    std::make_heap(heap_.begin(), heap_.end(), later);
    return error_ == 0;
}

bool PairSpool::next(Pair& p)
{
    if (heap_.empty() || error_) return false;
    const PairOrder order{rank_};
    const auto later = [&](const Reader* x, const Reader* y) { return order(y->head, x->head); };
    // The reader has to leave the heap before its head changes, since a changed head inside would
    // break the heap's order.
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Reader* r = heap_.back();
    // Copied first, because advance() overwrites head.
    p = r->head;
    if (r->advance(error_))
        std::push_heap(heap_.begin(), heap_.end(), later);
    else
        heap_.pop_back();
    // When the run cannot be read further, false is returned although p was set, so p counts only
    // with true.
    return error_ == 0;
}

bool PairSpool::sampleRuns(size_t step, int threads, std::vector<Pair>& keys)
{
    if (!settle()) return false;
    step_ = std::max<size_t>(1, step);
    // With step 4 and 10 records the samples are records 3 and 7, the last of each full stretch.
    // Files are sampled at the same positions, which lowerBound() relies on.
    for (const std::vector<Record>& held : held_)
        for (size_t i = step_ - 1; i < held.size(); i += step_) keys.push_back(unpack(held[i]));
    // Each file has its own slot, sized before the threads start, so they fill the slots without a
    // lock.
    fileSamples_.assign(files_.size(), {});
    ChunkCounter next(files_.size(), 1);
    onThreads(threads, [&](int) {
        size_t f, unused;
        while (next.next(f, unused) && error_ == 0) {
            std::vector<Record>& samples = fileSamples_[f];
            samples.resize(size_t(fileRecords_[f] / step_));
            for (size_t i = 0; i < samples.size(); ++i) {
                int error = 0;
                // The byte offset of record (i + 1) * step_ - 1: with step 4, sample 0 is record
                // 3, at byte 36.
                const uint64_t at = (uint64_t(i + 1) * step_ - 1) * sizeof(Record);
                if (platform::readScratchAt(files_[f], &samples[i], sizeof(Record), at, error) != sizeof(Record)) {
                    error_ = error ? error : EIO;
                    break;
                }
            }
        }
    });
    for (const std::vector<Record>& samples : fileSamples_)
        for (const Record& r : samples) keys.push_back(unpack(r));
    return error_ == 0;
}

// The position of the first record not below key in scratch file f: between two of its
// samples, so one read of at most step_ records finds it.
uint64_t PairSpool::lowerBound(size_t f, const Pair& key)
{
    const PairOrder order{rank_};
    const auto below = [&](const Record& r, const Pair& k) { return order(unpack(r), k); };
    const std::vector<Record>& samples = fileSamples_[f];
    // i counts the samples below key. With step 4, 10 records and a key between samples 3 and 7, i
    // is 1 and records 4 to 6 are read; if all are below key, the answer is 7, the sample itself.
    // Past the last sample, records 8 and 9 are read.
    const size_t i = size_t(std::lower_bound(samples.begin(), samples.end(), key, below) - samples.begin());
    const uint64_t from = uint64_t(i) * step_;   // just after sample i - 1
    const uint64_t to = i < samples.size() ? from + step_ - 1 : fileRecords_[f];   // up to sample i, not below key
    std::vector<Record> stretch(size_t(to - from));
    // With step 1 every record is a sample, so the samples alone give the answer.
    if (stretch.empty()) return from;
    int error = 0;
    const long long bytes = (long long)(stretch.size() * sizeof(Record));
    if (platform::readScratchAt(files_[f], stretch.data(), uint64_t(bytes), from * sizeof(Record), error) != bytes) {
        error_ = error ? error : EIO;
        // This position means nothing after a failure; between() checks error_ before using it.
        return from;
    }
    return from + uint64_t(std::lower_bound(stretch.begin(), stretch.end(), key, below) - stretch.begin());
}

bool PairSpool::between(const Pair* lo, const Pair* hi, std::vector<Pair>& out)
{
    const PairOrder order{rank_};
    const auto below = [&](const Record& r, const Pair& key) { return order(unpack(r), key); };
    // What the caller already had in out stays in front and is not sorted again.
    const size_t first = out.size();
    for (const std::vector<Record>& held : held_) {
        const Record* begin = lo ? std::lower_bound(held.data(), held.data() + held.size(), *lo, below) : held.data();
        // The search starts at begin, so a hi at or below lo gives an empty range rather than a
        // reversed one.
        const Record* end = hi ? std::lower_bound(begin, held.data() + held.size(), *hi, below) : held.data() + held.size();
        for (const Record* r = begin; r != end; ++r) out.push_back(unpack(*r));
    }
    std::vector<Record> stretch;
    for (size_t f = 0; f < files_.size() && error_ == 0; ++f) {
        // Both bounds are found by the same rule, so when one part's hi is the next part's lo, a
        // pair equal to it falls in the second part only.
        const uint64_t begin = lo ? lowerBound(f, *lo) : 0, end = hi ? lowerBound(f, *hi) : fileRecords_[f];
        if (error_ || end <= begin) continue;
        stretch.resize(size_t(end - begin));
        int error = 0;
        const long long bytes = (long long)(stretch.size() * sizeof(Record));
        if (platform::readScratchAt(files_[f], stretch.data(), uint64_t(bytes), begin * sizeof(Record), error) != bytes) {
            error_ = error ? error : EIO;
            break;
        }
        for (const Record& r : stretch) out.push_back(unpack(r));
    }
    // A part is small (a few thousand pairs): sorting its pieces together is as quick as a merge.
    std::sort(out.begin() + std::ptrdiff_t(first), out.end(), order);
    return error_ == 0;
}

}  // namespace search
