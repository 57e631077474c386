#include <process.h>
#include <windows.h>

#include <memory>
#include <new>

#include "platform/platform.h"

namespace platform {

static_assert(sizeof(HANDLE) <= sizeof(std::uintptr_t), "a thread handle is kept as an integer");

namespace {

struct Start {
    std::function<void(int)> body;
    int index;
    std::atomic<bool>* shortOfMemory;
};

unsigned __stdcall runThread(void* arg)
{
    const std::unique_ptr<Start> start(static_cast<Start*>(arg));
    try {
        start->body(start->index);
    } catch (const std::bad_alloc&) {
        start->shortOfMemory->store(true);
    }
    return 0;
}

}  // namespace

int ThreadGroup::start(int count, const std::function<void(int)>& body, std::size_t stackBytes)
{
    int started = 0;
    try {
        threads_.reserve(threads_.size() + std::size_t(count > 0 ? count : 0));
        for (; started < count; ++started) {
            Start* s = new Start{body, size(), &shortOfMemory_};
            // The size is a reservation of address space only; the CRT's own thread start, so
            // the C library is set up for the thread.
            const std::uintptr_t h = _beginthreadex(nullptr, unsigned(stackBytes), runThread, s,
                                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
            if (h == 0) {
                delete s;
                break;   // out of memory or address space: run with those started
            }
            threads_.push_back(h);
        }
    } catch (const std::bad_alloc&) {
    }
    return started;
}

void ThreadGroup::join()
{
    for (const std::uintptr_t h : threads_) {
        WaitForSingleObject(HANDLE(h), INFINITE);
        CloseHandle(HANDLE(h));
    }
    threads_.clear();
}

// The main thread's stack is what the program was linked with, never the user's choice: a
// thread that cannot start leaves the work to it.
bool runWithStack(std::size_t stackBytes, std::size_t, const std::function<void()>& body)
{
    ThreadGroup group;
    if (group.start(1, [&](int) { body(); }, stackBytes) != 1) body();
    return true;
}

}  // namespace platform
