#include "kernels/color_math.h"
#include "kernels/host_kernels.h"

namespace host {

// Integer sums are exact in any order, so instead of a tree per (sub-block, channel) this walks
// the kept image once, row by row, adding each row segment of a sub-block for all three
// channels. Sub-block rows are independent and run in parallel.
void calcSubBlocks(const unsigned char* g_idata, int* g_odata, int /*n*/, bool /*nIsPow2*/,
                   int block_w, int block_h, int width)
{
    const long rowBytes = 3L * width;
#pragma omp parallel for schedule(static)
    for (int gridRow = 0; gridRow < 80; ++gridRow) {
        int sums[80][3] = {};
        for (int y = 0; y < block_h; ++y) {
            const unsigned char* row = g_idata + (long(gridRow) * block_h + y) * rowBytes;
            for (int column = 0; column < 80; ++column) {
                const unsigned char* p = row + 3L * block_w * column;
                int blue = 0, green = 0, red = 0;
                for (int x = 0; x < block_w; ++x) {
                    blue += p[3 * x];
                    green += p[3 * x + 1];
                    red += p[3 * x + 2];
                }
                sums[column][0] += red;
                sums[column][1] += green;
                sums[column][2] += blue;
            }
        }
        int* out = g_odata + 3 * 80 * gridRow;
        for (int column = 0; column < 80; ++column)
            for (int k = 0; k < 3; ++k) out[3 * column + k] = sums[column][k];
    }
}

void calcBlocks(const int* subBlocks, int* blocks, int num)
{
    for (int b = 0; b < kBlocks; ++b) {
        const int s0 = firstSubBlock(b);
        for (int k = 0; k < 3; ++k) {
            const int total = (subBlocks[3 * s0 + k] + subBlocks[3 * (s0 + 1) + k]) +
                              (subBlocks[3 * (s0 + 80) + k] + subBlocks[3 * (s0 + 81) + k]);
            blocks[3 * b + k] = blockMean(total, num);
        }
    }
}

}  // namespace host
