#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace platform {

// The workers of a run that does a list of items in order and takes their results in that
// order on its own thread: cedd's readers (load and describe each image) and the index run's
// workers (decode and describe each file). Workers claim the items in list order, so the one
// the run waits for is always claimed first; item i goes through slot i % ring, which it may
// take once the run has given back item i - ring: the ring bounds how far the workers run
// ahead, and what a slot holds (an image, the caller's buffers) is reused from item to item.
// Items change hands without a lock: each side sleeps only when the other is behind, and is
// woken only then. A run without workers (none could start) does each item itself.
// A run that helps does items ahead itself while the one it waits for is not done yet, as one
// more worker: on C cores C - 1 workers and the run keep every core busy, no thread waits for
// a core, and the run sleeps only when there is nothing left for it to claim.
class WorkerPool {
public:
    // Does item into slot; worker is the worker's number, started() for the run's own thread
    // when it helps, -1 for the run's own thread doing each item when no worker runs. It
    // throws nothing but std::bad_alloc: on a worker, or the run helping, the pool catches it
    // (no exception may leave a thread) and hands the item over all the same, marked
    // ranShort(); when the run does each item it reaches the caller of take().
    using Work = std::function<void(int worker, std::size_t item, int slot)>;

    // Sleeping workers are woken wakeBatch items at a time: waking one costs the run more
    // than handing over a small item does (take() wakes them before it waits).
    WorkerPool(std::size_t items, int ring, std::size_t wakeBatch = 1);
    // Stops the workers; items done ahead are dropped unseen.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts up to workers threads (no more than there are items); returns how many started.
    // Once set, cancel stops the workers claiming further items. With runHelps, take() does
    // items ahead on the run's thread while the next one is not done (until a pause()).
    int start(int workers, Work work, std::size_t stackBytes = ThreadGroup::kStackBytes,
              const std::atomic<int>* cancel = nullptr, bool runHelps = false);
    // With no worker started the run's own thread cycles through fewer slots.
    void shrinkRing(int ring);
    int ring() const { return ring_; }
    int started() const { return started_; }

    // The next item's slot, once it is done (on this thread when no worker runs). Its slot
    // goes back with giveBack(slot).
    int take();
    // Whether take() has its item without waiting (never when the run does each itself).
    bool ready() const;
    // Whether take(), its item not ready, would do an item ahead itself rather than sleep
    // (as now seen: a worker may claim that item first).
    bool canHelp() const;
    // Waits at most timeout for the next item; true once take() has it without waiting (or
    // does it itself). False also when no item is left for it: see exhausted().
    bool waitFor(std::chrono::milliseconds timeout);
    // Cancelled with the next item never claimed: no worker will do it, nor take().
    bool exhausted() const;
    void giveBack(int slot);
    // Whether slot holds an item done and not yet given back.
    bool holds(int slot) const;
    // Whether the item take() handed over in slot ran out of memory on its worker, part done.
    bool ranShort(int slot) const { return turns_[std::size_t(slot)].shortOfMemory; }
    // The item take() hands over next.
    std::size_t next() const { return nextToHand_; }

    // Waits until no worker is inside an item, and keeps them out until resume(), which lets
    // those numbered below workers go on. The run helps no more after a pause: it goes on with
    // the workers it resumes alone.
    void pause();
    void resume(int workers);

private:
    // Item i goes through slot i % ring: a worker may take item `free` once the run has given
    // back the item before it, and the slot holds item ready - 1 once a worker has done it.
    // Both only grow, so neither side needs a lock to tell where the other is.
    struct alignas(64) Turn {
        std::atomic<std::size_t> free{0};
        std::atomic<std::size_t> ready{0};
        bool shortOfMemory = false;   // of the item ready - 1, published with ready
    };
    // Where one side waits for the other: a short spin, then a sleep that a notify() ends.
    // notify() costs a system call only when someone sleeps, so while both sides keep up an
    // item changes hands without any.
    class Wakeup {
    public:
        template <class Ready> void wait(Ready ready, int spins, bool yield);
        template <class Ready> bool waitFor(Ready ready, std::chrono::milliseconds timeout);
        void notify();
        // Wakes the sleepers only if worth(), asked only when someone sleeps.
        template <class Worth> void notify(Worth worth);

    private:
        std::atomic<int> sleepers_{0};
        std::mutex mutex_;
        std::condition_variable woken_;
    };
    void workLoop(int worker);
    // The run claims the next unclaimed item whose slot is free and does it; false when there
    // is none (or the run does not help).
    bool help();
    bool cancelled() const { return cancel_ && cancel_->load() != 0; }
    bool nextDone() const;

    const std::size_t items_;
    int ring_;
    Work work_;
    const std::atomic<int>* cancel_ = nullptr;
    std::unique_ptr<Turn[]> turns_;
    const std::size_t wakeBatch_;
    std::atomic<std::size_t> nextToClaim_{0};
    std::size_t nextToHand_ = 0;            // the run's own
    std::atomic<std::size_t> awaited_{0};   // the item the run sleeps for
    std::atomic<bool> stopping_{false}, paused_{false};
    std::atomic<int> working_{0};         // workers inside an item
    std::atomic<int> activeWorkers_{0};   // workers numbered below this may claim items
    std::atomic<int> running_{0};         // workers that have not yet run out of items
    int started_ = 0;
    bool runHelps_ = false;                 // the run's own
    Wakeup runWakeup_, workerWakeup_;
    ThreadGroup workers_;
};

}  // namespace platform
