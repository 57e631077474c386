#pragma once
// A bound on a hand-over test: one that lost a wake-up hangs, and must fail rather than stall CI.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

// Runs body on a thread of its own and ends the process if it has not returned within the
// time (a hung thread cannot be joined, nor the test go on beside it).
inline void withinSeconds(int seconds, const std::function<void()>& body)
{
    std::packaged_task<void()> task(body);
    std::future<void> finished = task.get_future();
    std::thread thread(std::move(task));
    if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "the hand-over did not finish within %d s (a lost wake-up?)\n", seconds);
        std::fflush(stderr);
        std::abort();
    }
    thread.join();
    finished.get();
}
