#pragma once
#include <functional>

#include "engine/engine.h"

using KeyWait = std::function<void()>;

// The whole program after start-up: device check, arguments, discovery, the descriptor file,
// the workspace and the image loop. Returns the exit status (-1 for the host's own failures,
// the failing call's status after a device failure, 0 after a complete run).
// When reference is given (the host executor beside a GPU), the device's results for a
// built-in image are first compared with it; on a mismatch the run continues on reference.
int runExtraction(int argc, char** argv, Runtime& rt, const KeyWait& keyWait, Runtime* reference = nullptr);

// The status as the process reports it: a failure never leaves as 0.
int exitStatus(int runStatus);
