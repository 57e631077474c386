#include "collection/decoders/jpeg_means.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>   // before jpeglib.h, which needs FILE
#include <cstring>
#include <memory>

#include <jpeglib.h>

#include "platform/platform.h"

namespace jpegmeans {

namespace {

constexpr int kFastBits = 10;
constexpr std::size_t kPieceBytes = std::size_t(64) << 10;   // the least a piece is worth a thread
constexpr int kMostPieces = 16;
constexpr int kMostThreads = 8;
// Block starts a piece keeps for the decoder from the start to meet: the two fall into step
// within a few blocks, and a piece never met is decoded again from the start's side.
constexpr std::size_t kStartsKept = 4096;
// Codes no table has that a piece passes over before it gives up: falling into step takes a
// few; more are broken data, which would otherwise be tried at every bit of the piece (seconds
// for a file the library refuses at its first bad code).
constexpr std::size_t kMostFaults = 1024;
// Blocks decoded from the start's side at most (as bytesFor counts them); more, as when codes
// never fall into step, and the library decodes the file.
constexpr std::size_t kMostOwnBlocks = 16 * 4096;
// Zeros after the data: a block begun before the end reads at most 64 codes of 16 bits and 64
// values of 15 bits past it, with an 8-byte load at the last.
constexpr std::size_t kPad = 64 * 31 / 8 + 16;
// Bit positions are kept in 32 bits.
constexpr std::uint64_t kMostDataBytes = std::uint64_t(1) << 28;
constexpr std::size_t kNone = ~std::size_t(0);

struct Huffman {
    std::uint16_t fast[1 << kFastBits];   // (length << 8) | symbol; 0: a longer code
    std::int32_t maxCode[17];             // the largest code of each length, -1: none
    std::int32_t offset[17];              // a code of that length is symbol code + offset
    std::uint8_t symbols[256];

    // Built as the library builds it, refusing what it refuses.
    bool make(const JHUFF_TBL* table, bool dc)
    {
        if (!table) return false;
        int count = 0;
        for (int l = 1; l <= 16; ++l) count += table->bits[l];
        if (count > 256) return false;
        std::memcpy(symbols, table->huffval, sizeof symbols);
        if (dc)
            for (int i = 0; i < count; ++i)
                if (symbols[i] > 15) return false;
        std::memset(fast, 0, sizeof fast);
        std::int32_t code = 0;
        int k = 0;
        for (int l = 1; l <= 16; ++l) {
            const int n = table->bits[l];
            offset[l] = k - code;
            // The codes of a length must fit in it with one left over (the library's rule),
            // before any of them is placed.
            if (code + n >= (std::int32_t(1) << l)) return false;
            for (int i = 0; i < n; ++i, ++code, ++k)
                if (l <= kFastBits) {
                    const int first = code << (kFastBits - l);
                    for (int r = 0; r < (1 << (kFastBits - l)); ++r)
                        fast[first + r] = std::uint16_t((l << 8) | symbols[k]);
                }
            maxCode[l] = n ? code - 1 : -1;
            code <<= 1;
        }
        return true;
    }

    // The symbol whose code begins w (the next bits at its top); length 0 when none does.
    int decode(std::uint64_t w, int& length) const
    {
        const std::uint16_t e = fast[w >> (64 - kFastBits)];
        if (e) {
            length = e >> 8;
            return e & 255;
        }
        const std::int32_t bits = std::int32_t(w >> 48);
        for (int l = kFastBits + 1; l <= 16; ++l) {
            const std::int32_t c = bits >> (16 - l);
            if (c <= maxCode[l]) {
                length = l;
                return symbols[c + offset[l]];
            }
        }
        length = 0;
        return 0;
    }
};

// The 64 bits from bit p on, the first at the top.
inline std::uint64_t peek(const unsigned char* d, std::uint64_t p)
{
    std::uint64_t w;
    std::memcpy(&w, d + (p >> 3), 8);
    return __builtin_bswap64(w) << (p & 7);
}

// A chroma block of a 4:2:0 file gives four samples, as the library's 2 x 2 transform does:
// the mean of each quarter of the block. Of the coefficients only those of the frequencies 0,
// 1, 3, 5 and 7 on both axes count (the even ones average to nothing over half a block); the
// quarter to the right flips the sign of those odd across, the lower one of those odd down.
struct Quarters {
    std::int64_t weight[64] = {};   // by zigzag position: dequantised coefficient to 1/65536 level
    std::uint8_t odd[64] = {};      // bit 0: odd across, bit 1: odd down; 4: not counted

