// GIF through giflib: the first frame on the logical screen, pixels outside its rectangle in
// the background colour, interlaced or not, its local colour table or the global one. A
// transparent index gives alpha 0 (its colour as the table has it); nothing after the first
// frame is read.
#include <algorithm>
#include <cstring>
#include <memory>

#include <gif_lib.h>

#include "collection/decoders/format_decoders.h"

namespace {

// Carried through giflib's UserData so that the read callback can reach the job, and so that
// failGif can later tell a file that simply ran out from one giflib rejects.
struct GifContext {
    DecodeJob* job = nullptr;
    bool ended = false;   // the file ended inside the picture
};

// giflib takes any count below the one it asked for as a failed read, so a read error returns 0
// here and its reason stays in the job. A short read also sets ended, because giflib's own error
// code does not say why the bytes were missing.
int gifRead(GifFileType* gif, GifByteType* buffer, int bytes)
{
    auto& c = *static_cast<GifContext*>(gif->UserData);
    const long long got = c.job->readNext(buffer, std::uint64_t(bytes > 0 ? bytes : 0));
    if (got < 0) return 0;
    if (got < bytes) c.ended = true;
    return int(got);
}

// The order of the tests matters: a read error or a passed input bound also surfaces as a giflib
// error, so the job's own reason goes first, then truncation, and only then giflib's text, which
// may be null for a code it does not know.
bool failGif(DecodeJob& job, const GifContext& c, int error)
{
    if (job.readFailed()) return job.failRead();
    if (c.ended) return job.fail(FailKind::Truncated, "truncated: the file ends before its first frame does");
    const char* text = GifErrorString(error);
    return job.fail(FailKind::Format, std::string("not a decodable GIF: ") + lowerFirst(text ? text : "unknown error"));
}

struct GifCloser {
    void operator()(GifFileType* gif) const
    {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

}  // namespace

// Returns false only once the job holds its failure or skip, so each early return goes through a
// job call that has recorded one.
bool decodeGif(DecodeJob& job)
{
    // The screen's size first, before giflib allocates anything for it.
    unsigned char header[10];
    const long long got = job.readAt(header, sizeof header, 0);
    if (got < 0) return job.failRead();
    // Width and height are little-endian at bytes 6 and 8: 0x40 0x01 gives 64 + 256 = 320. A file
    // shorter than 10 bytes passes on to DGifOpen, which fails on it.
    if (got == 10 && !job.withinMaxPixels(header[6] | header[7] << 8, header[8] | header[9] << 8)) return false;
    GifContext c;
    c.job = &job;
    int error = 0;
    const std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&c, gifRead, &error));
    if (!gif) return failGif(job, c, error);
    const std::uint32_t width = std::uint32_t(gif->SWidth), height = std::uint32_t(gif->SHeight);
    if (!job.withinMaxPixels(width, height)) return false;
    // The bound counts the file's bytes (codes of up to 12 bits a pixel) and the indices
    // decoded from them together.
    if (!job.limitInput(3 * std::uint64_t(width) * height)) return job.failRead();

    // -1 means no transparent index. A later graphics control block before the frame replaces the
    // value of an earlier one.
    int transparent = -1;
    for (;;) {
        GifRecordType record;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return failGif(job, c, gif->Error);
        if (record == TERMINATE_RECORD_TYPE) return job.fail(FailKind::Format, "not a decodable GIF: no frame");
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return failGif(job, c, gif->Error);
            // ext[0] is the sub-block's length and its data starts at ext + 1.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
                GraphicsControlBlock gcb;
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            // The remaining sub-blocks must be drained until giflib gives null, or the next record
            // type would be read from the middle of the extension.
            while (ext) {
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return failGif(job, c, gif->Error);
            }
            continue;
        }
        if (record == IMAGE_DESC_RECORD_TYPE) break;
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return failGif(job, c, gif->Error);
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map) return job.fail(FailKind::Format, "not a decodable GIF: no colour table");
    // A transparent index outside the table counts as none: 200 with a table of 128 colours leaves
    // the picture without alpha.
    const bool alpha = transparent >= 0 && transparent < map->ColorCount;
    const std::uint32_t frameWidth = std::uint32_t(std::max(0, frame.Width));
    const std::uint32_t frameHeight = std::uint32_t(std::max(0, frame.Height));
    // The screen in colour and alpha, and one line of the frame.
    if (!job.admit(width, height, 1, 4 * std::uint64_t(width) * height + frameWidth, alpha)) return false;

    // Stays black when there is no global table or the background index lies outside it.
    GifColorType background{0, 0, 0};
    if (gif->SColorMap && gif->SBackGroundColor >= 0 && gif->SBackGroundColor < gif->SColorMap->ColorCount)
        background = gif->SColorMap->Colors[gif->SBackGroundColor];
    std::vector<unsigned char> screen(3 * std::size_t(width) * height);
    // Starts opaque, so screen pixels the frame does not cover keep alpha 255.
    std::vector<unsigned char> opacity(alpha ? std::size_t(width) * height : 0, 255);
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
        screen[3 * i] = background.Blue;
        screen[3 * i + 1] = background.Green;
        screen[3 * i + 2] = background.Red;
    }
    std::vector<GifPixelType> line(std::max<std::uint32_t>(frameWidth, 1));
    // An interlaced frame's lines come in four passes: rows 0, 8, 16 ...; 4, 12 ...; 2, 6 ...; 1, 3 ...
    static const std::uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    std::uint32_t pass = 0, next = 0;
    for (std::uint32_t i = 0; i < frameHeight; ++i) {
        std::uint32_t row = i;
        // With 10 rows the order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9. The loop may skip
        // a whole pass: with 3 rows, pass 1 would start at row 4, so row 2 follows row 0. The
        // passes together cover each row once, so pass stays below 4.
        if (frame.Interlace) {
            while (next >= frameHeight) next = kStart[++pass];
            row = next;
            next += kStep[pass];
        }
        if (!job.countDecoded(frameWidth)) return job.failRead();
        if (DGifGetLine(gif.get(), line.data(), int(frameWidth)) == GIF_ERROR) return failGif(job, c, gif->Error);
        const std::int64_t y = std::int64_t(frame.Top) + row;
        // Tested only after the line is decoded, since giflib gives lines in sequence and the ones
        // off the screen must still be consumed.
        if (y < 0 || y >= std::int64_t(height)) continue;
        for (std::uint32_t u = 0; u < frameWidth; ++u) {
            const std::int64_t x = std::int64_t(frame.Left) + u;
            if (x < 0 || x >= std::int64_t(width)) continue;
            const std::size_t at = std::size_t(y) * width + std::size_t(x);
            // An index beyond the table takes colour 0 instead of reading past the table's end.
            const int index = line[u] < map->ColorCount ? line[u] : 0;
            const GifColorType& colour = map->Colors[index];
            screen[3 * at] = colour.Blue;
            screen[3 * at + 1] = colour.Green;
            screen[3 * at + 2] = colour.Red;
            if (alpha && line[u] == transparent) opacity[at] = 0;
        }
    }
    // Rows go out only now because interlaced lines arrive out of order and a frame may cover just
    // part of a row.
    for (std::uint32_t v = 0; v < height; ++v) {
        job.addRow(v, screen.data() + 3 * std::size_t(v) * width);
        if (alpha) job.addAlpha(v, opacity.data() + std::size_t(v) * width);
    }
    return true;
}
