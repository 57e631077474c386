#include "kernels/kernel_table.h"

const char* kernelName(Kernel k)
{
    static const char* const names[kKernelCount] = {
        "initThresholds", "calcSubBlocks", "calcBlocks", "RGBtoHSV", "RGBtoYUV",
        "fuzzy10BinColourKernel", "fuzzy24BinColourKernel1600x4", "applyMasks",
        "create6BinTextureVectors", "create24BinColourVectors", "createCEDD144bins",
        "sum1600VectorsTO2", "sum2VectorsTO1", "sum144binsTO1", "applyQuant"};
    return names[int(k)];
}

void callKernel(const KernelFunctions& f, const Launch& l)
{
    switch (l.kernel) {
    case Kernel::initThresholds: f.initThresholds(l.ptr<float>(0)); break;
    case Kernel::calcSubBlocks:
        f.calcSubBlocks(l.ptr<const unsigned char>(0), l.ptr<int>(1), l.integer(2), l.flag(3),
                        l.integer(4), l.integer(5), l.integer(6));
        break;
    case Kernel::calcBlocks: f.calcBlocks(l.ptr<const int>(0), l.ptr<int>(1), l.integer(2)); break;
    case Kernel::RGBtoHSV: f.RGBtoHSV(l.ptr<int>(0)); break;
    case Kernel::RGBtoYUV: f.RGBtoYUV(l.ptr<const int>(0), l.ptr<int>(1), l.integer(2)); break;
    case Kernel::fuzzy10BinColourKernel:
        f.fuzzy10BinColourKernel(l.ptr<const int>(0), l.ptr<float>(1));
        break;
    case Kernel::fuzzy24BinColourKernel1600x4:
        f.fuzzy24BinColourKernel1600x4(l.ptr<const int>(0), l.ptr<float>(1));
        break;
    case Kernel::applyMasks: f.applyMasks(l.ptr<const int>(0), l.ptr<float>(1)); break;
    case Kernel::create6BinTextureVectors:
        f.create6BinTextureVectors(l.ptr<const float>(0), l.ptr<float>(1), l.ptr<const float>(2));
        break;
    case Kernel::create24BinColourVectors:
        f.create24BinColourVectors(l.ptr<const float>(0), l.ptr<const float>(1), l.ptr<float>(2));
        break;
    case Kernel::createCEDD144bins:
        f.createCEDD144bins(l.ptr<const float>(0), l.ptr<const float>(1), l.ptr<float>(2));
        break;
    case Kernel::sum1600VectorsTO2: f.sum1600VectorsTO2(l.ptr<const float>(0), l.ptr<float>(1)); break;
    case Kernel::sum2VectorsTO1: f.sum2VectorsTO1(l.ptr<const float>(0), l.ptr<float>(1)); break;
    case Kernel::sum144binsTO1: f.sum144binsTO1(l.ptr<float>(0)); break;
    case Kernel::applyQuant:
        f.applyQuant(l.ptr<const float>(0), l.ptr<const float>(1), l.ptr<int>(2));
        break;
    }
}

unsigned subBlockThreads(int n)
{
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
        return {{6400, 3, 1}, {p, 1, 1}, 4 * p};
    }
    case Kernel::calcBlocks: return {{4, 3, 1}, {400, 1, 1}, 0};
    case Kernel::RGBtoHSV: return {{4, 1, 1}, {400, 1, 1}, 0};
    case Kernel::RGBtoYUV: return {{16, 1, 1}, {400, 1, 1}, 0};
    case Kernel::fuzzy10BinColourKernel: return {{1600, 1, 1}, {8, 2, 3}, 0};
    case Kernel::fuzzy24BinColourKernel1600x4: return {{16, 1, 1}, {100, 2, 2}, 0};
    case Kernel::applyMasks: return {{16, 1, 1}, {100, 5, 1}, 0};
    case Kernel::create6BinTextureVectors: return {{1600, 1, 1}, {6, 1, 1}, 0};
    case Kernel::create24BinColourVectors: return {{1600, 1, 1}, {8, 3, 1}, 0};
    case Kernel::createCEDD144bins: return {{1600, 1, 1}, {6, 24, 1}, 0};
    case Kernel::sum1600VectorsTO2: return {{2, 144, 1}, {512, 1, 1}, 0};
    case Kernel::sum2VectorsTO1: return {{1, 1, 1}, {144, 1, 1}, 0};
    case Kernel::sum144binsTO1: return {{1, 1, 1}, {128, 1, 1}, 0};
    case Kernel::applyQuant: return {{6, 1, 1}, {24, 8, 1}, 0};
    }
    return {};
}

#include "kernels/host_kernels.h"

const KernelFunctions host::kKernels = {
    host::initThresholds,           host::calcSubBlocks,
    host::calcBlocks,               host::RGBtoHSV,
    host::RGBtoYUV,                 host::fuzzy10BinColourKernel,
    host::fuzzy24BinColourKernel1600x4, host::applyMasks,
    host::create6BinTextureVectors, host::create24BinColourVectors,
    host::createCEDD144bins,        host::sum1600VectorsTO2,
    host::sum2VectorsTO1,           host::sum144binsTO1,
    host::applyQuant};
