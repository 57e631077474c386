// The CUDA executor (src/device/runtime_cuda.cu and the kernels' registration, compiled by nvcc
// as for the product) run end to end against the stand-in CUDA runtime, which runs the
// kernels' CUDA sources in the emulation harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "device/runtime_cuda.h"
#include "device/runtime_host.h"
#include "engine/workspace.h"
#include "image/bitmap_image.h"
#include "kernels/kernel_table.h"
#include "support/bmp_writer.h"
#include "support/cuda_standin.h"
#include "support/device_failures.h"
#include "support/run_capture.h"

extern const KernelFunctions kDeviceKernels;

namespace {

using standin::Entry;

std::unique_ptr<Runtime> cudaExecutor()
{
    std::string notice;
    auto rt = makeCudaRuntime(true, notice);
    if (rt) {
        EXPECT_STREQ(rt->name(), "cuda");
    }
    return rt;
}

// A run's file without its time line, which differs from run to run.
std::string withoutTime(const std::string& file) { return file.substr(0, file.find("\n\n\ntime=")); }

TEST(CudaExecutor, EveryDeviceEntryIsRegisteredUnderItsKernelsName)
{
    const void* entries[] = {
#define CEDD_KERNEL(name, params) reinterpret_cast<const void*>(kDeviceKernels.name),
#include "kernels/kernels.def"
#undef CEDD_KERNEL
    };
    for (int k = 0; k < kKernelCount; ++k)
        EXPECT_EQ(standin::registeredName(entries[k]), standin::expectedName(Kernel(k))) << kernelName(Kernel(k));
    EXPECT_EQ(standin::expectedName(Kernel::calcSubBlocks), "_Z13calcSubBlocksPKhPiibiii");
    EXPECT_EQ(standin::expectedName(Kernel::applyQuant), "_Z10applyQuantPKfS0_Pi");
}

// Images with n from 1 to 16: generated ones, a photograph cut to 320 x 240, one cut from a
// larger picture, and a file that is no image.
struct Images {
    TempDir dir, work;
    Images()
    {
        std::mt19937 random(3);
        const auto noise = [&random](unsigned, unsigned) {
            const unsigned v = random();
            return Bgr{(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)((v >> 16) % 3 ? v >> 16 : 255)};
        };
        writeFile(dir.file("n1.bmp"), makeBmp(80, 80, noise));
        writeFile(dir.file("n6.bmp"), makeBmp(240, 160, positionPixel));
        writeFile(dir.file("n12-cut.bmp"), makeBmp(335, 259, noise));
        writeFile(dir.file("n16.bmp"), makeBmp(320, 320, [](unsigned x, unsigned y) {
                      return Bgr{(unsigned char)(x * 3), (unsigned char)(y / 40 % 2 ? 200 : 10), (unsigned char)(x ^ y)};
                  }));
        writeFile(dir.file("not-an-image.bmp"), {'M', 'B', 1, 2});
        const bitmap_image photo(std::string(CEDD_SAMPLES) + "/coffee.bmp");
        EXPECT_NE(photo.pixel_data(), nullptr);
        writeFile(dir.file("photo.bmp"), makeBmp(320, 240, [&](unsigned x, unsigned y) {
                      const unsigned char* p = photo.row_pointer(y) + 3 * x;
                      return Bgr{p[0], p[1], p[2]};
                  }));
    }
    CapturedRun run(Runtime& rt, Runtime* reference = nullptr)
    {
        return runDriver(work.path, {"cedd", dir.path}, rt, reference);
    }
};

// The kernel names a run launches: initThresholds, then the plan of each image on the device.
std::vector<std::string> planNames(int images)
{
    std::vector<std::string> names{standin::expectedName(Kernel::initThresholds)};
    Workspace ws;
    const LaunchPlan plan = launchPlan(ws, imageGeometry(80, 80));
    for (int i = 0; i < images; ++i)
        for (const PlanStep& step : plan) names.push_back(standin::expectedName(step.launch.kernel));
    return names;
}

TEST(CudaExecutor, TheProgramWritesTheHostExecutorsFile)
{
    Images images;
    HostRuntime host;
    const CapturedRun expected = images.run(host);
    ASSERT_EQ(expected.status, 0);
    ASSERT_NE(expected.file.find(" -> photo.bmp\n"), std::string::npos);

    for (const auto order : {emu::Order::Decreasing, emu::Order::Increasing}) {
        SCOPED_TRACE(order == emu::Order::Increasing ? "increasing order" : "decreasing order");
        standin::reset();
        standin::setOrder(order);
        {
            const auto cuda = cudaExecutor();
            ASSERT_TRUE(cuda);
            HostRuntime reference;
            const CapturedRun r = images.run(*cuda, &reference);   // with the start-up self-check
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, expected.err);
            EXPECT_EQ(withoutTime(r.file), withoutTime(expected.file));
            // The self-check's image and the five images, every kernel by its own name.
            std::vector<std::string> names = planNames(6);
            EXPECT_EQ(standin::launchedKernels(), names);
        }
        EXPECT_EQ(standin::misuses(), std::vector<std::string>{});
        EXPECT_EQ(standin::liveBytes(), 0u);   // the stop sequence released everything
    }
}

