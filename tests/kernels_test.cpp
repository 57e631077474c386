// The descriptor arithmetic, stage by stage, on the host executor's twins. The CUDA sources
// are held to the same results by the parity tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "device/host_image.h"
#include "device/runtime_host.h"
#include "engine/workspace.h"
#include "kernels/color_math.h"
#include "kernels/host_kernels.h"
#include "kernels/kernel_table.h"
#ifndef _WIN32
#include "support/emulated_runtime.h"   // the harness runs on POSIX fibers, so not in the Windows suite
#endif

namespace {

std::string at(int i) { return "index " + std::to_string(i); }

// Gives the float's exact bit pattern through memcpy, which avoids the undefined behaviour of
// reading it through an integer pointer. Compared this way, two sums that differ only in the last
// bit are unequal.
std::uint32_t bitsOf(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// A single-colour picture makes every expected sum known in advance, so one check covers all 6400
// sub-blocks and 1600 blocks. The sizes mix counts n that are powers of two with others, because
// calcSubBlocks is told which kind it has.
TEST(SubBlockSums, UniformRedForEveryThreadCount)
{
    // n = 1, 2, 3, 6, 108 and 1024; the dropped columns and rows never reach the device image.
    const struct { unsigned w, h; } kSizes[] = {{80, 80}, {160, 80}, {240, 80}, {240, 160}, {1024, 768}, {2560, 2560}};
    for (const auto& size : kSizes) {
        const ImageGeometry g = imageGeometry(size.w, size.h);
        SCOPED_TRACE("n = " + std::to_string(g.n));
        // 19200 * n bytes are 80 by 80 sub-blocks of n pixels, three bytes each. The results hold
        // three ints for each sub-block and each block. They start at -1, so an entry that is
        // never written fails the checks.
        std::vector<unsigned char> image(std::size_t(19200) * g.n);
        for (std::size_t p = 0; p < image.size(); p += 3) image[p + 2] = 255;   // blue, green, red
        std::vector<int> sums(19200, -1), blocks(4800, -1);
        // The fourth argument is true when n is a power of two: 1, 2 and 1024 here, but not 3, 6
        // or 108.
        host::calcSubBlocks(image.data(), sums.data(), g.n, (g.n & (g.n - 1)) == 0, g.block_w, g.block_h, g.width);
        // A block is two by two sub-blocks, hence 4 * n pixels. For n = 1024 its red total is 4 *
        // 261120 = 1044480, and dividing by 4096 gives 255 again.
        host::calcBlocks(sums.data(), blocks.data(), 4 * g.n);
        for (int s = 0; s < 6400; ++s) {
            // Channels change order on the way: pixels are stored blue, green, red, while sums
            // hold red, green, blue. Red bytes at offset 2 must therefore turn up at offset 0.
            ASSERT_EQ(sums[3 * s], 255 * g.n) << at(s);
            ASSERT_EQ(sums[3 * s + 1], 0) << at(s);
            ASSERT_EQ(sums[3 * s + 2], 0) << at(s);
        }
        for (int b = 0; b < 1600; ++b) ASSERT_EQ(blocks[3 * b], 255) << at(b);
    }
}

TEST(SubBlockSums, EachSubBlockAddsItsOwnPixels)
{
    // Pixel bytes that encode their sub-block: sums show any pixel counted in the wrong place.
    const ImageGeometry g = imageGeometry(240, 160);   // block_w 3, block_h 2
    std::vector<unsigned char> image(std::size_t(19200) * g.n);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 240; ++x) {
            // The sub-block that owns pixel (x, y), numbered row by row with 80 to a row. Pixel
            // (61, 3) has 80 * 1 + 20 = 100, so its blue is 100 % 7 = 2 and its green (100 / 7) %
            // 11 = 3.
            const int s = 80 * (y / 2) + x / 3;
            unsigned char* p = &image[3 * (std::size_t(y) * 240 + x)];
            p[0] = s % 7;             // blue
            p[1] = (s / 7) % 11;      // green
            // The six pixels of a sub-block get the red values 0, 1, 2, 10, 11 and 12. As these
            // all differ, counting one pixel twice in place of another changes the sum, which
            // should be 36.
            p[2] = (x % 3) + 10 * (y % 2);   // red: position inside the sub-block
        }
    std::vector<int> sums(19200, -1);
    host::calcSubBlocks(image.data(), sums.data(), g.n, false, g.block_w, g.block_h, g.width);
    for (int s = 0; s < 6400; ++s) {
        // Each of the two rows adds 0 + 1 + 2, and the odd row adds 10 for each of its three
        // pixels: 6 + 30 = 36. Green and blue are constant within a sub-block, so they are simply
        // six times the pixel's value.
        ASSERT_EQ(sums[3 * s], (0 + 1 + 2) * 2 + 10 * 3) << at(s);
        ASSERT_EQ(sums[3 * s + 1], 6 * ((s / 7) % 11)) << at(s);
        ASSERT_EQ(sums[3 * s + 2], 6 * (s % 7)) << at(s);
    }
}

TEST(SubBlockSums, RowsStreamedInFileOrderGiveTheSameSums)
{
    // The readers' path: rows bottom-up, as a file stores them, one at a time. Narrow images
    // (block_h over 257) take the 32-bit counters; sub-blocks one pixel high are summed from
    // the rows themselves; narrow sub-blocks (1 to 8 pixels) have loops of their own.
    const struct { unsigned w, h; } kSizes[] = {{240, 160}, {1024, 768}, {80, 20640}, {80, 80}, {400, 80},
                                                {320, 240}, {560, 160}, {2560, 80}};
    // The size 80 by 20640 gives block_h = 258. A column of 258 bytes can add up to 65790, which
    // no longer fits 16 bits, while 257 bytes reach at most 65535.
    for (const auto& size : kSizes) {
        const ImageGeometry g = imageGeometry(size.w, size.h);
        SCOPED_TRACE("n = " + std::to_string(g.n));
        std::vector<unsigned char> image(std::size_t(19200) * g.n);
        unsigned state = 7;
        // A fixed seed gives the same bytes on each run, and unsigned overflow wraps by
        // definition. The top byte is taken because the low bits of such a generator repeat after
        // short periods.
        for (unsigned char& byte : image) byte = (unsigned char)((state = state * 1103515245u + 12345u) >> 24);
        std::vector<int> expected(19200);
        // The whole-image function serves as the reference. It gets false for every size, even
        // where n is 1 or 32, so its general path has to be right for powers of two as well.
        host::calcSubBlocks(image.data(), expected.data(), g.n, false, g.block_w, g.block_h, g.width);
        SubBlockSums streamed;
        streamed.begin(g.width, 80 * g.block_h);
        // Rows arrive from the last to the first, and each call names its row, so the sums must
        // depend on y and not on the order of arrival. Only the 80 * block_h rows that were
        // announced to begin are fed.
        for (int y = 80 * g.block_h - 1; y >= 0; --y) streamed.addRow(y, &image[std::size_t(y) * 3 * g.width]);
        const int* got = streamed.finish();
        for (int i = 0; i < 19200; ++i) ASSERT_EQ(got[i], expected[i]) << at(i);
    }
}

TEST(BlockMeans, AreTruncated)
{
    // Totals one short of the next mean show that nothing is rounded up: 403 / 4 is 100.75 and
    // must give 100. The last case is the largest total the 2560 by 2560 picture can produce.
    const struct { int total, count, mean; } kCases[] = {
        {4 * 100 + 4 - 1, 4, 100}, {4096 * 100 + 4096 - 1, 4096, 100}, {432 * 7, 432, 7}, {0, 4, 0}, {1044480, 4096, 255}};
    for (const auto& c : kCases) EXPECT_EQ(blockMean(c.total, c.count), c.mean) << c.total << " / " << c.count;
}

TEST(ColourSpaces, HsvOfBlockMeans)
{
    // The hues fit offsets of 119, 239 and 359 where round numbers would be expected: (1, 255, 0)
    // is 119 - 60 / 255 = 118.76, cut to 118. For (200, 100, 50) the hue is 60 * 50 / 150 = 20 and
    // the saturation 255 * (1 - 50 / 200) = 191.25, cut to 191. Black and greys are the cases
    // where a ratio would have a zero divisor.
    const struct { int r, g, b, h, s, v; } kCases[] = {
        {0, 0, 0, 0, 0, 0},           {128, 128, 128, 0, 0, 128},   {255, 0, 0, 0, 255, 255},
        {0, 255, 0, 119, 255, 255},   {0, 0, 255, 239, 255, 255},   {255, 255, 0, 60, 255, 255},
        {0, 255, 255, 179, 255, 255}, {255, 0, 255, 299, 255, 255}, {255, 0, 1, 358, 255, 255},
        {255, 1, 0, 0, 255, 255},     {0, 255, 1, 119, 255, 255},   {1, 255, 0, 118, 255, 255},
        {200, 100, 50, 20, 191, 200},
    };
    std::vector<int> avg(4800, 0);
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        avg[3 * i] = kCases[i].r;
        avg[3 * i + 1] = kCases[i].g;
        avg[3 * i + 2] = kCases[i].b;
    }
    // Works in place: the red, green and blue of each block are replaced by its hue, saturation
    // and value, so the inputs are gone afterwards and messages must use the table.
    host::RGBtoHSV(avg.data());
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        SCOPED_TRACE(std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b));
        EXPECT_EQ(avg[3 * i], c.h);
        EXPECT_EQ(avg[3 * i + 1], c.s);
        EXPECT_EQ(avg[3 * i + 2], c.v);
    }
}

