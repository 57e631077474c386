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

void sum1600VectorsTO2(const float* Sin, float* out4vectors)
{
    for (unsigned h = 0; h < 2; ++h)
        for (unsigned i = 0; i < 144; ++i) {
            const float* v = Sin + 144u * 800u * h + i;
            float slot[512];
            for (unsigned t = 0; t < 512; ++t)
                slot[t] = t + 512u <= 799u ? v[144u * t] + v[144u * (t + 512u)] : v[144u * t];
            out4vectors[144 * h + i] = treeSum(slot, 256);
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
