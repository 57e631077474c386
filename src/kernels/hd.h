#pragma once
// Marks a formula that both executors compile: the CUDA kernels and their host twins call the
// same inline function, so each piece of descriptor arithmetic is written exactly once.
#ifdef __CUDACC__
#define HD __host__ __device__ inline
#else
#define HD inline
#endif

// The dynamic shared array of a kernel. The emulation harness, which compiles the kernels as
// plain C++, defines its own form of this before including a kernel source.
#if defined(__CUDACC__) && !defined(DYNAMIC_SHARED)
#define DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#endif

constexpr int kSubBlocks = 6400;   // 80 x 80 grid over the kept image
constexpr int kBlocks = 1600;      // 40 x 40 grid, each block 2 x 2 sub-blocks
constexpr int kBins = 144;         // 6 texture groups x 24 colour bins

// Top-left sub-block of block b: row r = b / 40 covers sub-block rows 2r and 2r + 1.
HD int firstSubBlock(int b) { return 160 * (b / 40) + 2 * (b % 40); }
