#include "search/dot.h"

#include <algorithm>
#include <cstring>

#if SEARCH_X86
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace search {

namespace {

void portableBlock(const uint8_t* entries, size_t count, const QueryPack& queries, uint16_t* norms,
                   uint16_t* dots, size_t stride, uint8_t& seen)
{
    for (size_t e = 0; e < count; ++e) {
        const uint8_t* x = entries + e * kLevels;
        if (norms) {
            uint32_t norm = 0;
            for (int i = 0; i < kLevels; ++i) {
                norm += uint32_t(x[i]) * x[i];
                seen |= x[i];
            }
            norms[e] = uint16_t(norm);
        }
        for (size_t q = 0; q < queries.size(); ++q) dots[q * stride + e] = uint16_t(dot(queries.levels(q), x));
    }
}

size_t portableNear(const uint8_t* row, const uint8_t* sketches, const uint16_t* norms, size_t count, uint32_t a,
                   uint32_t c16, uint32_t* out, size_t from = 0)
{
    size_t found = 0;
    for (size_t j = from; j < count; ++j) {
        const uint8_t* other = sketches + j * kSketchBytes;
        uint32_t distance = 0;
        for (int r = 0; r < kSketchBytes; ++r) distance += uint32_t(row[r] > other[r] ? row[r] - other[r] : other[r] - row[r]);
        out[found] = uint32_t(j);
        found += (distance << 16) <= c16 * (a + norms[j]);
    }
    return found;
}

// Where bin `bin` of entry e lies in a tile.
size_t tileOffset(size_t e, size_t bin)
{
    return (bin / 2 * 2 + e / 16) * 32 + e % 16 * 2 + bin % 2;
}

void portableTileDots(const EntryTile& tile, const TileQueries& queries, uint32_t* dots)
{
    for (size_t q = 0; q < queries.size(); ++q) {
        const uint32_t* y = queries.pairs(q);
        for (size_t e = 0; e < kTileEntries; ++e) {
            uint32_t sum = 0;
            for (size_t k = 0; k < kTileVectors; ++k)
                sum += (y[k] & 0xFF) * tile.bytes[tileOffset(e, 2 * k)] +
                       ((y[k] >> 8) & 0xFF) * tile.bytes[tileOffset(e, 2 * k + 1)];
            dots[q * kTileEntries + e] = sum;
        }
    }
}

void portableMakeTile(const uint8_t* entries, size_t count, EntryTile& tile, uint32_t* norms, uint8_t& seen)
{
    for (size_t e = 0; e < kTileEntries; ++e) {
        uint32_t norm = 0;
        for (size_t k = 0; k < kTileVectors; ++k) {
            uint8_t* pair = tile.bytes + tileOffset(e, 2 * k);
            if (e < count) {
                const uint8_t* x = entries + e * kLevels + 2 * k;
                pair[0] = x[0];
                pair[1] = x[1];
                seen |= uint8_t(x[0] | x[1]);
                norm += uint32_t(x[0]) * x[0] + uint32_t(x[1]) * x[1];
            } else {
                pair[0] = pair[1] = 0;
            }
        }
        norms[e] = norm;
    }
}

uint32_t portableAtLeast(const uint32_t* dots, const uint32_t* norms, uint32_t norm, uint32_t num, uint32_t den)
{
    uint32_t mask = 0;
    for (size_t e = 0; e < kTileEntries; ++e) {
        // d / (n - d) >= num / den  <=>  d den >= num (n - d); n - d = 0 only for two zero vectors.
        // Both products are at most 14112 x 14112 < 2^31.
        const uint32_t d = dots[e], rest = norms[e] + norm - d;
        mask |= uint32_t(d * den >= num * rest) << e;
    }
    return mask;
}

#if SEARCH_X86

// Four queries at a time over both halves: eight accumulators, the two vectors of a pair of
// bins and a query's pair fit the 16 registers, and each pair serves two multiply-adds. Each
// 16-bit lane gathers 72 products pairs of at most 2 x 7 x 7: 7056 at most.
constexpr size_t kQueriesPerPass = 4;

__attribute__((target("avx2"))) inline __m256i pairOf(const uint32_t* pairs, size_t k)
{
    return _mm256_set1_epi32(int(pairs[k]));
}

// Sixteen 16-bit sums stored as 32-bit dots.
__attribute__((target("avx2"))) inline void storeWide(uint32_t* out, __m256i sums)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(sums)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_cvtepu16_epi32(_mm256_extracti128_si256(sums, 1)));
}

