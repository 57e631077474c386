#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

// The run's memory for pictures, shared by every worker: a decoder holds what it needs for
// one picture while it decodes it, so that the workers together never hold more than the
// budget, however large the pictures.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t bytes) : capacity_(bytes) {}

    // Waits until bytes are free and takes them; false at once when bytes exceed the whole
    // budget (waiting could never end).
    bool acquire(std::uint64_t bytes);
    // Takes bytes only if they are free now.
    bool tryAcquire(std::uint64_t bytes);
    void release(std::uint64_t bytes);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t held() const;
    // The most ever held at once.
    std::uint64_t peak() const;

private:
    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t held_ = 0, peak_ = 0;
};

// Bytes of a budget held until the end of a scope.
class BudgetLease {
public:
    explicit BudgetLease(MemoryBudget& budget) : budget_(budget) {}
    ~BudgetLease() { reset(); }
    BudgetLease(const BudgetLease&) = delete;
    BudgetLease& operator=(const BudgetLease&) = delete;

    // Takes bytes, waiting for them; false when they can never fit. A decoder takes all it
    // needs for a picture at once, after its header and before its buffers: a worker that
    // held some while waiting for more could wait on another doing the same.
    bool take(std::uint64_t bytes);
    void reset();
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t budgetCapacity() const { return budget_.capacity(); }

private:
    MemoryBudget& budget_;
    std::uint64_t bytes_ = 0;
};
