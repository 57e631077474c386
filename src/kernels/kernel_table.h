#pragma once
#include "device/launch.h"

// The kernels' signatures, once. The CUDA kernels, their emulated copies and the host twins
// all have exactly these parameter lists, so one table type carries any of them.
struct KernelFunctions {
    void (*initThresholds)(float* thress);
    void (*calcSubBlocks)(const unsigned char* g_idata, int* g_odata, int n, bool nIsPow2,
                          int block_w, int block_h, int width);
    void (*calcBlocks)(const int* subBlocks, int* blocks, int num);
    void (*RGBtoHSV)(int* avg);
    void (*RGBtoYUV)(const int* rgb, int* yuv, int num);
    void (*fuzzy10BinColourKernel)(const int* avg, float* Sout);
    void (*fuzzy24BinColourKernel1600x4)(const int* HSV, float* SVfuzzy);
    void (*applyMasks)(const int* Ys, float* masked);
    void (*create6BinTextureVectors)(const float* masked, float* textureVector, const float* thress);
    void (*create24BinColourVectors)(const float* vector10bin, const float* vector3bin,
                                     float* vector24bin);
    void (*createCEDD144bins)(const float* colour, const float* texture, float* cedd);
    void (*sum1600VectorsTO2)(const float* Sin, float* out4vectors);
    void (*sum2VectorsTO1)(const float* Sin, float* out);
    void (*sum144binsTO1)(float* Sin);
    void (*applyQuant)(const float* cedd, const float* lims, int* quanted);
};

// Calls the launch's kernel from the table with the launch's argument values.
void callKernel(const KernelFunctions& f, const Launch& l);

// Threads of the calcSubBlocks launch: the smallest power of two P with 2P >= n.
unsigned subBlockThreads(int n);

// The geometry each kernel is written for. Only calcSubBlocks depends on the image (through
// n); it alone has dynamic shared memory, one int per thread.
struct Geometry {
    Dim3 grid, block;
    unsigned sharedBytes;
};
Geometry kernelGeometry(Kernel k, int n);

// The host twins: the same results as the kernels, computed a whole grid at a time.
namespace host {
extern const KernelFunctions kKernels;
}