template <size_t kQueries>
__attribute__((target("avx2"))) inline void avx2TilePass(const __m256i* t, const TileQueries& queries, size_t q,
                                                         uint32_t* dots)
{
    __m256i lo[kQueries], hi[kQueries];
    for (size_t j = 0; j < kQueries; ++j) lo[j] = hi[j] = _mm256_setzero_si256();
    for (size_t k = 0; k < kTileVectors; ++k) {
        const __m256i x0 = _mm256_load_si256(t + 2 * k), x1 = _mm256_load_si256(t + 2 * k + 1);
        for (size_t j = 0; j < kQueries; ++j) {
            const __m256i y = pairOf(queries.pairs(q + j), k);
            lo[j] = _mm256_add_epi16(lo[j], _mm256_maddubs_epi16(x0, y));
            hi[j] = _mm256_add_epi16(hi[j], _mm256_maddubs_epi16(x1, y));
        }
    }
    for (size_t j = 0; j < kQueries; ++j) {
        storeWide(dots + (q + j) * kTileEntries, lo[j]);
        storeWide(dots + (q + j) * kTileEntries + 16, hi[j]);
    }
}

__attribute__((target("avx2"))) void avx2TileDots(const EntryTile& tile, const TileQueries& queries, uint32_t* dots)
{
    const __m256i* t = reinterpret_cast<const __m256i*>(tile.bytes);
    const size_t queryCount = queries.size();
    size_t q = 0;
    for (; q + kQueriesPerPass <= queryCount; q += kQueriesPerPass) avx2TilePass<kQueriesPerPass>(t, queries, q, dots);
    for (; q < queryCount; ++q) avx2TilePass<1>(t, queries, q, dots);
}

// The transposition 16 bytes of each entry at a time: entries e and e + 8 of a half share a
// register (low and high 128 bits), and a transposition of 8 x 8 16-bit words in each gives
// eight of the half's vectors at once. Norms and the OR of the bytes come from the tile.
__attribute__((target("avx2"))) void avx2MakeTile(const uint8_t* entries, size_t count, EntryTile& tile,
                                                  uint32_t* norms, uint8_t& seen)
{
    alignas(32) uint8_t padded[kTileEntries * kLevels];
    if (count < kTileEntries) {   // the end of a range: missing entries are zero
        std::memset(padded, 0, sizeof padded);
        std::memcpy(padded, entries, count * kLevels);
        entries = padded;
    }
    __m256i* t = reinterpret_cast<__m256i*>(tile.bytes);
    __m256i bits = _mm256_setzero_si256();
    for (size_t h = 0; h < 2; ++h) {
        const uint8_t* half = entries + 16 * h * kLevels;
        __m256i norm = _mm256_setzero_si256();
        for (size_t j = 0; j < kLevels / 16; ++j) {
            __m256i r[8], a[8], b[8];
            for (size_t e = 0; e < 8; ++e)
                r[e] = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(half + e * kLevels + 16 * j))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(half + (e + 8) * kLevels + 16 * j)), 1);
            for (size_t e = 0; e < 4; ++e) {
                a[2 * e] = _mm256_unpacklo_epi16(r[2 * e], r[2 * e + 1]);
                a[2 * e + 1] = _mm256_unpackhi_epi16(r[2 * e], r[2 * e + 1]);
            }
            for (size_t g = 0; g < 2; ++g)
                for (size_t w = 0; w < 2; ++w) {
                    b[4 * g + 2 * w] = _mm256_unpacklo_epi32(a[4 * g + w], a[4 * g + w + 2]);
                    b[4 * g + 2 * w + 1] = _mm256_unpackhi_epi32(a[4 * g + w], a[4 * g + w + 2]);
                }
            // b[0..3]: words 0-1, 2-3, 4-5, 6-7 of entries 0..3; b[4..7] the same of entries 4..7.
            for (size_t w = 0; w < 4; ++w) {
                const __m256i even = _mm256_unpacklo_epi64(b[w], b[w + 4]), odd = _mm256_unpackhi_epi64(b[w], b[w + 4]);
                const size_t k = 8 * j + 2 * w;   // the pair of bins of `even`
                _mm256_store_si256(t + 2 * k + h, even);
                _mm256_store_si256(t + 2 * (k + 1) + h, odd);
                norm = _mm256_add_epi16(norm,
                                        _mm256_add_epi16(_mm256_maddubs_epi16(even, even), _mm256_maddubs_epi16(odd, odd)));
                bits = _mm256_or_si256(bits, _mm256_or_si256(even, odd));
            }
        }
        storeWide(norms + 16 * h, norm);
    }
    alignas(32) uint8_t bytes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), bits);
    for (const uint8_t byte : bytes) seen |= byte;
}

