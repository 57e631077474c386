#pragma once
#include "device/runtime_host.h"
#include "support/cuda_emulation.h"

namespace emu {
// The CUDA kernel sources compiled as C++ for the harness.
extern const KernelFunctions kKernels;
}

// An executor that runs the CUDA kernel sources themselves, one fiber per GPU thread.
class EmulatedRuntime : public HostMemoryRuntime {
public:
    explicit EmulatedRuntime(emu::Order order = emu::Order::Decreasing, unsigned seed = 1)
        : order_(order), seed_(seed) {}
    const char* name() const override { return "emulated"; }

protected:
    void run(const Launch& l) override
    {
        emu::runGrid(l.grid, l.block, l.sharedBytes, [&] { callKernel(emu::kKernels, l); }, order_, seed_);
    }

private:
    emu::Order order_;
    unsigned seed_;
};
