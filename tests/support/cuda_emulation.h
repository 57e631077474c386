#pragma once
// Compiles CUDA kernel sources as plain C++ for the emulation harness: one fiber per GPU
// thread, block-shared arrays, barriers and warp barriers with their real semantics. Include
// this before a kernel source; it is test infrastructure, not the product's path.
#include <cstdint>
#include <functional>
#include <vector>

#include "kernels/launch.h"

namespace emu {

struct uint3 {
    unsigned x, y, z;
};

extern uint3 gBlockIdx;
extern uint3 gBlockDim;
const uint3& currentThreadIdx();
void* dynamicShared();
void syncthreads(const char* file, int line);   // the barrier is told by where it is written
void syncwarp(unsigned mask = 0xffffffffu);

// The order in which the threads of a thread block run between two synchronisation points.
// Each order exposes a different missing barrier: decreasing order breaks a step in which
// every lane reads its partner and then writes (the partner has already written), increasing
// order breaks an `if (t < d)` tree (thread 0 runs every level before the others have added),
// and seeded shuffles break either now and then.
enum class Order { Increasing, Decreasing, Shuffled };

// Before every thread block, block-shared arrays and the dynamic shared array are filled with
// this byte (as an int -1515870811, as a float -2.9e-16), so that a kernel that reads a slot it
// did not write gets a wrong result instead of the last block's value or a zero.
constexpr unsigned char kSharedPoison = 0xa5;

// Runs kernel once per thread of the grid, one thread block after the other, or only the
// thread blocks in `only` when it is given. Aborts the test process with a message when the
// threads of a block can make no progress.
void runGrid(Dim3 grid, Dim3 block, unsigned sharedBytes, const std::function<void()>& kernel,
             Order order = Order::Decreasing, unsigned seed = 1, const std::vector<uint3>* only = nullptr);

inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }

}  // namespace emu

// A file may have seen the CUDA headers' own forms of these first.
#undef __global__
#undef __device__
#undef __host__
#undef __shared__
#define __global__
#define __device__
#define __host__
// Shared arrays are function statics: blocks run one after the other on one OS thread, and
// every fiber of the block sees the same array. They are kept in a section of their own, so
// that the harness can poison them all before each thread block.
#define __shared__ __attribute__((section("emu_shared"))) static
#define DYNAMIC_SHARED(type, name) type* name = static_cast<type*>(::emu::dynamicShared())
#define threadIdx (::emu::currentThreadIdx())
#define blockIdx (::emu::gBlockIdx)
#define blockDim (::emu::gBlockDim)
#define __syncthreads() ::emu::syncthreads(__FILE__, __LINE__)
#define __syncwarp(...) ::emu::syncwarp(__VA_ARGS__)
using emu::min;