// In 32-bit lanes: d den and num (n - d) are at most 14112 x 14112 < 2^31, so signed
// comparisons are exact.
__attribute__((target("avx2"))) uint32_t avx2AtLeast(const uint32_t* dots, const uint32_t* norms, uint32_t norm,
                                                     uint32_t num, uint32_t den)
{
    const __m256i vn = _mm256_set1_epi32(int(norm)), vnum = _mm256_set1_epi32(int(num));
    const __m256i vden = _mm256_set1_epi32(int(den)), one = _mm256_set1_epi32(1);
    uint32_t mask = 0;
    for (size_t half = 0; half < kTileEntries / 8; ++half) {
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dots + 8 * half));
        const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(norms + 8 * half));
        const __m256i left = _mm256_mullo_epi32(d, vden);
        const __m256i right = _mm256_mullo_epi32(vnum, _mm256_sub_epi32(_mm256_add_epi32(n, vn), d));
        // left >= right  <=>  left + 1 > right
        const __m256i at = _mm256_cmpgt_epi32(_mm256_add_epi32(left, one), right);
        mask |= uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(at))) << (8 * half);
    }
    return mask;
}

// Two consecutive entries fill nine 32-byte vectors exactly; the query is laid out twice over
// the same 288 bytes. Each 16-bit lane gathers at most 5 products pairs of 2 x 7 x 7, and every
// total stays at most 144 x 49 = 7056, so 16-bit lanes never overflow.
constexpr int kPairVectors = 2 * kLevels / 32;

__attribute__((target("avx2"))) inline void pairSums(const uint8_t* pair, const __m256i* q, __m256i& a,
                                                     __m256i& b)
{
    const __m256i* v = reinterpret_cast<const __m256i*>(pair);
    __m256i m[kPairVectors];
    for (int i = 0; i < kPairVectors; ++i) m[i] = _mm256_maddubs_epi16(q[i], _mm256_loadu_si256(v + i));
    const __m256i zero = _mm256_setzero_si256();
    // Vector 4 holds the end of the first entry (low half) and the start of the second.
    a = _mm256_add_epi16(_mm256_add_epi16(m[0], m[1]), _mm256_add_epi16(m[2], m[3]));
    a = _mm256_add_epi16(a, _mm256_blend_epi32(m[4], zero, 0xF0));
    b = _mm256_add_epi16(_mm256_add_epi16(m[5], m[6]), _mm256_add_epi16(m[7], m[8]));
    b = _mm256_add_epi16(b, _mm256_blend_epi32(m[4], zero, 0x0F));
}

// The eight totals of four pairs of lane sums, entries in order: a fixed tree of horizontal adds.
__attribute__((target("avx2"))) inline __m128i eightTotals(const __m256i* a, const __m256i* b)
{
    const __m256i h0 = _mm256_hadd_epi16(a[0], b[0]), h1 = _mm256_hadd_epi16(a[1], b[1]);
    const __m256i h2 = _mm256_hadd_epi16(a[2], b[2]), h3 = _mm256_hadd_epi16(a[3], b[3]);
    const __m256i f = _mm256_hadd_epi16(_mm256_hadd_epi16(h0, h1), _mm256_hadd_epi16(h2, h3));
    return _mm_add_epi16(_mm256_castsi256_si128(f), _mm256_extracti128_si256(f, 1));
}

__attribute__((target("avx2"))) void avx2Block(const uint8_t* entries, size_t count, const QueryPack& queries,
                                               uint16_t* norms, uint16_t* dots, uint8_t& seen)
{
    constexpr size_t kGroup = 8;   // entries per tree
    const size_t grouped = count / kGroup * kGroup;
    __m256i seenBits = _mm256_setzero_si256();
    for (size_t e = 0; e < grouped; e += kGroup) {
        const uint8_t* group = entries + e * kLevels;
        if (norms) {
            __m256i a[4], b[4];
            for (int p = 0; p < 4; ++p) {
                const __m256i* v = reinterpret_cast<const __m256i*>(group + p * 2 * kLevels);
                __m256i x[kPairVectors];
                for (int i = 0; i < kPairVectors; ++i) {
                    x[i] = _mm256_loadu_si256(v + i);
                    seenBits = _mm256_or_si256(seenBits, x[i]);
                }
                pairSums(group + p * 2 * kLevels, x, a[p], b[p]);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(norms + e), eightTotals(a, b));
        }
        for (size_t q = 0; q < queries.size(); ++q) {
            const __m256i* qv = reinterpret_cast<const __m256i*>(queries.twice(q));
            __m256i a[4], b[4];
            for (int p = 0; p < 4; ++p) pairSums(group + p * 2 * kLevels, qv, a[p], b[p]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dots + q * count + e), eightTotals(a, b));
        }
    }
    alignas(32) uint8_t bytes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), seenBits);
    for (const uint8_t byte : bytes) seen |= byte;
    portableBlock(entries + grouped * kLevels, count - grouped, queries, norms ? norms + grouped : nullptr,
                  dots + grouped, count, seen);
}

