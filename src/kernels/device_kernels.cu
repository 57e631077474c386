// The device code in one translation unit: every kernel source, and the table the CUDA
// executor launches from, in the order of the Kernel enumeration.
#include "kernels/colorSystems.cu"
#include "kernels/fuzzySystems.cu"
#include "kernels/makeBlocks.cu"
#include "kernels/quant.cu"
#include "kernels/sumVectors.cu"
#include "kernels/texture.cu"

#include "device/launch.h"

extern const void* const kDeviceKernels[kKernelCount] = {
    reinterpret_cast<const void*>(initThresholds),
    reinterpret_cast<const void*>(calcSubBlocks),
    reinterpret_cast<const void*>(calcBlocks),
    reinterpret_cast<const void*>(RGBtoHSV),
    reinterpret_cast<const void*>(RGBtoYUV),
    reinterpret_cast<const void*>(fuzzy10BinColourKernel),
    reinterpret_cast<const void*>(fuzzy24BinColourKernel1600x4),
    reinterpret_cast<const void*>(applyMasks),
    reinterpret_cast<const void*>(create6BinTextureVectors),
    reinterpret_cast<const void*>(create24BinColourVectors),
    reinterpret_cast<const void*>(createCEDD144bins),
    reinterpret_cast<const void*>(sum1600VectorsTO2),
    reinterpret_cast<const void*>(sum2VectorsTO1),
    reinterpret_cast<const void*>(sum144binsTO1),
    reinterpret_cast<const void*>(applyQuant)};
