// BMP through the project's reader, with the depths that editors write (8-bit palette, 24 bit,
// 32 bit uncompressed or bit fields), its rows streamed into the sums; a 32-bit file's alpha
// where its header declares one (an alpha mask) into the alpha sums.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "collection/decoders/format_decoders.h"

namespace {

std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

struct SumRows : bitmap_image::row_consumer {
    explicit SumRows(DecodeJob& j) : job(j) {}
    DecodeJob& job;
    bool asked = false, admitted = false, alpha = false;
    std::vector<unsigned char> alphaRow;   // the reader's kept columns, then opaque to the full width

    void has_alpha() override { alpha = true; }
    bool accept(std::uint32_t width, std::uint32_t height) override
    {
        asked = true;
        // The reader's piece of rows and one converted row (with its alpha, and ours).
        const std::uint64_t rowBytes = 4 * std::uint64_t(width) + 4;
        admitted = job.admit(width, height, 1,
                             std::max<std::uint64_t>(512u << 10, rowBytes) + (alpha ? 5 : 3) * std::uint64_t(width), alpha);
        if (admitted && alpha) alphaRow.assign(width, 255);
        return admitted;
    }
    void begin(std::uint32_t, std::uint32_t) override {}
    void row(std::uint32_t y, const unsigned char* bytes) override { job.addRow(y, bytes); }
    void alpha_row(std::uint32_t y, const unsigned char* bytes) override
    {
        const std::size_t kept = job.sink ? alphaRow.size() : alphaRow.size() - alphaRow.size() % 80;   // options.whole
        std::memcpy(alphaRow.data(), bytes, kept);
        job.addAlpha(y, alphaRow.data());
    }
};

}  // namespace

bool decodeBmp(DecodeJob& job, const std::string& path)
{
    // An OS/2 core header (12 bytes, 16-bit sizes) has no depth where the reader looks for
    // one: its pixels would be judged as a header.
    unsigned char headerBytes[4];
    if (job.file.readAt(headerBytes, 4, 14) == 4 && le32(headerBytes) == 12)
        return job.fail(FailKind::Format, "OS/2 BMP header not supported");
    SumRows rows(job);
    bitmap_image::load_options options;
    options.consumer = &rows;
    options.editor_depths = true;
    options.whole = job.sink != nullptr;   // a picture shown has no kept area
    options.defer_message = true;
    options.buffer = &job.piece;
    const bitmap_image image(path, options);
    if (image.error_number() == ENOMEM) return job.fail(FailKind::Resource, "out of memory");
    // The reader opens the file once more: short of descriptors, that is the run's shortage
    // (retried with fewer workers), not a fault of the file.
    if (image.error_number() == EMFILE || image.error_number() == ENFILE)
        return job.fail(FailKind::Resource, "cannot open: " + lowerFirst(image.refusal_reason()));
    if (image.error_number()) return job.fail(FailKind::Io, "read error: " + lowerFirst(image.refusal_reason()));
    if (image.refusal()) {
        const std::string refusal = image.refusal();
        if (refusal == "shorter than its header says") {
            // The reader measures the file before it hands on the size: a header claiming too
            // many pixels is refused for them, as in the other formats.
            unsigned char size[8];
            if (job.file.readAt(size, 8, 18) == 8) {
                const std::int32_t w = std::int32_t(le32(size)), h = std::int32_t(le32(size + 4));
                const std::uint32_t rows = h < 0 ? std::uint32_t(-std::int64_t(h)) : std::uint32_t(h);
                if (w > 0 && h != 0 && !job.withinMaxPixels(std::uint32_t(w), rows)) return false;
            }
            return job.fail(FailKind::Truncated, "truncated: " + refusal);
        }
        if (refusal == "unsupported BMP bit depth") {   // with the depth the file gives
            unsigned char depth[2] = {};
            if (job.file.readAt(depth, 2, 28) == 2) return job.fail(FailKind::Format, refusal + " " + std::to_string(depth[0] | depth[1] << 8));
        }
        return job.fail(FailKind::Format, refusal);
    }
    if (rows.asked) return rows.admitted;
    // Accepted, but nothing is kept: the reader asks only when there are rows to read.
    return job.admit(image.width(), image.height(), 1, 0);
}
