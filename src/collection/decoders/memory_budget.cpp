/*
 * Counts bytes against a fixed capacity under one mutex: acquire sleeps until release has lowered
 * the count far enough.
 */
#include "collection/decoders/memory_budget.h"

#include <algorithm>

bool MemoryBudget::acquire(std::uint64_t bytes)
{
    if (bytes > capacity_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // held_ never exceeds capacity_, so the subtraction cannot wrap: with 70 of 100 held, 30
    // passes and 31 waits.
    freed_.wait(lock, [&] { return bytes <= capacity_ - held_; });
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
}

bool MemoryBudget::tryAcquire(std::uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes > capacity_ - held_) return false;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
}

void MemoryBudget::release(std::uint64_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clamped, so releasing more than is held gives zero instead of wrapping.
        held_ -= std::min(bytes, held_);
    }
    freed_.notify_all();   // waiters need different amounts: each checks its own
}

std::uint64_t MemoryBudget::held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

std::uint64_t MemoryBudget::peak() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

bool BudgetLease::take(std::uint64_t bytes)
{
    // Returns the old bytes first, or the lease could wait on itself.
    reset();
    if (!budget_.acquire(bytes)) return false;
    bytes_ = bytes;
    return true;
}

void BudgetLease::reset()
{
    if (bytes_) budget_.release(bytes_);
    bytes_ = 0;
}