    void make(const std::uint16_t* quant)   // in natural order
    {
        static const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
        // The mean over a half (x = 0..3) of basis function u of the 8-point inverse transform.
        double half[8];
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int x = 0; x < 4; ++x) sum += std::cos(double((2 * x + 1) * u) * 3.14159265358979323846 / 16.0);
            half[u] = (u == 0 ? 0.70710678118654752440 : 1.0) / 2.0 * sum / 4.0;
        }
        for (int k = 0; k < 64; ++k) {
            const int n = kZigzag[k], u = n % 8, v = n / 8;
            const bool counted = (u == 0 || u % 2 == 1) && (v == 0 || v % 2 == 1);
            odd[k] = counted ? std::uint8_t((u % 2) | (v % 2) << 1) : 4;
            weight[k] = counted ? std::llround(half[u] * half[v] * 65536.0) * std::int64_t(quant[n]) : 0;
        }
    }
};

struct Tables {
    const Huffman* dc;
    const Huffman* ac;
    const Quarters* quarters;   // a 4:2:0 chroma block's; null: the block's mean alone
};

// The next bits from bit p, kept in a register: at least 32 of them before each code and its
// value are taken.
struct Bits {
    const unsigned char* d;
    std::uint64_t p;      // the first bit not taken
    std::uint64_t word;   // from p on, at the top
    int left;             // bits of word that are the data's
    Bits(const unsigned char* data, std::uint64_t at) : d(data), p(at) { load(); }
    void load()
    {
        word = peek(d, p);
        left = 64 - int(p & 7);
    }
    void need() { if (left < 32) load(); }
    void take(int n)
    {
        word <<= n;
        left -= n;
        p += std::uint64_t(n);
    }
    std::uint32_t top(int n) const { return std::uint32_t(word >> (64 - n)); }   // n 1..31
};

// One block from bit p: its DC difference, p moved past it; false at a code no table has.
// The AC codes are only passed over, counted as the library counts them (a run past the end
// of the block ends it, as there), but for a block that gives quarters: there the AC part of
// each quarter's mean, in sixteenths of a level, goes to quarter.
inline bool decodeBlock(const unsigned char* d, std::uint64_t& p, const Tables& t, int& diff, std::int16_t* quarter)
{
    Bits bits(d, p);
    int length;
    const int s = t.dc->decode(bits.word, length);
    if (!length) return false;
    bits.take(length);
    diff = 0;
    if (s) {
        const std::uint32_t v = bits.top(s);
        bits.take(s);
        diff = v < (1u << (s - 1)) ? int(v) - (1 << s) + 1 : int(v);
    }
    if (!t.quarters) {
        for (int k = 1; k < 64; ++k) {
            bits.need();
            const int rs = t.ac->decode(bits.word, length);
            if (!length) return false;
            const int r = rs >> 4, size = rs & 15;
            bits.take(length + size);
            if (size) {
                k += r;
            } else {
                if (r != 15) break;
                k += 15;
            }
        }
        p = bits.p;
        return true;
    }
    std::int64_t sums[4] = {};
    const Quarters& q = *t.quarters;
    for (int k = 1; k < 64; ++k) {
        bits.need();
        const int rs = t.ac->decode(bits.word, length);
        if (!length) return false;
        const int r = rs >> 4, size = rs & 15;
        bits.take(length);
        if (size) {
            k += r;
            const std::uint32_t v = bits.top(size);
            bits.take(size);
            if (k < 64 && q.odd[k] != 4) {
                const int value = v < (1u << (size - 1)) ? int(v) - (1 << size) + 1 : int(v);
                const std::int64_t w = q.weight[k] * value;
                const int odd = q.odd[k];
                sums[0] += w;
                sums[1] += odd & 1 ? -w : w;
                sums[2] += odd & 2 ? -w : w;
                sums[3] += odd == 1 || odd == 2 ? -w : w;
            }
        } else {
            if (r != 15) break;
            k += 15;
        }
    }
    p = bits.p;
    for (int i = 0; i < 4; ++i) {
        const std::int64_t sixteenths = (sums[i] + 2048) >> 12;
        quarter[i] = std::int16_t(std::clamp<std::int64_t>(sixteenths, -32767, 32767));
    }
    return true;
}

