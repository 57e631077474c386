#pragma once
// The threads that answer a server's connections. cpp-httplib gives each connection a thread
// for as long as it is open, reading its head; with a fixed number of them, as many idle or
// slow connections as threads stall every other request. These start with a few and add one
// whenever a connection comes and none is free, up to a bound far above what a page opens,
// so that a socket which sends nothing costs only its own thread until its read times out.

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace serve {

class WorkerThreads : public httplib::TaskQueue {
public:
    // least threads at once from the start, at most most (at least least).
    WorkerThreads(std::size_t least, std::size_t most);
    ~WorkerThreads() override;
    void enqueue(std::function<void()> job) override;
    // Runs the jobs waiting, then joins every thread.
    void shutdown() override;

    std::size_t threads() const;

private:
    void work();
    void startOne();   // with mutex_ held

    const std::size_t most_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;       // threads waiting for a job
    std::size_t starting_ = 0;   // threads started that have not yet looked for one
    bool stopping_ = false;
};

}  // namespace serve
