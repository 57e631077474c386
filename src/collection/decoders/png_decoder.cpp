// PNG through libpng's progressive reader: 1 to 16 bits, grey, palette and colour, 16-bit
// samples by their high byte, no gamma or colour management (the samples as stored), turned
// as an eXIf chunk before the pixels says. Alpha (or a tRNS colour) goes to the alpha sums.
// Rows go straight into the sums; an interlaced file is gathered whole first, within the
// budget. The reader is fed the file piece by piece, and inflates no more once the pixels are
// complete: compressed data that runs on past them is passed over with a note.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <png.h>

#include "collection/decoders/format_decoders.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kInputBytes = 64u << 10;

struct PngContext {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::jmp_buf jump;
    DecodeJob* job = nullptr;
    FailKind kind = FailKind::None;   // set before an error that is not the library's own
    bool jobFailed = false;           // the job itself ended the picture (admit refused it)
    bool admitted = false, ended = false, runsOn = false;
    int channels = 3;
    bool whole = false;
    png_uint_32 width = 0, height = 0;
    std::size_t rowBytes = 0;
    char message[256] = {};
    std::unique_ptr<unsigned char[]> image;   // an interlaced picture, whole
};

PngContext& contextOf(png_structp png) { return *static_cast<PngContext*>(png_get_error_ptr(png)); }

// Errors never end the program: they come back to the decoder's setjmp.
[[noreturn]] void pngError(png_structp png, png_const_charp message)
{
    PngContext& c = contextOf(png);
    if (c.kind == FailKind::None)
        c.kind = std::strstr(message, "ut of memory") ? FailKind::Resource : FailKind::Format;
    std::snprintf(c.message, sizeof c.message, "%s", message);
    std::longjmp(c.jump, 1);
}

// Warnings are about ancillary chunks (bad CRCs, odd values), which are not used, or about
// compressed data past the pixels, which is noted.
void pngWarning(png_structp png, png_const_charp message)
{
    if (std::strstr(message, "Extra compressed data")) contextOf(png).runsOn = true;
}

// The header, before any pixel: the transformations, the budget, the sums.
void pngInfo(png_structp png, png_infop info)
{
    PngContext& c = contextOf(png);
    DecodeJob& job = *c.job;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &c.width, &c.height, &depth, &colour, &interlace, nullptr, nullptr);
    const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (depth == 16) png_set_strip_16(png);   // the high byte of each sample
    if (alpha) {
        if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    } else {
        png_set_strip_alpha(png);
    }
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!alpha) png_set_bgr(png);   // straight into the sums; with alpha addRgb reorders
    c.channels = alpha ? 4 : 3;
    const int passes = png_set_interlace_handling(png);
    c.whole = passes > 1;

    int orientation = 1;
    png_uint_32 exifBytes = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &exifBytes, &exif) && exif) {
        orientation = exifOrientationOfTiff(exif, exifBytes);
    } else {
        // libpng's progressive reader keeps eXIf only as an unknown chunk.
        png_unknown_chunkp chunks = nullptr;
        const int count = png_get_unknown_chunks(png, info, &chunks);
        for (int i = 0; i < count; ++i)
            if (std::memcmp(chunks[i].name, "eXIf", 4) == 0 && chunks[i].size > 0) {
                orientation = exifOrientationOfTiff(chunks[i].data, chunks[i].size);
                break;
            }
    }

    const std::uint64_t storedPixelBytes = (std::uint64_t(png_get_channels(png, info)) * depth + 7) / 8;
    if (!job.limitInput(std::uint64_t(c.height) * (std::uint64_t(c.width) * storedPixelBytes + 1))) {
        job.failRead();
        c.jobFailed = true;
        png_error(png, "over");
    }
    c.rowBytes = std::size_t(c.channels) * c.width;
    // libpng's two rows of the stored depth (up to 8 bytes a pixel), our row, and for an
    // interlaced file the whole picture.
    const std::uint64_t buffers =
        16 * std::uint64_t(c.width) + c.rowBytes + (c.whole ? std::uint64_t(c.height) * c.rowBytes : 0);
    if (!job.admit(c.width, c.height, orientation, buffers, alpha)) {
        c.jobFailed = true;
        png_error(png, "refused");
    }
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != c.rowBytes || png_get_channels(png, info) != c.channels) {
        c.kind = FailKind::ColourModel;
        job.fail(c.kind, "PNG colour type " + std::to_string(colour) + " not handled");
        c.jobFailed = true;
        png_error(png, "refused");
    }
    if (c.whole) {
        c.image.reset(new (std::nothrow) unsigned char[std::size_t(c.height) * c.rowBytes]());
        if (!c.image) {
            c.kind = FailKind::Resource;
            png_error(png, "out of memory");
        }
    }
    c.admitted = true;
}

