#include "kernels/color_math.h"
#include "kernels/host_kernels.h"

namespace host {

// rgbToHsv without branches, so that blocks go through it several at a time: every quotient
// is taken (with a divisor of 1 where rgbToHsv takes none, and that result is not used), and
// the case of the hue picks its operands and offset; each result used is made by the same
// operations in the same order as in rgbToHsv.
HOST_WIDE void RGBtoHSV(int* avg)
{
    for (int b = 0; b < kBlocks; ++b) {
        const float r = float(avg[3 * b]), g = float(avg[3 * b + 1]), bl = float(avg[3 * b + 2]);
        const float mx = maxOf(r, maxOf(g, bl));
        const float mn = minOf(r, minOf(g, bl));
        const bool dark = mx == 0.0f, grey = mx == mn;
        const float q = mn / (dark ? 1.0f : mx);
        const float scaled = q * 255.0f;
        const int s = int(255.0f - scaled);
        const bool red = mx == r, green = mx == g, redUp = red & (g >= bl);
        const float first = red ? g : green ? bl : r;
        const float second = red ? bl : green ? r : g;
        const float offset = red ? 359.0f : green ? 119.0f : 239.0f;
        const float turn = ((first - second) * 60.0f) / (grey ? 1.0f : mx - mn);
        const float withOffset = turn + offset;
        const int h = int(redUp ? turn : withOffset);
        avg[3 * b] = grey ? 0 : h;
        avg[3 * b + 1] = dark ? 0 : s;
        avg[3 * b + 2] = int(mx);
    }
}

HOST_WIDE void RGBtoYUV(const int* __restrict rgb, int* __restrict yuv, int num)
{
    for (int s = 0; s < kSubBlocks; ++s)
        yuv[s] = subBlockLuminance(rgb[3 * s], rgb[3 * s + 1], rgb[3 * s + 2], num);
}

}  // namespace host
