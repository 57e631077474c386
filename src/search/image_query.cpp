#include "search/image_query.h"

#include <vector>

#include "collection/decoders/decode.h"
#include "device/host_image.h"
#include "device/runtime.h"
#include "engine/workspace.h"

namespace search {

namespace {

// What `index` allows a run by default: a query picture is held to the same budget.
constexpr std::uint64_t kQueryMemory = std::uint64_t(2) << 30;

}  // namespace

bool describeImageFile(const std::string& path, uint8_t (&levels)[kLevels], std::string& error)
{
    // The decoders and the engine that `index` uses, so that a picture queried is described
    // exactly as its indexed entry was.
    MemoryBudget budget(kQueryMemory);
    ImageDecoder decoder(budget, DecodeLimits{});
    std::vector<int> sums(kSubBlockSumCount);
    const DecodeResult decoded = decoder.decode(path, sums.data());
    if (decoded.status != DecodeStatus::Decoded) {
        error = decoded.reason.empty() ? "it cannot be read as a picture" : decoded.reason;
        return false;
    }

    // One picture: the host executor describes it at once, without a device to start.
    const auto rt = makeHostRuntime();
    Workspace ws;
    std::string messages;
    int status = prepareWorkspace(*rt, ws, 0);
    int described[kDescriptorBins] = {};
    const bool done = status == 0 && descriptorFromSums(*rt, ws, sums.data(), decoded.n, described, status,
                                                        &messages) == DeviceOutcome::Done;
    releaseWorkspace(*rt, ws);
    if (!done) {
        error = "the descriptor engine failed (status " + std::to_string(status) + ")";
        return false;
    }
    for (int i = 0; i < kLevels; ++i) levels[i] = uint8_t(described[i]);
    return true;
}

}  // namespace search
