#pragma once
#include <memory>
#include <string>

#include "device/runtime.h"

// The CUDA runtime executor. Returns null (after reporting a failed query on standard output,
// when reportQueryFailure is set) when no device can run this build's device code; when
// devices were found but none runs it, notice says so, for the caller to show or keep.
std::unique_ptr<Runtime> makeCudaRuntime(bool reportQueryFailure, std::string& notice);
