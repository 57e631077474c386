/*
 * Reduces 80 x 80 sub-block sums to one RGBA mean per layout cell, in integer arithmetic
 * throughout.
 */
#include "collection/layout.h"

#include "engine/engine.h"

namespace collection {

void layoutFromSums(const int* sums, int n, const int* alphaSums, std::uint8_t (&layout)[kLayoutBytes])
{
    constexpr int kGrid = 80, kCell = kGrid / kLayoutGrid;
    // An n of 0 or less counts as 1, so mean never divides by zero.
    const std::uint64_t pixels = std::uint64_t(kCell) * kCell * std::uint64_t(n > 0 ? n : 1);
    // With n = 1, pixels is 100 and a sum of 250 gives 600 / 200 = 3.
    const auto mean = [&](std::uint64_t sum) { return std::uint8_t((2 * sum + pixels) / (2 * pixels)); };
    for (int cy = 0; cy < kLayoutGrid; ++cy)
        for (int cx = 0; cx < kLayoutGrid; ++cx) {
            std::uint64_t total[4] = {};
            for (int y = cy * kCell; y < (cy + 1) * kCell; ++y)
                for (int x = cx * kCell; x < (cx + 1) * kCell; ++x) {
                    const int s = y * kGrid + x;
                    for (int c = 0; c < 3; ++c) total[c] += std::uint64_t(sums[3 * s + c]);
                    // Without alpha sums, a positive n makes the mean exactly 255.
                    total[3] += alphaSums ? std::uint64_t(alphaSums[s]) : 255 * std::uint64_t(n);
                }
            // Row by row: cx 1, cy 2 starts at byte 68.
            std::uint8_t* cell = layout + 4 * (cy * kLayoutGrid + cx);
            for (int c = 0; c < 4; ++c) cell[c] = mean(total[c]);
        }
}

}  // namespace collection
