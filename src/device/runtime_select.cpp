/*
 * Picks the executor, CUDA where it is built in and obtained, else the host, and prints failed
 * device queries.
 */
#include <cstdio>

#include "device/runtime.h"
#ifdef CEDD_WITH_CUDA
#include "device/runtime_cuda.h"
#endif

void reportDeviceQueryFailure(int queryStatus, const std::string& text)
{
    std::printf("cudaGetDeviceCount returned %d\n->%s\n", queryStatus, text.c_str());
    std::fflush(stdout);
}

std::unique_ptr<Runtime> chooseRuntime()
{
#ifdef CEDD_WITH_CUDA
    // A null result falls through to the host executor.
    if (auto cuda = makeCudaRuntime()) return cuda;
#endif
    return makeHostRuntime();
}
