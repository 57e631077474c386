// The CUDA kernel sources, run by the emulation harness, against the host executor: the same
// launch plan on the same inputs must leave every buffer bit for bit the same after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/workspace.h"
#include "image/bitmap_image.h"
#include "kernels/hd.h"
#include "support/emulated_runtime.h"

namespace {

std::uint32_t bits(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// What the harness must expose: the two tail patterns of a reduction written for warps
// that run in lock-step. "All lanes": every lane of the warp reads its partner and writes
// its own slot at every level. "t < d": only the lower half adds at each level. Without the
// warp barriers each gives a wrong sum in some thread order; with them, in none.
enum class Tail { AllLanes, LowerHalf };

template <Tail tail, bool withWarpBarriers>
void warpTail(const unsigned* in, unsigned* out)
{
    __shared__ unsigned sdata[64];   // unsigned: the wrong sums may wrap
    const unsigned t = threadIdx.x;
    unsigned sum = in[t];
    sdata[t] = sum;
    __syncthreads();
    if (t < 32) {
        for (unsigned o = 32; o > 0; o >>= 1) {
            if (tail == Tail::AllLanes) {
                const unsigned partner = sdata[t + o];
                if (withWarpBarriers) __syncwarp();
                sum += partner;
                sdata[t] = sum;
            } else if (t < o) {
                sum += sdata[t + o];
                sdata[t] = sum;
            }
            if (withWarpBarriers) __syncwarp();
        }
    }
    if (t == 0) *out = sum;
}

// The orders the reductions run in below: each of the fixed orders and a few shuffles.
struct Schedule {
    emu::Order order;
    unsigned seed;
    std::string name() const
    {
        return order == emu::Order::Increasing   ? "increasing order"
               : order == emu::Order::Decreasing ? "decreasing order"
                                                 : "shuffle " + std::to_string(seed);
    }
};
const Schedule kSchedules[] = {
    {emu::Order::Increasing, 0}, {emu::Order::Decreasing, 0}, {emu::Order::Shuffled, 1},
    {emu::Order::Shuffled, 2},   {emu::Order::Shuffled, 3},
};

TEST(EmulationHarness, ExposesTailsThatRelyOnLockStep)
{
    unsigned in[64];
    for (unsigned i = 0; i < 64; ++i) in[i] = i + 1;
    const unsigned right = 64u * 65 / 2;
    const auto sum = [&](auto kernel, emu::Order order, unsigned seed = 1) {
        unsigned out = 0;
        emu::runGrid({1, 1, 1}, {64, 1, 1}, 0, [&] { kernel(in, &out); }, order, seed);
        return out;
    };
    for (const Schedule& s : kSchedules) {
        SCOPED_TRACE(s.name());
        EXPECT_EQ(sum(warpTail<Tail::AllLanes, true>, s.order, s.seed), right);
        EXPECT_EQ(sum(warpTail<Tail::LowerHalf, true>, s.order, s.seed), right);
    }
    // Each pattern has the order that breaks it without the barriers.
    EXPECT_NE(sum(warpTail<Tail::AllLanes, false>, emu::Order::Decreasing), right);
    EXPECT_NE(sum(warpTail<Tail::LowerHalf, false>, emu::Order::Increasing), right);
    // The harmless orders, which is why every reduction runs in both.
    EXPECT_EQ(sum(warpTail<Tail::LowerHalf, false>, emu::Order::Decreasing), right);
}

// A thread block that reads shared memory a block before it wrote: block 0 fills both
// arrays, every block reports what it finds there.
void readsAnotherBlocksShared(int* out)
{
    __shared__ int fixed[4];
    DYNAMIC_SHARED(int, dynamic);
    const unsigned t = threadIdx.x;
    if (blockIdx.x == 0) {
        fixed[t] = 7;
        dynamic[t] = 8;
    }
    __syncthreads();
    out[8 * blockIdx.x + t] = fixed[t];
    out[8 * blockIdx.x + 4 + t] = dynamic[t];
}

TEST(EmulationHarness, PoisonsSharedMemoryBeforeEveryThreadBlock)
{
    int out[16] = {};
    emu::runGrid({2, 1, 1}, {4, 1, 1}, 16, [&] { readsAnotherBlocksShared(out); });
    int poison;
    std::memset(&poison, emu::kSharedPoison, sizeof poison);
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(out[t], 7);
        EXPECT_EQ(out[4 + t], 8);
        EXPECT_EQ(out[8 + t], poison);
        EXPECT_EQ(out[12 + t], poison);
    }
    // Only the thread blocks asked for run, in the order given.
    std::fill(std::begin(out), std::end(out), 0);
    const std::vector<emu::uint3> second{{1, 0, 0}};
    emu::runGrid({2, 1, 1}, {4, 1, 1}, 16, [&] { readsAnotherBlocksShared(out); }, emu::Order::Increasing, 1,
                 &second);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[8], poison);
}

