/*
 * Turns the one kernel list into switches that name a kernel, call it, check its arguments or
 * unpack them, so a kernel added to the list reaches them all. A launch picks its case by its
 * kernel value, and the case's function type then decides how each argument is read. Launch sizes
 * are the exception: they are written by hand, one case per kernel.
 */
#include "kernels/kernel_table.h"

#include <cstring>

// Every switch over the kernels is made from the list; a null pointer of the kernel's function
// type tells the templates its parameters.
#define CEDD_SIGNATURE(params) static_cast<void(*) params>(nullptr)

const char* kernelName(Kernel k)
{
    switch (k) {
#define CEDD_KERNEL(name, params) \
    case Kernel::name: return #name;
#include "kernels/kernels.def"
#undef CEDD_KERNEL
    }
    return "?";
}

// Exact, case-sensitive search; k keeps its old value when nothing matches.
bool kernelNamed(const char* name, Kernel& k)
{
    for (int i = 0; i < kKernelCount; ++i)
        if (std::strcmp(kernelName(Kernel(i)), name) == 0) {
            k = Kernel(i);
            return true;
        }
    return false;
}

// Arguments are read by parameter type without looking at their stored kind, so argumentsMatch
// must hold for the launch first.
void callKernel(const KernelFunctions& f, const Launch& l)
{
    switch (l.kernel) {
#define CEDD_KERNEL(name, params) \
    case Kernel::name: return kernel_signature::invoke(f.name, l);
#include "kernels/kernels.def"
#undef CEDD_KERNEL
    }
}

bool argumentsMatch(const Launch& l)
{
    switch (l.kernel) {
#define CEDD_KERNEL(name, params) \
    case Kernel::name: return kernel_signature::matches(CEDD_SIGNATURE(params), l);
#include "kernels/kernels.def"
#undef CEDD_KERNEL
    }
    return false;
}

// Values are copied into the launch, so the addresses need to stay valid only during this call.
void unpackArguments(Kernel k, void* const* addresses, Launch& l)
{
    l.kernel = k;
    switch (k) {
#define CEDD_KERNEL(name, params) \
    case Kernel::name: return kernel_signature::unpack(CEDD_SIGNATURE(params), addresses, l);
#include "kernels/kernels.def"
#undef CEDD_KERNEL
    }
}

unsigned subBlockThreads(int n)
{
    // For n = 20, p goes 1, 2, 4, 8, 16 and stops, as 32 >= 20; n of 0 to 2 gives 1.
    unsigned p = 1;
    while (2 * p < unsigned(n)) p *= 2;
    return p;
}

Geometry kernelGeometry(Kernel k, int n)
{
    switch (k) {
    case Kernel::initThresholds: return {{1, 1, 1}, {5, 1, 1}, 0};
    case Kernel::calcSubBlocks: {
        const unsigned p = subBlockThreads(n);
        // One group per sub-block and colour channel; n = 20 gives 16 threads and 64 shared bytes.
        return {{6400, 3, 1}, {p, 1, 1}, 4 * p};
    }
    case Kernel::calcBlocks: return {{4, 3, 1}, {400, 1, 1}, 0};
    case Kernel::RGBtoHSV: return {{4, 1, 1}, {400, 1, 1}, 0};
    case Kernel::RGBtoYUV: return {{16, 1, 1}, {400, 1, 1}, 0};
    // One thread per rule: 8 hue, 2 saturation and 3 value sets.
    case Kernel::fuzzy10BinColourKernel: return {{1600, 1, 1}, {8, 2, 3}, 0};
    case Kernel::fuzzy24BinColourKernel1600x4: return {{16, 1, 1}, {100, 2, 2}, 0};
    case Kernel::applyMasks: return {{16, 1, 1}, {100, 5, 1}, 0};
    case Kernel::create6BinTextureVectors: return {{1600, 1, 1}, {6, 1, 1}, 0};
    case Kernel::create24BinColourVectors: return {{1600, 1, 1}, {8, 3, 1}, 0};
    case Kernel::createCEDD144bins: return {{1600, 1, 1}, {6, 24, 1}, 0};
    // One group per half and bin, with a thread for each of the 512 tree slots.
    case Kernel::sum1600VectorsTO2: return {{2, 144, 1}, {512, 1, 1}, 0};
    case Kernel::sum2VectorsTO1: return {{1, 1, 1}, {144, 1, 1}, 0};
    case Kernel::sum144binsTO1: return {{1, 1, 1}, {128, 1, 1}, 0};
    case Kernel::applyQuant: return {{6, 1, 1}, {24, 8, 1}, 0};
    }
    return {};
}

#include "kernels/host_kernels.h"

// Entries are matched to members by position alone.
const KernelFunctions host::kKernels = {
#define CEDD_KERNEL(name, params) host::name,
#include "kernels/kernels.def"
#undef CEDD_KERNEL
};
