#pragma once
#include "kernels/hd.h"

// Mean of a block channel, truncated toward zero after a single-precision division.
HD int blockMean(int total, int count) { return int(float(total) / float(count)); }

struct Hsv {
    int h, s, v;
};

HD float maxOf(float a, float b) { return a > b ? a : b; }
HD float minOf(float a, float b) { return a < b ? a : b; }

// Hue in whole degrees; the offsets 359, 119 and 239 (not 360, 120, 240) are part of the
// descriptor's definition. Ties between the largest components go to red, then green.
HD Hsv rgbToHsv(int red, int green, int blue)
{
    const float r = float(red), g = float(green), b = float(blue);
    const float mx = maxOf(r, maxOf(g, b));
    const float mn = minOf(r, minOf(g, b));
    Hsv out;
    if (mx != 0.0f) {
        const float q = mn / mx;
        const float scaled = q * 255.0f;
        out.s = int(255.0f - scaled);
    } else {
        out.s = 0;
    }
    out.v = int(mx);
    if (mx == mn) {
        out.h = 0;
    } else {
        const float d = mx - mn;
        float h;
        if (mx == r && g >= b)
            h = ((g - b) * 60.0f) / d;
        else if (mx == r)
            h = ((g - b) * 60.0f) / d + 359.0f;
        else if (mx == g)
            h = ((b - r) * 60.0f) / d + 119.0f;
        else
            h = ((r - g) * 60.0f) / d + 239.0f;
        out.h = int(h);
    }
    return out;
}

// Mean luminance of a sub-block from its channel sums: the weighted sum first, one division by
// the pixel count, then truncation. The three products are added in this order on purpose.
HD int subBlockLuminance(int redSum, int greenSum, int blueSum, int pixels)
{
    float y = 0.587f * float(greenSum);
    y = 0.299f * float(redSum) + y;
    y = 0.114f * float(blueSum) + y;
    return int(y / float(pixels));
}
