/*
 * Runs a body on several threads of a chosen stack size and joins them. Each thread gets its own
 * heap-allocated Start and frees it; a bad_alloc from the body becomes a flag in the group. Fewer
 * threads than asked may start, so the returned count matters.
 */
#include <pthread.h>
#include <sys/resource.h>

#include <climits>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace platform {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "a thread id is kept as an integer");

namespace {

struct Start {
    std::function<void(int)> body;
    int index;
    std::atomic<bool>* shortOfMemory;
};

extern "C" void* runThread(void* arg)
{
    const std::unique_ptr<Start> start(static_cast<Start*>(arg));
    try {
        start->body(start->index);
    } catch (const std::bad_alloc&) {
        start->shortOfMemory->store(true);
    }
    return nullptr;
}

}  // namespace

int ThreadGroup::start(int count, const std::function<void(int)>& body, std::size_t stackBytes)
{
    pthread_attr_t attr;
    if (count <= 0 || pthread_attr_init(&attr) != 0) return 0;
    // pthread_attr_setstacksize refuses a smaller value.
    if (stackBytes < std::size_t(PTHREAD_STACK_MIN)) stackBytes = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, stackBytes);
    int started = 0;
    try {
        // Reserved first, so that push_back cannot throw and lose the id of a running thread.
        threads_.reserve(threads_.size() + std::size_t(count));
        for (; started < count; ++started) {
            Start* s = new Start{body, size(), &shortOfMemory_};
            pthread_t id;
            if (pthread_create(&id, &attr, runThread, s) != 0) {
                delete s;
                break;   // out of memory, address space or processes: run with those started
            }
            threads_.push_back(std::uintptr_t(id));
        }
    } catch (const std::bad_alloc&) {
    }
    pthread_attr_destroy(&attr);
    return started;
}

void ThreadGroup::join()
{
    for (const std::uintptr_t id : threads_) pthread_join(pthread_t(id), nullptr);
    // Joining an id twice is undefined, so the ids go.
    threads_.clear();
}

bool runWithStack(std::size_t stackBytes, std::size_t fallbackBytes, const std::function<void()>& body)
{
    ThreadGroup group;
    if (group.start(1, [&](int) { body(); }, stackBytes) == 1) return true;
    rlimit limit;
    // Without a thread the body runs on the caller's stack, if its limit allows: a 4 MiB limit
    // with an 8 MiB fallback returns false and body never runs.
    if (getrlimit(RLIMIT_STACK, &limit) != 0 ||
        (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < rlim_t(fallbackBytes)))
        return false;
    body();
    return true;
}

}  // namespace platform
