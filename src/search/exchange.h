#pragma once
// The exchanges of texture groups that turning or mirroring a picture makes in its descriptor,
// and the best score of two descriptors over them.

#include <cstdint>

#include "search/dot.h"
#include "search/pair.h"
#include "search/score.h"

namespace search {

// Bin i of a descriptor is colour bin i % 24 of texture group i / 24, the groups in the order
// no edge, non-directional edge, horizontal, vertical, 45-degree, 135-degree.
constexpr int kColourBins = 24;
constexpr int kTextureGroups = kLevels / kColourBins;

// The texture group that group g of the exchanged descriptor is read from.
int exchangedGroup(Exchange e, int group);

// out[i] = in[exchanged bin of i]: the descriptor as the exchange sees it. Each exchange is its
// own inverse.
void exchangeLevels(Exchange e, const uint8_t* in, uint8_t* out);

// The highest x·e(y) over the four exchanges e, with the first exchange that reaches it (in
// the order None, Turned, Mirrored, TurnedMirrored). Norms are the same under every exchange,
// so the highest dot is the highest score.
uint32_t bestExchangeDot(const uint8_t* x, const uint8_t* y, Exchange& which);

// A sketch (see sketch() in dot.h) that no exchange changes: groups 0 and 1 as they are and the
// sums of the two groups of each exchanged couple, 96 values in 32 runs of three. The distance
// of two such sketches bounds sum |x_i - e(y)_i| from below for every exchange e.
void exchangeFreeSketch(const uint8_t* levels, uint8_t* out);

// The sketch a search compares: sketch(), or under exchanges exchangeFreeSketch().
inline void searchSketch(const uint8_t* levels, bool turned, uint8_t* out)
{
    if (turned)
        exchangeFreeSketch(levels, out);
    else
        sketch(levels, out);
}

}  // namespace search
