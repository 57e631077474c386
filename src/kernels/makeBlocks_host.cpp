#include <cstdint>
#include <vector>

#include "kernels/color_math.h"
#include "kernels/host_kernels.h"

namespace host {

namespace {

// Adds one kept row, byte by byte, onto a counter per byte. This is the loop the compiler
// vectorises: contiguous bytes, no dependence between counters.
template <class Counter>
void addRowTo(Counter* counters, const unsigned char* row, int bytes)
{
    for (int i = 0; i < bytes; ++i) counters[i] = Counter(counters[i] + row[i]);
}

// Turns the counters of one grid row into its 80 sub-block sums (red, green, blue); W is the
// sub-block width in pixels when it is known at compile time (0: block_w).
template <int W, class Counter>
void finishColumns(const Counter* __restrict counters, int block_w, int* __restrict out)
{
    const int w = W ? W : block_w;
    for (int column = 0; column < 80; ++column) {
        const Counter* p = counters + 3 * w * column;
        int blue = 0, green = 0, red = 0;
        for (int x = 0; x < w; ++x) {
            blue += p[3 * x];
            green += p[3 * x + 1];
            red += p[3 * x + 2];
        }
        out[3 * column] = red;
        out[3 * column + 1] = green;
        out[3 * column + 2] = blue;
    }
}

// Narrow sub-blocks (thumbnails, web pictures) get loops of a known length, unrolled.
template <class Counter>
void finishGridRowFrom(const Counter* counters, int block_w, int* out)
{
    switch (block_w) {
    case 1: return finishColumns<1>(counters, block_w, out);
    case 2: return finishColumns<2>(counters, block_w, out);
    case 3: return finishColumns<3>(counters, block_w, out);
    case 4: return finishColumns<4>(counters, block_w, out);
    case 5: return finishColumns<5>(counters, block_w, out);
    case 6: return finishColumns<6>(counters, block_w, out);
    case 8: return finishColumns<8>(counters, block_w, out);
    default: return finishColumns<0>(counters, block_w, out);
    }
}

// Integer sums are exact in any order, so adding the block_h rows of a grid row column-wise
// and then each sub-block's block_w pixels gives the kernel's tree sums in one pass.
template <class Counter>
void sumGridRow(const unsigned char* top, std::ptrdiff_t rowStep, int gridRow, int block_w, int block_h,
                int width, Counter* counters, int* out)
{
    const int rowBytes = 3 * width;
    for (int i = 0; i < rowBytes; ++i) counters[i] = 0;
    for (int y = 0; y < block_h; ++y)
        addRowTo(counters, top + std::ptrdiff_t(gridRow * block_h + y) * rowStep, rowBytes);
    finishGridRowFrom(counters, block_w, out);
}

}  // namespace

HOST_WIDE void addRow(std::uint16_t* counters, const unsigned char* row, int bytes) { addRowTo(counters, row, bytes); }
HOST_WIDE void addRow(std::uint32_t* counters, const unsigned char* row, int bytes) { addRowTo(counters, row, bytes); }
HOST_WIDE void finishGridRow(const unsigned char* row, int block_w, int* out) { finishGridRowFrom(row, block_w, out); }
HOST_WIDE void finishGridRow(const std::uint16_t* counters, int block_w, int* out)
{
    finishGridRowFrom(counters, block_w, out);
}
HOST_WIDE void finishGridRow(const std::uint32_t* counters, int block_w, int* out)
{
    finishGridRowFrom(counters, block_w, out);
}

// The run's images come summed from the readers; this serves rows that are already in memory.
void sumSubBlocks(const unsigned char* top, std::ptrdiff_t rowStep, int* g_odata, int block_w, int block_h, int width)
{
    // 16-bit counters hold 257 rows of 255.
    const bool narrow = block_h <= 257;
    std::vector<std::uint16_t> narrowCounters(narrow ? std::size_t(3) * width : 0);
    std::vector<std::uint32_t> wideCounters(narrow ? 0 : std::size_t(3) * width);
    for (int gridRow = 0; gridRow < 80; ++gridRow) {
        int* out = g_odata + 3 * 80 * gridRow;
        if (narrow)
            sumGridRow(top, rowStep, gridRow, block_w, block_h, width, narrowCounters.data(), out);
        else
            sumGridRow(top, rowStep, gridRow, block_w, block_h, width, wideCounters.data(), out);
    }
}

void calcSubBlocks(const unsigned char* g_idata, int* g_odata, int /*n*/, bool /*nIsPow2*/, int block_w,
                   int block_h, int width)
{
    sumSubBlocks(g_idata, 3 * std::ptrdiff_t(width), g_odata, block_w, block_h, width);
}

// The four sums of a block are added first (integers: exact in any order, so the two rows of
// sub-blocks go first, whole rows at a time), then every mean is taken in one run of
// divisions that the compiler puts into vectors.
HOST_WIDE void calcBlocks(const int* subBlocks, int* blocks, int num)
{
    for (int r = 0; r < 40; ++r) {
        int rows[240];   // sub-block rows 2r and 2r + 1 added, channel by channel
        const int* top = subBlocks + 3 * 160 * r;
        for (int x = 0; x < 240; ++x) rows[x] = top[x] + top[x + 240];
        for (int c = 0; c < 40; ++c)
            for (int k = 0; k < 3; ++k) blocks[3 * (40 * r + c) + k] = rows[6 * c + k] + rows[6 * c + 3 + k];
    }
    for (int i = 0; i < 3 * kBlocks; ++i) blocks[i] = blockMean(blocks[i], num);
}

}  // namespace host
