// PNG through libpng: 1 to 16 bits, grey, palette and colour, alpha ignored, 16-bit samples
// by their high byte, no gamma or colour management (the samples as stored). Rows go straight
// into the sums; an interlaced file is gathered whole first, within the budget.
#include <cerrno>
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
    platform::InputFile* file = nullptr;
    unsigned char* buffer = nullptr;
    std::size_t have = 0, at = 0;
    FailKind kind = FailKind::None;   // set before an error that is not the library's own
    char message[256] = {};
    std::unique_ptr<unsigned char[]> image;   // an interlaced picture, whole
    std::unique_ptr<png_bytep[]> rowPointers;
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

// Warnings are about ancillary chunks (bad CRCs, odd values), which are not used.
void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, png_size_t length)
{
    PngContext& c = contextOf(png);
    while (length > 0) {
        if (c.at == c.have) {
            const long long got = c.file->read(c.buffer, kInputBytes);
            if (got < 0) {
                c.kind = FailKind::Io;
                png_error(png, platform::errorText(c.file->error()).c_str());
            }
            if (got == 0) {
                c.kind = FailKind::Truncated;
                png_error(png, "the file ends before the picture does");
            }
            c.have = std::size_t(got);
            c.at = 0;
        }
        const std::size_t n = std::min(length, c.have - c.at);
        std::memcpy(out, c.buffer + c.at, n);
        out += n;
        c.at += n;
        length -= n;
    }
}

// Everything between setjmp and the end lives outside this frame (in c and job), so a jump
// back skips no destructor.
bool runPng(PngContext& c, DecodeJob& job)
{
    if (setjmp(c.jump)) {
        // An IHDR read before the file ended or broke: too many pixels is its reason.
        if (!job.withinMaxPixels(png_get_image_width(c.png, c.info), png_get_image_height(c.png, c.info))) return false;
        switch (c.kind) {
        case FailKind::Resource: return job.fail(c.kind, "out of memory");
        case FailKind::Io: return job.fail(c.kind, std::string("read error: ") + lowerFirst(c.message));
        case FailKind::Truncated: return job.fail(c.kind, std::string("truncated: ") + c.message);
        default: return job.fail(c.kind, std::string("not a decodable PNG: ") + lowerFirst(c.message));
        }
    }
    png_structp png = c.png;
    png_infop info = c.info;
    png_set_read_fn(png, &c, pngRead);
    // The pixel limit is the caller's, checked below; libpng's own would refuse wide pictures.
    png_set_user_limits(png, 0x7fffffffu, 0x7fffffffu);
    // Chunks that say nothing about the pixels as stored are passed over, not decompressed.
    static const png_byte kIgnored[] = {'i', 'C', 'C', 'P', 0, 'i', 'T', 'X', 't', 0, 't', 'E', 'X', 't', 0,
                                        'z', 'T', 'X', 't', 0, 's', 'P', 'L', 'T', 0, 'e', 'X', 'I', 'f', 0};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnored, int(sizeof kIgnored / 5));
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (depth == 16) png_set_strip_16(png);   // the high byte of each sample
    png_set_strip_alpha(png);                  // also the alpha that a palette's tRNS adds
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_bgr(png);
    const int passes = png_set_interlace_handling(png);

    const std::uint64_t rowBytes = 3 * std::uint64_t(width);
    const bool whole = passes > 1;
    // libpng's two rows of the stored depth (up to 8 bytes a pixel), our row, and for an
    // interlaced file the whole picture with its row table.
    const std::uint64_t buffers = 16 * std::uint64_t(width) + rowBytes +
                                  (whole ? std::uint64_t(height) * (rowBytes + sizeof(png_bytep)) : 0);
    if (!job.admit(width, height, 1, buffers)) return false;
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != rowBytes || png_get_channels(png, info) != 3)
        return job.fail(FailKind::ColourModel, "PNG colour type " + std::to_string(colour) + " not handled");

    if (!whole) {
        job.rows.resize(rowBytes);
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, job.rows.data(), nullptr);
            job.addRow(y, job.rows.data());
        }
    } else {
        c.image.reset(new (std::nothrow) unsigned char[std::size_t(height) * rowBytes]);
        c.rowPointers.reset(new (std::nothrow) png_bytep[height]);
        if (!c.image || !c.rowPointers) return job.fail(FailKind::Resource, "out of memory");
        for (png_uint_32 y = 0; y < height; ++y) c.rowPointers[y] = c.image.get() + std::size_t(y) * rowBytes;
        png_read_image(png, c.rowPointers.get());
        for (png_uint_32 y = 0; y < height; ++y) job.addRow(y, c.rowPointers[y]);
    }
    // The chunks after the picture, to its end: a file cut short after its pixels fails too.
    png_read_end(png, nullptr);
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
    g.c.file = &job.file;
    job.input.resize(kInputBytes);
    g.c.buffer = job.input.data();
    g.c.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &g.c, pngError, pngWarning);
    if (g.c.png) g.c.info = png_create_info_struct(g.c.png);
    if (!g.c.png || !g.c.info) return job.fail(FailKind::Resource, "out of memory");
    return runPng(g.c, job);
}
