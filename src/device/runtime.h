#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "device/host_image.h"
#include "kernels/launch.h"

// Status numbers of the CUDA runtime for the conditions the executors report. The host
// executor uses the same numbers, so a failure reads the same whichever executor ran.
namespace status {
constexpr int kSuccess = 0;
constexpr int kInvalidValue = 1;
constexpr int kMemoryAllocation = 2;
constexpr int kInvalidConfiguration = 9;
constexpr int kInsufficientDriver = 35;
constexpr int kNoDevice = 100;
}  // namespace status

// The operations the driver uses on the device. Every call returns a status, 0 for success.
// Device pointers are opaque to the driver; the host executor's are plain host memory.
class Runtime {
public:
    virtual ~Runtime() = default;

    virtual int getDeviceCount(int* count) = 0;
    virtual std::string errorString(int status) = 0;
    virtual int malloc(void** devicePtr, std::size_t bytes) = 0;
    // Blocking copies; each also reports a launch before it that was refused.
    virtual int copyToDevice(void* dst, const void* src, std::size_t bytes) = 0;
    virtual int copyToHost(void* dst, const void* src, std::size_t bytes) = 0;
    // The image upload: the kept rows, packed top row first into d_image. Blocking, like
    // copyToDevice, which it uses unless an executor can do better.
    virtual int uploadImage(void* d_image, const HostImage& image);
    // True when the executor can start from sub-block sums taken while the file was read
    // (HostImage::subBlockSums) instead of the rows.
    virtual bool takesSubBlockSums() const { return false; }
    // Returns at once; a refused launch does not run, and its status is kept for the next
    // synchronize or blocking copy.
    virtual void launch(const Launch& l) = 0;
    // Launches count launches back to back, when the executor can run them together faster and
    // would accept every one: then all of them ran, no status is pending (every checkpoint
    // between them would pass) and the result is true. Otherwise nothing ran and the result is
    // false; the caller launches them one at a time. Buffers that only carry values from one
    // launch of the run to the next may be left as they were.
    virtual bool launchChain(const Launch* /*launches*/, int /*count*/) { return false; }
    virtual int synchronize() = 0;
    virtual void free(void* devicePtr) = 0;
    // An executor of the same kind for another thread, sharing no state with this one, so that
    // several images can be described at once; null when this executor is one of a kind.
    virtual std::unique_ptr<Runtime> twin() const { return nullptr; }
    // Name of the executor, for diagnostics.
    virtual const char* name() const = 0;
    // True for the host executor, the reference every other is checked against at start-up.
    virtual bool isReference() const { return false; }

private:
    std::vector<unsigned char> staging_;   // packed rows on their way to the device
};

// Picks the executor at start-up: the CUDA runtime when this build has it and it reports a
// device that can run the build's device code; otherwise the host executor. A failed CUDA
// device query is reported on standard output (as the driver reports it, unless
// reportQueryFailure is cleared) before falling back. Devices that are there but cannot run
// the device code are no failure: notice says so (one line, no line end; empty otherwise), and
// the caller decides where it goes.
std::unique_ptr<Runtime> chooseRuntime(bool reportQueryFailure, std::string& notice);

std::unique_ptr<Runtime> makeHostRuntime();

// The two report lines of a failed device query.
void reportDeviceQueryFailure(int queryStatus, const std::string& text);
