/*
 * Sums an image's bytes by sub-block and channel on an 80 by 80 grid while its rows arrive.
 * begin() sizes the counters, addRow() collects rows into one counter per byte column, and a
 * change of grid row, or finish(), makes flush() fold them into the sums.
 */
#include "device/host_image.h"

#include <algorithm>

#include "kernels/host_kernels.h"

void SubBlockSums::begin(int width, int height)
{
    width_ = width;
    block_w_ = width / 80;
    block_h_ = height / 80;
    gridRow_ = -1;
    narrow_ = block_h_ <= 257;   // 16-bit counters hold 257 rows of 255
    narrowCounters_.assign(narrow_ ? 3 * std::size_t(width) : 0, 0);
    wideCounters_.assign(narrow_ ? 0 : 3 * std::size_t(width), 0);
}

void SubBlockSums::flush()
{
    // At -1 no grid row is open, so the counters are only cleared.
    if (gridRow_ >= 0) {
        int* out = sums_.data() + 3 * 80 * gridRow_;
        if (narrow_)
            host::finishGridRow(narrowCounters_.data(), block_w_, out);
        else
            host::finishGridRow(wideCounters_.data(), block_w_, out);
    }
    std::fill(narrowCounters_.begin(), narrowCounters_.end(), std::uint16_t(0));
    std::fill(wideCounters_.begin(), wideCounters_.end(), 0u);
}

void SubBlockSums::addRow(int y, const unsigned char* row)
{
    // gridRow_ stays -1 on this path, so the flush in finish() leaves these sums alone.
    if (block_h_ == 1) {   // the row is its grid row: summed straight from its bytes
        host::finishGridRow(row, block_w_, sums_.data() + 3 * 80 * y);
        return;
    }
    const int gridRow = y / block_h_;
    if (gridRow != gridRow_) {
        flush();
        gridRow_ = gridRow;
    }
    if (narrow_)
        host::addRow(narrowCounters_.data(), row, 3 * width_);
    else
        host::addRow(wideCounters_.data(), row, 3 * width_);
}

const int* SubBlockSums::finish()
{
    flush();
    gridRow_ = -1;
    return sums_.data();
}
