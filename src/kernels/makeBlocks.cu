#include "kernels/color_math.h"
#include "kernels/hd.h"

// One thread block per (sub-block, channel): grid (6400, 3), P threads, P * 4 bytes of sdata.
// Each thread adds up to two pixels while loading, so P threads cover 2P >= n pixels; the
// tree then halves in shared memory.
__global__ void calcSubBlocks(const unsigned char* g_idata, int* g_odata, int n, bool nIsPow2,
                              int block_w, int block_h, int width)
{
    DYNAMIC_SHARED(int, sdata);
    const unsigned t = threadIdx.x;
    const unsigned s = blockIdx.x;
    const unsigned k = blockIdx.y;
    const unsigned base = unsigned(block_h) * unsigned(width) * (s / 80u) + unsigned(block_w) * (s % 80u);
    const unsigned bw = unsigned(block_w);
    const unsigned w = unsigned(width);

    unsigned i = t;
    int sum = g_idata[3u * (base + w * (i / bw) + i % bw) + 2u - k];
    if ((nIsPow2 && n >= 2) || t + blockDim.x < unsigned(n)) {
        i = t + blockDim.x;
        sum += g_idata[3u * (base + w * (i / bw) + i % bw) + 2u - k];
    }
    sdata[t] = sum;
    __syncthreads();

    for (unsigned o = 256; o >= 64; o >>= 1) {
        if (blockDim.x >= 2 * o) {
            if (t < o) {
                sum += sdata[t + o];
                sdata[t] = sum;
            }
            __syncthreads();
        }
    }

    // The last levels run inside one warp. Each lane reads its partner, the warp meets, then
    // each lane writes: a level sees only what the level before completed, also on GPUs whose
    // lanes do not run in lock-step.
    const unsigned lanes = min(32u, blockDim.x / 2);
    if (t < lanes) {
        const unsigned mask = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1u;
        for (unsigned o = 32; o > 0; o >>= 1) {
            if (blockDim.x >= 2 * o) {
                const int partner = sdata[t + o];
                __syncwarp(mask);
                sum += partner;
                sdata[t] = sum;
                __syncwarp(mask);
            }
        }
    }
    if (t == 0) g_odata[3 * s + k] = sum;
}

// One thread per (block, channel): grid (4, 3), 400 threads. num = 4n pixels per block.
__global__ void calcBlocks(const int* subBlocks, int* blocks, int num)
{
    const int b = 400 * blockIdx.x + threadIdx.x;
    const int k = blockIdx.y;
    const int s0 = firstSubBlock(b);
    const int total = (subBlocks[3 * s0 + k] + subBlocks[3 * (s0 + 1) + k]) +
                      (subBlocks[3 * (s0 + 80) + k] + subBlocks[3 * (s0 + 81) + k]);
    blocks[3 * b + k] = blockMean(total, num);
}
