#pragma once
// Integer dot products of descriptors against a few queries, the inner loop of every scan.
// Two kernels give the same integers: AVX2, chosen at run time where the processor has it,
// and a portable one.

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

// The positions j < count where dots[j] * 65536 >= r16 * (a + norms[j]), in order, into out
// (room for count); returns how many. With r16 = floor(65536 p / (p + q)) this is a necessary
// condition for T >= p / q between an entry of norm a and entry j: the pairs' filter. Both
// kernels give the same positions.
size_t passing(DotKernel kernel, const uint16_t* dots, const uint16_t* norms, size_t count, uint32_t a, uint32_t r16,
               uint32_t* out);

}  // namespace search
