#include "search/image_query.h"

#include <vector>

#include "collection/decoders/decode.h"
#include "collection/describer.h"
#include "engine/engine.h"

namespace search {

namespace {

// What `index` allows a run by default: a query picture is held to the same budget.
constexpr std::uint64_t kQueryMemory = std::uint64_t(2) << 30;

}  // namespace

bool describeImageFile(const std::string& path, uint8_t (&levels)[kLevels], std::string& error)
{
    return describeImageFileWithin(path, levels, error, kQueryMemory, DecodeLimits{}.maxPixels);
}

bool describeImageFileWithin(const std::string& path, uint8_t (&levels)[kLevels], std::string& error, uint64_t memory,
                       uint64_t maxPixels)
{
    // The decoders and the engine that `index` uses, so that a picture queried is described
    // exactly as its indexed entry was.
    MemoryBudget budget(memory);
    DecodeLimits limits;
    limits.maxPixels = maxPixels;
    limits.memory = memory;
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

}  // namespace search
