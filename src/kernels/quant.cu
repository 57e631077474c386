#include "kernels/quant_math.h"

// One thread block per texture group g: grid (6), threads (24, 8), one per (colour bin j,
// level k). Only the thread whose interval holds the bin writes it.
__global__ void applyQuant(const float* cedd, const float* lims, int* quanted)
{
    const int g = blockIdx.x;
    const int j = threadIdx.x, k = threadIdx.y;
    const float v = cedd[24 * g + j];
    if (inLevel(lims + 9 * g, k, v)) quanted[24 * g + j] = k;
}