// Barriers that not every thread of the block reaches, as a GPU does not run them.
void barriersOnBothBranches(int* out)
{
    const unsigned t = threadIdx.x;
    if (t < 2) {
        out[t] = 1;
        __syncthreads();
    } else {
        __syncthreads();
    }
}

void barrierAfterAnEarlyExit(int* out)
{
    const unsigned t = threadIdx.x;
    if (t == 0) return;
    __syncthreads();
    out[t] = 1;
}

TEST(EmulationHarnessDeathTest, RefusesBarriersNotEveryThreadReaches)
{
    int out[4];
    EXPECT_DEATH(emu::runGrid({1, 1, 1}, {4, 1, 1}, 0, [&] { barriersOnBothBranches(out); }),
                 "wait at different __syncthreads");
    EXPECT_DEATH(emu::runGrid({1, 1, 1}, {4, 1, 1}, 0, [&] { barrierAfterAnEarlyExit(out); }),
                 "after others have exited");
}

// A picture of the given size made from a sample photograph, stretched to it, with a little
// position-dependent noise so that stretched pixels still differ in their low bits.
std::vector<unsigned char> photographOfSize(const bitmap_image& photo, unsigned w, unsigned h)
{
    const std::uint64_t keptW = photo.width() - photo.width() % 80, keptH = photo.height() - photo.height() % 80;
    std::vector<unsigned char> p(std::size_t(w) * h * 3);
    for (unsigned y = 0; y < h; ++y) {
        const unsigned char* row = photo.row_pointer(unsigned(y * keptH / h));
        for (unsigned x = 0; x < w; ++x) {
            const unsigned char* src = row + 3 * (x * keptW / w);
            for (int c = 0; c < 3; ++c) p[3 * (std::size_t(y) * w + x) + c] = src[c] ^ ((x * 7 + y * 13 + c) & 3);
        }
    }
    return p;
}

// calcSubBlocks from its CUDA source at every shape of its launch: P from 1 to 512, powers of
// two and not, one and two pixels per thread, sub-blocks one pixel wide and one pixel high.
// The thread blocks at the corners and the middle of the grid, every channel, in every
// schedule, against the host executor's sums of the whole picture.
TEST(Parity, SubBlockSumsAtEveryLaunchShape)
{
    const struct { int block_w, block_h; } kShapes[] = {
        {1, 1}, {2, 1}, {1, 3}, {17, 1}, {11, 3}, {8, 8}, {13, 5}, {16, 8},
        {43, 3}, {257, 1}, {32, 16}, {27, 19}, {40, 25}, {32, 32}, {1, 1024},
    };
    const bitmap_image photo(std::string(CEDD_SAMPLES) + "/astronaut.bmp");
    ASSERT_NE(photo.pixel_data(), nullptr);
    std::vector<emu::uint3> blocks;
    for (const unsigned s : {0u, 79u, 3240u, 6320u, 6399u})
        for (unsigned k = 0; k < 3; ++k) blocks.push_back({s, k, 0});
    for (const auto& shape : kShapes) {
        const unsigned w = 80 * unsigned(shape.block_w), h = 80 * unsigned(shape.block_h);
        const ImageGeometry g = imageGeometry(w, h);
        SCOPED_TRACE("n = " + std::to_string(g.n) + " (" + std::to_string(g.block_w) + " x " +
                     std::to_string(g.block_h) + "), P = " + std::to_string(subBlockThreads(g.n)));
        std::vector<unsigned char> pixels = photographOfSize(photo, w, h);
        std::vector<int> expected(kSubBlockSumCount, -1), sums(kSubBlockSumCount);
        Workspace ws;
        ws.buffers[d_image] = pixels.data();
        ws.buffers[d_subBlocks] = expected.data();
        const Launch l = launchPlan(ws, g)[0].launch;
        ASSERT_EQ(l.kernel, Kernel::calcSubBlocks);
        HostRuntime host;
        host.launch(l);
        ASSERT_EQ(host.synchronize(), 0);
        Launch emulated = l;
        emulated.args[1] = KernelArg(static_cast<void*>(sums.data()));
        for (const Schedule& schedule : kSchedules) {
            SCOPED_TRACE(schedule.name());
            std::fill(sums.begin(), sums.end(), -1);
            emu::runGrid(l.grid, l.block, l.sharedBytes, [&] { callKernel(emu::kKernels, emulated); },
                         schedule.order, schedule.seed, &blocks);
            for (const emu::uint3& b : blocks)
                ASSERT_EQ(sums[3 * b.x + b.y], expected[3 * b.x + b.y]) << "sub-block " << b.x << ", channel " << b.y;
        }
    }
}