TEST(ColourSpaces, LuminanceOfSubBlockSums)
{
    // A white sub-block does not give 255 for every n: in this order of operations n = 117
    // and 233 land just below. The expectations were computed separately in float32.
    const struct { int r, g, b, n, y; } kCases[] = {
        {400, 0, 0, 4, 29},          {255, 255, 255, 1, 255},           {255 * 108, 255 * 108, 255 * 108, 108, 255},
        {255 * 117, 255 * 117, 255 * 117, 117, 254}, {255 * 233, 255 * 233, 255 * 233, 233, 254},
        {255 * 1024, 255 * 1024, 255 * 1024, 1024, 255}, {0, 0, 0, 16, 0}, {0, 100, 0, 1, 58},
    };
    // The pixel count is an argument of the call and not part of the buffer, so each case needs a
    // run of its own. Inputs are sums, not means: 400 over 4 pixels is a mean red of 100.
    for (const auto& c : kCases) {
        std::vector<int> rgb(19200, 0), ys(6400, -1);
        rgb[0] = c.r;
        rgb[1] = c.g;
        rgb[2] = c.b;
        host::RGBtoYUV(rgb.data(), ys.data(), c.n);
        EXPECT_EQ(ys[0], c.y) << c.r << ", " << c.g << ", " << c.b << " over " << c.n;
    }
}