// What the scan is made of: the blocks of one MCU in order, and where each goes.
struct Layout {
    int components = 0;             // 1 or 3, in the frame's order Y, Cb, Cr
    int hMax = 1, vMax = 1;
    std::uint32_t across = 0, down = 0;   // MCUs
    int perMcu = 0;                 // blocks
    int blockComponent[10] = {};    // of each block of an MCU: the frame's component
    int blockX[10] = {}, blockY[10] = {};   // its place within the MCU, in that component's blocks
    int h[3] = {}, v[3] = {};       // each component's blocks per MCU
    int quant[3] = {};              // its DC quantisation step
    bool quarters = false;          // 4:2:0: the chroma blocks give quarters
    std::uint64_t blocks() const { return std::uint64_t(across) * down * std::uint64_t(perMcu); }
};

bool layoutOf(const jpeg_decompress_struct& c, Layout& l)
{
    if (c.progressive_mode || c.arith_code || c.data_precision != 8 || c.restart_interval != 0) return false;
    if (c.comps_in_scan != c.num_components) return false;
    if (!(c.num_components == 1 && c.jpeg_color_space == JCS_GRAYSCALE) &&
        !(c.num_components == 3 && c.jpeg_color_space == JCS_YCbCr))
        return false;
    if (c.image_width == 0 || c.image_height == 0) return false;
    l.components = c.num_components;
    for (int i = 0; i < c.num_components; ++i) {
        const JQUANT_TBL* q = c.comp_info[i].quant_tbl_no >= 0 && c.comp_info[i].quant_tbl_no < NUM_QUANT_TBLS
                                  ? c.quant_tbl_ptrs[c.comp_info[i].quant_tbl_no]
                                  : nullptr;
        if (!q) return false;
        // Steps past 32767 the library's build may multiply as negative 16-bit numbers.
        for (int k = 0; k < DCTSIZE2; ++k)
            if (q->quantval[k] > 32767) return false;
        l.quant[i] = q->quantval[0];
    }
    if (c.num_components == 1) {
        l.hMax = l.vMax = 1;
        l.h[0] = l.v[0] = 1;
        l.across = (c.image_width + 7) / 8;
        l.down = (c.image_height + 7) / 8;
        l.perMcu = 1;
        l.blockComponent[0] = 0;
        return true;
    }
    l.hMax = c.comp_info[0].h_samp_factor;
    l.vMax = c.comp_info[0].v_samp_factor;
    if (l.hMax < 1 || l.hMax > 2 || l.vMax < 1 || l.vMax > 2) return false;
    // The luminance at most twice as fine as the chroma, both chroma components alike.
    for (int i = 0; i < 3; ++i) {
        l.h[i] = c.comp_info[i].h_samp_factor;
        l.v[i] = c.comp_info[i].v_samp_factor;
        if (i > 0 && (l.h[i] != 1 || l.v[i] != 1)) return false;
    }
    l.quarters = l.hMax == 2 && l.vMax == 2;
    l.across = (c.image_width + 8 * l.hMax - 1) / (8 * l.hMax);
    l.down = (c.image_height + 8 * l.vMax - 1) / (8 * l.vMax);
    bool seen[3] = {};
    for (int s = 0; s < c.comps_in_scan; ++s) {
        const jpeg_component_info* comp = c.cur_comp_info[s];
        if (!comp) return false;
        const int i = comp->component_index;
        if (i < 0 || i > 2 || seen[i]) return false;   // each component once: at most 6 blocks an MCU
        seen[i] = true;
        for (int y = 0; y < l.v[i]; ++y)
            for (int x = 0; x < l.h[i]; ++x) {
                l.blockComponent[l.perMcu] = i;
                l.blockX[l.perMcu] = x;
                l.blockY[l.perMcu] = y;
                ++l.perMcu;
            }
    }
    return l.perMcu <= 6;
}

