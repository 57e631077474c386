#include <cuda_runtime.h>

#include <cstdio>
#include <string>

#include "device/runtime_cuda.h"
#include "kernels/kernel_table.h"

extern const KernelFunctions kDeviceKernels;

namespace {

// The host stub the runtime knows kernel k by.
const void* deviceEntry(Kernel k)
{
    switch (k) {
#define CEDD_KERNEL(name, params) \
    case Kernel::name: return reinterpret_cast<const void*>(kDeviceKernels.name);
#include "kernels/kernels.def"
#undef CEDD_KERNEL
    }
    return nullptr;
}

class CudaRuntime : public Runtime {
public:
    int getDeviceCount(int* count) override { return int(cudaGetDeviceCount(count)); }
    std::string errorString(int s) override { return cudaGetErrorString(cudaError_t(s)); }
    int malloc(void** p, std::size_t bytes) override { return int(cudaMalloc(p, bytes)); }
    int copyToDevice(void* dst, const void* src, std::size_t bytes) override
    {
        if (const int s = takePendingStatus()) return s;
        return int(cudaMemcpy(dst, src, bytes, cudaMemcpyHostToDevice));
    }
    int copyToHost(void* dst, const void* src, std::size_t bytes) override
    {
        if (const int s = takePendingStatus()) return s;
        return int(cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost));
    }
    // cudaDeviceSynchronize does not report a refused configuration, so the launch's own
    // status is kept for the next checkpoint or copy.
    void launch(const Launch& l) override
    {
        Launch copy = l;
        void* params[kMaxKernelArgs];
        for (int i = 0; i < copy.argCount; ++i) params[i] = copy.args[i].address();
        const cudaError_t s = cudaLaunchKernel(deviceEntry(l.kernel),
                                               dim3(l.grid.x, l.grid.y, l.grid.z),
                                               dim3(l.block.x, l.block.y, l.block.z), params,
                                               l.sharedBytes, 0);
        if (s != cudaSuccess && !pending_) pending_ = int(s);
        (void)cudaGetLastError();   // a refused launch must not stick to later calls
    }
    int synchronize() override
    {
        if (const int s = takePendingStatus()) return s;
        return int(cudaDeviceSynchronize());
    }
    void free(void* p) override { cudaFree(p); }
    const char* name() const override { return "cuda"; }

private:
    int takePendingStatus()
    {
        const int s = pending_;
        pending_ = 0;
        return s;
    }
    int pending_ = 0;
};

// The oldest compute capability this build's device code runs on, times 100 (750 for 7.5):
// the first architecture nvcc compiled for, whose PTX newer GPUs also take.
constexpr int oldestArchitecture()
{
#ifdef __CUDA_ARCH_LIST__
    constexpr int list[] = {__CUDA_ARCH_LIST__};
    int oldest = list[0];
    for (const int a : list) oldest = a < oldest ? a : oldest;
    return oldest;
#else
    return 0;
#endif
}
}  // namespace

std::unique_ptr<Runtime> makeCudaRuntime(bool reportQueryFailure, std::string& notice)
{
    notice.clear();
    int count = 0;
    const cudaError_t query = cudaGetDeviceCount(&count);
    if (query != cudaSuccess) {
        if (reportQueryFailure) reportDeviceQueryFailure(int(query), cudaGetErrorString(query));
        return nullptr;
    }
    // A device qualifies when this build's device code loads on it.
    cudaError_t refusal = cudaSuccess;
    for (int d = 0; d < count; ++d) {
        cudaFuncAttributes attributes;
        cudaError_t s = cudaSetDevice(d);
        if (s == cudaSuccess) s = cudaFuncGetAttributes(&attributes, deviceEntry(Kernel::initThresholds));
        if (s == cudaSuccess) return std::make_unique<CudaRuntime>();
        refusal = s;
        (void)cudaGetLastError();
    }
    if (count > 0)
        notice = "No CUDA device here (" + std::to_string(count) +
                 " found) can run this program's device code, which needs compute capability " +
                 std::to_string(oldestArchitecture() / 100) + "." + std::to_string(oldestArchitecture() % 100 / 10) +
                 " or newer (" + cudaGetErrorString(refusal) + "); running on the host executor.";
    return nullptr;
}
