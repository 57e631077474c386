#pragma once
#include <cstdint>

#include "collection/index_file.h"

// The small layout an index keeps beside the levels: where a picture's colours lie, which the
// descriptor (a histogram of colour and texture) does not record.
namespace collection {

// The mean red, green, blue and alpha of each cell of an 8 x 8 grid over the kept area, from
// the kSubBlockSumCount sub-block sums (channel 0 red, as calcSubBlocks leaves them; n pixels
// each) and, where the picture has alpha, the 6400 sub-block alpha sums (null: opaque, 255).
// Each cell is 10 x 10 sub-blocks; its mean is the exact quotient rounded half up. The
// alpha sums are the decoders' (sub-block (x, y) at 80 y + x, n pixels each).
void layoutFromSums(const int* sums, int n, const int* alphaSums, std::uint8_t (&layout)[kLayoutBytes]);

}  // namespace collection