// Four sketch distances from their psadbw results (four 64-bit partial sums each): the
// partial sums of two columns share a 64-bit lane, then the lanes are added pairwise.
__attribute__((target("avx2"))) inline __m128i fourDistances(__m256i s0, __m256i s1, __m256i s2, __m256i s3)
{
    const __m256i ab = _mm256_or_si256(s0, _mm256_slli_epi64(s1, 32));
    const __m256i cd = _mm256_or_si256(s2, _mm256_slli_epi64(s3, 32));
    const __m256i sum = _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
    return _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
}

// Eight columns at a time in 32-bit lanes: distances are at most 32 x 35, so distance << 16
// and c16 (a + norms[j]) <= 65536 x 14112 both stay below 2^31 and signed comparisons are exact.
// The groups of eight of positions 0 .. count / 8 * 8 only.
__attribute__((target("avx2"))) size_t avx2NearGroups(const uint8_t* row, const uint8_t* sketches,
                                                      const uint16_t* norms, size_t count, uint32_t a, uint32_t c16,
                                                      uint32_t* out)
{
    const size_t grouped = count / 8 * 8;
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
    const __m256i va = _mm256_set1_epi32(int(a)), vc = _mm256_set1_epi32(int(c16)), one = _mm256_set1_epi32(1);
    size_t found = 0;
    for (size_t j = 0; j < grouped; j += 8) {
        const __m256i* y = reinterpret_cast<const __m256i*>(sketches + j * kSketchBytes);
        __m256i s[8];
        for (int k = 0; k < 8; ++k) s[k] = _mm256_sad_epu8(x, _mm256_loadu_si256(y + k));
        const __m256i distance = _mm256_slli_epi32(
            _mm256_set_m128i(fourDistances(s[4], s[5], s[6], s[7]), fourDistances(s[0], s[1], s[2], s[3])), 16);
        const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(norms + j)));
        const __m256i limit = _mm256_mullo_epi32(vc, _mm256_add_epi32(va, b));
        // distance <= limit  <=>  limit + 1 > distance
        unsigned mask = unsigned(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_add_epi32(limit, one), distance))));
        while (mask) {
            out[found++] = uint32_t(j + unsigned(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
    }
    return found;
}

__attribute__((target("avx2"))) size_t avx2Near(const uint8_t* row, const uint8_t* sketches, const uint16_t* norms,
                                                size_t count, uint32_t a, uint32_t c16, uint32_t* out)
{
    const size_t found = avx2NearGroups(row, sketches, norms, count, a, c16, out);
    return found + portableNear(row, sketches, norms, count, a, c16, out + found, count / 8 * 8);
}

#endif  // SEARCH_X86

#if SEARCH_VNNI
#define SEARCH_TARGET_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

// acc + the sums of four byte products in each 32-bit lane, x's bytes unsigned and y's signed
// (alike for levels 0..7). Written out because GCC 12 copies every accumulator of the
// intrinsic's loop into another register, and spills them, on each step.
SEARCH_TARGET_VNNI inline __m512i dpbusd(__m512i acc, __m512i x, __m512i y)
{
    __asm__("vpdpbusd {%2, %1, %0|%0, %1, %2}" : "+v"(acc) : "v"(x), "v"(y));
    return acc;
}

// In 32-bit lanes, the comparison straight into a mask: d den >= num (n - d) as
// d (num + den) >= num n, n the sum of both norms, the same as d <= n (x·y is at most half of
// x·x + y·y). Both sides are at most 7056 x 28224 < 2^31: signed comparisons are exact.
SEARCH_TARGET_VNNI inline uint32_t vnniAtLeastOf(__m512i d0, __m512i d1, __m512i n0, __m512i n1, uint32_t norm,
                                                 Score bar)
{
    const __m512i vn = _mm512_set1_epi32(int(norm)), vnum = _mm512_set1_epi32(int(bar.num));
    const __m512i vsum = _mm512_set1_epi32(int(bar.num + bar.den));
    const __mmask16 lo = _mm512_cmpge_epi32_mask(_mm512_mullo_epi32(d0, vsum),
                                                 _mm512_mullo_epi32(vnum, _mm512_add_epi32(n0, vn)));
    const __mmask16 hi = _mm512_cmpge_epi32_mask(_mm512_mullo_epi32(d1, vsum),
                                                 _mm512_mullo_epi32(vnum, _mm512_add_epi32(n1, vn)));
    return uint32_t(lo) | uint32_t(hi) << 16;
}

// Twelve queries at a time over both halves: 24 accumulators and the two vectors of four bins
// fit the 32 registers, the query's four bins broadcast from memory into each multiply-add.
// A 32-bit lane gathers 144 products of at most 7 x 7.
constexpr size_t kVnniQueriesPerPass = 12;

// The bar's test of the pass's queries, when masks is given: as vnniAtLeast.
struct PassBars {
    const uint32_t* norms;
    const uint32_t* queryNorms;
    const Score* bars;
    uint32_t* masks;
};

template <size_t kQueries>
SEARCH_TARGET_VNNI void vnniTilePass(const __m512i* t, const uint8_t* levels, uint32_t* dots, const PassBars& test)
{
    // Unrolled over the queries, so that the accumulators stay in registers.
    __m512i lo[kQueries], hi[kQueries];
#pragma GCC unroll 16
    for (size_t j = 0; j < kQueries; ++j) lo[j] = hi[j] = _mm512_setzero_si512();
    for (size_t k = 0; k < kLevels / 4; ++k) {
        const __m512i x0 = _mm512_load_si512(t + 2 * k), x1 = _mm512_load_si512(t + 2 * k + 1);
#pragma GCC unroll 16
        for (size_t j = 0; j < kQueries; ++j) {
            int32_t quad;
            std::memcpy(&quad, levels + j * kLevels + 4 * k, 4);
            const __m512i y = _mm512_set1_epi32(quad);
            lo[j] = dpbusd(lo[j], x0, y);
            hi[j] = dpbusd(hi[j], x1, y);
        }
    }
#pragma GCC unroll 16
    for (size_t j = 0; j < kQueries; ++j) {
        _mm512_storeu_si512(dots + j * kTileEntries, lo[j]);
        _mm512_storeu_si512(dots + j * kTileEntries + 16, hi[j]);
    }
    if (!test.masks) return;
    const __m512i n0 = _mm512_loadu_si512(test.norms), n1 = _mm512_loadu_si512(test.norms + 16);
#pragma GCC unroll 16
    for (size_t j = 0; j < kQueries; ++j) test.masks[j] = vnniAtLeastOf(lo[j], hi[j], n0, n1, test.queryNorms[j], test.bars[j]);
}

// The pass of n <= kQueries queries.
template <size_t kQueries>
SEARCH_TARGET_VNNI void vnniTilePassOf(size_t n, const __m512i* t, const uint8_t* levels, uint32_t* dots,
                                       const PassBars& test)
{
    if (n == kQueries) return vnniTilePass<kQueries>(t, levels, dots, test);
    if constexpr (kQueries > 1) vnniTilePassOf<kQueries - 1>(n, t, levels, dots, test);
}

SEARCH_TARGET_VNNI void vnniTileDots(const EntryTile& tile, const TileQueries& queries, uint32_t* dots,
                                     const PassBars& test)
{
    const __m512i* t = reinterpret_cast<const __m512i*>(tile.bytes);
    const size_t queryCount = queries.size();
    for (size_t q = 0; q < queryCount; q += kVnniQueriesPerPass) {
        // The last pass takes what is left.
        const size_t n = std::min(kVnniQueriesPerPass, queryCount - q);
        const PassBars part{test.norms, test.queryNorms + (test.masks ? q : 0), test.bars + (test.masks ? q : 0),
                            test.masks ? test.masks + q : nullptr};
        vnniTilePassOf<kVnniQueriesPerPass>(n, t, queries.levels(q), dots + q * kTileEntries, part);
    }
}

// The transposition 16 bytes of each entry at a time: a vector gathers the same four 32-bit
// words of entries g, g + 4, g + 8 and g + 12 (one to each 128-bit lane), and a 4 x 4
// transposition of four such vectors, lane by lane, leaves 32-bit word c of entries 0..15 in
// order in the c-th. Norms and the OR of the bytes come from the tile.
SEARCH_TARGET_VNNI void vnniMakeTile(const uint8_t* entries, size_t count, EntryTile& tile, uint32_t* norms,
                                     uint8_t& seen)
{
    alignas(64) uint8_t padded[kTileEntries * kLevels];
    if (count < kTileEntries) {   // the end of a range: missing entries are zero
        std::memset(padded, 0, sizeof padded);
        std::memcpy(padded, entries, count * kLevels);
        entries = padded;
    }
    __m512i* t = reinterpret_cast<__m512i*>(tile.bytes);
    __m512i bits = _mm512_setzero_si512();
    for (size_t h = 0; h < 2; ++h) {
        const uint8_t* half = entries + 16 * h * kLevels;
        __m512i norm = _mm512_setzero_si512();
        for (size_t m = 0; m < kLevels / 16; ++m) {
            const auto row = [&](size_t e) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(half + e * kLevels + 16 * m));
            };
            __m512i a[4];
            for (size_t g = 0; g < 4; ++g) {
                a[g] = _mm512_castsi128_si512(row(g));
                a[g] = _mm512_inserti32x4(a[g], row(g + 4), 1);
                a[g] = _mm512_inserti32x4(a[g], row(g + 8), 2);
                a[g] = _mm512_inserti32x4(a[g], row(g + 12), 3);
            }
            // The masked forms with every lane set: the plain ones of GCC 12's headers start from
            // an undefined vector, which -Wuninitialized reports.
            constexpr __mmask16 kAll32 = 0xFFFF;
            constexpr __mmask8 kAll64 = 0xFF;
            const __m512i t0 = _mm512_mask_unpacklo_epi32(a[0], kAll32, a[0], a[1]);
            const __m512i t1 = _mm512_mask_unpackhi_epi32(a[0], kAll32, a[0], a[1]);
            const __m512i t2 = _mm512_mask_unpacklo_epi32(a[2], kAll32, a[2], a[3]);
            const __m512i t3 = _mm512_mask_unpackhi_epi32(a[2], kAll32, a[2], a[3]);
            const __m512i c[4] = {_mm512_mask_unpacklo_epi64(t0, kAll64, t0, t2),
                                  _mm512_mask_unpackhi_epi64(t0, kAll64, t0, t2),
                                  _mm512_mask_unpacklo_epi64(t1, kAll64, t1, t3),
                                  _mm512_mask_unpackhi_epi64(t1, kAll64, t1, t3)};
            for (size_t w = 0; w < 4; ++w) {
                _mm512_store_si512(t + 2 * (4 * m + w) + h, c[w]);
                norm = dpbusd(norm, c[w], c[w]);
                bits = _mm512_or_si512(bits, c[w]);
            }
        }
        _mm512_storeu_si512(norms + 16 * h, norm);
    }
    alignas(64) uint8_t bytes[64];
    _mm512_store_si512(bytes, bits);
    for (const uint8_t byte : bytes) seen |= byte;
}

