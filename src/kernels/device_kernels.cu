// The device code in one translation unit: every kernel source, and the table the CUDA
// executor launches from, made from the list of kernels.
#include "kernels/colorSystems.cu"
#include "kernels/fuzzySystems.cu"
#include "kernels/makeBlocks.cu"
#include "kernels/quant.cu"
#include "kernels/sumVectors.cu"
#include "kernels/texture.cu"

#include "kernels/kernel_table.h"

// Each entry is the host stub nvcc makes for the kernel of that name, of that kernel's type.
extern const KernelFunctions kDeviceKernels = {
#define CEDD_KERNEL(name, params) name,
#include "kernels/kernels.def"
#undef CEDD_KERNEL
};
