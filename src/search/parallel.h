#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <new>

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

}  // namespace search
