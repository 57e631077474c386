#include "serve/worker_threads.h"

#include <algorithm>

namespace serve {

WorkerThreads::WorkerThreads(std::size_t least, std::size_t most) : most_(std::max(least, most))
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t k = 0; k < least; ++k) startOne();
}

WorkerThreads::~WorkerThreads() { shutdown(); }

void WorkerThreads::startOne()
{
    ++starting_;
    // A thread that cannot start (out of memory or processes) leaves the jobs to those running.
    try {
        threads_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
        --starting_;
    }
}

void WorkerThreads::enqueue(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        // Every thread is busy with a connection (or has a job already waiting for it): one
        // more, while under the bound. Past it the job waits for the next thread free.
        if (!stopping_ && idle_ + starting_ < jobs_.size() && threads_.size() < most_) startOne();
    }
    wake_.notify_one();
}

void WorkerThreads::work()
{
    bool started = true;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (started) --starting_, started = false;
            ++idle_;
            wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (jobs_.empty()) return;   // stopping, and nothing left to do
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // No exception may leave a thread (one that did would end the process): a connection
        // that runs short of memory ends alone.
        try {
            job();
        } catch (const std::bad_alloc&) {
        }
    }
}

void WorkerThreads::shutdown()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : threads) t.join();
}

std::size_t WorkerThreads::threads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

}  // namespace serve
