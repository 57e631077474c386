/*
 * Checks how a picture's geometry becomes a plan of kernel launches, and that running the plan on
 * the host gives the same descriptor by whichever route. imageGeometry feeds launchPlan, whose
 * launches pass data through the buffers of a Workspace until the levels stand in d_quanted. Plans
 * can be built on an unprepared Workspace, but running one needs prepareWorkspace first and
 * releaseWorkspace with the same runtime afterwards. The later tests compare whole buffers or
 * levels bit for bit, and use failing calls or altered launches to pin down the error codes and
 * messages.
 */
#include "engine/workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "device/runtime_host.h"
#include "kernels/host_kernels.h"
#include "kernels/kernel_table.h"
#include "support/failing_runtime.h"

namespace {

TEST(LaunchPlan, ValuesFollowTheImage)
{
    // Worked case: 1024 x 768 holds 12 x 9 whole steps of 80 pixels, so n = 108 and the width used
    // is 12 * 80 = 960, not 1024. The block is the largest power of two below n, but at least 1:
    // 64 for 108, and 512, not 1024, for n = 1024. Shared memory is 4 bytes per thread, here 256.
    const struct {
        unsigned w, h;
        int n, threads;
        bool nIsPow2;
        unsigned sharedBytes;
        // num is 4 * n, the count handed to calcBlocks where the sub-block kernel gets n.
        int num, width;
    } kCases[] = {
        {80, 80, 1, 1, true, 4, 4, 80},       {160, 80, 2, 1, true, 4, 8, 160},
        {240, 80, 3, 2, false, 8, 12, 240},   {1024, 768, 108, 64, false, 256, 432, 960},
        {2639, 2639, 1024, 512, true, 2048, 4096, 2560},
    };
    Workspace ws;
    for (const auto& c : kCases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        const ImageGeometry g = imageGeometry(c.w, c.h);
        ASSERT_EQ(g.n, c.n);
        const LaunchPlan plan = launchPlan(ws, g);
        const Launch& sub = plan[0].launch;
        EXPECT_EQ(sub.kernel, Kernel::calcSubBlocks);
        // The grid stays the same for every picture size; only the block and the arguments follow
        // n.
        EXPECT_TRUE((sub.grid == Dim3{6400, 3, 1}));
        EXPECT_EQ(sub.block.x, unsigned(c.threads));
        EXPECT_EQ(sub.sharedBytes, c.sharedBytes);
        EXPECT_EQ(sub.integer(2), c.n);
        EXPECT_EQ(sub.flag(3), c.nIsPow2);
        EXPECT_EQ(sub.integer(6), c.width);
        EXPECT_EQ(plan[1].launch.integer(2), c.num);   // calcBlocks
        EXPECT_EQ(plan[3].launch.integer(2), c.n);     // RGBtoYUV
    }
}

TEST(LaunchPlan, KernelsAndCheckpointsInOrder)
{
    Workspace ws;
    const LaunchPlan plan = launchPlan(ws, imageGeometry(80, 80));
    const Kernel kOrder[] = {Kernel::calcSubBlocks, Kernel::calcBlocks, Kernel::RGBtoHSV, Kernel::RGBtoYUV,
                             Kernel::fuzzy10BinColourKernel, Kernel::fuzzy24BinColourKernel1600x4,
                             Kernel::applyMasks, Kernel::create6BinTextureVectors,
                             Kernel::create24BinColourVectors, Kernel::createCEDD144bins,
                             Kernel::sum1600VectorsTO2, Kernel::sum2VectorsTO1, Kernel::sum144binsTO1,
                             Kernel::applyQuant};
    // Flattened across the steps, so a checkpoint lost, repeated or moved out of order shows up,
    // whichever step it belongs to.
    std::vector<int> checkpoints;
    for (int i = 0; i < kPlanSteps; ++i) {
        EXPECT_EQ(plan[i].launch.kernel, kOrder[i]);
        for (int k = 0; k < plan[i].checkpointCount; ++k) checkpoints.push_back(plan[i].checkpoints[k]);
    }
    EXPECT_EQ(checkpoints, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(plan[6].checkpointCount, 3);   // applyMasks: 4, 5, 6 back to back
}

TEST(Workspace, SizesAndTheConstantTables)
{
    std::size_t total = 0;
    for (const BufferInfo& b : kBuffers) total += b.bytes;
    // Pins the sum of the table's sizes: a changed buffer size has to be changed here too.
    EXPECT_EQ(total, 21013740u);

    HostRuntime rt;
    Workspace ws;
    ASSERT_EQ(prepareWorkspace(rt, ws), 0);
    const float* thress = ws.get<float>(d_thress);
    EXPECT_EQ(thress[0], 0.68f);
    for (int t = 1; t < 5; ++t) EXPECT_EQ(thress[t], 0.98f);
    // The limits lie in rows of nine floats, so row 3, column 7 is element 9 * 3 + 7 = 34. The
    // values are compared exactly, as the table must hold these very floats.
    const float* lims = ws.get<float>(d_lims);
    EXPECT_EQ(lims[9 * 0 + 5], 0.22f);
    EXPECT_EQ(lims[9 * 3 + 7], 0.06605f);
    EXPECT_EQ(lims[9 * 5 + 8], 10.0f);
    releaseWorkspace(rt, ws);
    EXPECT_EQ(ws.reserved, 0);
}

TEST(HostExecutor, RefusesALaunchItWasNotWrittenFor)
{
    const Geometry g = kernelGeometry(Kernel::calcSubBlocks, 108);
    // The accepted launch for n = 108: a block of 64, 256 shared bytes, then n, the power-of-two
    // flag, 12 by 9 and the width 960. Each refusal below starts again from this copy, so a single
    // changed field accounts for its code.
    const Launch good = makeLaunch(Kernel::calcSubBlocks, g.grid, g.block, g.sharedBytes, nullptr, nullptr, 108,
                                   false, 12, 9, 960);
    EXPECT_EQ(checkLaunch(good), 0);
    Launch l = good;
    l.block.x = 128;
    EXPECT_EQ(checkLaunch(l), 9);
    l = good;
    // Twice the 256 bytes that 64 threads need; a wrong shared size gives 1, where a wrong block
    // or grid gives 9.
    l.sharedBytes = 512;
    EXPECT_EQ(checkLaunch(l), 1);
    l = good;
    l.grid.y = 1;
    EXPECT_EQ(checkLaunch(l), 9);
    const Geometry big = kernelGeometry(Kernel::sum1600VectorsTO2, 0);
    Launch wide = makeLaunch(Kernel::sum1600VectorsTO2, big.grid, Dim3{1024, 1, 1}, 0, nullptr, nullptr);
    EXPECT_EQ(checkLaunch(wide), 9);
}

}  // namespace

namespace {

// A w x h picture of an edge and noise, as the executors take it.
struct NoisePicture {
    std::vector<unsigned char> pixels;
    HostImage image;
    ImageGeometry g;
    NoisePicture(unsigned w, unsigned h, unsigned seed) : pixels(std::size_t(w) * h * 3), g(imageGeometry(w, h))
    {
        // i / 3 % w is the pixel's column, so the left third is bright and the rest dark. The top
        // five bits of the seed add 0 to 31 to each channel byte, at most 231, which fits a byte.
        // The unsigned seed wraps by definition, so a given seed makes the same picture every
        // time.
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            pixels[i] = (unsigned char)((i / 3 % w < w / 3 ? 200u : 0u) + (seed >> 27));
        }
        image.width = int(w);
        image.height = int(h);
        image.top = pixels.data();
        image.rowStep = 3 * std::ptrdiff_t(w);
    }
    NoisePicture(const NoisePicture&) = delete;   // image points into pixels
};

// Sums multiplied by a power of two, with n multiplied alike, leave every quotient of
// calcBlocks and RGBtoYUV unchanged to the bit, so they must give the picture's own levels;
// this reaches far beyond the 1024 pixels per sub-block of d_image.
TEST(DescriptorFromSums, AnySubBlockSizeGivesThePicturesLevels)
{
    const NoisePicture picture(320, 240, 7);   // n = 12
    const HostImage& image = picture.image;
    const ImageGeometry& g = picture.g;

    HostRuntime rt;
    Workspace ws;
    ASSERT_EQ(prepareWorkspace(rt, ws, 0), 0);   // no room for an image: neither path needs it
    int expected[kDescriptorBins], status = -1;
    ASSERT_EQ(computeDescriptor(rt, ws, image, g, expected, status), DeviceOutcome::Done);
    // The sums are taken straight from the pixels, as descriptorFromSums starts after the step
    // that would make them.
    std::vector<int> sums(kSubBlockSumCount);
    host::sumSubBlocks(picture.pixels.data(), image.rowStep, sums.data(), g.block_w, g.block_h, g.width);

    for (const int factor : {1, 8, 128, 65536}) {   // n = 12 .. 786,432
        SCOPED_TRACE("n = " + std::to_string(12 * factor));
        std::vector<int> scaled(sums);
        // The largest factor still fits an int: 12 pixels of at most 231 give 2,772, and 2,772 *
        // 65,536 = 181,665,792.
        for (int& v : scaled) v *= factor;
        int levels[kDescriptorBins];
        // A bin the call failed to write would stay at -1 instead of holding a chance value.
        std::fill(std::begin(levels), std::end(levels), -1);
        ASSERT_EQ(descriptorFromSums(rt, ws, scaled.data(), 12 * factor, levels, status), DeviceOutcome::Done);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(std::equal(levels, levels + kDescriptorBins, expected));
    }
    releaseWorkspace(rt, ws);
}

// The host executor runs a whole plan in one go: every buffer the plan's later launches or the
// copy-back read holds what the launches one by one leave, bit for bit.
TEST(HostExecutor, APlanRunTogetherLeavesWhatItsLaunchesLeave)
{
    const NoisePicture picture(400, 240, 3);   // n = 15
    const HostImage& image = picture.image;
    const ImageGeometry& g = picture.g;
    HostRuntime together, single;
    Workspace a, b;
    ASSERT_EQ(prepareWorkspace(together, a, 0), 0);
    ASSERT_EQ(prepareWorkspace(single, b, 0), 0);
    // Cleared beforehand so that the check below can tell a buffer left alone from one written
    // during the run.
    for (const Buffer skipped : {d_vector24bin, d_cedd}) std::memset(a.get(skipped), 0, kBuffers[skipped].bytes);

    int levels[kDescriptorBins], status = 0;
    ASSERT_EQ(computeDescriptor(together, a, image, g, levels, status), DeviceOutcome::Done);
    ASSERT_EQ(single.uploadImage(b.get(d_image), image), 0);
    for (const PlanStep& step : launchPlan(b, g)) {
        single.launch(step.launch);
        // Synchronizing after every launch makes a failure show at its own step, and keeps the
        // launches from being run as one chain.
        ASSERT_EQ(single.synchronize(), 0);
    }
    // Comparison starts at d_subBlocks, the first buffer of results; those numbered before it are
    // left out.
    for (int i = d_subBlocks; i < kBufferCount; ++i) {
        const bool skipped = i == d_vector24bin || i == d_cedd;
        const auto* x = a.get<const unsigned char>(Buffer(i));
        const auto* y = b.get<const unsigned char>(Buffer(i));
        const bool same = std::equal(x, x + kBuffers[i].bytes, y);
        // The block vectors never went through memory: the one-pass sums ran.
        if (skipped)
            EXPECT_TRUE(std::all_of(x, x + kBuffers[i].bytes, [](unsigned char c) { return c == 0; })) << kBuffers[i].name;
        else
            EXPECT_TRUE(same) << kBuffers[i].name;
    }
    EXPECT_TRUE(std::equal(levels, levels + kDescriptorBins, b.get<int>(d_quanted)));

    // A launch it would refuse, or a refusal still pending, and nothing of the plan runs.
    LaunchPlan plan = launchPlan(a, imageGeometry(80, 80));
    // The chain leaves out plan[0], so launches[i - 1] is plan[i] and launches[6] is plan[7]. Its
    // input is the sub-block sums that computeDescriptor left in a.
    std::array<Launch, kPlanSteps - 1> launches;
    for (int i = 1; i < kPlanSteps; ++i) launches[i - 1] = plan[i].launch;
    // Only the seventh launch is bad. With d_blocks cleared, a zero there after the refusal shows
    // that the good launches before it did not run either.
    launches[6].block.x = 1024;
    std::memset(a.get(d_blocks), 0, kBuffers[d_blocks].bytes);
    EXPECT_FALSE(together.launchChain(launches.data(), kPlanSteps - 1));
    launches[6] = plan[7].launch;
    // The empty grid and block leave an error pending, so now a chain of good launches is refused
    // too. synchronize then returns that error, 9, and clears it; without that call the last
    // launchChain would be refused as well.
    together.launch(makeLaunch(Kernel::sum2VectorsTO1, Dim3{}, Dim3{}, 0, nullptr, nullptr));
    EXPECT_FALSE(together.launchChain(launches.data(), kPlanSteps - 1));
    EXPECT_EQ(together.synchronize(), 9);
    EXPECT_EQ(a.get<int>(d_blocks)[0], 0);
    EXPECT_TRUE(together.launchChain(launches.data(), kPlanSteps - 1));
    EXPECT_NE(a.get<int>(d_blocks)[0], 0);
    releaseWorkspace(together, a);
    releaseWorkspace(single, b);
}

// A failed upload has its own outcome, while a failure once the plan is under way gives Stopped.
// In each case the runtime's code ends up in status and the message in the string passed in.
TEST(DescriptorFromSums, FailuresAreReportedOrKept)
{
    const std::vector<int> sums(kSubBlockSumCount, 100);
    const struct {
        Call call;
        DeviceOutcome outcome;
        const char* message;
    } kCases[] = {
        {Call::CopyToDevice, DeviceOutcome::UploadFailed, "cudaMemcpy host to device failed!\n"},
        {Call::Synchronize, DeviceOutcome::Stopped,
         "cudaDeviceSynchronize 2 returned error code 6 after launching addKernel!\n"},
        {Call::CopyToHost, DeviceOutcome::Stopped, "cudaMemcpy Device to Host failed!\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.message);
        // The runtime fails the given call on its given turn with code 6. For uploads that is the
        // second, since the first belongs to prepareWorkspace, which must succeed for the test to
        // reach the sums.
        FailingRuntime rt(c.call, c.call == Call::CopyToDevice ? 2 : 1, 6);   // copy 1: the limits
        Workspace ws;
        ASSERT_EQ(prepareWorkspace(rt, ws, 0), 0);
        int levels[kDescriptorBins], status = 0;
        std::string kept;
        EXPECT_EQ(descriptorFromSums(rt, ws, sums.data(), 5000, levels, status, &kept), c.outcome);
        EXPECT_EQ(status, 6);
        EXPECT_EQ(kept, c.message);   // the first checkpoint is 2: the plan starts at calcBlocks
        releaseWorkspace(rt, ws);
    }
}

}  // namespace
