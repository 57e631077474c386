/*
 * Carries out the device operations in host memory, running each accepted launch before launch()
 * returns. A refused launch leaves a status that the next copy, upload or synchronize returns and
 * clears. HostRuntime adds two shortcuts: uploadImage() only remembers where the image lies, for
 * the calcSubBlocks launch that names the same buffer, and launchChain() replaces three linked
 * kernels with one host routine.
 */
#include "device/runtime_host.h"

#include "kernels/host_kernels.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Aligned like device allocations, so the twins may read whole vectors.
constexpr std::align_val_t kDeviceAlignment{256};
}  // namespace

// The host executor counts as one device.
int HostMemoryRuntime::getDeviceCount(int* count)
{
    *count = 1;
    return status::kSuccess;
}

std::string HostMemoryRuntime::errorString(int s) { return statusText(s); }

const char* statusText(int s)
{
    switch (s) {
    case status::kSuccess: return "no error";
    case status::kInvalidValue: return "invalid argument";
    case status::kMemoryAllocation: return "out of memory";
    case status::kInvalidConfiguration: return "invalid configuration argument";
    case status::kInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case status::kNoDevice: return "no CUDA-capable device is detected";
    default: return "unrecognized error code";
    }
}

// Failure comes back as a null pointer and a status, not an exception. The memory must be released
// through free(), which passes the same alignment.
int HostMemoryRuntime::malloc(void** devicePtr, std::size_t bytes)
{
    *devicePtr = ::operator new(bytes ? bytes : 1, kDeviceAlignment, std::nothrow);
    return *devicePtr ? status::kSuccess : status::kMemoryAllocation;
}

// Reading clears the status, so a refused launch is reported once.
int HostMemoryRuntime::takePendingStatus()
{
    const int s = pendingStatus_;
    pendingStatus_ = status::kSuccess;
    return s;
}

// Both directions are a blocking memcpy that first reports a refused launch.
int HostMemoryRuntime::copy(void* dst, const void* src, std::size_t bytes)
{
    // When a status is pending nothing is copied, and dst keeps its old contents.
    if (const int s = takePendingStatus()) return s;
    if (bytes) std::memcpy(dst, src, bytes);
    return status::kSuccess;
}

int HostMemoryRuntime::copyToDevice(void* dst, const void* src, std::size_t bytes) { return copy(dst, src, bytes); }
int HostMemoryRuntime::copyToHost(void* dst, const void* src, std::size_t bytes) { return copy(dst, src, bytes); }

// Compares a launch with the one geometry its kernel accepts. A wrong grid or block gives
// kInvalidConfiguration, wrong shared memory or arguments kInvalidValue.
int checkLaunch(const Launch& l)
{
    const int n = l.kernel == Kernel::calcSubBlocks ? l.integer(2) : 0;
    // Checked first because the expected geometry is computed from n; other kernels pass 0.
    if (l.kernel == Kernel::calcSubBlocks && (n < 1 || n > 1024)) return status::kInvalidValue;
    const Geometry g = kernelGeometry(l.kernel, n);
    if (l.block.count() == 0 || l.block.count() > unsigned(kMaxThreadsPerBlock) || l.grid.count() == 0)
        return status::kInvalidConfiguration;
    if (!(l.grid == g.grid) || !(l.block == g.block)) return status::kInvalidConfiguration;
    if (l.sharedBytes != g.sharedBytes) return status::kInvalidValue;
    if (!argumentsMatch(l)) return status::kInvalidValue;
    return status::kSuccess;
}

// Runs at once: the host is its own queue, so the launch order is the run order. A refused
// launch leaves its status for the next synchronize or copy, as the device's error would.
void HostMemoryRuntime::launch(const Launch& l)
{
    if (const int s = checkLaunch(l)) {
        // The first refusal is kept; later ones don't overwrite it.
        if (!pendingStatus_) pendingStatus_ = s;
        return;
    }
    run(l);
}

