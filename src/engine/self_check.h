#pragma once
#include "engine/workspace.h"

// Runs a small built-in image through device (its workspace already prepared) and through
// reference, and tells whether the 144 levels agree. A failing call on device is reported as
// it would be for an image of the run.
DeviceOutcome selfCheck(Runtime& device, const Workspace& ws, Runtime& reference, bool& agrees, int& status);

// The built-in image: 160 x 160 pixels, kept bytes top-down, with colours and edges of every
// texture direction, so that most of the chain is exercised.
const unsigned char* selfCheckImage();
constexpr unsigned kSelfCheckSide = 160;