// A run of the CUDA executor on two uniform images with the nth call of entry failing.
struct Failure {
    Entry entry;
    int nth, status;
    std::string err;
    int exitStatus;
    int lines;   // descriptor lines written
};

void expectFailure(const Failure& f)
{
    TempDir dir, work;
    for (const char* name : {"a.bmp", "b.bmp"})
        writeFile(dir.file(name), makeBmp(80, 80, [](unsigned x, unsigned y) { return Bgr{10, (unsigned char)x, (unsigned char)y}; }));
    standin::reset();
    standin::failCall(f.entry, f.nth, f.status);
    const auto cuda = cudaExecutor();
    ASSERT_TRUE(cuda);
    const CapturedRun r = runDriver(work.path, {"cedd", dir.path}, *cuda);
    EXPECT_EQ(r.err, f.err);
    EXPECT_EQ(r.status, f.exitStatus);
    EXPECT_EQ(std::count(r.file.begin(), r.file.end(), '\n'), f.lines);
    EXPECT_EQ(r.out.find("time="), std::string::npos);
    EXPECT_EQ(standin::misuses(), std::vector<std::string>{});
    // Every failure but the image upload's ends through the stop sequence.
    if (f.exitStatus != -1) {
        EXPECT_EQ(standin::liveBytes(), 0u);
    }
}

// The one table of device failures (extraction_test.cpp runs it on the host executor). The
// stand-in counts every cudaMemcpy as one kind: the limits, then each image's pixels and levels.
TEST(CudaExecutor, EveryCallsFailureHasItsMessageStatusAndLines)
{
    for (const DeviceFailure& d : deviceFailures()) {
        SCOPED_TRACE(traceOf(d));
        Entry entry = Entry::Malloc;
        int nth = d.nth;
        switch (d.call) {
        case DeviceCall::Reserve: break;
        case DeviceCall::Upload: entry = Entry::Memcpy, nth = d.nth == 1 ? 1 : 2 * d.nth - 2; break;
        case DeviceCall::Download: entry = Entry::Memcpy, nth = 2 * d.nth + 1; break;
        case DeviceCall::Checkpoint: entry = Entry::DeviceSynchronize; break;
        }
        expectFailure({entry, nth, d.status, d.err, d.exitStatus, d.lines});
    }
}

TEST(CudaExecutor, ARefusedLaunchIsReportedByTheNextCheckpointOrCopy)
{
    // Launch 1 is initThresholds, before the limits upload; 2 is calcSubBlocks, before
    // checkpoint 1; 15 is applyQuant, whose stale d_quanted must not become a line.
    expectFailure({Entry::LaunchKernel, 1, 9, "cudaMemcpy host to device 1 failed!\n", 9, 0});
    expectFailure({Entry::LaunchKernel, 2, 9, "cudaDeviceSynchronize 1 returned error code 9 after launching addKernel!\n", 9, 0});
    expectFailure({Entry::LaunchKernel, 15, 9, "cudaMemcpy Device to Host failed!\n", 9, 0});
    expectFailure({Entry::LaunchKernel, 16, 9, "cudaDeviceSynchronize 1 returned error code 9 after launching addKernel!\n", 9, 1});
}

