#pragma once
#include "kernels/hd.h"

constexpr float kNoEdgeLimit = 14.0f;
constexpr float kDiagonal = 1.4142135f;   // single-precision square root of 2

HD int absInt(int x) { return x < 0 ? -x : x; }
HD float absFloat(float x) { return x < 0.0f ? -x : x; }

// Response of texture mask m to the luminances of one block (A B over C D). The diagonal
// masks round each product separately; the multiplication is not factored out.
HD float maskResponse(int m, int a, int b, int c, int d)
{
    switch (m) {
    case 0: return float(absInt(2 * (a - b - c + d)));
    case 1: return float(absInt(a + b - c - d));
    case 2: return float(absInt(a - b + c - d));
    case 3: return absFloat(float(a) * kDiagonal - float(d) * kDiagonal);
    default: return absFloat(float(b) * kDiagonal - float(c) * kDiagonal);
    }
}

// The larger of a pair, as the texture kernel's first reduction step keeps it.
HD float pairMax(float first, float second) { return first > second ? first : second; }

// Largest of the five responses, in the kernel's order: (0 vs 2), (1 vs 3), then the two
// winners, then response 4.
HD float largestResponse(const float* r)
{
    const float t0 = pairMax(r[0], r[2]);
    const float t1 = pairMax(r[1], r[3]);
    const float p = t1 < t0 ? t0 : t1;
    return p > r[4] ? p : r[4];
}

// Membership of edge bin m + 1; only asked when the largest response is at least 14.
HD float edgeMembership(float response, float largest, float threshold)
{
    const float q = response / largest;
    return threshold < q ? 1.0f : 0.0f;
}