SEARCH_TARGET_VNNI uint32_t vnniAtLeast(const uint32_t* dots, const uint32_t* norms, uint32_t norm, uint32_t num,
                                        uint32_t den)
{
    return vnniAtLeastOf(_mm512_loadu_si512(dots), _mm512_loadu_si512(dots + 16), _mm512_loadu_si512(norms),
                         _mm512_loadu_si512(norms + 16), norm, {num, den});
}

// Sixteen sketches at a time, two to a vector: vpsadbw leaves each sketch's distance in four
// 64-bit pieces of at most 8 x 35. Four such vectors packed into 16-bit fields (no piece
// carries into the next: a sketch's distance is at most 32 x 35) are summed within each
// 256-bit half, and vpermt2w puts the sixteen distances in order. Then as avx2Near, in
// unsigned 32-bit lanes; the last group's missing sketches are masked off, so that the short
// ranges of the colour tree's leaves take no portable steps.
// The masked forms with every lane set, as in vnniMakeTile.
constexpr __mmask16 kAll32 = 0xFFFF;
constexpr __mmask8 kAll64 = 0xFF;

SEARCH_TARGET_VNNI inline __m512i vnniQuarterSums(__m512i v)
{
    v = _mm512_add_epi64(v, _mm512_maskz_shuffle_epi32(kAll32, v, _MM_PERM_BADC));
    return _mm512_add_epi64(v, _mm512_maskz_shuffle_i64x2(kAll64, v, v, _MM_SHUFFLE(2, 3, 0, 1)));
}

