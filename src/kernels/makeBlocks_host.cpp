#include <cstdint>
#include <vector>

#include "kernels/color_math.h"
#include "kernels/host_kernels.h"

namespace host {

namespace {

// Adds the block_h rows of one grid row column-wise into acc (one counter per byte of a row),
// then each sub-block's block_w pixels. Integer sums are exact in any order, so this single
// pass over the rows gives the kernel's tree sums. The column-wise loop is what the compiler
// vectorises: contiguous bytes, no dependence between counters.
template <class Counter>
void sumGridRow(const unsigned char* top, std::ptrdiff_t rowStep, int gridRow, int block_w, int block_h,
                int width, Counter* acc, int* out)
{
    const int rowBytes = 3 * width;
    for (int i = 0; i < rowBytes; ++i) acc[i] = 0;
    for (int y = 0; y < block_h; ++y) {
        const unsigned char* row = top + std::ptrdiff_t(gridRow * block_h + y) * rowStep;
        for (int i = 0; i < rowBytes; ++i) acc[i] = Counter(acc[i] + row[i]);
    }
    for (int column = 0; column < 80; ++column) {
        const Counter* p = acc + 3 * block_w * column;
        int blue = 0, green = 0, red = 0;
        for (int x = 0; x < block_w; ++x) {
            blue += p[3 * x];
            green += p[3 * x + 1];
            red += p[3 * x + 2];
        }
        out[3 * column] = red;
        out[3 * column + 1] = green;
        out[3 * column + 2] = blue;
    }
}

}  // namespace

void sumSubBlocks(const unsigned char* top, std::ptrdiff_t rowStep, int* g_odata, int block_w, int block_h, int width)
{
    // 16-bit counters hold up to 257 rows of 255; taller sub-blocks (narrow images) use 32 bits.
    const bool narrowCounters = block_h <= 257;
#pragma omp parallel
    {
        thread_local std::vector<std::uint32_t> counters;
        if (counters.size() < std::size_t(3) * width) counters.resize(std::size_t(3) * width);
#pragma omp for schedule(static)
        for (int gridRow = 0; gridRow < 80; ++gridRow) {
            int* out = g_odata + 3 * 80 * gridRow;
            if (narrowCounters)
                sumGridRow(top, rowStep, gridRow, block_w, block_h, width,
                           reinterpret_cast<std::uint16_t*>(counters.data()), out);
            else
                sumGridRow(top, rowStep, gridRow, block_w, block_h, width, counters.data(), out);
        }
    }
}

void calcSubBlocks(const unsigned char* g_idata, int* g_odata, int /*n*/, bool /*nIsPow2*/, int block_w,
                   int block_h, int width)
{
    sumSubBlocks(g_idata, 3 * std::ptrdiff_t(width), g_odata, block_w, block_h, width);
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
