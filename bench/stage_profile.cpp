// Where one image's fixed stages spend their time on the host executor: each launch of the
// plan from calcBlocks on, timed over the sub-block sums of real files, then the plan as the
// executor runs it in one go. One thread, so the figures are those of one core.
//   stage_profile FILE... [--repeat N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/runtime_host.h"
#include "engine/workspace.h"
#include "image/bitmap_image.h"
#include "kernels/host_kernels.h"

namespace {
using Clock = std::chrono::steady_clock;

// The input of one image, made once before any timing: the sums that a launch reads and the n its
// plan is built from. Reading files and summing pixels therefore stay out of the figures.
struct Picture {
    std::vector<int> sums;
    int n;
};
}  // namespace

int main(int argc, char** argv)
{
    int repeat = 20;
    std::vector<Picture> pictures;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        const bitmap_image image(argv[i]);
        // A 0 here, or no pixel data, drops the file without a message before its geometry is
        // worked out; the run fails only when no file is left.
        const std::uint64_t n = pixelsPerSubBlock(image.width(), image.height());
        if (!image.pixel_data() || n == 0) continue;
        const ImageGeometry g = imageGeometry(image.width(), image.height());
        Picture p{std::vector<int>(kSubBlockSumCount), g.n};
        host::sumSubBlocks(image.pixel_data(), image.row_step(), p.sums.data(), g.block_w, g.block_h, g.width);
        pictures.push_back(std::move(p));
    }
    if (pictures.empty()) {
        std::fprintf(stderr, "usage: stage_profile FILE... [--repeat N] (24-bit BMP files, 80 x 80 or more)\n");
        return 2;
    }
    HostRuntime rt;
    Workspace ws;
    if (prepareWorkspace(rt, ws, 0)) return 1;
    // Divisor for the means per image: 20 repeats of 3 files give 60 runs.
    const double runs = double(repeat) * double(pictures.size());

    std::vector<double> stage(kPlanSteps, 0.0);
    for (int r = 0; r < repeat; ++r)
        for (const Picture& p : pictures) {
            // The sums are put where the launch at index 0 would have left them, so the loop below
            // starts at 1.
            rt.copyToDevice(ws.get(d_subBlocks), p.sums.data(), kSubBlockSumCount * sizeof(int));
            // Built anew for each picture because n differs; the other geometry fields stay 0, as
            // the launch at index 0 is not run.
            const LaunchPlan plan = launchPlan(ws, ImageGeometry{p.n, 0, 0, 0});
            for (int i = 1; i < kPlanSteps; ++i) {
                // The clock spans the launch alone; the copy and the building of the plan are not
                // counted.
                const auto t0 = Clock::now();
                rt.launch(plan[i].launch);
                stage[i] += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            }
        }
    int levels[kDescriptorBins];
    int status = 0;
    // One reading spans all runs, so work that descriptorFromSums does around its launches counts
    // here, unlike in stage.
    const auto t0 = Clock::now();
    for (int r = 0; r < repeat; ++r)
        for (const Picture& p : pictures) descriptorFromSums(rt, ws, p.sums.data(), p.n, levels, status);
    const double whole = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / runs;

    double total = 0;
    std::printf("%-30s %10s\n", "launch", "us/image");
    for (int i = 1; i < kPlanSteps; ++i) {
        total += stage[i] / runs;
        // This plan is built only to read the kernel's name and is not launched, so an n of 1 will
        // do.
        std::printf("%-30s %10.2f\n", kernelName(launchPlan(ws, {1, 0, 0, 0})[i].launch.kernel), stage[i] / runs);
    }
    std::printf("%-30s %10.2f\n", "launches one by one", total);
    std::printf("%-30s %10.2f\n", "descriptorFromSums (one go)", whole);
    releaseWorkspace(rt, ws);
    return 0;
}