// A stretch of the scan's bytes with the stuffed zeros taken out, written at its own offset
// of out (never longer than it was); it ends where the scan does, at a marker.
struct Stretch {
    std::size_t from = 0, to = 0, length = 0;
    int end = 0;   // 1: the end marker, -1: another marker or the file cut short, 0: neither
};

void unstuff(const unsigned char* raw, std::size_t bytes, unsigned char* out, Stretch& s)
{
    std::size_t i = s.from, n = s.from;
    while (i < s.to) {
        const unsigned char b = raw[i++];
        if (b != 0xFF) {
            out[n++] = b;
            continue;
        }
        std::size_t j = i;
        while (j < bytes && raw[j] == 0xFF) ++j;   // fill bytes before a marker
        if (j >= bytes) {
            s.end = -1;
            break;
        }
        if (raw[j] == 0) {
            out[n++] = 0xFF;
            i = j + 1;
            continue;
        }
        s.end = raw[j] == JPEG_EOI ? 1 : -1;
        break;
    }
    s.length = n - s.from;
}

// Runs task(0 .. count - 1) on up to threads threads, this one among them.
void runTasks(int count, int threads, const std::function<void(int)>& task)
{
    std::atomic<int> next{0};
    const auto work = [&](int) {
        for (int i; (i = next.fetch_add(1)) < count;) task(i);
    };
    platform::ThreadGroup helpers;
    if (threads > 1) helpers.start(std::min(threads, count) - 1, work);
    work(-1);
    helpers.join();
}

// Where the pieces keep their blocks: chunks of kChunkBlocks taken as a piece needs them, so
// that a piece of smooth picture, many blocks to the byte, has room as much as one of detail.
// Together the pieces keep little more than the scan's blocks (each decodes a few before it
// falls into step, and leaves one chunk part filled); a piece that finds none left stops, and
// the decoder from the start decodes its part.
constexpr std::size_t kChunkBlocks = 4096;
struct Pool {
    std::unique_ptr<std::int16_t[]> diffs;      // a DC difference of each block
    std::unique_ptr<std::int16_t[]> quarters;   // four of each, when the blocks give them
    std::size_t chunks = 0;
    std::atomic<std::size_t> next{0};
};

// A piece of the data and what its decoder found there, begun as if a block of the MCU's first
// kind started at its first bit.
struct Piece {
    std::uint64_t startBit = 0, stopBit = 0;   // blocks are begun before stopBit
    std::vector<std::uint32_t> chunks;         // of the pool, in order; room for all of them
    std::uint32_t* starts = nullptr;           // of the first kStartsKept blocks: their first bit
    std::uint8_t* kinds = nullptr;             //   and their place in the MCU
    std::size_t count = 0;
    std::uint64_t endBit = 0;                  // where the block after the last began
    int endKind = 0;
    // The last block whose decoding met a code no table has, passed over a bit at a time: the
    // blocks kept from it on followed a fault (kNone: none did).
    std::size_t lastFault = kNone;

    std::size_t slot(std::size_t block) const { return std::size_t(chunks[block / kChunkBlocks]) * kChunkBlocks + block % kChunkBlocks; }
};

