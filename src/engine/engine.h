#pragma once
// The engine's door for everything above it (the collection, the search, both programs): the
// executor is a handle chosen once at start-up and handed on, and what a caller needs to know
// of it is asked here, never read from its name or flags. Nothing above the engine includes
// device/ or kernels/; what it needs of them comes through this header.
#include <cstddef>
#include <memory>
#include <string>

#include "device/host_image.h"
#include "device/runtime.h"
#include "engine/workspace.h"

// Whether the executor starts from sub-block sums taken while a file is read (then a reader
// sums each image as it reads it), rather than from the image's rows.
bool describesFromSums(const Runtime& rt);

// The executor that the start-up self-check holds rt against: the host executor, or null when
// rt is the host executor itself and needs no check.
std::unique_ptr<Runtime> selfCheckReference(const Runtime& rt);

// Whether each worker may describe on a twin of rt of its own (the host executor's twins are
// independent copies); otherwise the workers take turns on rt, one device.
bool describesOnTwins(const Runtime& rt);

// The executor's name, for messages.
const char* executorName(const Runtime& rt);

// How the start-up self-check of an executor ended.
enum class CheckEnd {
    Agreed,                // go on with it (also when there was no reference)
    FellBackOnDifference,  // its results differ from the reference's: the run goes on with that
    FellBackOnFailure,     // a call failed during the check (only when a failure falls back)
    UploadFailed,          // a call failed and the failure ends the run, as for an image
    Stopped,
};

// The self-check and its fall-back, written once for cedd, index and query. Prepares ws on rt
// with room for the check image, runs the built-in image on rt and on reference (when given)
// and compares them; on a difference, or on a failure when fallBackOnFailure is set, ws is
// released, rt is set to reference and ws prepared on it. The workspace left has room for
// imageBytes. status is the failing call's status, or on a fall-back that of preparing ws on
// reference (0: ready); difference names the first buffer that differed.
CheckEnd checkExecutor(Runtime*& rt, Workspace& ws, Runtime* reference, std::size_t imageBytes, bool fallBackOnFailure,
                       std::string& difference, int& status, std::string* messages = nullptr);
