// The CUDA kernel sources, run by the emulation harness, against the host executor: the same
// launch plan on the same inputs must leave every buffer bit for bit the same after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/workspace.h"
#include "image/bitmap_image.h"
#include "support/emulated_runtime.h"

namespace {

// What the harness must expose: a warp-level tail that relies on lock-step. With the warp
// barriers it adds up; without them (as written for GPUs whose warps ran in lock-step)
// the harness gives a wrong sum.
template <bool withWarpBarriers>
void warpTail(const unsigned* in, unsigned* out)
{
    __shared__ unsigned sdata[64];   // unsigned: the wrong sums may wrap
    const unsigned t = threadIdx.x;
    unsigned sum = in[t];
    sdata[t] = sum;
    __syncthreads();
    if (t < 32) {
        for (unsigned o = 32; o > 0; o >>= 1) {
            const unsigned partner = sdata[t + o];
            if (withWarpBarriers) __syncwarp();
            sum += partner;
            sdata[t] = sum;
            if (withWarpBarriers) __syncwarp();
        }
    }
    if (t == 0) *out = sum;
}

TEST(EmulationHarness, ExposesCodeThatReliesOnLockStep)
{
    unsigned in[64];
    for (unsigned i = 0; i < 64; ++i) in[i] = i + 1;
    unsigned withBarriers = 0, without = 0, shuffled = 0;
    emu::runGrid({1, 1, 1}, {64, 1, 1}, 0, [&] { warpTail<true>(in, &withBarriers); });
    emu::runGrid({1, 1, 1}, {64, 1, 1}, 0, [&] { warpTail<false>(in, &without); });
    emu::runGrid({1, 1, 1}, {64, 1, 1}, 0, [&] { warpTail<true>(in, &shuffled); }, emu::Order::Shuffled, 7);
    EXPECT_EQ(withBarriers, 64u * 65 / 2);
    EXPECT_EQ(shuffled, 64u * 65 / 2);
    EXPECT_NE(without, 64u * 65 / 2);
}

// Both executors' workspaces, cleared alike, so every difference comes from a kernel.
struct Pair {
    HostRuntime host;
    EmulatedRuntime emulated;
    Workspace hostWs, emulatedWs;
    explicit Pair(emu::Order order = emu::Order::Decreasing) : emulated(order)
    {
        prepare(host, hostWs);
        prepare(emulated, emulatedWs);
    }
    static void prepare(Runtime& rt, Workspace& ws)
    {
        for (; ws.reserved < kBufferCount; ++ws.reserved) {
            rt.malloc(&ws.buffers[ws.reserved], kBuffers[ws.reserved].bytes);
            std::memset(ws.buffers[ws.reserved], 0, kBuffers[ws.reserved].bytes);
        }
    }
    ~Pair()
    {
        releaseWorkspace(host, hostWs);
        releaseWorkspace(emulated, emulatedWs);
    }
};

void expectSameBuffers(const Workspace& a, const Workspace& b, const std::string& after)
{
    for (int i = d_subBlocks; i < kBufferCount; ++i) {   // d_image is not used on the host
        const auto* x = a.get<const std::uint32_t>(Buffer(i));
        const auto* y = b.get<const std::uint32_t>(Buffer(i));
        for (std::size_t k = 0; k < kBuffers[i].bytes / 4; ++k)
            ASSERT_EQ(x[k], y[k]) << "after " << after << ": " << kBuffers[i].name << "[" << k << "], host bits "
                                  << x[k] << ", emulated bits " << y[k];
    }
}

// Runs the whole chain on both, comparing after initThresholds, the limits and every launch.
// The image goes up as a file stores it, bottom row first: the emulated device gets it packed
// (the upload's staging), the host executor sums the rows where they lie.
void expectParity(const std::vector<unsigned char>& pixels, unsigned w, unsigned h,
                  emu::Order order = emu::Order::Decreasing)
{
    Pair p(order);
    const std::size_t rowBytes = 3 * std::size_t(w - w % 80);
    const unsigned rows = h - h % 80;
    std::vector<unsigned char> bottomUp(pixels.size());
    for (unsigned y = 0; y < rows; ++y)
        std::copy_n(&pixels[y * rowBytes], rowBytes, &bottomUp[(rows - 1 - y) * rowBytes]);
    HostImage image;
    image.width = int(w - w % 80);
    image.height = int(rows);
    image.top = &bottomUp[(rows - 1) * rowBytes];
    image.rowStep = -std::ptrdiff_t(rowBytes);
    for (auto [rt, ws] : {std::pair<Runtime*, Workspace*>{&p.host, &p.hostWs}, {&p.emulated, &p.emulatedWs}}) {
        const Geometry g = kernelGeometry(Kernel::initThresholds, 0);
        rt->launch(makeLaunch(Kernel::initThresholds, g.grid, g.block, 0, ws->get<float>(d_thress)));
        ASSERT_EQ(rt->copyToDevice(ws->get(d_lims), kLimits, sizeof kLimits), 0);
        ASSERT_EQ(rt->uploadImage(ws->get(d_image), image), 0);
    }
    expectSameBuffers(p.hostWs, p.emulatedWs, "the constant tables");
    const ImageGeometry geometry = imageGeometry(w, h);
    const LaunchPlan hostPlan = launchPlan(p.hostWs, geometry), emulatedPlan = launchPlan(p.emulatedWs, geometry);
    for (int i = 0; i < kPlanSteps; ++i) {
        p.host.launch(hostPlan[i].launch);
        p.emulated.launch(emulatedPlan[i].launch);
        ASSERT_EQ(p.host.synchronize(), 0);
        ASSERT_EQ(p.emulated.synchronize(), 0);
        expectSameBuffers(p.hostWs, p.emulatedWs, kernelName(hostPlan[i].launch.kernel));
        if (testing::Test::HasFatalFailure()) return;
    }
}

std::vector<unsigned char> randomPixels(unsigned w, unsigned h, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<unsigned char> p(std::size_t(w - w % 80) * (h - h % 80) * 3);
    // Runs of equal bytes as well as noise, so that flat blocks and edges both occur.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = (random() % 4 == 0) ? 255 : (random() % 3 == 0 ? 0 : random() % 256);
    return p;
}

TEST(Parity, RandomImages)
{
    const struct { unsigned w, h; } kSizes[] = {{80, 80}, {160, 80}, {240, 80}, {400, 80}, {240, 240}, {320, 320}};
    unsigned seed = 1;
    for (const auto& s : kSizes) {
        SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h));
        expectParity(randomPixels(s.w, s.h, seed++), s.w, s.h);
    }
}

