#include "kernels/color_math.h"

// One thread per block: grid (4), 400 threads; rewrites the block means as H, S, V in place.
__global__ void RGBtoHSV(int* avg)
{
    const int b = 400 * blockIdx.x + threadIdx.x;
    const Hsv hsv = rgbToHsv(avg[3 * b], avg[3 * b + 1], avg[3 * b + 2]);
    avg[3 * b] = hsv.h;
    avg[3 * b + 1] = hsv.s;
    avg[3 * b + 2] = hsv.v;
}

// One thread per sub-block: grid (16), 400 threads; num = n pixels per sub-block.
__global__ void RGBtoYUV(const int* rgb, int* yuv, int num)
{
    const int s = 400 * blockIdx.x + threadIdx.x;
    yuv[s] = subBlockLuminance(rgb[3 * s], rgb[3 * s + 1], rgb[3 * s + 2], num);
}
