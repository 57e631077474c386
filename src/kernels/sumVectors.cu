#include "kernels/hd.h"

// The warp-level last levels of a float tree: lanes 0..31 of the calling warp, strides
// 32 .. 1. Every lane reads before any lane writes, so each level sees only the one before.
__device__ void warpTreeTail(float* sum, unsigned t)
{
    for (unsigned d = 32; d > 0; d >>= 1) {
        const float partner = t < d ? sum[t + d] : 0.0f;
        __syncwarp();
        if (t < d) sum[t] = sum[t] + partner;
        __syncwarp();
    }
}

// Thread block (h, i) sums bin i over blocks 800h .. 800h + 799: grid (2, 144), 512 threads.
// The grouping is fixed: pairs (t, t + 512) while loading, then strides 256 .. 1.
__global__ void sum1600VectorsTO2(const float* Sin, float* out4vectors)
{
    __shared__ float sum[512];
    const unsigned h = blockIdx.x, i = blockIdx.y, t = threadIdx.x;
    const float* v = Sin + 144u * 800u * h + i;
    sum[t] = t + 512u <= 799u ? v[144u * t] + v[144u * (t + 512u)] : v[144u * t];
    __syncthreads();
    for (unsigned d = 256; d >= 64; d >>= 1) {
        if (t < d) sum[t] = sum[t] + sum[t + d];
        __syncthreads();
    }
    if (t < 32) warpTreeTail(sum, t);
    if (t == 0) out4vectors[144 * h + i] = sum[0];
}

// One thread per bin: grid (1), 144 threads.
__global__ void sum2VectorsTO1(const float* Sin, float* out)
{
    const int i = threadIdx.x;
    out[i] = Sin[i] + Sin[144 + i];
}

// Grid (1), 128 threads: the total of the 144 bins by a fixed tree, then every bin divided by it.
__global__ void sum144binsTO1(float* Sin)
{
    __shared__ float sum[128];
    const unsigned t = threadIdx.x;
    sum[t] = t + 128u <= 143u ? Sin[t] + Sin[t + 128u] : Sin[t];
    __syncthreads();
    if (t < 64) sum[t] = sum[t] + sum[t + 64];
    __syncthreads();
    if (t < 32) warpTreeTail(sum, t);
    __syncthreads();
    const float total = sum[0];
    Sin[t] = Sin[t] / total;
    if (t + 128u <= 143u) Sin[t + 128u] = Sin[t + 128u] / total;
}
