#include "kernels/texture_math.h"

// Grid (1), 5 threads: the thresholds of the five edge masks.
__global__ void initThresholds(float* thress)
{
    const int t = threadIdx.x;
    thress[t] = maskThreshold(t);
}

// One thread per (image block, mask): grid (16), threads (100, 5).
__global__ void applyMasks(const int* Ys, float* masked)
{
    const int b = 100 * blockIdx.x + threadIdx.x;
    const int m = threadIdx.y;
    const int s = firstSubBlock(b);
    masked[5 * b + m] = maskResponse(m, Ys[s], Ys[s + 1], Ys[s + 80], Ys[s + 81]);
}

// One thread block per image block: grid (1600), 6 threads. Thread 5 owns the no-edge bin,
// threads 0..4 the edge bins of their masks.
__global__ void create6BinTextureVectors(const float* masked, float* textureVector,
                                         const float* thress)
{
    __shared__ float sMasked[5];
    __shared__ float TempMasked[2];
    __shared__ float max;
    const int b = blockIdx.x;
    const int t = threadIdx.x;

    if (t < 5) sMasked[t] = masked[5 * b + t];
    __syncthreads();
    if (t < 2) TempMasked[t] = pairMax(sMasked[t], sMasked[t + 2]);
    __syncthreads();
    if (t == 5) max = largestOfWinners(TempMasked[0], TempMasked[1], sMasked[4]);
    __syncthreads();

    const float largest = max;
    if (largest < kNoEdgeLimit) {
        if (t == 5)
            textureVector[6 * b] = 1.0f;
        else
            textureVector[6 * b + t + 1] = 0.0f;
    } else {
        if (t == 5)
            textureVector[6 * b] = 0.0f;
        else
            textureVector[6 * b + t + 1] = edgeMembership(sMasked[t], largest, thress[t]);
    }
}
