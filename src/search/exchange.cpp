/*
 * Handles the four ways texture groups 2 to 5 can swap within their couples, 2 with 3 and 4 with
 * 5, while groups 0 and 1 stay put. One mapping drives the rewriting of whole descriptors; the
 * scoring and the sketch work on the couples directly, so a change to the mapping must be repeated
 * in both.
 */
#include "search/exchange.h"

#include "search/dot.h"

namespace search {

const char* exchangeName(Exchange e)
{
    switch (e) {
    case Exchange::None: return "none";
    case Exchange::Turned: return "turned";
    case Exchange::Mirrored: return "mirrored";
    case Exchange::TurnedMirrored: return "turned+mirrored";
    }
    return "none";
}

int exchangedGroup(Exchange e, int group)
{
    const bool straight = group == 2 || group == 3, diagonal = group == 4 || group == 5;
    // Turning exchanges both couples; mirroring the diagonals alone; both, the straight ones.
    const bool straightSwap = e == Exchange::Turned || e == Exchange::TurnedMirrored;
    const bool diagonalSwap = e == Exchange::Turned || e == Exchange::Mirrored;
    // The groups of a couple differ only in their lowest bit, so flipping it gives the partner: 2
    // ^ 1 is 3, 5 ^ 1 is 4.
    if ((straight && straightSwap) || (diagonal && diagonalSwap)) return group ^ 1;
    return group;
}

// The buffers must not overlap: in place, group 3 would read a group 2 already overwritten.
void exchangeLevels(Exchange e, const uint8_t* in, uint8_t* out)
{
    for (int g = 0; g < kTextureGroups; ++g)
        for (int c = 0; c < kColourBins; ++c) out[g * kColourBins + c] = in[exchangedGroup(e, g) * kColourBins + c];
}

uint32_t bestExchangeDot(const uint8_t* x, const uint8_t* y, Exchange& which)
{
    // Dots of group g of x with group h of y for the couples that an exchange can bring together.
    const auto groupDot = [&](int g, int h) {
        uint32_t sum = 0;
        for (int c = 0; c < kColourBins; ++c) sum += uint32_t(x[g * kColourBins + c]) * y[h * kColourBins + c];
        return sum;
    };
    // Ten group dots serve all four exchanges, where scoring each separately would take 24.
    const uint32_t fixed = groupDot(0, 0) + groupDot(1, 1);
    const uint32_t straight = groupDot(2, 2) + groupDot(3, 3), straightCrossed = groupDot(2, 3) + groupDot(3, 2);
    const uint32_t diagonal = groupDot(4, 4) + groupDot(5, 5), diagonalCrossed = groupDot(4, 5) + groupDot(5, 4);
    const uint32_t dots[kExchanges] = {
        fixed + straight + diagonal,                 // None
        fixed + straightCrossed + diagonalCrossed,   // Turned
        fixed + straight + diagonalCrossed,          // Mirrored
        fixed + straightCrossed + diagonal,          // TurnedMirrored
    };
    int best = 0;
    for (int e = 1; e < kExchanges; ++e)
        if (dots[e] > dots[best]) best = e;
    which = Exchange(best);
    return dots[best];
}

void exchangeFreeSketch(const uint8_t* levels, uint8_t* out)
{
    uint8_t merged[96];
    for (int i = 0; i < 2 * kColourBins; ++i) merged[i] = levels[i];
    for (int c = 0; c < kColourBins; ++c) {
        merged[48 + c] = uint8_t(levels[2 * kColourBins + c] + levels[3 * kColourBins + c]);
        merged[72 + c] = uint8_t(levels[4 * kColourBins + c] + levels[5 * kColourBins + c]);
    }
    // Runs never straddle two merged groups, as 24 is a multiple of three: run 16 starts at 48.
    for (int r = 0; r < kSketchBytes; ++r) out[r] = uint8_t(merged[3 * r] + merged[3 * r + 1] + merged[3 * r + 2]);
}

}  // namespace search