TEST(Parity, ShuffledThreadOrder)
{
    expectParity(randomPixels(240, 160, 99), 240, 160, emu::Order::Shuffled);
}

TEST(Parity, RealPhotographs)
{
    // The top-left 320 x 240 and 160 x 160 of the samples: n = 12 and 4.
    for (const char* name : {"astronaut.bmp", "chelsea.bmp", "coffee.bmp"}) {
        SCOPED_TRACE(name);
        const bitmap_image image(std::string(CEDD_SAMPLES) + "/" + name);
        ASSERT_NE(image.pixel_data(), nullptr);
        for (const auto& [w, h] : {std::pair<unsigned, unsigned>{320, 240}, {160, 160}}) {
            std::vector<unsigned char> crop;
            for (unsigned y = 0; y < h; ++y)
                crop.insert(crop.end(), image.row_pointer(y), image.row_pointer(y) + 3 * w);
            expectParity(crop, w, h);
        }
    }
}

// Sums of pictures too large for d_image (n up to 8192): the kernels from calcBlocks on agree
// with the host executor's, every buffer to the bit.
TEST(Parity, SumsBeyondTheImageBuffer)
{
    std::mt19937 random(5);
    for (const int n : {1025, 3000, 8192}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        Pair p;
        std::vector<int> sums(kSubBlockSumCount);
        for (int& v : sums) v = int(random() % (255u * unsigned(n) + 1u));
        int hostLevels[kDescriptorBins], emulatedLevels[kDescriptorBins], status = 0;
        for (auto [rt, ws] : {std::pair<Runtime*, Workspace*>{&p.host, &p.hostWs}, {&p.emulated, &p.emulatedWs}}) {
            const Geometry g = kernelGeometry(Kernel::initThresholds, 0);
            rt->launch(makeLaunch(Kernel::initThresholds, g.grid, g.block, 0, ws->get<float>(d_thress)));
            ASSERT_EQ(rt->copyToDevice(ws->get(d_lims), kLimits, sizeof kLimits), 0);
        }
        ASSERT_EQ(descriptorFromSums(p.host, p.hostWs, sums.data(), n, hostLevels, status), DeviceOutcome::Done);
        ASSERT_EQ(descriptorFromSums(p.emulated, p.emulatedWs, sums.data(), n, emulatedLevels, status),
                  DeviceOutcome::Done);
        expectSameBuffers(p.hostWs, p.emulatedWs, "the chain from calcBlocks");
    }
}

}  // namespace