constexpr size_t kLongNear = 64;

SEARCH_TARGET_VNNI size_t vnniNear(const uint8_t* row, const uint8_t* sketches, const uint16_t* norms, size_t count,
                                   uint32_t a, uint32_t c16, uint32_t* out)
{
    const __m512i x = _mm512_maskz_broadcast_i64x4(kAll64, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)));
    const __m512i va = _mm512_set1_epi32(int(a)), vc = _mm512_set1_epi32(int(c16));
    const __m512i index = _mm512_set_epi16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // unused
                                           32 + 19, 32 + 3, 32 + 18, 32 + 2, 32 + 17, 32 + 1, 32 + 16, 32 + 0,
                                           19, 3, 18, 2, 17, 1, 16, 0);
    const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // Long ranges (the norm window's) go faster by avx2Near's groups of eight on this
    // machine's 256-bit units; what is left, a whole short range of the tree or less, here.
    size_t found = count >= kLongNear ? avx2NearGroups(row, sketches, norms, count, a, c16, out) : 0;
    for (size_t j = count >= kLongNear ? count / 8 * 8 : 0; j < count; j += 16) {
        const size_t left = std::min<size_t>(16, count - j);
        const __mmask16 valid = __mmask16((1u << left) - 1);
        const uint8_t* y = sketches + j * kSketchBytes;
        __m512i s[8];
        if (left == 16) {
            for (int k = 0; k < 8; ++k) s[k] = _mm512_sad_epu8(x, _mm512_loadu_si512(y + 64 * k));
        } else {
            for (size_t k = 0; k < 8; ++k) {
                // Bytes of the sketches 2k and 2k + 1 that exist.
                const __mmask64 bytes = (2 * k < left ? 0xFFFFFFFFull : 0) | (2 * k + 1 < left ? 0xFFFFFFFFull << 32 : 0);
                s[k] = _mm512_sad_epu8(x, _mm512_maskz_loadu_epi8(bytes, y + 64 * k));
            }
        }
        const __m512i v0 = vnniQuarterSums(_mm512_or_si512(
            _mm512_or_si512(s[0], _mm512_maskz_slli_epi64(kAll64, s[1], 16)),
            _mm512_or_si512(_mm512_maskz_slli_epi64(kAll64, s[2], 32), _mm512_maskz_slli_epi64(kAll64, s[3], 48))));
        const __m512i v1 = vnniQuarterSums(_mm512_or_si512(
            _mm512_or_si512(s[4], _mm512_maskz_slli_epi64(kAll64, s[5], 16)),
            _mm512_or_si512(_mm512_maskz_slli_epi64(kAll64, s[6], 32), _mm512_maskz_slli_epi64(kAll64, s[7], 48))));
        // Field f of the low half of v holds sketch 2f of its four vectors, of the high half 2f + 1.
        const __m512i distance = _mm512_maskz_slli_epi32(kAll32, 
            _mm512_maskz_cvtepu16_epi32(kAll32, _mm512_maskz_extracti64x4_epi64(0xF, _mm512_permutex2var_epi16(v0, index, v1), 0)), 16);
        const __m512i b = _mm512_maskz_cvtepu16_epi32(kAll32, _mm256_maskz_loadu_epi16(valid, norms + j));
        const __m512i limit = _mm512_mullo_epi32(vc, _mm512_add_epi32(va, b));
        const __mmask16 near = _mm512_mask_cmple_epu32_mask(valid, distance, limit);
        // Sixteen lanes stored from out + found, found <= j: within out's room for a whole group.
        const __m512i at = _mm512_add_epi32(lane, _mm512_set1_epi32(int(j)));
        if (left == 16) {
            _mm512_storeu_si512(out + found, _mm512_maskz_compress_epi32(near, at));
            found += size_t(__builtin_popcount(near));
        } else {
            for (unsigned mask = near; mask; mask &= mask - 1) out[found++] = uint32_t(j + unsigned(__builtin_ctz(mask)));
        }
    }
    return found;
}

