#include "collection/decoders/decode.h"

#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "collection/decoders/format_decoders.h"
#include "platform/files.h"

// The buffers a worker keeps from picture to picture.
struct DecoderBuffers {
    ShownSums sums;
    std::vector<unsigned char> input, rows, hashed;
    pixel_buffer piece;
};

struct DecoderState {
    MemoryBudget& budget;
    DecodeLimits limits;
    std::unique_ptr<DecoderBuffers> buffers;   // made when first needed
};

namespace {

// calcBlocks adds four sub-block sums of up to 255 n each in 32 bits: 4 x 255 n < 2^31.
constexpr std::uint64_t kMostSummedPixelsPerSubBlock = 2105376;
// Bytes a decoder holds for a picture besides its own buffers: library state, a few rows.
constexpr std::uint64_t kBaseBytes = 1u << 20;
// A worker keeps its row buffers for pictures up to this wide (a few megabytes of them).
constexpr std::uint32_t kKeptRowPixels = 65536;

constexpr std::size_t kHashPiece = std::size_t(1) << 18;

// XXH3-128 of the whole file, read once more right after the decoder read it (from the page
// cache): the decoders read through their libraries' callbacks, and the bytes a decoder
// leaves unread (trailing data, unused chunks) count as well. False when the file is not the
// size it had when opened.
bool hashFile(platform::InputFile& file, std::uint64_t size, std::vector<unsigned char>& buffer, std::uint8_t (&hash)[16])
{
    XXH3_state_t* state = XXH3_createState();
    if (!state) throw std::bad_alloc();
    struct Free {
        XXH3_state_t* s;
        ~Free() { XXH3_freeState(s); }
    } free{state};
    XXH3_128bits_reset(state);
    buffer.resize(kHashPiece);
    std::uint64_t at = 0;
    for (;;) {
        const long long got = file.readAt(buffer.data(), buffer.size(), at);
        if (got < 0) return false;
        if (got == 0) break;
        XXH3_128bits_update(state, buffer.data(), std::size_t(got));
        at += std::uint64_t(got);
        if (at > size) return false;
    }
    if (at != size) return false;
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
    std::memcpy(hash, canonical.digest, sizeof hash);
    return true;
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

}  // namespace

std::string lowerFirst(std::string text)
{
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
        text[0] = char(text[0] - 'A' + 'a');
    return text;
}

bool DecodeJob::fail(FailKind kind, const std::string& reason)
{
    result.status = DecodeStatus::Failed;
    result.kind = kind;
    result.reason = reason;
    return false;
}

bool DecodeJob::skip(const std::string& reason)
{
    result.status = DecodeStatus::Skipped;
    result.kind = FailKind::None;
    result.reason = reason;
    return false;
}

bool DecodeJob::withinMaxPixels(std::uint32_t storedWidth, std::uint32_t storedHeight)
{
    if (std::uint64_t(storedWidth) * storedHeight <= limits.maxPixels) return true;
    return fail(FailKind::TooManyPixels, std::to_string(storedWidth) + " x " + std::to_string(storedHeight) +
                                             " pixels, over --max-pixels " + std::to_string(limits.maxPixels));
}

bool DecodeJob::admit(std::uint32_t storedWidth, std::uint32_t storedHeight, int orientation, std::uint64_t bufferBytes)
{
    if (!withinMaxPixels(storedWidth, storedHeight)) return false;
    const bool turned = orientation >= 5 && orientation <= 8;   // shown with its sides swapped
    result.width = turned ? storedHeight : storedWidth;
    result.height = turned ? storedWidth : storedHeight;
    const std::uint64_t n = std::uint64_t(result.width / 80) * (result.height / 80);
    if (n == 0) return skip("narrower or lower than 80 pixels");
    if (n > kMostSummedPixelsPerSubBlock)
        return fail(FailKind::TooManyPixels, std::to_string(storedWidth) + " x " + std::to_string(storedHeight) +
                                                 " pixels, more than a descriptor can sum");
    // The sums' own counters (32 bits for each byte of a kept row, and a mirrored row) come
    // out of the budget too, before they are made.
    const std::uint64_t keptRowBytes = 3 * std::uint64_t(result.width - result.width % 80);
    const std::uint64_t need = kBaseBytes + bufferBytes + 5 * keptRowBytes + 3 * std::uint64_t(storedWidth);
    if (!lease.take(need)) {
        if (!limits.memory)
            return fail(FailKind::OverBudget, "needs " + mebibytes(need) + " to decode, more than --memory allows (" +
                                                  mebibytes(lease.budgetCapacity()) + ")");
        const std::string given = limits.memory < (1u << 20) ? std::to_string(limits.memory) + " bytes"
                                                             : std::to_string(limits.memory >> 20) + " MiB";
        return fail(FailKind::OverBudget, "needs " + mebibytes(need) + " to decode; --memory " + given + " leaves " +
                                              std::to_string(lease.budgetCapacity() >> 20) + " MiB for pictures");
    }
    if (limits.sums) sums.begin(storedWidth, storedHeight, orientation);
    result.n = int(n);
    return true;
}

ImageDecoder::ImageDecoder(MemoryBudget& budget, const DecodeLimits& limits)
    : state_(new DecoderState{budget, limits, nullptr})
{
}

ImageDecoder::~ImageDecoder() = default;

DecodeResult ImageDecoder::decode(const std::string& path, int* sums)
{
    DecodeResult result;
    try {
        platform::InputFile file;
        if (!file.open(path)) {
            // (A directory opens and is then refused as one: it is no regular file either.)
            const int e = file.error();
            if (e == 0 || e == EISDIR) {
                result.kind = FailKind::Unreadable;
                result.reason = "not a regular file";
                return result;
            }
            result.kind = platform::isResourceShortage(e) ? FailKind::Resource
                          : e == EIO                       ? FailKind::Io
                                                           : FailKind::Unreadable;
            result.reason = "cannot open: " + lowerFirst(platform::errorText(e));
            return result;
        }
        result.fileSize = file.size();
        result.mtimeNs = file.mtimeNs();

        unsigned char magic[8] = {};
        const long long got = file.readAt(magic, sizeof magic, 0);
        if (got < 0) {
            result.kind = FailKind::Io;
            result.reason = "read error: " + lowerFirst(platform::errorText(file.error()));
            return result;
        }
        if (got == 0) {
            result.kind = FailKind::Format;
            result.reason = "empty file";
            return result;
        }

        BudgetLease lease(state_->budget);
        if (!state_->buffers) state_->buffers = std::make_unique<DecoderBuffers>();
        DecoderBuffers& b = *state_->buffers;
        DecodeJob job{file, result.fileSize, state_->limits, lease, b.sums, b.input, b.rows, b.piece, result};
        // Rows of a very wide picture are not kept for the next one: the budget counts them
        // only while this picture holds its lease.
        struct Trim {
            DecoderState& state;
            const DecodeResult& result;
            ~Trim()
            {
                if (std::max(result.width, result.height) > kKeptRowPixels) state.buffers.reset();
            }
        } trim{*state_, result};
        static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        bool decoded;
        if (got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF)
            decoded = decodeJpeg(job);
        else if (got == 8 && std::memcmp(magic, kPng, 8) == 0)
            decoded = decodePng(job);
        else if (got >= 2 && magic[0] == 'B' && magic[1] == 'M')
            decoded = decodeBmp(job, path);
        else
            decoded = job.fail(FailKind::Format, "not a JPEG, PNG or BMP file");
        if (!decoded) {
            result.n = 0;
            return result;
        }
        if (state_->limits.sums) {
            if (!hashFile(file, result.fileSize, b.hashed, result.hash)) {
                result.n = 0;
                result.kind = FailKind::Io;
                result.reason = "changed while it was read";
                return result;
            }
            result.hashed = true;
        }
        result.status = DecodeStatus::Decoded;
        result.kind = FailKind::None;
        if (state_->limits.sums) std::memcpy(sums, b.sums.finish(), kSubBlockSumCount * sizeof(int));
        return result;
    } catch (const std::bad_alloc&) {
        result.status = DecodeStatus::Failed;
        result.n = 0;
        result.kind = FailKind::Resource;
        result.reason = "out of memory";
        return result;
    }
}
