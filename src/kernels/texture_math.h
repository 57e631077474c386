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

// The threshold of mask m in d_thress: the non-directional mask's is the lower one.
HD float maskThreshold(int m) { return m == 0 ? 0.68f : 0.98f; }

// The largest response from the winners of the pairs (0 vs 2) and (1 vs 3) and response 4,
// compared in the kernel's order.
HD float largestOfWinners(float t0, float t1, float r4)
{
    const float p = t1 < t0 ? t0 : t1;
    return p > r4 ? p : r4;
}

// Largest of the five responses, in the kernel's order: (0 vs 2), (1 vs 3), then the two
// winners, then response 4.
HD float largestResponse(const float* r) { return largestOfWinners(pairMax(r[0], r[2]), pairMax(r[1], r[3]), r[4]); }

// Membership of edge bin m + 1; only asked when the largest response is at least 14.
HD float edgeMembership(float response, float largest, float threshold)
{
    const float q = response / largest;
    return threshold < q ? 1.0f : 0.0f;
}
