#include "platform/worker_pool.h"

#include <algorithm>
#include <new>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WORKER_POOL_PAUSE() _mm_pause()
#else
#define WORKER_POOL_PAUSE() ((void)0)
#endif

namespace platform {

namespace {

// The run waits for an item a worker is about to finish: a few microseconds of spinning save
// it a sleep and the worker a wake-up. A worker that waits for a slot waits for the run (to
// write lines, say), and gives its core away while it spins.
constexpr int kRunSpins = 100;
constexpr int kWorkerSpins = 64;

}  // namespace

// The sleeper counts itself before it looks, under the lock, and the notifier looks for
// sleepers after it changed what they wait for, both by a read-modify-write of the count:
// whichever comes second sees what the other did, so either the sleeper sees the change or
// the notifier sees the sleeper, who is then inside wait().
template <class Ready> void WorkerPool::Wakeup::wait(Ready ready, int spins, bool yield)
{
    if (ready()) return;
    for (int k = 0; k < spins; ++k) {
        if (ready()) return;
        if (yield)
            std::this_thread::yield();
        else
            WORKER_POOL_PAUSE();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1);
    woken_.wait(lock, ready);
    sleepers_.fetch_sub(1);
}

template <class Ready> bool WorkerPool::Wakeup::waitFor(Ready ready, std::chrono::milliseconds timeout)
{
    if (ready()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1);
    const bool done = woken_.wait_for(lock, timeout, ready);
    sleepers_.fetch_sub(1);
    return done;
}

template <class Worth> void WorkerPool::Wakeup::notify(Worth worth)
{
    if (sleepers_.fetch_add(0) == 0 || !worth()) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    woken_.notify_all();
}

void WorkerPool::Wakeup::notify()
{
    notify([] { return true; });
}

WorkerPool::WorkerPool(std::size_t items, int ring, std::size_t wakeBatch)
    : items_(items), ring_(std::max(ring, 1)), turns_(new Turn[std::size_t(ring_)]),
      wakeBatch_(std::max<std::size_t>(wakeBatch, 1))
{
    for (int s = 0; s < ring_; ++s) turns_[s].free.store(std::size_t(s));
}

WorkerPool::~WorkerPool()
{
    stopping_.store(true);
    workerWakeup_.notify();
    workers_.join();
}

int WorkerPool::start(int workers, Work work, std::size_t stackBytes, const std::atomic<int>* cancel,
                      bool runHelps)
{
    work_ = std::move(work);
    cancel_ = cancel;
    runHelps_ = runHelps;
    const int wanted = int(std::min<std::size_t>(std::size_t(std::max(workers, 0)), items_));
    activeWorkers_.store(wanted);
    running_.store(wanted);   // each worker counts itself out when it runs out of items
    started_ = workers_.start(wanted, [this](int worker) { workLoop(worker); }, stackBytes);
    running_.fetch_sub(wanted - started_);
    return started_;
}

void WorkerPool::shrinkRing(int ring)
{
    if (started_ == 0 && nextToHand_ == 0) ring_ = std::min(ring_, std::max(ring, 1));
}

void WorkerPool::workLoop(int worker)
{
    const std::size_t ring = std::size_t(ring_);
    const auto leave = [this] {
        running_.fetch_sub(1);
        runWakeup_.notify();
    };
    for (;;) {
        workerWakeup_.wait([&] { return stopping_.load() || worker < activeWorkers_.load(); }, 0, true);
        if (stopping_.load() || cancelled()) return leave();
        const std::size_t item = nextToClaim_.fetch_add(1);
        if (item >= items_) return leave();
        const int slot = int(item % ring);
        Turn& turn = turns_[std::size_t(slot)];
        workerWakeup_.wait([&] { return stopping_.load() || turn.free.load(std::memory_order_acquire) == item; },
                           kWorkerSpins, true);
        if (stopping_.load()) return leave();
        // Into the item, unless the run has paused the workers to do one alone.
        for (;;) {
            working_.fetch_add(1);
            if (!paused_.load()) break;
            if (working_.fetch_sub(1) == 1) runWakeup_.notify();
            workerWakeup_.wait([&] { return stopping_.load() || !paused_.load(); }, 0, true);
            if (stopping_.load()) return leave();
        }
        turn.shortOfMemory = false;
        try {
            work_(worker, item, slot);
        } catch (const std::bad_alloc&) {
            turn.shortOfMemory = true;
        }
        turn.ready.store(item + 1, std::memory_order_release);
        const bool last = working_.fetch_sub(1) == 1;
        // The run sleeps for one item, or for the last one under way before a pause.
        runWakeup_.notify([&] { return item == awaited_.load() || (last && paused_.load()); });
    }
}

bool WorkerPool::canHelp() const
{
    if (!runHelps_ || started_ == 0 || cancelled()) return false;
    const std::size_t item = nextToClaim_.load();
    return item < items_ && turns_[item % std::size_t(ring_)].free.load(std::memory_order_acquire) == item;
}

bool WorkerPool::help()
{
    if (!runHelps_ || cancelled()) return false;
    const std::size_t ring = std::size_t(ring_);
    std::size_t item = nextToClaim_.load();
    // Only the run frees a slot, so a slot it sees free stays free until it claims the item;
    // an item another claimed first is looked at again.
    for (;;) {
        if (item >= items_) return false;
        if (turns_[item % ring].free.load(std::memory_order_acquire) != item) return false;
        if (nextToClaim_.compare_exchange_weak(item, item + 1)) break;
    }
    Turn& turn = turns_[item % ring];
    turn.shortOfMemory = false;
    try {
        work_(started_, item, int(item % ring));
    } catch (const std::bad_alloc&) {
        turn.shortOfMemory = true;
    }
    turn.ready.store(item + 1, std::memory_order_release);
    return true;
}

bool WorkerPool::nextDone() const
{
    const std::size_t item = nextToHand_;
    return turns_[item % std::size_t(ring_)].ready.load(std::memory_order_acquire) == item + 1;
}

bool WorkerPool::ready() const { return started_ > 0 && nextDone(); }

bool WorkerPool::exhausted() const
{
    if (started_ == 0) return cancelled();
    return running_.load() == 0 && !nextDone();
}

bool WorkerPool::waitFor(std::chrono::milliseconds timeout)
{
    if (started_ == 0) return !cancelled();
    if (nextDone()) return true;
    workerWakeup_.notify();   // workers left asleep until a batch of slots was free
    awaited_.store(nextToHand_);
    runWakeup_.waitFor([&] { return nextDone() || running_.load() == 0; }, timeout);
    return nextDone();
}

int WorkerPool::take()
{
    const std::size_t item = nextToHand_;
    const int slot = int(item % std::size_t(ring_));
    Turn& turn = turns_[std::size_t(slot)];
    if (started_ == 0) {   // no worker: the run does each item itself
        if (cancelled()) return -1;
        turn.shortOfMemory = false;
        work_(-1, item, slot);
        turn.ready.store(item + 1, std::memory_order_release);
    } else if (!nextDone()) {
        // Workers left asleep until a batch of slots was free are woken before the run waits.
        workerWakeup_.notify();
        while (!nextDone() && help()) {
        }
        if (!nextDone()) {
            awaited_.store(item);
            runWakeup_.wait([&] { return nextDone() || running_.load() == 0; }, kRunSpins, false);
            if (!nextDone()) return -1;   // cancelled before any worker claimed it
        }
    }
    ++nextToHand_;
    return slot;
}

void WorkerPool::giveBack(int slot)
{
    Turn& turn = turns_[std::size_t(slot)];
    const std::size_t item = turn.ready.load(std::memory_order_relaxed) - 1;
    turn.free.store(item + std::size_t(ring_), std::memory_order_release);
    if ((item + 1) % wakeBatch_ == 0) workerWakeup_.notify();
}

bool WorkerPool::holds(int slot) const
{
    const Turn& turn = turns_[std::size_t(slot)];
    return turn.ready.load() == turn.free.load() + 1;
}

void WorkerPool::pause()
{
    runHelps_ = false;
    paused_.store(true);
    runWakeup_.wait([&] { return working_.load() == 0; }, 0, false);
}

void WorkerPool::resume(int workers)
{
    activeWorkers_.store(workers);
    paused_.store(false);
    workerWakeup_.notify();
}

}  // namespace platform
