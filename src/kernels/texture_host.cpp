/*
 * Turns each block's luminances into five mask responses and those into six texture memberships of
 * 0 or 1. The masks write five floats a block, which the binning step reads together with the five
 * thresholds, so both have to be filled first.
 */
#include "kernels/host_kernels.h"
#include "kernels/texture_math.h"

namespace host {

void initThresholds(float* thress)
{
    for (int t = 0; t < 5; ++t) thress[t] = maskThreshold(t);
}

HOST_WIDE void applyMasks(const int* __restrict Ys, float* __restrict masked)
{
    for (int b = 0; b < kBlocks; ++b) {
        const int s = firstSubBlock(b);
        for (int m = 0; m < 5; ++m) masked[5 * b + m] = maskResponse(m, Ys[s], Ys[s + 1], Ys[s + 80], Ys[s + 81]);
    }
}

void create6BinTextureVectors(const float* masked, float* textureVector, const float* thress)
{
    for (int b = 0; b < kBlocks; ++b) {
        const float* r = masked + 5 * b;
        float* out = textureVector + 6 * b;
        const float largest = largestResponse(r);
        // A flat block, all responses 0, ends here, so edgeMembership never divides by zero.
        const bool noEdge = largest < kNoEdgeLimit;
        out[0] = noEdge ? 1.0f : 0.0f;
        for (int t = 0; t < 5; ++t) out[t + 1] = noEdge ? 0.0f : edgeMembership(r[t], largest, thress[t]);
    }
}

}  // namespace host
