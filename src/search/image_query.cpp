#include "search/image_query.h"

#include "device/host_image.h"
#include "device/runtime.h"
#include "engine/workspace.h"
#include "image/bitmap_image.h"

namespace search {

namespace {

// Sums the kept rows as the reader hands them over, so a picture of any size is described
// from its sub-block sums without holding its pixels.
struct Summer : bitmap_image::row_consumer {
    SubBlockSums sums;
    void begin(std::uint32_t w, std::uint32_t h) override { sums.begin(int(w), int(h)); }
    void row(std::uint32_t y, const unsigned char* bytes) override { sums.addRow(int(y), bytes); }
};

// The engine takes sums of at most this many pixels per sub-block (each sum below 2^31).
constexpr uint64_t kMaxSummedPixels = 8421504;

}  // namespace

bool describeImageFile(const std::string& path, uint8_t (&levels)[kLevels], std::string& error)
{
    Summer summer;
    pixel_buffer buffer;
    bitmap_image::load_options options;
    options.consumer = &summer;
    options.buffer = &buffer;
    options.defer_message = true;
    const bitmap_image image(path, options);
    if (image.width() == 0) {
        error = image.message();
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
        if (error.empty()) error = "it cannot be read as an image";
        return false;
    }
    const uint64_t n = pixelsPerSubBlock(image.width(), image.height());
    if (n == 0) {
        error = "the picture is smaller than 80 x 80 pixels";
        return false;
    }
    if (n > kMaxSummedPixels) {
        error = "the picture is too large to describe";
        return false;
    }
    const int* sums = summer.sums.finish();

    // One picture: the host executor describes it at once, without a device to start.
    const auto rt = makeHostRuntime();
    Workspace ws;
    std::string messages;
    int status = prepareWorkspace(*rt, ws, 0);
    int described[kDescriptorBins] = {};
    const bool done =
        status == 0 && descriptorFromSums(*rt, ws, sums, int(n), described, status, &messages) == DeviceOutcome::Done;
    releaseWorkspace(*rt, ws);
    if (!done) {
        error = "the descriptor engine failed (status " + std::to_string(status) + ")";
        return false;
    }
    for (int i = 0; i < kLevels; ++i) levels[i] = uint8_t(described[i]);
    return true;
}

}  // namespace search
