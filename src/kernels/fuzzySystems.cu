#include "kernels/fuzzy_math.h"

// One thread block per image block: grid (1600), threads (8, 2, 3), one per ten-bin rule
// (hue set x, saturation set y, value set z). Strengths land in per-rule slots so that plain
// stores never collide; the two halves of colors and the four blacks are added at the end.
__global__ void fuzzy10BinColourKernel(const int* avg, float* Sout)
{
    __shared__ float colors[20];
    __shared__ float blacks[4];
    const int b = blockIdx.x;
    const int x = threadIdx.x, y = threadIdx.y, z = threadIdx.z;
    const int i = 8 * z + x;
    const float hue = float(avg[3 * b]);
    const float sat = float(avg[3 * b + 1]);
    const float val = float(avg[3 * b + 2]);

    if (y == 0) {
        if (i <= 19)
            colors[i] = 0.0f;
        else
            blacks[i - 20] = 0.0f;
    }
    __syncthreads();

    const float strength = tenBinRuleStrength(x, y, z, hue, sat, val);
    if (strength > 0.0f) {
        const int slot = tenBinRuleSlot(x, y, z);
        if (slot < 20)
            colors[slot] = strength;
        else
            blacks[slot - 20] = strength;
    }
    __syncthreads();

    if (y == 0 && i <= 1) colors[10 * i + 2] = blacks[i] + blacks[i + 2];
    __syncthreads();

    if (y == 0 && i <= 9) Sout[10 * b + i] = colors[i] + colors[i + 10];
}

// 100 image blocks per thread block: grid (16), threads (100, 2, 2), one per S/V rule
// (saturation set y, value set z) of block 100 * blockIdx.x + x.
__global__ void fuzzy24BinColourKernel1600x4(const int* HSV, float* SVfuzzy)
{
    __shared__ float temp[400];
    const int x = threadIdx.x, y = threadIdx.y, z = threadIdx.z;
    const int n = 100 * blockIdx.x + x;
    const float sat = float(HSV[3 * n + 1]);
    const float val = float(HSV[3 * n + 2]);

    temp[4 * x + 2 * y + z] = 0.0f;
    __syncthreads();

    const float strength = svRuleStrength(y, z, sat, val);
    if (strength > 0.0f) temp[4 * x + svRuleSlot(y, z)] = strength;
    __syncthreads();

    // The writing thread is not always the rule's own: weight j is slot j, weight 2 is the
    // two low-value rules added in slot order.
    const int j = 2 * y + z;
    if (j <= 1)
        SVfuzzy[3 * n + j] = temp[4 * x + j];
    else if (j == 2)
        SVfuzzy[3 * n + 2] = temp[4 * x + 2] + temp[4 * x + 3];
}

// One thread block per image block: grid (1600), threads (8, 3); thread (x, y) makes colour
// bin 3x + y.
__global__ void create24BinColourVectors(const float* vector10bin, const float* vector3bin,
                                         float* vector24bin)
{
    const int n = blockIdx.x;
    const int x = threadIdx.x, y = threadIdx.y;
    if (x == 0)
        vector24bin[24 * n + y] = vector10bin[10 * n + y];
    else
        vector24bin[24 * n + 3 * x + y] = vector3bin[3 * n + y] * vector10bin[10 * n + x + 2];
}

// One thread block per image block: grid (1600), threads (6, 24), one per (texture bin,
// colour bin). Memberships are exactly 0 or 1, so the product places or clears the colour.
__global__ void createCEDD144bins(const float* colour, const float* texture, float* cedd)
{
    const int b = blockIdx.x;
    const int t = threadIdx.x, j = threadIdx.y;
    cedd[144 * b + 24 * t + j] = colour[24 * b + j] * texture[6 * b + t];
}
