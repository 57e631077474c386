#include "search/image_query.h"

#include <vector>

#include "collection/decoders/decode.h"
#include "collection/describer.h"
#include "engine/engine.h"

namespace search {

namespace {

// The decoders and the engine that `index` uses, so that a picture queried is described
// exactly as its indexed entry was.
bool describeWithin(const std::string& path, uint8_t (&levels)[kLevels], std::string& error, uint64_t budgetBytes,
                    const DecodeLimits& limits)
{
    MemoryBudget budget(budgetBytes);
    ImageDecoder decoder(budget, limits);
    std::vector<int> sums(kSubBlockSumCount);
    const DecodeResult decoded = decoder.decode(path, sums.data());
    if (decoded.status != DecodeStatus::Decoded) {
        error = decoded.reason.empty() ? "it cannot be read as a picture" : decoded.reason;
        return false;
    }

    // One picture: the host executor describes it at once, without a device to start, by the
    // step from sums to levels that index takes.
    collection::Describer describer;
    std::string why;
    std::uint8_t described[kDescriptorBins] = {};
    if (!describer.start(1, why, makeHostRuntime()) || !describer.describe(0, sums.data(), decoded.n, described, why)) {
        error = "the descriptor engine failed: " + why;
        return false;
    }
    for (int i = 0; i < kLevels; ++i) levels[i] = described[i];
    return true;
}

}  // namespace

bool describeImageFile(const std::string& path, uint8_t (&levels)[kLevels], uint64_t memory, std::string& error)
{
    // The budget is what the query leaves of its --memory: a refusal names it as what is allowed.
    return describeWithin(path, levels, error, memory, DecodeLimits{});
}

bool describeImageFileWithin(const std::string& path, uint8_t (&levels)[kLevels], std::string& error, uint64_t memory,
                             uint64_t maxPixels, const char* budgetName)
{
    DecodeLimits limits;
    limits.maxPixels = maxPixels;
    limits.budgetName = budgetName;
    return describeWithin(path, levels, error, memory, limits);
}

}  // namespace search
