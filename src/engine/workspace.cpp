/*
 * Manages the engine's buffers and runs the descriptor chain on them. prepareWorkspace reserves
 * the buffers and fills the constant ones; computeDescriptor or descriptorFromSums then uploads an
 * image or its sums, runs the launch plan and copies the levels back. Each image overwrites the
 * buffers of the one before, so a workspace takes one image at a time.
 */
#include "engine/workspace.h"

#include <cstdio>

#include "kernels/kernel_table.h"

// Rows keep the order of the Buffer enumeration, with d_lims last, because reserve indexes this
// table and ws.buffers by the same count. The middle number goes into the failure message and
// skips some values. Sizes are in bytes: d_histogram is 144 floats * 4 = 576.
const BufferInfo kBuffers[kBufferCount] = {
    {"d_image", 1, kImageCapacity},  {"d_subBlocks", 2, 76800},    {"d_blocks", 3, 19200},
    {"d_Ys", 4, 25600},              {"d_vector10bin", 6, 64000},  {"d_vector3bin", 8, 19200},
    {"d_masked", 9, 32000},          {"d_textureVector", 10, 38400}, {"d_vector24bin", 11, 153600},
    {"d_cedd", 12, 921600},          {"d_out4vectors", 13, 1152},  {"d_histogram", 14, 576},
    {"d_quanted", 15, 576},          {"d_thress", 17, 20},         {"d_lims", 18, 216},
};

// Copied whole into d_lims, so the shape has to match that buffer: 6 * 9 floats * 4 bytes = 216.
const float kLimits[6][9] = {
    {0.0f, 0.01194f, 0.04255f, 0.08765f, 0.1465f, 0.22f, 0.3013f, 0.4482f, 10.0f},
    {0.0f, 0.0113f, 0.0413f, 0.09045f, 0.1509f, 0.2076f, 0.27985f, 0.42315f, 10.0f},
    {0.0f, 0.0026f, 0.0078f, 0.01445f, 0.02255f, 0.03255f, 0.04535f, 0.06605f, 10.0f},
    {0.0f, 0.0026f, 0.0078f, 0.01445f, 0.02255f, 0.03255f, 0.04535f, 0.06605f, 10.0f},
    {0.0f, 0.00583f, 0.0174f, 0.0328f, 0.05215f, 0.0779f, 0.11495f, 0.19985f, 10.0f},
    {0.0f, 0.00583f, 0.0174f, 0.0328f, 0.05215f, 0.0779f, 0.11495f, 0.19985f, 10.0f},
};

// Remainders are dropped: 100 x 200 gives 1 * 2 = 2, and a side under 80 gives 0.
std::uint64_t pixelsPerSubBlock(std::uint32_t w, std::uint32_t h)
{
    return std::uint64_t(w / 80) * std::uint64_t(h / 80);   // no wrap-around for any header
}

// 2175 x 1530 gives {513, 27, 19, 2160}: the 15 columns beyond the kept width are left out. The
// product is taken in int, so sizes have to be bounded beforehand.
ImageGeometry imageGeometry(std::uint32_t w, std::uint32_t h)
{
    const int bw = int(w / 80), bh = int(h / 80);
    return {bw * bh, bw, bh, 80 * bw};
}

