#pragma once
#include <cstdint>
#include <vector>

#include "engine/engine.h"

// The sub-block sums of a picture as it is shown, taken from the rows a decoder gives as the
// file stores them. The EXIF orientation (1..8) says how the stored picture is turned to be
// shown; the kept area and the sub-block grid are those of the shown picture. Exact integer
// sums, so the order in which pixels arrive does not matter.
class ShownSums {
public:
    // Stored size and orientation; gives the shown size. Orientations outside 1..8 are 1.
    // With alpha, addAlpha takes each stored row's alpha too.
    void begin(std::uint32_t storedWidth, std::uint32_t storedHeight, int orientation, bool alpha = false);
    std::uint32_t shownWidth() const { return shownWidth_; }
    std::uint32_t shownHeight() const { return shownHeight_; }
    std::uint32_t storedWidth() const { return storedWidth_; }
    // Pixels per sub-block of the shown picture; 0 when it is narrower or lower than 80.
    std::uint64_t pixelsPerSubBlock() const;

    // Stored row v (0 = top), storedWidth pixels, bytes blue, green, red. Rows may come in
    // any order, but the rows of one grid row must come together (as any decoder gives them).
    void addRow(std::uint32_t v, const unsigned char* row);
    // The alpha of stored row v (storedWidth bytes), in any order as addRow.
    void addAlpha(std::uint32_t v, const unsigned char* alpha);
    // The kSubBlockSumCount sums (channel 0 red), once every stored row was added.
    const int* finish();
    // The kSubBlocks alpha sums of the shown grid (80 y + x), once every alpha row was added.
    const int* alphaSums() const { return alpha_.data(); }

private:
    int orientation_ = 1;
    std::uint32_t storedWidth_ = 0, storedHeight_ = 0, shownWidth_ = 0, shownHeight_ = 0;
    std::uint32_t blockW_ = 0, blockH_ = 0;   // of the shown picture
    bool transposed_ = false;
    SubBlockSums rows_;                    // orientations 1 to 4: stored rows are shown rows
    std::vector<unsigned char> mirrored_;  // a shown row of a mirrored orientation
    std::vector<int> columns_;             // orientations 5 to 8: stored rows are shown columns
    std::vector<int> alpha_;               // kSubBlocks, when the picture has alpha
    // For each stored column u: its shown grid column (orientations 1 to 4) or grid row
    // (5 to 8), or -1 outside the kept area.
    std::vector<int> cellOfColumn_;
};