void decodePiece(Piece& piece, Pool& pool, const unsigned char* d, std::uint64_t endBits, const Tables* tables, int perMcu)
{
    std::uint64_t p = piece.startBit;
    int kind = 0;
    std::size_t count = 0, room = 0;   // blocks the chunks taken hold
    std::int16_t unused[4];
    std::size_t faults = 0;
    while (p < piece.stopBit && p < endBits) {
        if (count == room) {
            const std::size_t chunk = pool.next.fetch_add(1);
            if (chunk >= pool.chunks) break;
            piece.chunks.push_back(std::uint32_t(chunk));   // reserved: never allocates
            room += kChunkBlocks;
        }
        const std::size_t at = piece.slot(count);
        std::uint64_t q = p;
        int diff;
        if (!decodeBlock(d, q, tables[kind], diff, pool.quarters ? &pool.quarters[4 * at] : unused)) {
            piece.lastFault = count;
            if (++faults > kMostFaults) break;
            ++p;
            kind = 0;
            continue;
        }
        if (q > endBits) break;
        if (count < kStartsKept) {
            piece.starts[count] = std::uint32_t(p);
            piece.kinds[count] = std::uint8_t(kind);
        }
        pool.diffs[at] = std::int16_t(diff);
        ++count;
        p = q;
        kind = kind + 1 == perMcu ? 0 : kind + 1;
    }
    piece.count = count;
    piece.endBit = p;
    piece.endKind = kind;
}

// The library keeps a coefficient in 16 bits, and its range limit wraps a sample far outside
// 0..255 (beyond 512 levels off) instead of clamping it: only broken data goes there, and
// such a block leaves the file to the library.
inline bool inCoefficient(std::int64_t dc) { return dc >= -32768 && dc <= 32767; }
inline bool sampleOf(std::int64_t dc, int quant, unsigned char& sample)
{
    const std::int64_t v = (dc * quant + 4) >> 3;
    if (!inCoefficient(dc) || v < -512 || v > 511) return false;
    sample = static_cast<unsigned char>(v < -128 ? 0 : v > 127 ? 255 : v + 128);
    return true;
}

