#pragma once
#include <string>

#include "device/runtime.h"
#include "kernels/kernel_table.h"

// An executor in which device memory is host memory and each launch runs at once, through a
// table of functions that compute a whole grid. The host executor proper uses the host twins;
// the tests' emulation harness reuses everything but the table.
class HostMemoryRuntime : public Runtime {
public:
    int getDeviceCount(int* count) override;
    std::string errorString(int status) override;
    int malloc(void** devicePtr, std::size_t bytes) override;
    int copyToDevice(void* dst, const void* src, std::size_t bytes) override;
    int copyToHost(void* dst, const void* src, std::size_t bytes) override;
    void launch(const Launch& l) override;
    int synchronize() override;
    void free(void* devicePtr) override;

protected:
    // Runs an accepted launch.
    virtual void run(const Launch& l) = 0;
    int takePendingStatus();
    bool statusPending() const { return pendingStatus_ != status::kSuccess; }

private:
    int copy(void* dst, const void* src, std::size_t bytes);
    int pendingStatus_ = status::kSuccess;
};

// Status of a launch as the device would judge its configuration, 0 if it may run.
int checkLaunch(const Launch& l);

// Text of a status number, as the CUDA runtime words it.
const char* statusText(int status);

class HostRuntime : public HostMemoryRuntime {
public:
    const char* name() const override { return "host"; }
    // The host executor itself; a test double that builds on it to stand for a device says it
    // is none, and is checked against the host executor like any device.
    bool isReference() const override { return true; }
    // No copy: the sub-block sums are taken straight from the rows where they are, or were
    // already taken while the file was read.
    int uploadImage(void* d_image, const HostImage& image) override;
    bool takesSubBlockSums() const override { return true; }
    std::unique_ptr<Runtime> twin() const override;
    int copyToDevice(void* dst, const void* src, std::size_t bytes) override;
    // The colour vectors, block vectors and first sums in one pass (d_vector24bin and d_cedd
    // are left as they were); every other launch as launch() runs it.
    bool launchChain(const Launch* launches, int count) override;

protected:
    void run(const Launch& l) override;

private:
    // The image that stands for d_image until the next calcSubBlocks launch has used it.
    const void* viewTarget_ = nullptr;
    HostImage view_;
};
