#include "collection/decoders/shown_sums.h"

#include <algorithm>
#include <cstring>

// Orientation o shows stored pixel (u, v) (column, row) at:
//   1 (u, v)          2 (W-1-u, v)        3 (W-1-u, H-1-v)    4 (u, H-1-v)
//   5 (v, u)          6 (H-1-v, u)        7 (H-1-v, W-1-u)    8 (v, W-1-u)
// with W x H the stored size; 5 to 8 show an H x W picture.
namespace {
bool mirrorsColumns(int o) { return o == 2 || o == 3 || o == 6 || o == 7; }   // shown x from the far end
bool mirrorsRows(int o) { return o == 3 || o == 4 || o == 7 || o == 8; }      // shown y from the far end
}  // namespace

void ShownSums::begin(std::uint32_t storedWidth, std::uint32_t storedHeight, int orientation, bool alpha)
{
    orientation_ = orientation >= 1 && orientation <= 8 ? orientation : 1;
    transposed_ = orientation_ >= 5;
    storedWidth_ = storedWidth;
    storedHeight_ = storedHeight;
    shownWidth_ = transposed_ ? storedHeight : storedWidth;
    shownHeight_ = transposed_ ? storedWidth : storedHeight;
    blockW_ = shownWidth_ / 80;
    blockH_ = shownHeight_ / 80;
    if (!blockW_ || !blockH_) return;
    alpha_.clear();
    cellOfColumn_.clear();
    if (alpha) {
        alpha_.assign(kSubBlocks, 0);
        cellOfColumn_.resize(storedWidth);
        for (std::uint32_t u = 0; u < storedWidth; ++u) {
            // Stored column u is shown column x (1 to 4) or shown row y (5 to 8).
            const bool fromEnd = transposed_ ? mirrorsRows(orientation_) : mirrorsColumns(orientation_);
            const std::uint32_t at = fromEnd ? storedWidth - 1 - u : u;
            const std::uint32_t block = transposed_ ? blockH_ : blockW_;
            cellOfColumn_[u] = at < 80 * block ? int(at / block) : -1;
        }
    }
    if (transposed_) {
        columns_.assign(kSubBlockSumCount, 0);
        return;
    }
    rows_.begin(int(80 * blockW_), int(80 * blockH_));
    if (mirrorsColumns(orientation_)) mirrored_.resize(3 * std::size_t(80) * blockW_);
}

std::uint64_t ShownSums::pixelsPerSubBlock() const { return std::uint64_t(blockW_) * blockH_; }

void ShownSums::addRow(std::uint32_t v, const unsigned char* row)
{
    if (!blockW_ || !blockH_) return;
    if (!transposed_) {
        const std::uint32_t y = mirrorsRows(orientation_) ? storedHeight_ - 1 - v : v;
        if (y >= 80 * blockH_) return;   // below the kept area
        if (mirrorsColumns(orientation_)) {
            // Shown column x is stored column W-1-x.
            const unsigned char* last = row + 3 * std::size_t(storedWidth_ - 1);
            const std::size_t keptWidth = 80 * std::size_t(blockW_);
            for (std::size_t x = 0; x < keptWidth; ++x) std::memcpy(&mirrored_[3 * x], last - 3 * x, 3);
            row = mirrored_.data();
        }
        rows_.addRow(int(y), row);
        return;
    }
    // Stored row v is shown column x; its pixels run down (or up) that column.
    const std::uint32_t x = mirrorsColumns(orientation_) ? storedHeight_ - 1 - v : v;
    if (x >= 80 * blockW_) return;   // right of the kept area
    const std::uint32_t column = x / blockW_;
    const bool up = mirrorsRows(orientation_);
    for (std::uint32_t gridRow = 0; gridRow < 80; ++gridRow) {
        // Shown rows gridRow * blockH_ .. + blockH_ - 1 are stored columns from u0 on.
        const std::uint32_t u0 = up ? storedWidth_ - (gridRow + 1) * blockH_ : gridRow * blockH_;
        const unsigned char* p = row + 3 * std::size_t(u0);
        int blue = 0, green = 0, red = 0;
        for (std::uint32_t i = 0; i < blockH_; ++i, p += 3) {
            blue += p[0];
            green += p[1];
            red += p[2];
        }
        int* out = &columns_[3 * (80 * std::size_t(gridRow) + column)];
        out[0] += red;
        out[1] += green;
        out[2] += blue;
    }
}

void ShownSums::addAlpha(std::uint32_t v, const unsigned char* alpha)
{
    if (alpha_.empty()) return;
    // Stored row v is a shown row (1 to 4) or a shown column (5 to 8).
    const bool fromEnd = transposed_ ? mirrorsColumns(orientation_) : mirrorsRows(orientation_);
    const std::uint32_t at = fromEnd ? storedHeight_ - 1 - v : v;
    const std::uint32_t block = transposed_ ? blockW_ : blockH_;
    if (at >= 80 * block) return;
    const int fixed = int(at / block);
    for (std::uint32_t u = 0; u < storedWidth_; ++u) {
        const int cell = cellOfColumn_[u];
        if (cell < 0) continue;
        alpha_[transposed_ ? 80 * cell + fixed : 80 * fixed + cell] += alpha[u];
    }
}

const int* ShownSums::finish()
{
    if (transposed_) return columns_.data();
    return rows_.finish();
}
