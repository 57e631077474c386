#include "kernels/color_math.h"
#include "kernels/host_kernels.h"

namespace host {

void RGBtoHSV(int* avg)
{
    for (int b = 0; b < kBlocks; ++b) {
        const Hsv hsv = rgbToHsv(avg[3 * b], avg[3 * b + 1], avg[3 * b + 2]);
        avg[3 * b] = hsv.h;
        avg[3 * b + 1] = hsv.s;
        avg[3 * b + 2] = hsv.v;
    }
}

void RGBtoYUV(const int* rgb, int* yuv, int num)
{
    for (int s = 0; s < kSubBlocks; ++s)
        yuv[s] = subBlockLuminance(rgb[3 * s], rgb[3 * s + 1], rgb[3 * s + 2], num);
}

}  // namespace host
