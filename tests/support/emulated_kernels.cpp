// The device sources, compiled as C++ inside namespace emu.
#include "support/cuda_emulation.h"
#include "kernels/color_math.h"
#include "kernels/fuzzy_math.h"
#include "kernels/hd.h"
#include "kernels/quant_math.h"
#include "kernels/texture_math.h"
#include "support/emulated_runtime.h"

namespace emu {
#include "kernels/colorSystems.cu"
#include "kernels/fuzzySystems.cu"
#include "kernels/makeBlocks.cu"
#include "kernels/quant.cu"
#include "kernels/sumVectors.cu"
#include "kernels/texture.cu"

// The entries follow the order of kernels.def, so each must match the member of KernelFunctions at
// the same position. Inside emu, the names mean the emulated kernels included above.
const KernelFunctions kKernels = {
#define CEDD_KERNEL(name, params) name,
#include "kernels/kernels.def"
#undef CEDD_KERNEL
};
}  // namespace emu
