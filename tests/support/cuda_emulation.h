#pragma once
// Compiles CUDA kernel sources as plain C++ for the emulation harness: one fiber per GPU
// thread, block-shared arrays, barriers and warp barriers with their real semantics. Include
// this before a kernel source; it is test infrastructure, not the product's path.
#include <cstdint>
#include <functional>

#include "device/launch.h"

namespace emu {

struct uint3 {
    unsigned x, y, z;
};

extern uint3 gBlockIdx;
extern uint3 gBlockDim;
const uint3& currentThreadIdx();
void* dynamicShared();
void syncthreads();
void syncwarp(unsigned mask = 0xffffffffu);

// The order in which the threads of a thread block run between two synchronisation points.
// Decreasing thread order exposes code that relies on lock-step (in increasing order a
// read-then-write step without a barrier still gives the right result).
enum class Order { Decreasing, Shuffled };

// Runs kernel once per thread of the grid, one thread block after the other. Aborts the
// test process with a message when the threads of a block can make no progress.
void runGrid(Dim3 grid, Dim3 block, unsigned sharedBytes, const std::function<void()>& kernel,
             Order order = Order::Decreasing, unsigned seed = 1);

inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }

}  // namespace emu

#define __global__
#define __device__
#define __host__
// Shared arrays are function statics: blocks run one after the other on one OS thread, and
// every fiber of the block sees the same array.
#define __shared__ static
#define DYNAMIC_SHARED(type, name) type* name = static_cast<type*>(::emu::dynamicShared())
#define threadIdx (::emu::currentThreadIdx())
#define blockIdx (::emu::gBlockIdx)
#define blockDim (::emu::gBlockDim)
#define __syncthreads() ::emu::syncthreads()
#define __syncwarp(...) ::emu::syncwarp(__VA_ARGS__)
using emu::min;
