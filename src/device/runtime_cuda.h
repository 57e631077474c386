#pragma once
#include <memory>

#include "device/runtime.h"

// The CUDA runtime executor. Returns null (after reporting a failed query on standard output,
// when reportQueryFailure is set) when no device can run this build's device code.
std::unique_ptr<Runtime> makeCudaRuntime(bool reportQueryFailure = true);
