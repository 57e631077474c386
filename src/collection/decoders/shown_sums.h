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
    void begin(std::uint32_t storedWidth, std::uint32_t storedHeight, int orientation);
    std::uint32_t shownWidth() const { return shownWidth_; }
    std::uint32_t shownHeight() const { return shownHeight_; }
    // Pixels per sub-block of the shown picture; 0 when it is narrower or lower than 80.
    std::uint64_t pixelsPerSubBlock() const;

    // Stored row v (0 = top), storedWidth pixels, bytes blue, green, red. Rows may come in
    // any order, but the rows of one grid row must come together (as any decoder gives them).
    void addRow(std::uint32_t v, const unsigned char* row);
    // The kSubBlockSumCount sums (channel 0 red), once every stored row was added.
    const int* finish();

private:
    int orientation_ = 1;
    std::uint32_t storedWidth_ = 0, storedHeight_ = 0, shownWidth_ = 0, shownHeight_ = 0;
    std::uint32_t blockW_ = 0, blockH_ = 0;   // of the shown picture
    bool transposed_ = false;
    SubBlockSums rows_;                    // orientations 1 to 4: stored rows are shown rows
    std::vector<unsigned char> mirrored_;  // a shown row of a mirrored orientation
    std::vector<int> columns_;             // orientations 5 to 8: stored rows are shown columns
};