// Runs one kernel twin on a block buffer whose first blocks hold the cases.
template <class Case, std::size_t N, class Fill, class Run>
std::vector<float> perBlock(const Case (&cases)[N], int inputsPerBlock, Fill fill, int outputsPerBlock, Run run)
{
    // The twins work on all 1600 blocks, so the buffers are full size whatever N is, and blocks
    // without a case stay zero. Outputs start at -1, which no expected value equals. The results
    // of case i begin at i * outputsPerBlock.
    std::vector<int> in(std::size_t(1600) * inputsPerBlock, 0);
    for (std::size_t i = 0; i < N; ++i) fill(cases[i], &in[i * inputsPerBlock]);
    std::vector<float> out(std::size_t(1600) * outputsPerBlock, -1.0f);
    run(in.data(), out.data());
    return out;
}

TEST(TenBinColour, FuzzyBinsOfHsv)
{
    // Only non-zero bins are listed, and memberships need not add up to 1. Hue passes from bin 4
    // to bin 5 between 35 and 50: at 40, bin 5 has 5 / 15 = 1 / 3 and bin 4 the other 2 / 3. The
    // small s and v cases fit a ramp from 10 to 75: 11 gives bin 3 a share of 1 / 65, and 74 gives
    // 64 / 65. Hues 358, 0 and 5 share bin 3 across the wrap.
    const struct { int h, s, v; std::vector<std::pair<int, float>> bins; } kCases[] = {
        {0, 0, 0, {{2, 1.0f}}},              {0, 0, 255, {{0, 1.0f}}},         {0, 0, 128, {{1, 1.0f}}},
        {0, 255, 255, {{3, 1.0f}}},          {358, 255, 100, {{3, 1.0f}}},     {5, 255, 255, {{3, 1.0f}}},
        {10, 255, 255, {{4, 1.0f}}},         {35, 255, 255, {{4, 1.0f}}},
        {36, 255, 255, {{4, 14.0f / 15}, {5, 1.0f / 15}}},
        {40, 255, 255, {{4, 2.0f / 3}, {5, 1.0f / 3}}},
        {7, 42, 200, {{0, 0.9f}, {1, 0.9f}, {3, 64.0f / 65}, {4, 0.8f}}},
        {200, 50, 200, {{0, 10.0f / 13}, {1, 10.0f / 13}, {7, 1.0f}, {8, 1.0f}}},
        {330, 80, 30, {{2, 9.0f / 13}, {3, 4.0f / 13}}},
        {0, 255, 181, {{3, 1.0f}}},
        {0, 74, 74, {{1, 1.0f / 65}, {2, 2.0f / 65}, {3, 64.0f / 65}}},
        {0, 10, 10, {{2, 1.0f}}},
        {0, 11, 11, {{1, 1.0f / 65}, {2, 1.0f}, {3, 1.0f / 65}}},
    };
    const auto out = perBlock(kCases, 3, [](const auto& c, int* p) { p[0] = c.h; p[1] = c.s; p[2] = c.v; }, 10,
                              [](const int* in, float* o) { host::fuzzy10BinColourKernel(in, o); });
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        SCOPED_TRACE("(" + std::to_string(c.h) + ", " + std::to_string(c.s) + ", " + std::to_string(c.v) + ")");
        // Bins missing from the case stay 0 here, so a membership that should not be there fails
        // just like a wrong one.
        float expected[10] = {};
        for (const auto& [bin, value] : c.bins) expected[bin] = value;
        for (int k = 0; k < 10; ++k) EXPECT_NEAR(out[10 * i + k], expected[k], 1e-6f) << "bin " << k;
    }
}

