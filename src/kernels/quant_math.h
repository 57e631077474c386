#pragma once
#include "kernels/hd.h"

// True when v lies in level k's half-open interval [lims[k], lims[k + 1]) of one row.
HD bool inLevel(const float* rowLimits, int k, float v) { return rowLimits[k] <= v && v < rowLimits[k + 1]; }
