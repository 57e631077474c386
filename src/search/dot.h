#pragma once
// The inner loops of the scans: integer dot products of descriptors against a few queries, and
// the sketches that tell most pairs apart cheaply. Each has two kernels that give the same
// results: AVX2, chosen at run time where the processor has it, and a portable one.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/score.h"

namespace search {

enum class DotKernel { Portable, Avx2 };

// The best kernel this processor runs.
DotKernel bestDotKernel();

// x·y of two descriptors, written once for everything outside the block kernels.
uint32_t dot(const uint8_t* x, const uint8_t* y);

// Queries laid out for the kernels: each one twice over 288 bytes, the span of two entries.
class QueryPack {
public:
    QueryPack() = default;
    QueryPack(const uint8_t* levels, size_t count);   // count x kLevels bytes, levels 0..7
    size_t size() const { return twice_.size(); }
    const uint8_t* levels(size_t q) const { return twice_[q].bytes; }
    const uint8_t* twice(size_t q) const { return twice_[q].bytes; }

private:
    struct alignas(32) Twice {
        uint8_t bytes[2 * kLevels];
    };
    std::vector<Twice> twice_;
};

// For entries e = 0..count-1 at `entries` (kLevels bytes each) and every query q of the pack:
// dots[q * count + e] = q·e, and, when `norms` is given, norms[e] = e·e. With norms the result
// is the OR of every entry byte, so that the caller can refuse levels above 7: the sums are
// exact only for levels 0..7.
uint8_t dotBlock(DotKernel kernel, const uint8_t* entries, size_t count, const QueryPack& queries,
                 uint16_t* norms, uint16_t* dots);

// A sketch of a descriptor: the level sums of 32 runs of consecutive bins (16 runs of five,
// then 16 of four), each at most 35. For integer levels
//   |x - y|^2 >= sum |x_i - y_i| >= sum over runs |sketch(x)_r - sketch(y)_r|,
// so the distance of two sketches bounds from below how far apart two descriptors are.
constexpr int kSketchBytes = 32;
void sketch(const uint8_t* levels, uint8_t* out);

// The positions j < count where (the sketch distance of row and sketch j) * 65536 <=
// c16 * (a + norms[j]), in order, into out (room for count); returns how many. T >= p / q
// needs |x - y|^2 = a + b - 2 x·y <= (a + b)(q - p) / (p + q), so with
// c16 >= 65536 (q - p) / (p + q) no pair at or above p / q is left out. Both kernels give the
// same positions.
size_t nearSketches(DotKernel kernel, const uint8_t* row, const uint8_t* sketches, const uint16_t* norms,
                    size_t count, uint32_t a, uint32_t c16, uint32_t* out);

}  // namespace search
