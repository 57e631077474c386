#pragma once
#include <string>

#include "engine/workspace.h"

// Runs the built-in image through device (its workspace already prepared) and through
// reference, and compares the sub-block sums, the normalised histogram (bit for bit) and the
// 144 levels. difference names the first of them that differs ("" when all agree, or when
// the reference could not compute its own). A failing call on device is reported as it would
// be for an image of the run, to messages as the engine reports failures (reportFailure).
DeviceOutcome selfCheck(Runtime& device, const Workspace& ws, Runtime& reference, std::string& difference,
                        int& status, std::string* messages = nullptr);

// The built-in image, kept bytes top-down: 27 x 19 pixels per sub-block (n = 513, so
// calcSubBlocks runs 512 threads, every shared-memory level and both warp tails, and one
// thread adds a second pixel), with colours of every hue, flat areas and edges of every
// texture direction, so that most of the chain is exercised.
const unsigned char* selfCheckImage();
constexpr unsigned kSelfCheckWidth = 80 * 27;
constexpr unsigned kSelfCheckHeight = 80 * 19;
// The built-in image as an executor is given it.
HostImage selfCheckHostImage();
