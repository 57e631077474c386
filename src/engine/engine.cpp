/*
 * Answers questions about an executor from its Runtime and settles at start-up which executor the
 * run uses. Unless checkExecutor returns Stopped or UploadFailed, rt is the executor that ws was
 * last prepared on. On a fall-back the caller still has to test status, as that preparation can
 * fail too.
 */
#include "engine/engine.h"

#include "engine/self_check.h"

bool describesFromSums(const Runtime& rt) { return rt.takesSubBlockSums(); }

std::unique_ptr<Runtime> selfCheckReference(const Runtime& rt) { return rt.isReference() ? nullptr : makeHostRuntime(); }

bool describesOnTwins(const Runtime& rt) { return rt.isReference(); }

const char* executorName(const Runtime& rt) { return rt.name(); }

CheckEnd checkExecutor(Runtime*& rt, Workspace& ws, Runtime* reference, std::size_t imageBytes, bool fallBackOnFailure,
                       std::string& difference, int& status, std::string* messages)
{
    difference.clear();
    const auto fallBack = [&](CheckEnd end) {
        // The buffers came from the old executor's malloc, so they are released before rt is
        // redirected.
        releaseWorkspace(*rt, ws);
        rt = reference;
        status = prepareWorkspace(*rt, ws, imageBytes, messages);
        return end;
    };
    // The check image needs room for its rows, whatever the run needs afterwards.
    if ((status = prepareWorkspace(*rt, ws, kImageCapacity, messages)))
        return reference && fallBackOnFailure ? fallBack(CheckEnd::FellBackOnFailure) : CheckEnd::Stopped;
    if (reference) {
        switch (selfCheck(*rt, ws, *reference, difference, status, messages)) {
        case DeviceOutcome::Done: break;
        case DeviceOutcome::UploadFailed:
            if (fallBackOnFailure) return fallBack(CheckEnd::FellBackOnFailure);
            return CheckEnd::UploadFailed;
        case DeviceOutcome::Stopped:
            if (fallBackOnFailure) return fallBack(CheckEnd::FellBackOnFailure);
            return CheckEnd::Stopped;
        }
        // A difference falls back even when fallBackOnFailure is false.
        if (!difference.empty()) return fallBack(CheckEnd::FellBackOnDifference);
    }
    // With imageBytes 0, for instance, the check image's room is given up here; equal sizes keep
    // the workspace as it is.
    if (imageBytes != kImageCapacity) {
        releaseWorkspace(*rt, ws);
        if ((status = prepareWorkspace(*rt, ws, imageBytes, messages)))
            return reference && fallBackOnFailure ? fallBack(CheckEnd::FellBackOnFailure) : CheckEnd::Stopped;
    }
    return CheckEnd::Agreed;
}