TEST(TwentyFourBinColour, SvWeightsAndColourBins)
{
    // Both s and v ramp from low to high between 68 and 188. w0 is the smaller of low s and high
    // v, w1 the smaller of high s and high v, and w2 adds the two pairings with low v. At (100,
    // 100) high is 32 / 120 = 4 / 15 and low 11 / 15, so the weights are 4 / 15, 4 / 15 and 11 /
    // 15 + 4 / 15 = 1.
    const struct { int s, v; float w0, w1, w2; } kWeights[] = {
        {0, 0, 0, 0, 1},   {255, 255, 0, 1, 0}, {0, 255, 1, 0, 0},  {255, 0, 0, 0, 1},
        {68, 188, 1, 0, 0}, {188, 68, 0, 0, 1}, {69, 187, 119.0f / 120, 1.0f / 120, 1.0f / 60},
        {100, 100, 4.0f / 15, 4.0f / 15, 1},    {128, 128, 0.5f, 0.5f, 1},
    };
    const auto w = perBlock(kWeights, 3, [](const auto& c, int* p) { p[1] = c.s; p[2] = c.v; }, 3,
                            [](const int* in, float* o) { host::fuzzy24BinColourKernel1600x4(in, o); });
    for (std::size_t i = 0; i < std::size(kWeights); ++i) {
        SCOPED_TRACE("(" + std::to_string(kWeights[i].s) + ", " + std::to_string(kWeights[i].v) + ")");
        EXPECT_NEAR(w[3 * i], kWeights[i].w0, 1e-6f);
        EXPECT_NEAR(w[3 * i + 1], kWeights[i].w1, 1e-6f);
        EXPECT_NEAR(w[3 * i + 2], kWeights[i].w2, 1e-6f);
    }

    // The first three of the ten bins pass through unchanged, and each later bin k is split by the
    // three weights into bins 3k - 6 to 3k - 4. Hue 40 has 2 / 3 in bin 4, so with weights 4 / 15,
    // 4 / 15 and 1 it fills bins 6, 7 and 8 with 8 / 45, 8 / 45 and 2 / 3.
    const struct { int h, s, v; std::vector<std::pair<int, float>> bins; } kBlocks[] = {
        {0, 0, 0, {{2, 1.0f}}},      {0, 0, 255, {{0, 1.0f}}}, {0, 0, 128, {{1, 1.0f}}},
        {0, 255, 255, {{4, 1.0f}}},  {0, 255, 100, {{4, 4.0f / 15}, {5, 11.0f / 15}}},
        {40, 100, 100, {{6, 8.0f / 45}, {7, 8.0f / 45}, {8, 2.0f / 3}, {9, 4.0f / 45}, {10, 4.0f / 45}, {11, 1.0f / 3}}},
    };
    const auto colour = perBlock(kBlocks, 3, [](const auto& c, int* p) { p[0] = c.h; p[1] = c.s; p[2] = c.v; }, 24,
                                 [](const int* in, float* o) {
                                     // The 24-bin step takes no HSV itself; it multiplies the
                                     // results of the other two kernels, so both must have run on
                                     // the same blocks first.
                                     std::vector<float> ten(16000), three(4800);
                                     host::fuzzy10BinColourKernel(in, ten.data());
                                     host::fuzzy24BinColourKernel1600x4(in, three.data());
                                     host::create24BinColourVectors(ten.data(), three.data(), o);
                                 });
    for (std::size_t i = 0; i < std::size(kBlocks); ++i) {
        SCOPED_TRACE("(" + std::to_string(kBlocks[i].h) + ", " + std::to_string(kBlocks[i].s) + ", " +
                     std::to_string(kBlocks[i].v) + ")");
        float expected[24] = {};
        for (const auto& [bin, value] : kBlocks[i].bins) expected[bin] = value;
        for (int j = 0; j < 24; ++j) EXPECT_NEAR(colour[24 * i + j], expected[j], 1e-6f) << "bin " << j;
    }
}