TEST(CudaExecutor, KeepsALaunchsStatusForOneReportOnly)
{
    standin::reset();
    const auto cuda = cudaExecutor();
    ASSERT_TRUE(cuda);
    float* thress = nullptr;
    ASSERT_EQ(cuda->malloc(reinterpret_cast<void**>(&thress), 5 * sizeof(float)), 0);
    // More threads than any device runs in a block: refused, reported once, then forgotten.
    cuda->launch(makeLaunch(Kernel::initThresholds, {1, 1, 1}, {1025, 1, 1}, 0, thress));
    EXPECT_EQ(cuda->synchronize(), 9);
    EXPECT_EQ(cuda->synchronize(), 0);
    cuda->launch(makeLaunch(Kernel::initThresholds, {1, 1, 1}, {5, 1, 1}, 60 * 1024, thress));
    float host[5];
    EXPECT_EQ(cuda->copyToHost(host, thress, sizeof host), 1);   // too much shared memory
    // The arguments reach the kernel by address: the thresholds land in device memory.
    cuda->launch(makeLaunch(Kernel::initThresholds, {1, 1, 1}, {5, 1, 1}, 0, thress));
    ASSERT_EQ(cuda->copyToHost(host, thress, sizeof host), 0);
    EXPECT_EQ(host[0], 0.68f);
    EXPECT_EQ(host[4], 0.98f);
    EXPECT_EQ(standin::launchedKernels(), std::vector<std::string>{standin::expectedName(Kernel::initThresholds)});
    // A kernel handed memory that is not the device's faults, and every later call says so.
    cuda->launch(makeLaunch(Kernel::initThresholds, {1, 1, 1}, {5, 1, 1}, 0, host));
    EXPECT_EQ(cuda->synchronize(), 700);
    EXPECT_EQ(cuda->copyToHost(host, thress, sizeof host), 700);
    EXPECT_EQ(standin::misuses().size(), 1u);
    cuda->free(thress);
    EXPECT_EQ(standin::liveBytes(), 0u);
}

TEST(CudaExecutor, DeviceChoice)
{
    struct {
        const char* what;
        int devices;
        std::vector<std::pair<int, int>> refused;   // device, status of its attribute query
        Entry failing;
        int status;
        bool chosen;
        int device;
        std::string out, notice;   // the notice goes to the caller, never to standard error
    } kCases[] = {
        {"one device", 1, {}, Entry::Count, 0, true, 0, "", ""},
        {"the first device that runs the code", 3, {{0, 209}}, Entry::Count, 0, true, 1, "", ""},
        {"a device that cannot be made current is passed over", 2, {}, Entry::SetDevice, 101, true, 1, "", ""},
        {"no device", 0, {}, Entry::Count, 0, false, 0,
         "cudaGetDeviceCount returned 100\n->no CUDA-capable device is detected\n", ""},
        {"no driver", 1, {}, Entry::GetDeviceCount, 35, false, 0,
         "cudaGetDeviceCount returned 35\n->CUDA driver version is insufficient for CUDA runtime version\n", ""},
        {"devices too old for the code", 2, {{0, 209}, {1, 209}}, Entry::Count, 0, false, 1, "",
         "No CUDA device here (2 found) can run this program's device code, which needs compute capability 7.5 or "
         "newer (no kernel image is available for execution on the device); running on the host executor."},
        {"one device too old", 1, {{0, 209}}, Entry::Count, 0, false, 0, "",
         "No CUDA device here (1 found) can run this program's device code, which needs compute capability 7.5 or "
         "newer (no kernel image is available for execution on the device); running on the host executor."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        standin::reset(c.devices);
        for (const auto& [device, status] : c.refused) standin::refuseDevice(device, status);
        if (c.failing != Entry::Count) standin::failCall(c.failing, 1, c.status);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string notice = "left from before";
        const auto rt = makeCudaRuntime(true, notice);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(notice, c.notice);
        ASSERT_EQ(bool(rt), c.chosen);
        EXPECT_EQ(standin::currentDevice(), c.device);
        if (!rt) continue;
        // The workspace goes to the chosen device, and all of it comes back.
        Workspace ws;
        ASSERT_EQ(prepareWorkspace(*rt, ws), 0);
        const std::vector<int> devices = standin::allocationDevices();
        EXPECT_EQ(devices, std::vector<int>(kBufferCount, c.device));
        releaseWorkspace(*rt, ws);
        EXPECT_EQ(standin::liveBytes(), 0u);
    }
    // A program that does not report a missing GPU is told nothing of a failed query.
    standin::reset();
    standin::failCall(Entry::GetDeviceCount, 1, 35);
    testing::internal::CaptureStdout();
    std::string notice;
    EXPECT_FALSE(makeCudaRuntime(false, notice));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(notice, "");
    // Devices too old for the code: the choice falls to the host executor, and the notice
    // comes back to the caller (the index run keeps it among its messages) unprinted.
    standin::reset(1);
    standin::refuseDevice(0, 209);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto chosen = chooseRuntime(false, notice);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->isReference());
    EXPECT_EQ(notice.rfind("No CUDA device here (1 found) can run this program's device code", 0), 0u) << notice;
}

