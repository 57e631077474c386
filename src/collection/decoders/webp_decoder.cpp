// WebP through libwebp: lossy, lossless and with alpha, the colour as stored (alpha to the
// alpha sums), turned as an EXIF chunk says; an animation by its first frame on the canvas,
// as libwebp's animation decoder composes it. The file's chunks are walked by their headers
// first, so that only the chunks the picture needs are read (an animation's later frames
// are not).
#include <algorithm>
#include <cstring>
#include <memory>

#include <webp/decode.h>
#include <webp/demux.h>

#include "collection/decoders/format_decoders.h"

namespace {

std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t le24(const unsigned char* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16; }

// A file with more chunks than this before its first frame is not one any program writes.
constexpr int kMaxChunks = 100000;

struct Chunk {
    char fourcc[5] = {};
    std::uint64_t offset = 0, size = 0;   // of the payload
};

const char* statusText(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "unknown error";
    }
}

}  // namespace

bool decodeWebp(DecodeJob& job)
{
    unsigned char head[64] = {};
    const long long got = job.readAt(head, sizeof head, 0);
    if (got < 0) return job.failRead();
    if (got < 20) return job.fail(FailKind::Truncated, "truncated: the file ends inside the WebP header");
    // The RIFF container ends where its size says, or at the end of the file when it is cut.
    const std::uint64_t riffEnd = 8 + std::uint64_t(le32(head + 4));
    if (riffEnd > job.fileSize) return job.fail(FailKind::Truncated, "truncated: the file ends before its RIFF size");

    // The chunks, by their headers.
    std::vector<Chunk> chunks;
    Chunk exif, firstFrame;
    bool extended = false, animated = false, alphaFlag = false;
    std::uint32_t width = 0, height = 0;
    for (std::uint64_t at = 12; at + 8 <= riffEnd && int(chunks.size()) < kMaxChunks;) {
        unsigned char h[18];
        const long long n = job.readAt(h, 18, at);
        if (n < 0) return job.failRead();
        Chunk c;
        std::memcpy(c.fourcc, h, 4);
        c.offset = at + 8;
        c.size = le32(h + 4);
        if (c.offset + c.size > riffEnd) return job.fail(FailKind::Truncated, "truncated: a WebP chunk runs past the end");
        if (chunks.empty() && std::strcmp(c.fourcc, "VP8X") == 0 && n >= 18 && c.size >= 10) {
            extended = true;
            animated = (h[8] & 0x02) != 0;
            alphaFlag = (h[8] & 0x10) != 0;
            width = le24(h + 12) + 1;
            height = le24(h + 15) + 1;
        }
        chunks.push_back(c);
        if (std::strcmp(c.fourcc, "EXIF") == 0 && !exif.size) exif = c;
        if (std::strcmp(c.fourcc, "ANMF") == 0 && !firstFrame.size) firstFrame = c;
        at = c.offset + c.size + (c.size & 1);   // payloads are padded to even sizes
    }
    WebPBitstreamFeatures features;
    if (!extended) {
        const VP8StatusCode status = WebPGetFeatures(head, std::size_t(got), &features);
        if (status != VP8_STATUS_OK)
            return job.fail(FailKind::Format, std::string("not a decodable WebP: ") + statusText(status));
        width = std::uint32_t(features.width);
        height = std::uint32_t(features.height);
        alphaFlag = features.has_alpha != 0;
    }
    if (animated && !firstFrame.size) return job.fail(FailKind::Format, "not a decodable WebP: an animation without frames");

    int orientation = 1;
    if (exif.size) {
        std::vector<unsigned char> body(std::min<std::uint64_t>(exif.size, 65536));
        if (job.readAt(body.data(), body.size(), exif.offset) < 0) return job.failRead();
        orientation = exifOrientationOfTiff(body.data(), body.size());
    }
    if (!job.withinMaxPixels(width, height)) return false;
    const int channels = alphaFlag ? 4 : 3;
    if (!job.limitInput(std::uint64_t(width) * height * std::uint64_t(channels))) return job.failRead();

    // The bytes handed to libwebp: the whole file, or for an animation its chunks up to the
    // first frame (the metadata chunks left out) in a RIFF of its own.
    std::uint64_t dataBytes = riffEnd;
    if (animated) {
        dataBytes = 12;
        for (const Chunk& c : chunks) {
            if (std::strcmp(c.fourcc, "EXIF") == 0 || std::strcmp(c.fourcc, "XMP ") == 0) continue;
            dataBytes += 8 + c.size + (c.size & 1);
            if (c.offset == firstFrame.offset) break;
        }
    }
    const std::uint64_t pixels = std::uint64_t(width) * height;
    // The file's bytes, the picture, and libwebp's own: a lossless picture's colour cache and
    // an animation's two canvases.
    if (!job.admit(width, height, orientation, dataBytes + pixels * channels + 8 * pixels, alphaFlag)) return false;

    std::vector<unsigned char>& data = job.input;
    data.resize(std::size_t(dataBytes));
    if (!animated) {
        const long long n = job.readAt(data.data(), dataBytes, 0);
        if (n < 0) return job.failRead();
        if (std::uint64_t(n) < dataBytes) return job.fail(FailKind::Truncated, "truncated: the file ends early");
    } else {
        std::memcpy(data.data(), head, 12);
        const std::uint32_t riffSize = std::uint32_t(dataBytes - 8);
        for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<unsigned char>(riffSize >> (8 * i));
        std::uint64_t to = 12;
        for (const Chunk& c : chunks) {
            if (std::strcmp(c.fourcc, "EXIF") == 0 || std::strcmp(c.fourcc, "XMP ") == 0) continue;
            const std::uint64_t bytes = 8 + c.size + (c.size & 1);
            const long long n = job.readAt(data.data() + to, bytes, c.offset - 8);
            if (n < 0) return job.failRead();
            if (std::uint64_t(n) < bytes) return job.fail(FailKind::Truncated, "truncated: the file ends early");
            to += bytes;
            if (c.offset == firstFrame.offset) break;
        }
        // The frame flags stay as they were: the first frame is composed as in the whole file.
    }

    const std::size_t stride = std::size_t(width) * channels;
    if (!animated) {
        job.rows.resize(stride * height);
        const std::size_t outBytes = job.rows.size();
        const std::uint8_t* out = alphaFlag
                                      ? WebPDecodeRGBAInto(data.data(), data.size(), job.rows.data(), outBytes, int(stride))
                                      : WebPDecodeBGRInto(data.data(), data.size(), job.rows.data(), outBytes, int(stride));
        if (!out) {
            const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
            if (status == VP8_STATUS_NOT_ENOUGH_DATA)
                return job.fail(FailKind::Truncated, "truncated: the picture's data ends early");
            if (status == VP8_STATUS_OK && (std::uint32_t(features.width) != width || std::uint32_t(features.height) != height))
                return job.fail(FailKind::Format, "not a decodable WebP: its frame is not the size of its canvas");
            return job.fail(FailKind::Format, std::string("not a decodable WebP: ") +
                                                  (status == VP8_STATUS_OK ? "bitstream error" : statusText(status)));
        }
        for (std::uint32_t v = 0; v < height; ++v) {
            const unsigned char* row = job.rows.data() + v * stride;
            if (alphaFlag) job.addRgb(v, row, 4);
            else job.addRow(v, row);
        }
        return true;
    }

    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return job.fail(FailKind::Format, "libwebp version mismatch");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPData webpData{data.data(), data.size()};
    const std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&webpData, &options),
                                                                               WebPAnimDecoderDelete);
    if (!decoder) return job.fail(FailKind::Format, "not a decodable WebP: a malformed animation");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != width || info.canvas_height != height)
        return job.fail(FailKind::Format, "not a decodable WebP: a malformed animation");
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || !canvas)
        return job.fail(FailKind::Format, "not a decodable WebP: its first frame does not decode");
    for (std::uint32_t v = 0; v < height; ++v) job.addRgb(v, canvas + std::size_t(v) * 4 * width, 4);
    return true;
}
