#include "support/cuda_emulation.h"

#include <ucontext.h>

#if defined(__SANITIZE_ADDRESS__)
#define EMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EMU_ASAN 1
#endif
#endif
#ifdef EMU_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

// The bounds of the block-shared arrays' section, made by the linker; weak, for a program
// with no shared arrays at all.
extern "C" char __start_emu_shared[] __attribute__((weak));
extern "C" char __stop_emu_shared[] __attribute__((weak));

namespace emu {

uint3 gBlockIdx{0, 0, 0};
uint3 gBlockDim{1, 1, 1};

namespace {

constexpr std::size_t kStackBytes = 64 * 1024;

enum class State { Runnable, AtBarrier, AtWarpBarrier, Done };

struct Fiber {
    ucontext_t context;
    uint3 index;
    State state = State::Runnable;
    unsigned warpMask = 0;
    const char* barrierFile = nullptr;   // the __syncthreads the thread waits at
    int barrierLine = 0;
    std::unique_ptr<char[]> stack;
    void* fakeStack = nullptr;   // AddressSanitizer's, kept while the fiber is switched out
};

std::vector<Fiber> fibers;
Fiber* current = nullptr;
ucontext_t scheduler;
const std::function<void()>* kernelBody = nullptr;
std::vector<std::uint64_t> sharedMemory;   // 8-byte aligned dynamic shared array

// AddressSanitizer has to be told of every switch between the scheduler's stack and a
// fiber's, or it takes the other stack for an overflow.
#ifdef EMU_ASAN
const void* schedulerStackBottom = nullptr;
std::size_t schedulerStackSize = 0;
#endif

// Into a fiber, from the scheduler.
void switchToFiber(Fiber& f)
{
#ifdef EMU_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f.stack.get(), kStackBytes);
    swapcontext(&scheduler, &f.context);
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
    swapcontext(&scheduler, &f.context);
#endif
}

// In a fiber, once it runs (after its start or a yield).
void arrivedInFiber()
{
#ifdef EMU_ASAN
    __sanitizer_finish_switch_fiber(current->fakeStack, &schedulerStackBottom, &schedulerStackSize);
#endif
}

void fiberMain()
{
    arrivedInFiber();
    (*kernelBody)();
    current->state = State::Done;
#ifdef EMU_ASAN
    __sanitizer_start_switch_fiber(nullptr, schedulerStackBottom, schedulerStackSize);   // this fiber ends
#endif
    // uc_link returns to the scheduler.
}

void yieldWith(State s, unsigned mask)
{
    current->state = s;
    current->warpMask = mask;
#ifdef EMU_ASAN
    __sanitizer_start_switch_fiber(&current->fakeStack, schedulerStackBottom, schedulerStackSize);
#endif
    swapcontext(&current->context, &scheduler);
    arrivedInFiber();
}

[[noreturn]] void stuck(const char* why)
{
    std::fprintf(stderr, "emulation harness: thread block (%u, %u) cannot go on: %s\n", gBlockIdx.x,
                 gBlockIdx.y, why);
    std::abort();
}

// Releases every warp barrier whose named lanes have all arrived with the same mask.
bool releaseWarpBarriers()
{
    bool released = false;
    const unsigned count = unsigned(fibers.size());
    for (unsigned warp = 0; warp * 32 < count; ++warp) {
        for (unsigned lane = 0; lane < 32 && warp * 32 + lane < count; ++lane) {
            Fiber& f = fibers[warp * 32 + lane];
            if (f.state != State::AtWarpBarrier) continue;
            const unsigned mask = f.warpMask;
            bool complete = (mask >> lane) & 1u;
            for (unsigned other = 0; complete && other < 32; ++other) {
                if (!((mask >> other) & 1u)) continue;
                const unsigned t = warp * 32 + other;
                if (t >= count) stuck("__syncwarp names a lane that does not exist");
                const Fiber& g = fibers[t];
                if (g.state == State::Done) stuck("__syncwarp names a lane that has exited");
                complete = g.state == State::AtWarpBarrier && g.warpMask == mask;
            }
            if (!complete) continue;
            for (unsigned other = 0; other < 32; ++other)
                if ((mask >> other) & 1u) fibers[warp * 32 + other].state = State::Runnable;
            released = true;
        }
    }
    return released;
}

bool releaseBlockBarrier()
{
    bool anyDone = false;
    const Fiber* first = nullptr;
    for (const Fiber& f : fibers) {
        if (f.state == State::AtWarpBarrier) return false;
        anyDone = anyDone || f.state == State::Done;
        if (f.state != State::AtBarrier) continue;
        // __syncthreads is only defined when every thread of the block reaches the same one;
        // one behind a condition that not all threads meet hangs or runs on early on a GPU.
        if (first && (f.barrierLine != first->barrierLine || std::strcmp(f.barrierFile, first->barrierFile) != 0))
            stuck("its threads wait at different __syncthreads");
        if (!first) first = &f;
    }
    if (!first) return false;
    if (anyDone) stuck("some of its threads wait at __syncthreads after others have exited");
    for (Fiber& f : fibers)
        if (f.state == State::AtBarrier) f.state = State::Runnable;
    return true;
}

// getcontext counts as a function that returns twice, which would make the compiler suspect
// every local of its caller; on its own it leaves runGrid's locals out of that.
[[gnu::noinline]] void startContext(Fiber& f)
{
    getcontext(&f.context);
    f.context.uc_stack.ss_sp = f.stack.get();
    f.context.uc_stack.ss_size = kStackBytes;
    f.context.uc_link = &scheduler;
    makecontext(&f.context, fiberMain, 0);
}

void runBlock(const std::vector<unsigned>& order)
{
    for (;;) {
        bool ran = false;
        for (const unsigned t : order) {
            Fiber& f = fibers[t];
            if (f.state != State::Runnable) continue;
            current = &f;
            switchToFiber(f);
            ran = true;
        }
        if (std::all_of(fibers.begin(), fibers.end(), [](const Fiber& f) { return f.state == State::Done; }))
            return;
        if (!releaseWarpBarriers() && !releaseBlockBarrier() && !ran)
            stuck("its threads wait at barriers that cannot complete");
    }
}

}  // namespace

const uint3& currentThreadIdx() { return current->index; }
void* dynamicShared() { return sharedMemory.data(); }
void syncthreads(const char* file, int line)
{
    current->barrierFile = file;
    current->barrierLine = line;
    yieldWith(State::AtBarrier, 0);
}
void syncwarp(unsigned mask) { yieldWith(State::AtWarpBarrier, mask); }

static void poisonSharedMemory()
{
    if (!sharedMemory.empty()) std::memset(sharedMemory.data(), kSharedPoison, sharedMemory.size() * 8);
    const char* begin = __start_emu_shared;
    const char* end = __stop_emu_shared;
    if (begin && end > begin)
        std::memset(__start_emu_shared, kSharedPoison, std::size_t(end - begin));
}

void runGrid(Dim3 grid, Dim3 block, unsigned sharedBytes, const std::function<void()>& kernel, Order order,
             unsigned seed, const std::vector<uint3>* only)
{
    const unsigned threads = block.count();
    fibers.resize(threads);
    for (Fiber& f : fibers)
        if (!f.stack) f.stack.reset(new char[kStackBytes]);
    sharedMemory.assign((sharedBytes + 7) / 8, 0);
    kernelBody = &kernel;
    gBlockDim = {block.x, block.y, block.z};

    std::vector<unsigned> schedule(threads);
    for (unsigned t = 0; t < threads; ++t) schedule[t] = order == Order::Increasing ? t : threads - 1 - t;
    std::mt19937 random(seed);

    std::vector<uint3> blocks;
    if (only) {
        blocks = *only;
    } else {
        for (unsigned by = 0; by < grid.y; ++by)
            for (unsigned bx = 0; bx < grid.x; ++bx) blocks.push_back({bx, by, 0});
    }
    for (const uint3& b : blocks) {
        if (b.x >= grid.x || b.y >= grid.y) {
            std::fprintf(stderr, "emulation harness: thread block (%u, %u) is outside the grid\n", b.x, b.y);
            std::abort();
        }
        gBlockIdx = {b.x, b.y, 0};
        poisonSharedMemory();
        if (order == Order::Shuffled) std::shuffle(schedule.begin(), schedule.end(), random);
        for (unsigned t = 0; t < threads; ++t) {
            Fiber& f = fibers[t];
            f.index = {t % block.x, (t / block.x) % block.y, t / (block.x * block.y)};
            f.state = State::Runnable;
            f.fakeStack = nullptr;
            startContext(f);
        }
        runBlock(schedule);
    }
    current = nullptr;
}

}  // namespace emu
