#pragma once
// One pair of entries as the duplicate search gives it: the two entries, the exact score and
// the exchange of texture groups under which the score was reached.

#include <cstdint>

#include "search/score.h"

namespace search {

// How the second picture's descriptor was read against the first. A picture turned by 90 or
// 270 degrees has its horizontal and vertical texture groups exchanged and its 45- and
// 135-degree groups exchanged; a mirrored one its two diagonal groups; both, the horizontal
// and vertical ones alone. Turned by 180 degrees, nothing changes.
enum class Exchange : uint8_t { None = 0, Turned = 1, Mirrored = 2, TurnedMirrored = 3 };
constexpr int kExchanges = 4;

// "none", "turned", "mirrored", "turned+mirrored".
const char* exchangeName(Exchange e);

struct Pair {
    Score score;
    uint32_t a = 0, b = 0;                // entries, a's path first in byte order
    Exchange exchange = Exchange::None;   // always None unless the search was asked to turn
};

}  // namespace search