TEST(Texture, MaskResponsesAndBins)
{
    // The responses are 2|a - b - c + d|, |a + b - c - d|, |a - b + c - d|, and |a - d| and |b -
    // c| times the root of 2. A largest response of 12 is still no edge (bin 0), while 14 is one.
    // Otherwise each is judged relative to the largest: for (100, 30, 0, 0), 140 / 141.42 = 0.99
    // sets bin 1, but 130 / 141.42 = 0.92 does not set bin 2.
    const struct { int a, b, c, d; float r[5]; float bins[6]; } kCases[] = {
        {50, 50, 50, 50, {0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}},
        {6, 0, 0, 0, {12, 6, 6, 8.485281f, 0}, {1, 0, 0, 0, 0, 0}},
        {7, 0, 0, 0, {14, 7, 7, 9.899495f, 0}, {0, 1, 0, 0, 0, 0}},
        {0, 0, 7, 7, {0, 14, 0, 9.899495f, 9.899495f}, {0, 0, 1, 0, 0, 0}},
        {100, 100, 0, 0, {0, 200, 0, 141.42136f, 141.42136f}, {0, 0, 1, 0, 0, 0}},
        {100, 0, 100, 0, {0, 0, 200, 141.42136f, 141.42136f}, {0, 0, 0, 1, 0, 0}},
        {100, 0, 0, 100, {400, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}},
        {0, 100, 100, 0, {400, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}},
        {100, 30, 0, 0, {140, 130, 70, 141.42136f, 42.426407f}, {0, 1, 0, 0, 1, 0}},
        {10, 0, 0, 0, {20, 10, 10, 14.142136f, 0}, {0, 1, 0, 0, 0, 0}},
        {0, 10, 0, 0, {20, 10, 10, 0, 14.142136f}, {0, 1, 0, 0, 0, 0}},
    };
    std::vector<int> ys(6400, 0);
    // Block b of the first row covers sub-blocks 2b, 2b + 1, 2b + 80, 2b + 81.
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        ys[2 * i] = kCases[i].a;
        ys[2 * i + 1] = kCases[i].b;
        ys[2 * i + 80] = kCases[i].c;
        ys[2 * i + 81] = kCases[i].d;
    }
    std::vector<float> masked(8000), texture(9600), thress(5);
    // The thresholds must be filled in before create6BinTextureVectors reads them.
    host::initThresholds(thress.data());
    host::applyMasks(ys.data(), masked.data());
    host::create6BinTextureVectors(masked.data(), texture.data(), thress.data());
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        SCOPED_TRACE("(" + std::to_string(c.a) + ", " + std::to_string(c.b) + ", " + std::to_string(c.c) + ", " +
                     std::to_string(c.d) + ")");
        // Responses with the root of 2 are rounded, so they are compared within a few float steps.
        // The bins are exactly 0 or 1 and can be compared for equality.
        for (int m = 0; m < 5; ++m) EXPECT_FLOAT_EQ(masked[5 * i + m], c.r[m]) << "mask " << m;
        for (int t = 0; t < 6; ++t) EXPECT_EQ(texture[6 * i + t], c.bins[t]) << "bin " << t;
    }
}

