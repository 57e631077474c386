/*
 * Holds what executors share: a default image upload, the report of a failed device query, and the
 * choice of executor at start-up.
 */
#include <cstdio>
#include <cstring>

#include "device/runtime.h"
#ifdef CEDD_WITH_CUDA
#include "device/runtime_cuda.h"
#endif

int Runtime::uploadImage(void* d_image, const HostImage& image)
{
    if (!image.top) return status::kInvalidValue;   // only sums: nothing to upload
    const std::size_t rowBytes = 3 * std::size_t(image.width);
    // Rows already packed top-down go in one copy. At width 100 that means a step of 300; padded
    // rows (304) or bottom-up ones (-300) are repacked first.
    if (image.rowStep == std::ptrdiff_t(rowBytes)) return copyToDevice(d_image, image.top, rowBytes * image.height);
    staging_.resize(rowBytes * image.height);
    for (int y = 0; y < image.height; ++y)
        std::memcpy(&staging_[y * rowBytes], image.top + std::ptrdiff_t(y) * image.rowStep, rowBytes);
    return copyToDevice(d_image, staging_.data(), staging_.size());
}

void reportDeviceQueryFailure(int queryStatus, const std::string& text)
{
    std::printf("cudaGetDeviceCount returned %d\n->%s\n", queryStatus, text.c_str());
    std::fflush(stdout);
}

std::unique_ptr<Runtime> chooseRuntime([[maybe_unused]] bool reportQueryFailure, std::string& notice)
{
    notice.clear();
#ifdef CEDD_WITH_CUDA
    // Null falls through to the host executor, with notice kept.
    if (auto cuda = makeCudaRuntime(reportQueryFailure, notice)) return cuda;
#endif
    return makeHostRuntime();
}