// 144 bytes as two vectors and a masked quarter: three vpdpbusd, then the sixteen lanes summed.
SEARCH_TARGET_VNNI void vnniDotsOf(const uint8_t* x, const uint8_t* const* ys, size_t count, uint32_t* out)
{
    constexpr __mmask64 kTail = 0xFFFF;   // bytes 128 .. 143
    const __m512i x0 = _mm512_loadu_si512(x), x1 = _mm512_loadu_si512(x + 64), x2 = _mm512_maskz_loadu_epi8(kTail, x + 128);
    for (size_t k = 0; k < count; ++k) {
        const uint8_t* y = ys[k];
        __m512i sum = dpbusd(_mm512_setzero_si512(), x0, _mm512_loadu_si512(y));
        sum = dpbusd(sum, x1, _mm512_loadu_si512(y + 64));
        sum = dpbusd(sum, x2, _mm512_maskz_loadu_epi8(kTail, y + 128));
        const __m256i half = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xF, sum, 0),
                                              _mm512_maskz_extracti64x4_epi64(0xF, sum, 1));
        __m128i quarter = _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
        quarter = _mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0x4E));
        out[k] = uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0xB1))));
    }
}

// The processor has AVX-512 F, BW, VL and VNNI, and the system saves the mask and all 32
// 512-bit registers (XCR0 bits 1, 2, 5, 6 and 7).
bool vnniRuns()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const unsigned needB = (1u << 16) | (1u << 30) | (1u << 31);   // F, BW, VL
    if ((b & needB) != needB || !(c & (1u << 11))) return false;   // VNNI
    unsigned low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    (void)high;
    return (low & 0xE6) == 0xE6;
}
#endif  // SEARCH_VNNI

}  // namespace

void sketch(const uint8_t* levels, uint8_t* out)
{
    int at = 0;
    for (int r = 0; r < kSketchBytes; ++r) {
        const int run = r < 16 ? 5 : 4;
        uint32_t sum = 0;
        for (int i = 0; i < run; ++i) sum += levels[at++];
        out[r] = uint8_t(sum);
    }
}

void makeTile(DotKernel kernel, const uint8_t* entries, size_t count, EntryTile& tile, uint32_t* norms,
              uint8_t& seen)
{
#if SEARCH_VNNI
    if (kernel == DotKernel::Vnni) return vnniMakeTile(entries, count, tile, norms, seen);
#endif
#if SEARCH_X86
    if (kernel == DotKernel::Avx2) return avx2MakeTile(entries, count, tile, norms, seen);
#endif
    (void)kernel;
    portableMakeTile(entries, count, tile, norms, seen);
}

