#include "search/pair_spool.h"

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"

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
    shareRecords_ = size_t(std::max<uint64_t>(256, budgetBytes / sizeof(Record) / held_.size()));
}

PairSpool::~PairSpool()
{
    for (std::FILE* f : files_) std::fclose(f);
}

PairSpool::Record PairSpool::pack(const Pair& p)
{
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
    if (held.size() == shareRecords_ && !spill(w)) return false;
    held.push_back(pack(p));
    return error_ == 0;
}

bool PairSpool::spill(int w)
{
    if (error_) return false;
    std::vector<Record>& held = held_[size_t(w)];
    const PairOrder order{rank_};
    std::sort(held.begin(), held.end(), [&](const Record& x, const Record& y) { return order(unpack(x), unpack(y)); });
    int error = 0;
    std::FILE* file = platform::openScratchFile(dir_, error);
    if (file) {
        const bool written = std::fwrite(held.data(), sizeof(Record), held.size(), file) == held.size() &&
                             std::fflush(file) == 0;
        if (!written) error = errno ? errno : EIO;
        {
            const std::lock_guard<std::mutex> lock(filesLock_);
            files_.push_back(file);
        }
    }
    if (error) {
        error_ = error;
        return false;
    }
    held.clear();
    return true;
}

void PairSpool::close(int w)
{
    std::vector<Record>& held = held_[size_t(w)];
    const PairOrder order{rank_};
    std::sort(held.begin(), held.end(), [&](const Record& x, const Record& y) { return order(unpack(x), unpack(y)); });
}

bool PairSpool::finish()
{
    if (error_) return false;
    // Once anything went to scratch files, what is held goes too, so that the blocks being
    // read share the whole budget.
    if (!files_.empty()) {
        for (size_t w = 0; w < held_.size(); ++w)
            if (!held_[w].empty() && !spill(int(w))) return false;
        for (std::vector<Record>& held : held_) std::vector<Record>().swap(held);
    }
    const size_t blockRecords =
        std::max<size_t>(256, std::min<size_t>(size_t(1) << 13, shareRecords_ * held_.size() / std::max<size_t>(1, files_.size())));
    for (std::vector<Record>& held : held_) {
        auto r = std::make_unique<Reader>();
        r->at = held.data();
        r->end = held.data() + held.size();
        readers_.push_back(std::move(r));
    }
    for (std::FILE* f : files_) {
        if (std::fseek(f, 0, SEEK_SET) != 0) {
            error_ = errno ? errno : EIO;
            return false;
        }
        auto r = std::make_unique<Reader>();
        r->file = f;
        r->block.resize(blockRecords);
        readers_.push_back(std::move(r));
    }
    for (const std::unique_ptr<Reader>& r : readers_)
        if (r->advance(error_)) heap_.push_back(r.get());
    const PairOrder order{rank_};
    const auto later = [&](const Reader* x, const Reader* y) { return order(y->head, x->head); };
    std::make_heap(heap_.begin(), heap_.end(), later);
    return error_ == 0;
}

bool PairSpool::next(Pair& p)
{
    if (heap_.empty() || error_) return false;
    const PairOrder order{rank_};
    const auto later = [&](const Reader* x, const Reader* y) { return order(y->head, x->head); };
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Reader* r = heap_.back();
    p = r->head;
    if (r->advance(error_))
        std::push_heap(heap_.begin(), heap_.end(), later);
    else
        heap_.pop_back();
    return error_ == 0;
}

void PairSpool::sampleHeld(size_t step, std::vector<Pair>& keys) const
{
    for (const std::vector<Record>& held : held_)
        for (size_t i = step - 1; i < held.size(); i += step) keys.push_back(unpack(held[i]));
}

void PairSpool::heldBetween(const Pair* lo, const Pair* hi, std::vector<Pair>& out) const
{
    const PairOrder order{rank_};
    const auto below = [&](const Record& r, const Pair& key) { return order(unpack(r), key); };
    const size_t first = out.size();
    for (const std::vector<Record>& held : held_) {
        const Record* begin = lo ? std::lower_bound(held.data(), held.data() + held.size(), *lo, below) : held.data();
        const Record* end = hi ? std::lower_bound(begin, held.data() + held.size(), *hi, below) : held.data() + held.size();
        for (const Record* r = begin; r != end; ++r) out.push_back(unpack(*r));
    }
    // A part is small (a few thousand pairs): sorting its pieces together is as quick as a merge.
    std::sort(out.begin() + std::ptrdiff_t(first), out.end(), order);
}

}  // namespace search