TEST(Histogram, AssemblyAndNormalisation)
{
    // Block 0 is a non-directional and 45-degree edge, every other block no-edge; colour bin
    // 3 of every block is 1.
    std::vector<float> colour(38400, 0.0f), texture(9600, 0.0f), cedd(230400), halves(288), histogram(144);
    for (int b = 0; b < 1600; ++b) {
        colour[24 * b + 3] = 1.0f;
        texture[6 * b] = b == 0 ? 0.0f : 1.0f;
    }
    // Block 0 belongs to two texture groups at once. Cell 24 * group + colour of a block's 144
    // then gives 24 + 3 = 27 and 96 + 3 = 99.
    texture[1] = texture[4] = 1.0f;
    host::createCEDD144bins(colour.data(), texture.data(), cedd.data());
    EXPECT_EQ(cedd[3], 0.0f);
    EXPECT_EQ(cedd[27], 1.0f);
    EXPECT_EQ(cedd[99], 1.0f);
    EXPECT_EQ(cedd[144 + 3], 1.0f);
    host::sum1600VectorsTO2(cedd.data(), halves.data());
    // The first half sums blocks 0 to 799, and block 0 adds nothing to cell 3, which leaves 799.
    // The second half has all of its 800 blocks there.
    EXPECT_EQ(halves[3], 799.0f);
    EXPECT_EQ(halves[27], 1.0f);
    EXPECT_EQ(halves[144 + 3], 800.0f);
    EXPECT_EQ(halves[144 + 27], 0.0f);
    host::sum2VectorsTO1(halves.data(), histogram.data());
    host::sum144binsTO1(histogram.data());
    // The divisor is the sum of all bins, 1599 + 1 + 1 = 1601, and not the number of blocks,
    // because block 0 counts twice. Whole numbers this small are exact in float, so equality
    // holds.
    EXPECT_EQ(histogram[3], 1599.0f / 1601.0f);
    EXPECT_EQ(histogram[27], 1.0f / 1601.0f);
    EXPECT_EQ(histogram[99], 1.0f / 1601.0f);
    EXPECT_EQ(histogram[0], 0.0f);
}

// Random colour values round differently under any other grouping of the additions, and
// random memberships (none, one or several groups per block) exercise every texture group.
TEST(Histogram, OnePassSumsAreTheThreeKernelsSums)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> v10(16000), v3(4800), texture(9600), colour(38400), cedd(230400), expected(288), got(288);
    for (float& v : v10) v = random() % 3 == 0 ? 0.0f : unit(random);
    for (float& v : v3) v = unit(random);
    for (float& v : texture) v = random() % 3 == 0 ? 1.0f : 0.0f;
    host::create24BinColourVectors(v10.data(), v3.data(), colour.data());
    host::createCEDD144bins(colour.data(), texture.data(), cedd.data());
    host::sum1600VectorsTO2(cedd.data(), expected.data());
    // Takes the ten-bin values, the weights and the texture directly, without the 24-bin and
    // 144-bin buffers that the reference path builds, and must still add in the same order.
    host::sumColourTextureVectors(v10.data(), v3.data(), texture.data(), got.data());
    for (int i = 0; i < 288; ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(expected[i])) << at(i);
}

// The 54 limits as the descriptor defines them, row g for texture group g, written out here
// rather than read from the code under test.
const float kLimitTable[6][9] = {
    {0.0f, 0.01194f, 0.04255f, 0.08765f, 0.1465f, 0.22f, 0.3013f, 0.4482f, 10.0f},
    {0.0f, 0.0113f, 0.0413f, 0.09045f, 0.1509f, 0.2076f, 0.27985f, 0.42315f, 10.0f},
    {0.0f, 0.0026f, 0.0078f, 0.01445f, 0.02255f, 0.03255f, 0.04535f, 0.06605f, 10.0f},
    {0.0f, 0.0026f, 0.0078f, 0.01445f, 0.02255f, 0.03255f, 0.04535f, 0.06605f, 10.0f},
    {0.0f, 0.00583f, 0.0174f, 0.0328f, 0.05215f, 0.0779f, 0.11495f, 0.19985f, 10.0f},
    {0.0f, 0.00583f, 0.0174f, 0.0328f, 0.05215f, 0.0779f, 0.11495f, 0.19985f, 10.0f},
};

