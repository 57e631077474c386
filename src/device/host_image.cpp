#include "device/host_image.h"

#include <algorithm>

#include "kernels/host_kernels.h"

void SubBlockSums::begin(int width, int height)
{
    width_ = width;
    block_w_ = width / 80;
    block_h_ = height / 80;
    gridRow_ = -1;
    counters_.assign(3 * std::size_t(width), 0);
}

// 16-bit counters while a grid row has at most 257 rows (all but the narrowest images):
// half the memory traffic of 32-bit ones.
void SubBlockSums::flush()
{
    if (gridRow_ >= 0) {
        int* out = sums_.data() + 3 * 80 * gridRow_;
        if (block_h_ <= 257)
            host::finishGridRow(reinterpret_cast<const std::uint16_t*>(counters_.data()), block_w_, out);
        else
            host::finishGridRow(counters_.data(), block_w_, out);
    }
    // Only the counters in use: 16-bit ones fill half of the 32-bit storage.
    const std::size_t used = block_h_ <= 257 ? (counters_.size() + 1) / 2 : counters_.size();
    std::fill_n(counters_.data(), used, 0u);
}

void SubBlockSums::addRow(int y, const unsigned char* row)
{
    const int gridRow = y / block_h_;
    if (gridRow != gridRow_) {
        flush();
        gridRow_ = gridRow;
    }
    if (block_h_ <= 257)
        host::addRow(reinterpret_cast<std::uint16_t*>(counters_.data()), row, 3 * width_);
    else
        host::addRow(counters_.data(), row, 3 * width_);
}

const int* SubBlockSums::finish()
{
    flush();
    gridRow_ = -1;
    return sums_.data();
}
