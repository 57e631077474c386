#include "kernels/fuzzy_math.h"
#include "kernels/host_kernels.h"

namespace host {

// The 48 rules of a block fill the same slots as in the kernel; the two halves and the four
// black slots are then added in the kernel's grouping. Each degree is computed once per block
// (the kernel's threads each compute their own three), which gives the same values.
void fuzzy10BinColourKernel(const int* avg, float* Sout)
{
    for (int b = 0; b < kBlocks; ++b) {
        const float hue = float(avg[3 * b]), sat = float(avg[3 * b + 1]), val = float(avg[3 * b + 2]);
        float dh[8], ds[2], dv[3];
        for (int h = 0; h < 8; ++h) dh[h] = hueDegree(h, hue);
        for (int s = 0; s < 2; ++s) ds[s] = saturationDegree(s, sat);
        for (int v = 0; v < 3; ++v) dv[v] = valueDegree(v, val);
        float slots[24] = {};   // colors[0..19], then blacks[0..3]
        for (int v = 0; v < 3; ++v)
            for (int s = 0; s < 2; ++s)
                for (int h = 0; h < 8; ++h) {
                    const float strength = tenBinStrength(dv[v], ds[s], dh[h]);
                    if (strength > 0.0f) slots[tenBinRuleSlot(h, s, v)] = strength;
                }
        const float* blacks = slots + 20;
        slots[2] = blacks[0] + blacks[2];
        slots[12] = blacks[1] + blacks[3];
        for (int i = 0; i < 10; ++i) Sout[10 * b + i] = slots[i] + slots[i + 10];
    }
}

void fuzzy24BinColourKernel1600x4(const int* HSV, float* SVfuzzy)
{
    for (int n = 0; n < kBlocks; ++n) {
        const float sat = float(HSV[3 * n + 1]), val = float(HSV[3 * n + 2]);
        float temp[4];
        for (int s = 0; s < 2; ++s)
            for (int v = 0; v < 2; ++v) temp[svRuleSlot(s, v)] = svRuleStrength(s, v, sat, val);
        SVfuzzy[3 * n] = temp[0];
        SVfuzzy[3 * n + 1] = temp[1];
        SVfuzzy[3 * n + 2] = temp[2] + temp[3];
    }
}

void create24BinColourVectors(const float* vector10bin, const float* vector3bin, float* vector24bin)
{
    for (int n = 0; n < kBlocks; ++n) {
        for (int y = 0; y < 3; ++y) vector24bin[24 * n + y] = vector10bin[10 * n + y];
        for (int x = 1; x < 8; ++x)
            for (int y = 0; y < 3; ++y)
                vector24bin[24 * n + 3 * x + y] = vector3bin[3 * n + y] * vector10bin[10 * n + x + 2];
    }
}

void createCEDD144bins(const float* colour, const float* texture, float* cedd)
{
    for (int b = 0; b < kBlocks; ++b)
        for (int t = 0; t < 6; ++t)
            for (int j = 0; j < 24; ++j) cedd[144 * b + 24 * t + j] = colour[24 * b + j] * texture[6 * b + t];
}

}  // namespace host