inline unsigned char clamp255(int v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

bool eligible(const jpeg_decompress_struct& cinfo)
{
    Layout l;
    return layoutOf(cinfo, l);
}

std::uint64_t bytesFor(const jpeg_decompress_struct& cinfo, std::uint64_t dataBytes)
{
    Layout l;
    if (!layoutOf(cinfo, l)) return 0;
    const std::uint64_t blocks = l.blocks();
    const std::uint64_t pieces = std::clamp<std::uint64_t>(dataBytes / kPieceBytes, 1, kMostPieces);
    const std::uint64_t perBlock = l.quarters ? 10 : 2;   // a DC difference, and quarters
    const std::uint64_t pooled = (blocks + kChunkBlocks - 1) / kChunkBlocks * kChunkBlocks + (pieces + 2) * kChunkBlocks;
    return dataBytes + kPad                                       // the data unstuffed
           + perBlock * pooled                                    // the pieces' blocks
           + pieces * (5 * kStartsKept + 4 * pooled / kChunkBlocks)   // their starts and chunks
           + perBlock * std::uint64_t(kMostOwnBlocks)             // blocks decoded from the start (usually few)
           + (l.quarters ? 3 : 1) * blocks                        // the samples
           + 3 * std::uint64_t((cinfo.image_width + 7) / 8) + sizeof(Huffman) * 4;
}

bool decode(const jpeg_decompress_struct& cinfo, const unsigned char* raw, std::size_t bytes,
            const std::function<void(std::uint32_t v, const unsigned char* bgr)>& row)
{
    Layout l;
    if (!layoutOf(cinfo, l) || bytes >= kMostDataBytes) return false;
    // Tables of the scan's components, refused as the library refuses them.
    Huffman huffman[2 * NUM_HUFF_TBLS];   // DC, then AC
    Quarters quarters[3];                 // of the chroma components
    Tables tables[10];
    {
        bool made[2 * NUM_HUFF_TBLS] = {};
        for (int s = 0; s < cinfo.comps_in_scan; ++s) {
            const jpeg_component_info* comp = cinfo.cur_comp_info[s];
            const int dcNo = comp->dc_tbl_no, acNo = comp->ac_tbl_no;
            if (dcNo < 0 || dcNo >= NUM_HUFF_TBLS || acNo < 0 || acNo >= NUM_HUFF_TBLS) return false;
            if (!made[dcNo] && !huffman[dcNo].make(cinfo.dc_huff_tbl_ptrs[dcNo], true)) return false;
            if (!made[NUM_HUFF_TBLS + acNo] && !huffman[NUM_HUFF_TBLS + acNo].make(cinfo.ac_huff_tbl_ptrs[acNo], false))
                return false;
            made[dcNo] = made[NUM_HUFF_TBLS + acNo] = true;
        }
        int block = 0;
        for (int s = 0; s < cinfo.comps_in_scan; ++s) {
            const jpeg_component_info* comp = cinfo.cur_comp_info[s];
            const int n = l.components == 1 ? 1 : l.h[comp->component_index] * l.v[comp->component_index];
            const bool chroma = l.quarters && comp->component_index > 0;
            if (chroma) {
                const JQUANT_TBL* q = cinfo.quant_tbl_ptrs[comp->quant_tbl_no];   // there: layoutOf looked
                quarters[comp->component_index].make(q->quantval);
            }
            for (int k = 0; k < n; ++k)
                tables[block++] = {&huffman[comp->dc_tbl_no], &huffman[NUM_HUFF_TBLS + comp->ac_tbl_no],
                                   chroma ? &quarters[comp->component_index] : nullptr};
        }
    }

    const int threads = std::min({int(std::clamp<std::size_t>(bytes / kPieceBytes, 1, kMostPieces)), platform::usableCores(), kMostThreads});
    // The stuffed zeros taken out, in stretches at once, then the stretches moved together.
    std::unique_ptr<unsigned char[]> unstuffed(new unsigned char[bytes + kPad]);
    unsigned char* d = unstuffed.get();
    std::uint64_t dataBytes = 0;
    {
        std::vector<Stretch> stretches(static_cast<std::size_t>(threads));
        std::size_t from = 0;
        for (int t = 0; t < threads; ++t) {
            Stretch& s = stretches[std::size_t(t)];
            s.from = from;
            std::size_t to = t + 1 == threads ? bytes : std::max(from, bytes / std::size_t(threads) * std::size_t(t + 1));
            while (to < bytes && to > 0 && raw[to - 1] == 0xFF) ++to;   // no stretch begins inside a marker
            s.to = to;
            from = to;
        }
        runTasks(threads, threads, [&](int t) { unstuff(raw, bytes, d, stretches[std::size_t(t)]); });
        bool ended = false;
        for (const Stretch& s : stretches) {
            std::memmove(d + dataBytes, d + s.from, s.length);
            dataBytes += s.length;
            if (s.end == -1) return false;
            if (s.end == 1) {
                ended = true;
                break;
            }
        }
        if (!ended) return false;
        std::memset(d + dataBytes, 0, kPad);
    }
    const std::uint64_t endBits = 8 * dataBytes;
    const std::uint64_t total = l.blocks();

    const int pieceCount = int(std::clamp<std::uint64_t>(dataBytes / kPieceBytes, 1, kMostPieces));
    Pool pool;
    pool.chunks = std::size_t((total + kChunkBlocks - 1) / kChunkBlocks) + std::size_t(pieceCount) + 2;
    // Left as they come: each is written before it is read.
    pool.diffs.reset(new std::int16_t[pool.chunks * kChunkBlocks]);
    if (l.quarters) pool.quarters.reset(new std::int16_t[4 * pool.chunks * kChunkBlocks]);
    std::vector<Piece> pieces(static_cast<std::size_t>(pieceCount));
    std::unique_ptr<std::uint32_t[]> pieceStarts(new std::uint32_t[std::size_t(pieceCount) * kStartsKept]);
    std::unique_ptr<std::uint8_t[]> pieceKinds(new std::uint8_t[std::size_t(pieceCount) * kStartsKept]);
    for (int i = 0; i < pieceCount; ++i) {
        Piece& piece = pieces[std::size_t(i)];
        piece.startBit = 8 * (dataBytes * std::uint64_t(i) / std::uint64_t(pieceCount));
        piece.stopBit = i + 1 == pieceCount ? endBits : 8 * (dataBytes * std::uint64_t(i + 1) / std::uint64_t(pieceCount));
        piece.chunks.reserve(pool.chunks);
        piece.starts = pieceStarts.get() + std::size_t(i) * kStartsKept;
        piece.kinds = pieceKinds.get() + std::size_t(i) * kStartsKept;
    }
    runTasks(pieceCount, threads, [&](int i) { decodePiece(pieces[std::size_t(i)], pool, d, endBits, tables, l.perMcu); });

    // The pieces joined in order, from the start, whose state is known: where a piece's
    // decoder began a block at the bit the decoder from the start reached, for the same kind
    // of block, the piece's blocks from there on are the scan's; until then, and for a piece
    // never met, the blocks are decoded here. The scan's blocks are then runs, in order, of
    // the pieces' blocks and of those decoded here.
    struct Run {
        const Piece* piece;   // null: decoded here, from own
        std::size_t from, n;
    };
    std::vector<Run> runs;
    std::vector<std::int16_t> ownDiffs, ownQuarters;
    std::uint64_t at = 0, p = 0;
    int kind = 0;
    // Decodes the block at p here; false when the data are at fault or end before it does.
    const auto decodeHere = [&] {
        std::uint64_t q = p;
        int diff;
        std::int16_t quarter[4] = {};
        if (p >= endBits || ownDiffs.size() >= kMostOwnBlocks || !decodeBlock(d, q, tables[kind], diff, quarter) || q > endBits)
            return false;
        if (runs.empty() || runs.back().piece) runs.push_back({nullptr, ownDiffs.size(), 0});
        ++runs.back().n;
        ownDiffs.push_back(std::int16_t(diff));
        if (l.quarters) ownQuarters.insert(ownQuarters.end(), quarter, quarter + 4);
        ++at;
        p = q;
        kind = kind + 1 == l.perMcu ? 0 : kind + 1;
        return true;
    };
    for (const Piece& piece : pieces) {
        std::size_t j = 0;
        const std::size_t kept = std::min(piece.count, kStartsKept);
        while (at < total && p < piece.stopBit) {
            while (j < kept && piece.starts[j] < p) ++j;
            if (j < kept && piece.starts[j] == p && piece.kinds[j] == kind) {
                if (piece.lastFault != kNone && piece.lastFault > j) return false;
                const std::uint64_t n = std::min<std::uint64_t>(piece.count - j, total - at);
                runs.push_back({&piece, j, std::size_t(n)});
                at += n;
                p = piece.endBit;
                kind = piece.endKind;
                break;
            }
            if (!decodeHere()) return false;
        }
    }
    // The last piece stopped at the end of the data or of the pool; what is left is decoded here.
    while (at < total)
        if (!decodeHere()) return false;
    unstuffed.reset();

    // Each block's mean as the library's eighth-size inverse transform gives it, by component
    // (a 4:2:0 chroma block's four quarters as its 2 x 2 transform gives them, to a level).
    std::vector<unsigned char> samples[3];
    std::uint32_t gridW[3] = {}, gridH[3] = {};
    for (int c = 0; c < l.components; ++c) {
        const std::uint32_t split = l.quarters && c > 0 ? 2 : 1;
        gridW[c] = l.across * std::uint32_t(l.h[c]) * split;
        gridH[c] = l.down * std::uint32_t(l.v[c]) * split;
        samples[c].resize(std::size_t(gridW[c]) * gridH[c]);
    }
    std::int64_t dc[3] = {};
    std::uint32_t mx = 0, my = 0;
    int b = 0;   // the block's place in its MCU
    for (const Run& run : runs)
        for (std::size_t k = run.from; k < run.from + run.n; ++k) {
            const std::size_t at = run.piece ? run.piece->slot(k) : k;
            const std::int16_t* quarter = !l.quarters ? nullptr
                                          : run.piece ? &pool.quarters[4 * at]
                                                      : &ownQuarters[4 * at];
            const int c = l.blockComponent[b];
            dc[c] += run.piece ? pool.diffs[at] : ownDiffs[at];
            const std::uint32_t x = mx * std::uint32_t(l.h[c]) + std::uint32_t(l.blockX[b]);
            const std::uint32_t y = my * std::uint32_t(l.v[c]) + std::uint32_t(l.blockY[b]);
            if (l.quarters && c > 0) {
                if (!inCoefficient(dc[c])) return false;
                const std::int64_t mean = 2 * dc[c] * l.quant[c];   // sixteenths of a level
                for (int i = 0; i < 4; ++i) {
                    // Short of where the library's sample would wrap, with room for the rounding
                    // that parts the two.
                    const std::int64_t level = (mean + quarter[i] + 8) >> 4;
                    if (quarter[i] <= -32767 || quarter[i] >= 32767 || level < -448 || level > 447) return false;
                    const std::int64_t v = level + 128;
                    samples[c][std::size_t(2 * y + std::uint32_t(i / 2)) * gridW[c] + 2 * x + std::uint32_t(i % 2)] =
                        static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
                }
            } else {
                if (!sampleOf(dc[c], l.quant[c], samples[c][std::size_t(y) * gridW[c] + x])) return false;
            }
            if (++b == l.perMcu) {
                b = 0;
                if (++mx == l.across) {
                    mx = 0;
                    ++my;
                }
            }
        }
    pool.diffs.reset();
    pool.quarters.reset();

    const std::uint32_t width = (cinfo.image_width + 7) / 8, height = (cinfo.image_height + 7) / 8;
    std::vector<unsigned char> out(3 * std::size_t(width));
    if (l.components == 1) {
        for (std::uint32_t y = 0; y < height; ++y) {
            const unsigned char* s = &samples[0][std::size_t(y) * gridW[0]];
            for (std::uint32_t x = 0; x < width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = s[x];
            row(y, out.data());
        }
        return true;
    }
    // Chroma of 4:2:2 and 4:4:0 repeated over the two pixels it covers, as the library does in
    // eighths (its smooth upsampling is only for blocks of more than one pixel; 4:2:0 has a
    // sample for each pixel), then YCbCr to RGB in the library's fixed point (16 bits, rounded).
    const std::uint32_t ratioAcross = l.quarters ? 1 : std::uint32_t(l.hMax), ratioDown = l.quarters ? 1 : std::uint32_t(l.vMax);
    constexpr int kHalf = 1 << 15;
    for (std::uint32_t y = 0; y < height; ++y) {
        const unsigned char* luma = &samples[0][std::size_t(y) * gridW[0]];
        const unsigned char* cbRow = &samples[1][std::size_t(y / ratioDown) * gridW[1]];
        const unsigned char* crRow = &samples[2][std::size_t(y / ratioDown) * gridW[2]];
        for (std::uint32_t x = 0; x < width; ++x) {
            const int cb = cbRow[x / ratioAcross] - 128, cr = crRow[x / ratioAcross] - 128;
            const int yv = luma[x];
            const int red = yv + ((91881 * cr + kHalf) >> 16);
            const int green = yv + ((-22554 * cb + kHalf - 46802 * cr) >> 16);
            const int blue = yv + ((116130 * cb + kHalf) >> 16);
            out[3 * x] = clamp255(blue);
            out[3 * x + 1] = clamp255(green);
            out[3 * x + 2] = clamp255(red);
        }
        row(y, out.data());
    }
    return true;
}

}  // namespace jpegmeans
