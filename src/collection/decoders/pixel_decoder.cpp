// A picture that is already pixels in memory (a caller's array): admitted, refused and summed
// by the rules a file's pixels meet, so that its descriptor is the one its file would get.
#include <cstring>
#include <new>

#include "collection/decoders/format_decoders.h"

DecodeResult decodePixels(const PixelRows& pixels, MemoryBudget& budget, const DecodeLimits& limits, int* sums)
{
    DecodeResult result;
    try {
        BudgetLease lease(budget);
        ShownSums shown;
        std::vector<unsigned char> input, rows, scratch;
        pixel_buffer piece;
        platform::InputFile none;   // no file: the pixels are in memory
        DecodeJob job{none, 0, limits, lease, shown, input, rows, scratch, piece, result};
        // The rows handed over are the kept copy, one at a time.
        if (!job.admit(pixels.width, pixels.height, 1, 3 * std::uint64_t(pixels.width))) {
            result.n = 0;
            return result;
        }
        rows.resize(3 * std::size_t(pixels.width));
        for (std::uint32_t y = 0; y < pixels.height; ++y) {
            const unsigned char* p = pixels.top + std::ptrdiff_t(y) * pixels.rowStep;
            unsigned char* out = rows.data();
            for (std::uint32_t x = 0; x < pixels.width; ++x, p += pixels.pixelStep, out += 3) {
                out[0] = p[2 * pixels.channelStep];   // the sums take blue, green, red
                out[1] = p[pixels.channelStep];
                out[2] = p[0];
            }
            job.addRow(y, rows.data());
        }
        result.status = DecodeStatus::Decoded;
        if (limits.sums) std::memcpy(sums, shown.finish(), kSubBlockSumCount * sizeof(int));
        return result;
    } catch (const std::bad_alloc&) {
        result = DecodeResult{};
        result.kind = FailKind::Resource;
        result.reason = "out of memory";
        return result;
    }
}
