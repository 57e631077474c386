#pragma once
// The inner loops of the scans: integer dot products of descriptors against a few queries, and
// the sketches that tell most pairs apart cheaply. Each has kernels that give the same
// results, chosen at run time by what the processor has: AVX2, AVX-512 with VNNI for the tiles
// (the AVX2 ones for the rest), and a portable one.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/score.h"

// The AVX2 kernels exist where the compiler can target them, the AVX-512 VNNI ones where it
// also knows vpdpbusd (GCC 9, Clang 8 on); elsewhere only the portable ones.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SEARCH_X86 1
#if (defined(__clang__) && __clang_major__ >= 8) || (!defined(__clang__) && __GNUC__ >= 9)
#define SEARCH_VNNI 1
#else
#define SEARCH_VNNI 0
#endif
#else
#define SEARCH_X86 0
#define SEARCH_VNNI 0
#endif

namespace search {

// Vnni: the tiles with AVX-512's vpdpbusd (four byte products summed into each 32-bit lane)
// and 32 vector registers, the sketch test, the gathered dots and the colour tree's gaps in
// AVX-512 too, everything else as Avx2.
enum class DotKernel { Portable, Avx2, Vnni };

// Whether this processor, and the system's saving of its registers, runs the kernel.
bool kernelRuns(DotKernel kernel);
// The best kernel this processor runs.
DotKernel bestDotKernel();
// The kernels with an AVX2 version of what has no AVX-512 one.
inline bool usesAvx2(DotKernel kernel) { return kernel != DotKernel::Portable; }
const char* kernelName(DotKernel kernel);

// x·y of two descriptors, written once for everything outside the block kernels.
uint32_t dot(const uint8_t* x, const uint8_t* y);

// out[k] = x·ys[k] for k < count: one entry against the candidates gathered for it, each the
// same as dot(). Levels 0..7.
void dotsOf(DotKernel kernel, const uint8_t* x, const uint8_t* const* ys, size_t count, uint32_t* out);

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

// Tiles: many queries against a few entries at a time, each entry's bytes read once for all
// of them. A tile holds kTileEntries entries transposed, in two halves of 16, so that one
// vector holds the same few bins of 16 entries; a query's bins, repeated across a vector, then
// give 16 entries' partial dots with one multiply-add, and no horizontal sums are needed. The
// layout is the kernel's own (makeTile, tileDots and tileAtLeast of one kernel go together):
// - Portable and Avx2: 32-byte vector 2k + h holds bins 2k and 2k + 1 of entries 16h, 16h + 1,
//   ..., 16h + 15 (pairs of bins for vpmaddubsw's 16-bit lanes);
// - Vnni: 64-byte vector 2k + h holds bins 4k .. 4k + 3 of entries 16h .. 16h + 15 (four bins
//   to each 32-bit lane of vpdpbusd).
// Worth it from a handful of queries on (the transposition costs about what eight plain dots
// cost); every kernel gives the same dots, and the same as dot().
constexpr size_t kTileEntries = 32;
constexpr size_t kTileVectors = kLevels / 2;   // pairs of bins: 72 vectors per half
struct alignas(64) EntryTile {
    uint8_t bytes[kLevels * kTileEntries];
};

// Fills the tile with entries 0..count-1 (count <= kTileEntries; the others are zero), sets
// norms[e] = e·e for all kTileEntries (zero past count) and ORs every entry byte into seen.
void makeTile(DotKernel kernel, const uint8_t* entries, size_t count, EntryTile& tile, uint32_t* norms,
              uint8_t& seen);

// Queries laid out for tileDots: each pair of bins twice in 32 bits, ready to be repeated
// across a vector, and the levels as they are (four bins to 32 bits). Levels 0..7: the sums
// are exact only for those.
class TileQueries {
public:
    TileQueries() = default;
    TileQueries(const uint8_t* levels, size_t count);   // count x kLevels bytes
    size_t size() const { return levels_.size() / kLevels; }
    const uint32_t* pairs(size_t q) const { return pairs_.data() + q * kTileVectors; }
    const uint8_t* levels(size_t q) const { return levels_.data() + q * kLevels; }

private:
    std::vector<uint32_t> pairs_;
    std::vector<uint8_t> levels_;
};

// dots[q * kTileEntries + e] = query q · entry e of the tile, for every query.
void tileDots(DotKernel kernel, const EntryTile& tile, const TileQueries& queries, uint32_t* dots);

// The entries e < kTileEntries (bit e of the result) whose Tanimoto score
// dots[e] / (norms[e] + norm - dots[e]) is at least num / den, exactly, ties and two zero
// vectors (score 1) included; den > 0, num <= den <= kMaxDenominator.
uint32_t tileAtLeast(DotKernel kernel, const uint32_t* dots, const uint32_t* norms, uint32_t norm, uint32_t num,
                     uint32_t den);

// tileDots, and masks[q] = tileAtLeast(kernel, dots + q * kTileEntries, norms, queryNorms[q],
// bars[q].num, bars[q].den) for every query q, in one call: VNNI tests the dots while they are
// still in its registers.
void tileDotsAtLeast(DotKernel kernel, const EntryTile& tile, const TileQueries& queries, const uint32_t* norms,
                     const uint32_t* queryNorms, const Score* bars, uint32_t* dots, uint32_t* masks);

// A sketch of a descriptor: the level sums of 32 runs of consecutive bins (16 runs of five,
// then 16 of four), each at most 35. For integer levels
//   |x - y|^2 >= sum |x_i - y_i| >= sum over runs |sketch(x)_r - sketch(y)_r|,
// so the distance of two sketches bounds from below how far apart two descriptors are.
constexpr int kSketchBytes = 32;
void sketch(const uint8_t* levels, uint8_t* out);

// The positions j < count where (the sketch distance of row and sketch j) * 65536 <=
// c16 * (a + norms[j]), in order, into out (room for count); returns how many. T >= p / q
// needs |x - y|^2 = a + b - 2 x·y <= (a + b)(q - p) / (p + q), so with
// c16 >= 65536 (q - p) / (p + q) no pair at or above p / q is left out. Every kernel gives the
// same positions.
size_t nearSketches(DotKernel kernel, const uint8_t* row, const uint8_t* sketches, const uint16_t* norms,
                    size_t count, uint32_t a, uint32_t c16, uint32_t* out);

}  // namespace search