TileQueries::TileQueries(const uint8_t* levels, size_t count)
    : pairs_(count * kTileVectors), levels_(levels, levels + count * kLevels)
{
    for (size_t q = 0; q < count; ++q)
        for (size_t k = 0; k < kTileVectors; ++k) {
            const uint32_t pair = levels[q * kLevels + 2 * k] | uint32_t(levels[q * kLevels + 2 * k + 1]) << 8;
            pairs_[q * kTileVectors + k] = pair | pair << 16;
        }
}

void tileDots(DotKernel kernel, const EntryTile& tile, const TileQueries& queries, uint32_t* dots)
{
#if SEARCH_VNNI
    if (kernel == DotKernel::Vnni) return vnniTileDots(tile, queries, dots, {});
#endif
#if SEARCH_X86
    if (kernel == DotKernel::Avx2) return avx2TileDots(tile, queries, dots);
#endif
    (void)kernel;
    portableTileDots(tile, queries, dots);
}

void tileDotsAtLeast(DotKernel kernel, const EntryTile& tile, const TileQueries& queries, const uint32_t* norms,
                     const uint32_t* queryNorms, const Score* bars, uint32_t* dots, uint32_t* masks)
{
#if SEARCH_VNNI
    if (kernel == DotKernel::Vnni) return vnniTileDots(tile, queries, dots, {norms, queryNorms, bars, masks});
#endif
    tileDots(kernel, tile, queries, dots);
    for (size_t q = 0; q < queries.size(); ++q)
        masks[q] = tileAtLeast(kernel, dots + q * kTileEntries, norms, queryNorms[q], bars[q].num, bars[q].den);
}

uint32_t tileAtLeast(DotKernel kernel, const uint32_t* dots, const uint32_t* norms, uint32_t norm, uint32_t num,
                     uint32_t den)
{
#if SEARCH_VNNI
    if (kernel == DotKernel::Vnni) return vnniAtLeast(dots, norms, norm, num, den);
#endif
#if SEARCH_X86
    if (kernel == DotKernel::Avx2) return avx2AtLeast(dots, norms, norm, num, den);
#endif
    (void)kernel;
    return portableAtLeast(dots, norms, norm, num, den);
}

size_t nearSketches(DotKernel kernel, const uint8_t* row, const uint8_t* sketches, const uint16_t* norms,
                    size_t count, uint32_t a, uint32_t c16, uint32_t* out)
{
#if SEARCH_VNNI
    if (kernel == DotKernel::Vnni) return vnniNear(row, sketches, norms, count, a, c16, out);
#endif
#if SEARCH_X86
    if (usesAvx2(kernel)) return avx2Near(row, sketches, norms, count, a, c16, out);
#endif
    (void)kernel;
    return portableNear(row, sketches, norms, count, a, c16, out);
}

bool kernelRuns(DotKernel kernel)
{
    switch (kernel) {
    case DotKernel::Portable: return true;
#if SEARCH_X86
    case DotKernel::Avx2: return __builtin_cpu_supports("avx2");
#endif
#if SEARCH_VNNI
    case DotKernel::Vnni: {
        static const bool runs = __builtin_cpu_supports("avx2") && vnniRuns();
        return runs;
    }
#endif
    default: return false;
    }
}

DotKernel bestDotKernel()
{
    for (const DotKernel kernel : {DotKernel::Vnni, DotKernel::Avx2})
        if (kernelRuns(kernel)) return kernel;
    return DotKernel::Portable;
}

const char* kernelName(DotKernel kernel)
{
    switch (kernel) {
    case DotKernel::Avx2: return "avx2";
    case DotKernel::Vnni: return "avx512-vnni";
    default: return "portable";
    }
}

uint32_t dot(const uint8_t* x, const uint8_t* y)
{
    uint32_t sum = 0;
    for (int i = 0; i < kLevels; ++i) sum += uint32_t(x[i]) * y[i];
    return sum;
}

void dotsOf(DotKernel kernel, const uint8_t* x, const uint8_t* const* ys, size_t count, uint32_t* out)
{
#if SEARCH_VNNI
    if (kernel == DotKernel::Vnni) return vnniDotsOf(x, ys, count, out);
#endif
    (void)kernel;
    for (size_t k = 0; k < count; ++k) out[k] = dot(x, ys[k]);
}

QueryPack::QueryPack(const uint8_t* levels, size_t count) : twice_(count)
{
    for (size_t q = 0; q < count; ++q)
        for (int i = 0; i < 2 * kLevels; ++i) twice_[q].bytes[i] = levels[q * kLevels + i % kLevels];
}

uint8_t dotBlock(DotKernel kernel, const uint8_t* entries, size_t count, const QueryPack& queries, uint16_t* norms,
                 uint16_t* dots)
{
    uint8_t seen = 0;
#if SEARCH_X86
    if (usesAvx2(kernel)) {
        avx2Block(entries, count, queries, norms, dots, seen);
        return seen;
    }
#endif
    (void)kernel;
    portableBlock(entries, count, queries, norms, dots, count, seen);
    return seen;
}

}  // namespace search
