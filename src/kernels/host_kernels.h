#pragma once
// The host twins of the kernels, each computing a whole launch at once with the kernel's
// arithmetic and reduction order. Signatures as in kernel_table.h.
#include <cstddef>
#include <cstdint>

// Marks a host twin that also gets a version for wider vectors, chosen when the program starts
// on a processor that has them. Each lane does the scalar code's operations in its order, and
// with contraction off no version fuses a multiply and an add, so both give the same bits.
// The choice at start-up is an ifunc, which only ELF objects have; under the thread sanitizer
// the instrumented chooser would run before the sanitizer is ready.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
#define HOST_WIDE __attribute__((target_clones("avx2", "default")))
#else
#define HOST_WIDE
#endif

namespace host {
// The pieces of the sub-block sums for rows that arrive one at a time: add a kept row of
// 3 * width bytes onto one counter per byte, then turn a grid row's counters into its 80 sums.
// 16-bit counters hold up to 257 rows of 255.
void addRow(std::uint16_t* counters, const unsigned char* row, int bytes);
void addRow(std::uint32_t* counters, const unsigned char* row, int bytes);
void finishGridRow(const std::uint16_t* counters, int block_w, int* out);
// A grid row of one picture row (sub-blocks one pixel high): the row's bytes are the counters.
void finishGridRow(const unsigned char* row, int block_w, int* out);
void finishGridRow(const std::uint32_t* counters, int block_w, int* out);

// The sub-block sums from kept rows anywhere in memory: picture row y at top + y * rowStep
// (negative for rows kept bottom-up), width pixels of 3 bytes each.
void sumSubBlocks(const unsigned char* top, std::ptrdiff_t rowStep, int* g_odata, int block_w, int block_h, int width);

void initThresholds(float* thress);
void calcSubBlocks(const unsigned char* g_idata, int* g_odata, int n, bool nIsPow2, int block_w,
                   int block_h, int width);
void calcBlocks(const int* subBlocks, int* blocks, int num);
void RGBtoHSV(int* avg);
void RGBtoYUV(const int* rgb, int* yuv, int num);
void fuzzy10BinColourKernel(const int* avg, float* Sout);
void fuzzy24BinColourKernel1600x4(const int* HSV, float* SVfuzzy);
void applyMasks(const int* Ys, float* masked);
void create6BinTextureVectors(const float* masked, float* textureVector, const float* thress);
void create24BinColourVectors(const float* vector10bin, const float* vector3bin, float* vector24bin);
void createCEDD144bins(const float* colour, const float* texture, float* cedd);
void sum1600VectorsTO2(const float* Sin, float* out4vectors);
// create24BinColourVectors, createCEDD144bins and sum1600VectorsTO2 in one pass, without the
// block vectors in between: the same out4vectors, bit for bit.
void sumColourTextureVectors(const float* vector10bin, const float* vector3bin, const float* texture,
                             float* out4vectors);
void sum2VectorsTO1(const float* Sin, float* out);
void sum144binsTO1(float* Sin);
void applyQuant(const float* cedd, const float* lims, int* quanted);
}  // namespace host