void reportFailure(std::string* messages, const std::string& text)
{
    if (messages) {
        *messages += text;
        return;
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

namespace {
// ws.reserved is both the number of buffers held and the index of the next. It grows only after a
// successful malloc, so releaseWorkspace frees exactly what was obtained.
int reserve(Runtime& rt, Workspace& ws, std::size_t imageBytes, std::string* messages)
{
    const BufferInfo& info = kBuffers[ws.reserved];
    const std::size_t bytes = ws.reserved == d_image ? imageBytes : info.bytes;
    if (const int s = rt.malloc(&ws.buffers[ws.reserved], bytes)) {
        ws.buffers[ws.reserved] = nullptr;
        // Deliberately no line end: this message and the next console output share one line.
        reportFailure(messages, "cudaMalloc " + std::to_string(info.allocationNumber) + " failed!");
        return s;
    }
    ++ws.reserved;
    return 0;
}
}  // namespace

// On failure the buffers reserved so far stay with ws for the caller to release. A prepared
// workspace has to be released before it is prepared again, or the second reserve would index past
// d_lims.
int prepareWorkspace(Runtime& rt, Workspace& ws, std::size_t imageBytes, std::string* messages)
{
    while (ws.reserved < d_lims)
        if (const int s = reserve(rt, ws, imageBytes, messages)) return s;
    // Launched here and not in the plan, so the thresholds are computed once per workspace, not
    // per image.
    const Geometry g = kernelGeometry(Kernel::initThresholds, 0);
    rt.launch(makeLaunch(Kernel::initThresholds, g.grid, g.block, g.sharedBytes, ws.get<float>(d_thress)));
    if (const int s = reserve(rt, ws, imageBytes, messages)) return s;
    if (const int s = rt.copyToDevice(ws.get(d_lims), kLimits, sizeof kLimits)) {
        reportFailure(messages, "cudaMemcpy host to device 1 failed!\n");
        return s;
    }
    return 0;
}

// rt must be the executor that reserved the buffers. The count ends at 0, so a second call does
// nothing.
void releaseWorkspace(Runtime& rt, Workspace& ws)
{
    while (ws.reserved > 0) {
        --ws.reserved;
        rt.free(ws.buffers[ws.reserved]);
        ws.buffers[ws.reserved] = nullptr;
    }
}

// The plan holds buffer addresses, so it is good only until ws is released. Later steps read what
// earlier ones wrote; RGBtoHSV and sum144binsTO1 are given a single buffer to work on in place.
LaunchPlan launchPlan(const Workspace& ws, const ImageGeometry& img)
{
    auto step = [&](Kernel k, std::initializer_list<int> checkpoints, auto... args) {
        const Geometry g = kernelGeometry(k, img.n);
        PlanStep s;
        s.launch = makeLaunch(k, g.grid, g.block, g.sharedBytes, args...);
        for (const int c : checkpoints) s.checkpoints[s.checkpointCount++] = c;
        return s;
    };
    // 512 & 511 = 0 gives true; 513 & 512 = 512 gives false.
    const bool nIsPow2 = (img.n & (img.n - 1)) == 0;
    auto b = [&](Buffer buffer) { return ws.get(buffer); };
    return {{
        step(Kernel::calcSubBlocks, {kAfterCalcSubBlocks}, b(d_image), b(d_subBlocks), img.n, nIsPow2, img.block_w,
             img.block_h, img.width),
        step(Kernel::calcBlocks, {kAfterCalcBlocks}, b(d_subBlocks), b(d_blocks), 4 * img.n),
        step(Kernel::RGBtoHSV, {}, b(d_blocks)),
        step(Kernel::RGBtoYUV, {kAfterRGBtoYUV}, b(d_subBlocks), b(d_Ys), img.n),
        step(Kernel::fuzzy10BinColourKernel, {}, b(d_blocks), b(d_vector10bin)),
        step(Kernel::fuzzy24BinColourKernel1600x4, {}, b(d_blocks), b(d_vector3bin)),
        step(Kernel::applyMasks, {kAfterApplyMasks, kAfterApplyMasksSecond, kAfterApplyMasksThird}, b(d_Ys), b(d_masked)),
        step(Kernel::create6BinTextureVectors, {}, b(d_masked), b(d_textureVector), b(d_thress)),
        step(Kernel::create24BinColourVectors, {kAfterCreate24BinColourVectors}, b(d_vector10bin), b(d_vector3bin), b(d_vector24bin)),
        step(Kernel::createCEDD144bins, {kAfterCreateCEDD144bins}, b(d_vector24bin), b(d_textureVector), b(d_cedd)),
        step(Kernel::sum1600VectorsTO2, {kAfterSum1600VectorsTO2}, b(d_cedd), b(d_out4vectors)),
        step(Kernel::sum2VectorsTO1, {kAfterSum2VectorsTO1}, b(d_out4vectors), b(d_histogram)),
        step(Kernel::sum144binsTO1, {kAfterSum144binsTO1}, b(d_histogram)),
        step(Kernel::applyQuant, {}, b(d_histogram), b(d_lims), b(d_quanted)),
    }};
}

int checkpoint(Runtime& rt, int k, std::string* messages)
{
    const int s = rt.synchronize();
    if (s)
        reportFailure(messages, "cudaDeviceSynchronize " + std::to_string(k) + " returned error code " + std::to_string(s) +
                             " after launching addKernel!\n");
    return s;
}

// When launchChain does not take the remaining steps as a whole, they are launched singly from
// first, with one synchronize per listed checkpoint: three after applyMasks, none after
// applyQuant.
int runLaunchPlan(Runtime& rt, const LaunchPlan& plan, int first, std::string* messages)
{
    std::array<Launch, kPlanSteps> launches;
    for (int i = first; i < kPlanSteps; ++i) launches[i - first] = plan[i].launch;
    if (rt.launchChain(launches.data(), kPlanSteps - first)) return 0;   // every checkpoint passed
    for (int i = first; i < kPlanSteps; ++i) {
        const PlanStep& step = plan[i];
        rt.launch(step.launch);
        for (int c = 0; c < step.checkpointCount; ++c)
            if (const int s = checkpoint(rt, step.checkpoints[c], messages)) return s;
    }
    return 0;
}

namespace {
// The launch plan from step first, then the copy-back of d_quanted.
DeviceOutcome finishDescriptor(Runtime& rt, const Workspace& ws, const ImageGeometry& g, int first,
                               int (&levels)[kDescriptorBins], int& status, std::string* messages)
{
    if ((status = runLaunchPlan(rt, launchPlan(ws, g), first, messages))) return DeviceOutcome::Stopped;
    // levels is a reference to an array, so sizeof covers all 144 ints, not a pointer.
    if ((status = rt.copyToHost(levels, ws.get(d_quanted), sizeof levels))) {
        reportFailure(messages, "cudaMemcpy Device to Host failed!\n");
        return DeviceOutcome::Stopped;
    }
    return DeviceOutcome::Done;
}
}  // namespace

// Upload, launch plan and copy-back of one image; status holds the failing call's status.
DeviceOutcome computeDescriptor(Runtime& rt, const Workspace& ws, const HostImage& image, const ImageGeometry& g,
                                int (&levels)[kDescriptorBins], int& status, std::string* messages)
{
    if ((status = rt.uploadImage(ws.get(d_image), image))) {
        reportFailure(messages, "cudaMemcpy host to device failed!\n");
        return DeviceOutcome::UploadFailed;
    }
    return finishDescriptor(rt, ws, g, 0, levels, status, messages);
}

// n must be the pixel count per sub-block behind the sums, since calcBlocks is passed 4 * n and
// RGBtoYUV n. d_image is not read, so a workspace prepared with imageBytes 0 will do.
DeviceOutcome descriptorFromSums(Runtime& rt, const Workspace& ws, const int* sums, int n,
                                 int (&levels)[kDescriptorBins], int& status, std::string* messages)
{
    if ((status = rt.copyToDevice(ws.get(d_subBlocks), sums, kSubBlockSumCount * sizeof(int)))) {
        reportFailure(messages, "cudaMemcpy host to device failed!\n");
        return DeviceOutcome::UploadFailed;
    }
    // Only calcSubBlocks reads the sizes of a sub-block; the plan starts after it.
    return finishDescriptor(rt, ws, ImageGeometry{n, 0, 0, 0}, 1, levels, status, messages);
}