TEST(Quantisation, LevelsByTextureGroup)
{
    // The row of limits is bin / 24, so the same value can get different levels: 0.05 is level 2
    // in bin 10 (group 0) but level 6 in bin 50 (group 2). Bins 23 and 24 sit on either side of a
    // group border.
    const struct { int bin; float value; int level; } kCases[] = {
        {0, 0.0f, 0},   {30, 0.0f, 0},  {140, 1.0f, 7},  {5, 1.0f, 7},   {7, 0.22f, 5},
        {8, std::nextafter(0.22f, 0.0f), 4}, {50, 0.05f, 6}, {10, 0.05f, 2}, {80, 0.05f, 6}, {100, 0.1f, 5},
        {130, 0.1f, 5}, {23, 0.4482f, 7}, {24, 9.99f, 7}, {25, 0.0113f, 1},
    };
    std::vector<float> histogram(144, 0.0f);
    for (const auto& c : kCases) histogram[c.bin] = c.value;
    std::vector<int> levels(144, -1);
    host::applyQuant(histogram.data(), &kLimitTable[0][0], levels.data());
    for (const auto& c : kCases) EXPECT_EQ(levels[c.bin], c.level) << "bin " << c.bin << " = " << c.value;
}

// Every one of the 54 limits as the run uploads them, on both executors: a bin at limit k gets
// level k and a bin one step below it level k - 1; 0 gets 0 and anything below 10 gets 7.
TEST(Quantisation, EveryLimitStartsItsLevelOnBothExecutors)
{
    HostRuntime host;
    std::vector<Runtime*> executors{&host};
#ifndef _WIN32
    EmulatedRuntime emulated(emu::Order::Increasing);
    executors.push_back(&emulated);
#endif
    for (Runtime* rt : executors) {
        SCOPED_TRACE(rt->name());
        Workspace ws;
        ASSERT_EQ(prepareWorkspace(*rt, ws, 0), 0);
        float uploaded[54];
        ASSERT_EQ(rt->copyToHost(uploaded, ws.get(d_lims), sizeof uploaded), 0);
        // Compares all 54 floats bit for bit. This also covers the last column, 10, which the bins
        // below approach but never reach.
        EXPECT_EQ(std::memcmp(uploaded, kLimitTable, sizeof uploaded), 0) << "d_lims is not the table";

        // Group g's bins: 2(k - 1) holds limit k, 2(k - 1) + 1 the float just below it.
        float histogram[144];
        int expected[144];
        // Fills each group's 24 bins: the seven limits and their lower neighbours take bins 0 to
        // 13, other values the ten that remain. In group 0, k = 5 puts 0.22 in bin 8 for level 5
        // and the float just below it in bin 9 for level 4.
        for (int g = 0; g < 6; ++g) {
            float* v = histogram + 24 * g;
            int* level = expected + 24 * g;
            for (int k = 1; k <= 7; ++k) {
                v[2 * (k - 1)] = kLimitTable[g][k];
                level[2 * (k - 1)] = k;
                v[2 * (k - 1) + 1] = std::nextafter(kLimitTable[g][k], 0.0f);
                level[2 * (k - 1) + 1] = k - 1;
            }
            // Values away from the limits and at the ends of the range, including the smallest
            // float above 0, which must still give level 0. There are eight for ten bins, so the
            // first two are used again in bins 22 and 23.
            const float rest[] = {0.0f, 1.0f, std::nextafter(10.0f, 0.0f), 0.5f, std::nextafter(0.0f, 1.0f),
                                  kLimitTable[g][7] + 0.01f, kLimitTable[g][1] / 2, kLimitTable[g][4]};
            const int restLevels[] = {0, 7, 7, 7, 0, 7, 0, 4};
            for (int i = 0; i < 10; ++i) {
                v[14 + i] = rest[i % 8];
                level[14 + i] = restLevels[i % 8];
            }
        }
        ASSERT_EQ(rt->copyToDevice(ws.get(d_histogram), histogram, sizeof histogram), 0);
        const Geometry geometry = kernelGeometry(Kernel::applyQuant, 0);
        rt->launch(makeLaunch(Kernel::applyQuant, geometry.grid, geometry.block, 0, ws.get<const float>(d_histogram),
                              ws.get<const float>(d_lims), ws.get<int>(d_quanted)));
        int levels[144];
        ASSERT_EQ(rt->copyToHost(levels, ws.get(d_quanted), sizeof levels), 0);
        // EXPECT instead of ASSERT lets one run report every wrong bin, and the workspace is still
        // released afterwards.
        for (int i = 0; i < 144; ++i)
            EXPECT_EQ(levels[i], expected[i]) << "group " << i / 24 << ", bin " << i % 24 << " = " << histogram[i];
        releaseWorkspace(*rt, ws);
    }
}

}  // namespace
