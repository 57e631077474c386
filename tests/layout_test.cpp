#include "collection/layout.h"

#include <gtest/gtest.h>

#include <vector>

#include "device/host_image.h"

using namespace collection;

TEST(Layout, EachCellIsTheRoundedMeanOfItsHundredSubBlocks)
{
    // n = 3 pixels a sub-block. Red: sub-block sums all 3 x 10 (mean 10) except cell (0, 0),
    // where one sub-block of the hundred sums 150 more (mean 10.5: rounded up to 11) and cell
    // (7, 7), 149 more (10.4966...: 10). Green: the column number x (cell means 4.5 + 10 cx,
    // halves rounded up). Blue: 255 n everywhere.
    const int n = 3;
    std::vector<int> sums(kSubBlockSumCount);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 80; ++x) {
            int* s = &sums[3 * (80 * y + x)];
            s[0] = 30, s[1] = 3 * x, s[2] = 255 * n;
        }
    sums[0] += 150;
    sums[3 * (80 * 79 + 79)] += 149;
    std::uint8_t layout[kLayoutBytes];
    layoutFromSums(sums.data(), n, nullptr, layout);
    EXPECT_EQ(layout[0], 11);
    EXPECT_EQ(layout[4 * 63], 10);
    EXPECT_EQ(layout[4 * 1], 10);
    for (int cy = 0; cy < 8; ++cy)
        for (int cx = 0; cx < 8; ++cx) {
            const std::uint8_t* cell = layout + 4 * (8 * cy + cx);
            EXPECT_EQ(cell[1], 5 + 10 * cx) << cy << "," << cx;
            EXPECT_EQ(cell[2], 255);
            EXPECT_EQ(cell[3], 255);   // no alpha: opaque
        }

    // Alpha sums: half transparent in the left half.
    std::vector<int> alpha(kSubBlocks);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 80; ++x) alpha[80 * y + x] = x < 40 ? 128 * n : 255 * n;
    layoutFromSums(sums.data(), n, alpha.data(), layout);
    EXPECT_EQ(layout[4 * 3 + 3], 128);
    EXPECT_EQ(layout[4 * 4 + 3], 255);
}
