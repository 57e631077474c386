#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace search {

// Runs work(worker) on up to `threads` threads, the calling one among them, and waits for all.
// Work is shared out through a counter (see ChunkCounter), so a thread that cannot be started
// only costs time: the others take its share. A thread that runs out of memory leaves its share
// undone: std::bad_alloc is thrown on the calling thread once all have ended, as if its own.
template <class Work> void onThreads(int threads, Work work)
{
    platform::ThreadGroup others;
    if (threads > 1) others.start(threads - 1, std::function<void(int)>([&work](int index) { work(index + 1); }));
    work(0);
    others.join();
    if (others.ranShort()) throw std::bad_alloc();
}

// Entries a thread takes at a time in a pass over every entry: few enough that a pass over
// 100,000 gives every core several.
constexpr size_t kEntryChunk = 2048;

// Hands out [begin, end) ranges of `chunk` items, in order, to whichever thread asks.
class ChunkCounter {
public:
    ChunkCounter(size_t count, size_t chunk) : count_(count), chunk_(chunk) {}
    bool next(size_t& begin, size_t& end)
    {
        begin = next_.fetch_add(chunk_, std::memory_order_relaxed);
        if (begin >= count_) return false;
        end = begin + chunk_ < count_ ? begin + chunk_ : count_;
        return true;
    }

private:
    std::atomic<size_t> next_{0};
    size_t count_, chunk_;
};

// What make() of inOrder() says of block k.
enum class Made {
    More,   // made; blocks after it may follow
    Last,   // made, and no block after it is to be put
    None,   // there is no block k (an earlier one was the last)
};

// Makes the texts of blocks 0, 1, ... on up to `threads` threads and puts them in order, each
// on whichever thread finds it due once made, while the others make the next: at most `ahead`
// blocks are held beyond the oldest not yet put. make(worker, k, text) appends block k to an
// empty text; put(k, text) writes it, false ending the run (so does a block made Last, once
// put). False when a thread ran out of memory: the blocks from the one it was making on are
// not put.
template <class Make, class Put> bool inOrder(int threads, size_t ahead, Make make, Put put)
{
    struct Slot {
        std::string text;
        int state = 0;   // 0: not made yet, else 1 + the Made
    };
    ahead = ahead < 1 ? 1 : ahead;
    std::vector<Slot> slots(ahead);
    std::mutex lock;
    std::condition_variable changed;
    size_t claimed = 0, written = 0;
    bool ended = false, writing = false, short_ = false;
    onThreads(threads, [&](int worker) {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [&] { return ended || claimed < written + ahead; });
            if (ended) break;
            const size_t k = claimed++;
            Slot& slot = slots[k % ahead];
            hold.unlock();
            Made made = Made::None;
            try {
                slot.text.clear();
                made = make(worker, k, slot.text);
            } catch (const std::bad_alloc&) {
                hold.lock();
                short_ = ended = true;
                changed.notify_all();
                break;
            }
            hold.lock();
            slot.state = 1 + int(made);
            // One thread puts at a time, in order; the others go on making.
            while (!writing && !ended && slots[written % ahead].state != 0) {
                Slot& due = slots[written % ahead];
                if (due.state == 1 + int(Made::None)) {
                    ended = true;
                    break;
                }
                writing = true;
                hold.unlock();
                const bool fine = put(written, due.text);
                hold.lock();
                writing = false;
                if (!fine || due.state == 1 + int(Made::Last)) ended = true;
                due.state = 0;
                ++written;
            }
            changed.notify_all();
        }
        changed.notify_all();
    });
    return !short_;
}

}  // namespace search
