#include <vector>

#include "kernels/host_kernels.h"

namespace host {

namespace {
// The kernels' pairwise tree on a scratch array of 2 * half values: each level adds the upper
// half onto the lower half, down to stride 1.
float treeSum(float* slot, unsigned half)
{
    for (unsigned d = half; d > 0; d >>= 1)
        for (unsigned t = 0; t < d; ++t) slot[t] = slot[t] + slot[t + d];
    return slot[0];
}
}  // namespace

// All 144 trees of a half at once: slot row t holds the 144 bins of tree slot t, so every
// level adds whole rows (which the compiler vectorises) while each bin keeps its own tree.
void sum1600VectorsTO2(const float* Sin, float* out4vectors)
{
    thread_local std::vector<float> slots(512 * 144);
    float* slot = slots.data();
    for (unsigned h = 0; h < 2; ++h) {
        const float* v = Sin + 144u * 800u * h;
        for (unsigned t = 0; t < 288; ++t)
            for (unsigned i = 0; i < 144; ++i) slot[144 * t + i] = v[144 * t + i] + v[144 * (t + 512) + i];
        for (unsigned t = 288; t < 512; ++t)
            for (unsigned i = 0; i < 144; ++i) slot[144 * t + i] = v[144 * t + i];
        for (unsigned d = 256; d > 0; d >>= 1)
            for (unsigned t = 0; t < d; ++t)
                for (unsigned i = 0; i < 144; ++i) slot[144 * t + i] = slot[144 * t + i] + slot[144 * (t + d) + i];
        for (unsigned i = 0; i < 144; ++i) out4vectors[144 * h + i] = slot[i];
    }
}

void sum2VectorsTO1(const float* Sin, float* out)
{
    for (int i = 0; i < 144; ++i) out[i] = Sin[i] + Sin[144 + i];
}

void sum144binsTO1(float* Sin)
{
    float slot[128];
    for (unsigned t = 0; t < 128; ++t) slot[t] = t + 128u <= 143u ? Sin[t] + Sin[t + 128u] : Sin[t];
    const float total = treeSum(slot, 64);
    for (int i = 0; i < 144; ++i) Sin[i] = Sin[i] / total;
}

}  // namespace host