int HostMemoryRuntime::synchronize() { return takePendingStatus(); }

void HostMemoryRuntime::free(void* devicePtr) { ::operator delete(devicePtr, kDeviceAlignment); }

// Copies no pixels: d_image stays unwritten, and the caller's rows or sums must stay in place and
// unchanged until calcSubBlocks has run.
int HostRuntime::uploadImage(void* d_image, const HostImage& image)
{
    if (const int s = takePendingStatus()) return s;
    if (!image.top && !image.subBlockSums) return status::kInvalidValue;
    viewTarget_ = d_image;
    view_ = image;
    return status::kSuccess;
}

int HostRuntime::copyToDevice(void* dst, const void* src, std::size_t bytes)
{
    // A plain copy into the same buffer supersedes the remembered image; otherwise calcSubBlocks
    // would still read the old one.
    if (dst == viewTarget_) viewTarget_ = nullptr;
    return HostMemoryRuntime::copyToDevice(dst, src, bytes);
}

void HostRuntime::run(const Launch& l)
{
    // The view stands in for the buffer only when argument 0 is the pointer given to
    // uploadImage(); any other launch reads device memory as usual.
    if (l.kernel == Kernel::calcSubBlocks && viewTarget_ && l.ptr<const void>(0) == viewTarget_) {
        viewTarget_ = nullptr;   // the image is about to go
        // Sums taken while reading win over rows, as they leave only a copy to do.
        if (view_.subBlockSums)
            std::memcpy(l.ptr<int>(1), view_.subBlockSums, kSubBlockSumCount * sizeof(int));
        else
            host::sumSubBlocks(view_.top, view_.rowStep, l.ptr<int>(1), l.integer(4), l.integer(5), l.integer(6));
        return;
    }
    callKernel(host::kKernels, l);
}

namespace {
// create24BinColourVectors, createCEDD144bins, sum1600VectorsTO2, each reading what the one
// before wrote, and the texture memberships apart from both.
bool sumsColourTextureVectors(const Launch* l)
{
    // The merged routine never writes the two intermediate buffers, so memberships lying in either
    // would be read stale. Such a chain runs kernel by kernel.
    return l[0].kernel == Kernel::create24BinColourVectors && l[1].kernel == Kernel::createCEDD144bins &&
           l[2].kernel == Kernel::sum1600VectorsTO2 && l[1].ptr<void>(0) == l[0].ptr<void>(2) &&
           l[2].ptr<void>(0) == l[1].ptr<void>(2) && l[1].ptr<void>(1) != l[0].ptr<void>(2) &&
           l[1].ptr<void>(1) != l[1].ptr<void>(2);
}
}  // namespace

bool HostRuntime::launchChain(const Launch* launches, int count)
{
    // An earlier refusal must reach the caller at its next checkpoint, so the chain declines and
    // leaves the status pending.
    if (statusPending()) return false;
    // Every launch is checked before the first one runs, which is what lets false mean that
    // nothing ran.
    for (int i = 0; i < count; ++i)
        if (checkLaunch(launches[i])) return false;
    for (int i = 0; i < count; ++i) {
        const Launch* l = launches + i;
        // The bound keeps l[2] inside the array: with count 5, a match is tried up to i = 2.
        if (i + 2 < count && sumsColourTextureVectors(l)) {
            host::sumColourTextureVectors(l[0].ptr<const float>(0), l[0].ptr<const float>(1),
                                          l[1].ptr<const float>(1), l[2].ptr<float>(1));
            // Together with the loop's own increment this passes all three merged launches.
            i += 2;
            continue;
        }
        run(*l);
    }
    return true;
}

// The new executor starts with no pending status and no remembered image.
std::unique_ptr<Runtime> HostRuntime::twin() const { return std::make_unique<HostRuntime>(); }

std::unique_ptr<Runtime> makeHostRuntime() { return std::make_unique<HostRuntime>(); }
