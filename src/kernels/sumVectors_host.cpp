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

namespace {
// A block's 24 colour values, as create24BinColourVectors leaves them.
inline void colourVector(const float* vector10bin, const float* vector3bin, unsigned b, float* colour)
{
    const float* v10 = vector10bin + 10 * b;
    const float* v3 = vector3bin + 3 * b;
    for (int y = 0; y < 3; ++y) colour[y] = v10[y];
    for (int x = 1; x < 8; ++x)
        for (int y = 0; y < 3; ++y) colour[3 * x + y] = v3[y] * v10[x + 2];
}

// Tree slot t of a half as the first level of sum1600VectorsTO2 makes it from the block vectors
// of createCEDD144bins, block t's plus block t + 512's where there is one, is added at once to
// its partner of the second level, slot t + 256: the sum of both is made without either going
// through memory. PairedT and PairedU: slots t and t + 256 have a block t + 512 and t + 768.
template <bool PairedT, bool PairedU>
inline void treeLeafPair(const float* vector10bin, const float* vector3bin, const float* texture, unsigned block,
                         float* out)
{
    float c[4][24];   // blocks t, t + 512, t + 256, t + 768
    const unsigned blocks[4] = {block, block + 512, block + 256, block + 768};
    const float* x[4];
    for (int k = 0; k < 4; ++k) {
        if ((k == 1 && !PairedT) || (k == 3 && !PairedU)) continue;
        colourVector(vector10bin, vector3bin, blocks[k], c[k]);
        x[k] = texture + 6 * blocks[k];
    }
    for (int t = 0; t < 6; ++t)
        for (int j = 0; j < 24; ++j) {
            float lower = c[0][j] * x[0][t], upper = c[2][j] * x[2][t];
            if (PairedT) lower = lower + c[1][j] * x[1][t];
            if (PairedU) upper = upper + c[3][j] * x[3][t];
            out[24 * t + j] = lower + upper;
        }
}

struct BitReversed {
    unsigned short of[512];
    constexpr BitReversed() : of()
    {
        for (unsigned r = 0; r < 512; ++r)
            for (unsigned k = 0; k < 9; ++k) of[r] |= (unsigned short)(((r >> k) & 1u) << (8 - k));
    }
};
constexpr BitReversed kBitReversed;
}  // namespace

// The tree of sum1600VectorsTO2 joins, at its first level, tree slots t and t + 256, then t
// and t + 128, and so on: slot t's partner at level k differs from it in bit 8 - k. Taking
// the slots in bit-reversed order makes every partner the neighbouring run, so the tree is
// summed as it goes with one partial sum per level (a binary counter) and the 1600 block
// vectors are made one at a time, each in cache only while it is added. Same additions, same
// grouping, so the same sums as the three kernels one after another.
HOST_WIDE void sumColourTextureVectors(const float* vector10bin, const float* vector3bin, const float* texture,
                                       float* out4vectors)
{
    for (unsigned h = 0; h < 2; ++h) {
        // Slot pairs (t, t + 256) in bit-reversed order of t: pair q holds slot t = reversed(2q).
        float partial[9][144];
        float pair[144];
        for (unsigned q = 0; q < 256; ++q) {
            const unsigned t = kBitReversed.of[2 * q];
            // Each low set bit of q closes a pair of runs; the held one is the lower slot.
            int closes = 0;
            while ((q >> closes) & 1u) ++closes;
            float* sum = closes == 0 ? partial[0] : pair;
            const unsigned block = 800 * h + t;
            if (t < 32)   // t + 256 < 288: both slots have a second block
                treeLeafPair<true, true>(vector10bin, vector3bin, texture, block, sum);
            else if (t < 288)
                treeLeafPair<true, false>(vector10bin, vector3bin, texture, block, sum);
            else
                treeLeafPair<false, false>(vector10bin, vector3bin, texture, block, sum);
            for (int level = 0; level < closes; ++level) {
                // In place while the level's partial sum is no longer needed; the last one
                // lands on the level above.
                float* to = level + 1 == closes ? partial[closes] : partial[level];
                const float* held = partial[level];
                for (int i = 0; i < 144; ++i) to[i] = held[i] + sum[i];
                sum = to;
            }
        }
        for (int i = 0; i < 144; ++i) out4vectors[144 * h + i] = partial[8][i];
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
