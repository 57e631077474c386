#include "kernels/host_kernels.h"
#include "kernels/quant_math.h"

namespace host {

// A bin outside every interval keeps its earlier value, as on the device.
void applyQuant(const float* cedd, const float* lims, int* quanted)
{
    for (int g = 0; g < 6; ++g)
        for (int j = 0; j < 24; ++j)
            for (int k = 0; k < 8; ++k)
                if (inLevel(lims + 9 * g, k, cedd[24 * g + j])) quanted[24 * g + j] = k;
}

}  // namespace host