// The float trees of the histogram in every schedule, on inputs whose sums depend on the
// order of the additions (values of very different size), against the host executor.
TEST(Parity, HistogramSumsInEverySchedule)
{
    std::mt19937 random(11);
    std::vector<float> cedd(std::size_t(kBlocks) * kBins);
    for (float& v : cedd) v = float(random() % 1000) * (random() % 5 == 0 ? 1e-7f : 1.0f);
    std::vector<float> halves(2 * kBins), histogram(kBins), expectedHalves(2 * kBins), expectedHistogram(kBins);
    HostRuntime host;
    const auto run = [](Runtime& rt, Kernel k, auto... args) {
        const Geometry g = kernelGeometry(k, 0);
        rt.launch(makeLaunch(k, g.grid, g.block, g.sharedBytes, args...));
        return rt.synchronize();
    };
    ASSERT_EQ(run(host, Kernel::sum1600VectorsTO2, static_cast<const float*>(cedd.data()), expectedHalves.data()), 0);
    ASSERT_EQ(run(host, Kernel::sum2VectorsTO1, static_cast<const float*>(expectedHalves.data()),
                  expectedHistogram.data()), 0);
    ASSERT_EQ(run(host, Kernel::sum144binsTO1, expectedHistogram.data()), 0);
    for (const Schedule& schedule : kSchedules) {
        SCOPED_TRACE(schedule.name());
        EmulatedRuntime emulated(schedule.order, schedule.seed);
        ASSERT_EQ(run(emulated, Kernel::sum1600VectorsTO2, static_cast<const float*>(cedd.data()), halves.data()), 0);
        for (int i = 0; i < 2 * kBins; ++i) ASSERT_EQ(bits(halves[i]), bits(expectedHalves[i])) << "d_out4vectors[" << i << "]";
        ASSERT_EQ(run(host, Kernel::sum2VectorsTO1, static_cast<const float*>(halves.data()), histogram.data()), 0);
        ASSERT_EQ(run(emulated, Kernel::sum144binsTO1, histogram.data()), 0);
        for (int i = 0; i < kBins; ++i) ASSERT_EQ(bits(histogram[i]), bits(expectedHistogram[i])) << "d_histogram[" << i << "]";
    }
}

// Both executors' workspaces, cleared alike, so every difference comes from a kernel.
struct Pair {
    HostRuntime host;
    EmulatedRuntime emulated;
    Workspace hostWs, emulatedWs;
    explicit Pair(emu::Order order = emu::Order::Decreasing, unsigned seed = 1) : emulated(order, seed)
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

void expectSameBuffers(const Workspace& a, const Workspace& b, const std::string& after,
                       std::initializer_list<Buffer> skipped = {})
{
    for (int i = d_subBlocks; i < kBufferCount; ++i) {   // d_image is not used on the host
        if (std::find(skipped.begin(), skipped.end(), Buffer(i)) != skipped.end()) continue;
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
                  emu::Order order = emu::Order::Decreasing, unsigned seed = 1)
{
    Pair p(order, seed);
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

TEST(Parity, WholeChainInIncreasingAndShuffledThreadOrder)
{
    expectParity(randomPixels(240, 160, 99), 240, 160, emu::Order::Increasing);
    expectParity(randomPixels(240, 160, 98), 240, 160, emu::Order::Shuffled);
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

// The fuzzy colour systems over every hue and, spread over the launches, every saturation and
// value, with the breakpoints and values no block mean reaches (negative, 360 and beyond).
TEST(Parity, FuzzyColourOfEveryInput)
{
    Pair p;
    const LaunchPlan hostPlan = launchPlan(p.hostWs, {1, 1, 1, 80}), emulatedPlan = launchPlan(p.emulatedWs, {1, 1, 1, 80});
    std::vector<int> hsv(3 * 1600);
    for (int k = 0; k < 6; ++k) {
        for (int b = 0; b < 1600; ++b) {
            hsv[3 * b] = b < 1560 ? b % 360 : b - 1600 + (k % 2 ? 400 : 0);
            hsv[3 * b + 1] = b < 1560 ? (b * 7 + k * 43) % 256 : 300 - b % 512;
            hsv[3 * b + 2] = b < 1560 ? (b * 13 + k * 91) % 256 : b % 300 - 20;
        }
        for (auto [rt, ws] : {std::pair<Runtime*, Workspace*>{&p.host, &p.hostWs}, {&p.emulated, &p.emulatedWs}}) {
            ASSERT_EQ(rt->copyToDevice(ws->get(d_blocks), hsv.data(), hsv.size() * sizeof(int)), 0);
        }
        for (const int step : {4, 5}) {
            p.host.launch(hostPlan[step].launch);
            p.emulated.launch(emulatedPlan[step].launch);
        }
        ASSERT_EQ(p.host.synchronize(), 0);
        ASSERT_EQ(p.emulated.synchronize(), 0);
        expectSameBuffers(p.hostWs, p.emulatedWs, "round " + std::to_string(k));
        if (testing::Test::HasFatalFailure()) return;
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
        // The host executor runs the plan in one go, so its block vectors never reach memory.
        expectSameBuffers(p.hostWs, p.emulatedWs, "the chain from calcBlocks", {d_vector24bin, d_cedd});
        EXPECT_TRUE(std::equal(hostLevels, hostLevels + kDescriptorBins, emulatedLevels));
    }
}

}  // namespace
