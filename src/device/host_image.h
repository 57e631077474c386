#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/hd.h"

// The sums calcSubBlocks leaves: 6400 sub-blocks x 3 channels.
constexpr int kSubBlockSumCount = 3 * kSubBlocks;

// One image as the host hands it to an executor: its kept rows where they lie in memory, or,
// for an executor that takes them, the sub-block sums already taken while the file was read.
struct HostImage {
    int width = 0, height = 0;              // kept size in pixels
    const unsigned char* top = nullptr;     // kept row y at top + y * rowStep (negative: bottom-up)
    std::ptrdiff_t rowStep = 0;
    const int* subBlockSums = nullptr;      // kSubBlockSumCount, channel 0 red, as calcSubBlocks leaves them
};

// The sub-block sums of an image whose kept rows arrive one at a time, each grid row's rows
// together (top-down or bottom-up, as the file stores them). Reading a file and summing it in
// one pass keeps each piece of the file in cache between the two.
class SubBlockSums {
public:
    void begin(int width, int height);
    void addRow(int y, const unsigned char* row);
    // The sums, once every kept row was added.
    const int* finish();

private:
    void flush();
    int block_w_ = 0, block_h_ = 0, width_ = 0;
    int gridRow_ = -1;
    // One counter per kept byte of a row: 16-bit ones while a grid row has at most 257 rows
    // (all but the narrowest images), half the memory traffic of the 32-bit ones. Only the
    // vector in use has room.
    bool narrow_ = true;
    std::vector<std::uint16_t> narrowCounters_;
    std::vector<std::uint32_t> wideCounters_;
    std::vector<int> sums_ = std::vector<int>(kSubBlockSumCount);
};