void pngRow(png_structp png, png_bytep row, png_uint_32 y, int)
{
    PngContext& c = contextOf(png);
    if (!row || y >= c.height) return;
    if (c.whole) {
        png_progressive_combine_row(png, c.image.get() + std::size_t(y) * c.rowBytes, row);
        return;
    }
    if (c.channels == 4) c.job->addRgb(y, row, 4);
    else c.job->addRow(y, row);
}

void pngEnd(png_structp png, png_infop) { contextOf(png).ended = true; }

// Everything between setjmp and the end lives outside this frame (in c and job), so a jump
// back skips no destructor.
bool runPng(PngContext& c, DecodeJob& job)
{
    if (setjmp(c.jump)) {
        if (c.jobFailed) return false;
        // An IHDR read before the file ended or broke: too many pixels is its reason.
        if (!job.withinMaxPixels(png_get_image_width(c.png, c.info), png_get_image_height(c.png, c.info))) return false;
        if (job.readFailed()) return job.failRead();
        switch (c.kind) {
        case FailKind::Resource: return job.fail(c.kind, "out of memory");
        case FailKind::Truncated: return job.fail(c.kind, std::string("truncated: ") + c.message);
        default: return job.fail(c.kind, std::string("not a decodable PNG: ") + lowerFirst(c.message));
        }
    }
    png_structp png = c.png;
    png_set_progressive_read_fn(png, &c, pngInfo, pngRow, pngEnd);
    // The pixel limit is the caller's, checked on admission; libpng's own would refuse wide pictures.
    png_set_user_limits(png, 0x7fffffffu, 0x7fffffffu);
    // Chunks that say nothing about the pixels as stored are passed over, not decompressed.
    static const png_byte kIgnored[] = {'i', 'C', 'C', 'P', 0, 'i', 'T', 'X', 't', 0, 't', 'E', 'X', 't', 0,
                                        'z', 'T', 'X', 't', 0, 's', 'P', 'L', 'T', 0};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnored, int(sizeof kIgnored / 5));
    static const png_byte kExif[] = {'e', 'X', 'I', 'f', 0};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kExif, 1);
    // The chunks after the picture are read to its end too: a file cut short after its pixels
    // fails as well.
    unsigned char* buffer = job.input.data();
    while (!c.ended) {
        const long long got = job.readNext(buffer, kInputBytes);
        if (got < 0) return job.failRead();
        if (got == 0) {
            c.kind = FailKind::Truncated;
            png_error(png, "the file ends before the picture does");
        }
        png_process_data(png, c.info, buffer, std::size_t(got));
    }
    if (!c.admitted) return job.fail(FailKind::Format, "not a decodable PNG: no picture before its end");
    if (c.whole)
        for (png_uint_32 y = 0; y < c.height; ++y) {
            const unsigned char* row = c.image.get() + std::size_t(y) * c.rowBytes;
            if (c.channels == 4) job.addRgb(y, row, 4);
            else job.addRow(y, row);
        }
    if (c.runsOn) job.result.note = "compressed data runs on past its pixels: the rest was not inflated";
    return true;
}

}  // namespace

bool decodePng(DecodeJob& job)
{
    struct Guard {
        PngContext c;
        ~Guard()
        {
            if (c.png) png_destroy_read_struct(&c.png, c.info ? &c.info : nullptr, nullptr);
        }
    } g;
    g.c.job = &job;
    job.input.resize(kInputBytes);
    g.c.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &g.c, pngError, pngWarning);
    if (g.c.png) g.c.info = png_create_info_struct(g.c.png);
    if (!g.c.png || !g.c.info) return job.fail(FailKind::Resource, "out of memory");
    return runPng(g.c, job);
}