TEST(CudaExecutor, TheSelfCheckNamesTheFirstBufferThatDiffers)
{
    // A device fault planted in the output of one kernel during the check (the first launch
    // of that kernel): the run goes on, on the host executor, and writes the host's file.
    struct {
        Kernel kernel;
        std::function<void(const Launch&)> fault;
        const char* buffer;
    } kCases[] = {
        {Kernel::calcSubBlocks, [](const Launch& l) { l.ptr<int>(1)[3 * 3240 + 1] += 1; }, "d_subBlocks"},
        {Kernel::sum144binsTO1, [](const Launch& l) {
             std::uint32_t b;
             std::memcpy(&b, &l.ptr<float>(0)[40], 4);
             b ^= 1;   // one unit in the last place: the levels are the same
             std::memcpy(&l.ptr<float>(0)[40], &b, 4);
         }, "d_histogram"},
        {Kernel::applyQuant, [](const Launch& l) { l.ptr<int>(2)[100] ^= 1; }, "d_quanted"},
    };
    Images images;
    HostRuntime host;
    const CapturedRun expected = images.run(host);
    for (const auto& c : kCases) {
        SCOPED_TRACE(kernelName(c.kernel));
        standin::reset();
        bool planted = false;
        standin::afterLaunch([&](const Launch& l) {
            if (l.kernel == c.kernel && !planted) {
                planted = true;
                c.fault(l);
            }
        });
        {
            const auto cuda = cudaExecutor();
            ASSERT_TRUE(cuda);
            HostRuntime reference;
            const CapturedRun r = images.run(*cuda, &reference);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "Warning: the cuda executor's descriptor of a test image differs from the host "
                             "executor's (first in " + std::string(c.buffer) + "); continuing on the host executor.\n" +
                                 expected.err);
            EXPECT_EQ(withoutTime(r.file), withoutTime(expected.file));
            EXPECT_EQ(standin::launchedKernels(), planNames(1));   // only the check ran on the device
        }
        EXPECT_EQ(standin::liveBytes(), 0u);
    }
}

TEST(CudaExecutor, AFailureDuringTheSelfCheckEndsTheRun)
{
    Images images;
    standin::reset();
    standin::failCall(Entry::DeviceSynchronize, 3, 719);
    {
        const auto cuda = cudaExecutor();
        ASSERT_TRUE(cuda);
        HostRuntime reference;
        const CapturedRun r = images.run(*cuda, &reference);
        EXPECT_EQ(r.err, "cudaDeviceSynchronize 3 returned error code 719 after launching addKernel!\n");
        EXPECT_EQ(r.status, 719);
        EXPECT_EQ(r.file, "");
    }
    EXPECT_EQ(standin::liveBytes(), 0u);
}

// Pictures of any size summed by their own decoders: the chain from calcBlocks on the CUDA
// executor gives the host executor's levels, also for n beyond what d_image holds.
TEST(CudaExecutor, SumsOfAnySubBlockSizeGiveTheHostsLevels)
{
    standin::reset();
    const auto cuda = cudaExecutor();
    ASSERT_TRUE(cuda);
    HostRuntime host;
    Workspace cudaWs, hostWs;
    ASSERT_EQ(prepareWorkspace(*cuda, cudaWs, 0), 0);
    ASSERT_EQ(prepareWorkspace(host, hostWs, 0), 0);
    std::mt19937 random(8);
    for (const int n : {1, 1024, 1025, 40000}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        std::vector<int> sums(kSubBlockSumCount);
        for (int& v : sums) v = int(random() % (255u * unsigned(n) + 1u));
        int got[kDescriptorBins], expected[kDescriptorBins], status = 0;
        ASSERT_EQ(descriptorFromSums(*cuda, cudaWs, sums.data(), n, got, status), DeviceOutcome::Done);
        ASSERT_EQ(descriptorFromSums(host, hostWs, sums.data(), n, expected, status), DeviceOutcome::Done);
        EXPECT_TRUE(std::equal(got, got + kDescriptorBins, expected));
    }
    releaseWorkspace(*cuda, cudaWs);
    releaseWorkspace(host, hostWs);
    EXPECT_EQ(standin::misuses(), std::vector<std::string>{});
    EXPECT_EQ(standin::liveBytes(), 0u);
}

}  // namespace
