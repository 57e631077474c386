// TIFF through libtiff: the first directory (page) only, strips or tiles, contiguous or
// separate planes, every compression libtiff is built with. Grey (1 to 16 bits), palette, RGB
// and CMYK at 8 or 16 bits are read directly (16 bits by the high byte, CMYK as a JPEG's,
// alpha to the alpha sums), a band of rows at a time; any other colour model (subsampled
// YCbCr, CIE Lab, LogLuv) through libtiff's RGBA image interface, whole. The Orientation tag
// turns the picture. libtiff is loaded when the first TIFF is met (lazy_library.h says
// why). libtiff's messages come to this decoder: a warning while the pixels
// are decoded means pixels were lost, and fails the picture.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <tiffio.h>
#include <tiffvers.h>

#include "collection/decoders/format_decoders.h"
#include "collection/decoders/lazy_library.h"

namespace {

// libtiff 4.5 and later (the open options) are soname 6.
static_assert(TIFFLIB_VERSION >= 20221213, "libtiff 4.5 or later");
constexpr const char* kSoname = "libtiff.so.6";

// The functions of libtiff this decoder calls.
#define CEDD_FUNCTIONS(X) X(TIFFClientOpenExt) X(TIFFClose) X(TIFFComputeTile) X(TIFFGetField) X(TIFFGetFieldDefaulted) X(TIFFIsTiled) X(TIFFOpenOptionsAlloc) X(TIFFOpenOptionsFree) X(TIFFOpenOptionsSetErrorHandlerExtR) X(TIFFOpenOptionsSetMaxSingleMemAlloc) X(TIFFOpenOptionsSetWarningHandlerExtR) X(TIFFRGBAImageBegin) X(TIFFRGBAImageEnd) X(TIFFRGBAImageGet) X(TIFFRGBAImageOK) X(TIFFReadEncodedStrip) X(TIFFReadEncodedTile) X(TIFFSetField) X(TIFFTileSize64)
CEDD_LAZY_LIBRARY(kSoname, CEDD_FUNCTIONS)
#undef CEDD_FUNCTIONS

struct TiffContext {
    DecodeJob* job = nullptr;
    std::uint64_t position = 0;
    bool decoding = false;                // past the directory: a warning now means lost pixels
    bool failed = false;                  // an error or such a warning was reported
    char message[256] = {};
};

int tiffMessage(TIFF*, void* user, const char* module, const char* format, va_list args, bool warning)
{
    auto& c = *static_cast<TiffContext*>(user);
    if (warning && !c.decoding) return 1;   // about tags, not pixels
    if (!c.failed) {
        char text[200];
        std::vsnprintf(text, sizeof text, format, args);
        std::snprintf(c.message, sizeof c.message, "%s%s%s", module && *module ? module : "",
                      module && *module ? ": " : "", text);
        c.failed = true;
    }
    return 1;   // handled: libtiff's own handlers (stderr) are not called
}
int tiffError(TIFF* tif, void* user, const char* module, const char* format, va_list args)
{
    return tiffMessage(tif, user, module, format, args, false);
}
int tiffWarning(TIFF* tif, void* user, const char* module, const char* format, va_list args)
{
    return tiffMessage(tif, user, module, format, args, true);
}

tmsize_t tiffRead(thandle_t h, void* buffer, tmsize_t size)
{
    auto& c = *static_cast<TiffContext*>(h);
    const long long got = c.job->readAt(buffer, std::uint64_t(size), c.position);
    if (got < 0) return -1;
    c.position += std::uint64_t(got);
    return tmsize_t(got);
}
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiffSeek(thandle_t h, toff_t offset, int whence)
{
    auto& c = *static_cast<TiffContext*>(h);
    if (whence == SEEK_SET) c.position = offset;
    else if (whence == SEEK_CUR) c.position += offset;
    else if (whence == SEEK_END) c.position = c.job->fileSize + offset;
    return c.position;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<TiffContext*>(h)->job->fileSize; }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// Sample i of a row of samples of the given depth, as 8 bits: the high byte of 16, the
// lower depths scaled to 0..255.
inline unsigned sample8(const unsigned char* row, std::size_t i, int bits)
{
    switch (bits) {
    case 8: return row[i];
    case 16: {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);   // libtiff gives native byte order
        return v >> 8;
    }
    default: {
        const std::size_t bit = i * std::size_t(bits);
        const unsigned v = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        return v * 255 / ((1u << bits) - 1);
    }
    }
}

// Index i of a palette row (1 to 8 bits), unscaled.
inline unsigned paletteIndex(const unsigned char* row, std::size_t i, int bits)
{
    if (bits == 8) return row[i];
    const std::size_t bit = i * std::size_t(bits);
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

enum class Model { Grey, GreyInverted, Palette, Rgb, Cmyk };

struct Layout {
    Model model = Model::Rgb;
    int bits = 8, samples = 1, colours = 3;
    int alpha = -1;                 // the sample holding alpha, or -1
    bool separate = false;          // one plane per sample
    std::uint32_t width = 0, height = 0;
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;   // the palette
};

// One stored row to the sums, from its planes (one, or one per sample).
void emitRow(DecodeJob& job, const Layout& l, std::uint32_t v, const unsigned char* const* planes,
             unsigned char* bgr, unsigned char* alpha)
{
    const int step = l.separate ? 1 : l.samples;
    // Sample s of pixel u.
    const auto at = [&](std::uint32_t u, int s) {
        return l.separate ? sample8(planes[s], u, l.bits) : sample8(planes[0], std::size_t(u) * step + s, l.bits);
    };
    for (std::uint32_t u = 0; u < l.width; ++u) {
        unsigned r, g, b;
        switch (l.model) {
        case Model::Grey: r = g = b = at(u, 0); break;
        case Model::GreyInverted: r = g = b = 255 - at(u, 0); break;
        case Model::Palette: {
            const unsigned i = paletteIndex(planes[0], l.separate ? u : std::size_t(u) * step, l.bits);
            r = l.red[i] >> 8;
            g = l.green[i] >> 8;
            b = l.blue[i] >> 8;
            break;
        }
        case Model::Cmyk: {
            const unsigned white = 255 - at(u, 3);
            r = ((255 - at(u, 0)) * white + 127) / 255;
            g = ((255 - at(u, 1)) * white + 127) / 255;
            b = ((255 - at(u, 2)) * white + 127) / 255;
            break;
        }
        default:
            r = at(u, 0);
            g = at(u, 1);
            b = at(u, 2);
        }
        bgr[3 * u] = static_cast<unsigned char>(b);
        bgr[3 * u + 1] = static_cast<unsigned char>(g);
        bgr[3 * u + 2] = static_cast<unsigned char>(r);
        if (l.alpha >= 0) alpha[u] = static_cast<unsigned char>(at(u, l.alpha));
    }
    job.addRow(v, bgr);
    if (l.alpha >= 0) job.addAlpha(v, alpha);
}

bool failWith(DecodeJob& job, TiffContext& c, const char* what)
{
    if (job.readFailed()) return job.failRead();
    if (c.failed) {
        // libtiff's words for data that ends before the strips and tiles it lists do.
        const bool cut = std::strstr(c.message, "Read error") || std::strstr(c.message, "EOF") ||
                         std::strstr(c.message, "Not enough data") || std::strstr(c.message, "Can not read");
        if (cut) return job.fail(FailKind::Truncated, std::string("truncated: ") + c.message);
        return job.fail(FailKind::Format, std::string("not a decodable TIFF: ") + c.message);
    }
    return job.fail(FailKind::Format, std::string("not a decodable TIFF: ") + what);
}

struct Bands {
    bool tiled = false;
    std::uint32_t rows = 0, tileWidth = 0;
    int planes = 1;
    std::uint64_t planeRowBytes = 0, tileBytes = 0;
};

Bands bandsOf(TIFF* tif, const Layout& l)
{
    Bands b;
    b.tiled = lib.TIFFIsTiled(tif) != 0;
    if (b.tiled) {
        lib.TIFFGetField(tif, TIFFTAG_TILEWIDTH, &b.tileWidth);
        lib.TIFFGetField(tif, TIFFTAG_TILELENGTH, &b.rows);
        b.tileBytes = std::uint64_t(lib.TIFFTileSize64(tif));
    } else {
        lib.TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &b.rows);
    }
    b.rows = std::max<std::uint32_t>(1, std::min(b.rows, l.height));
    b.planes = l.separate ? l.samples : 1;
    b.planeRowBytes = (std::uint64_t(l.width) * (l.separate ? 1 : l.samples) * l.bits + 7) / 8;
    return b;
}

// The direct path: bands of rows (a strip, or a row of tiles), each plane in a buffer of its own.
bool readDirect(TIFF* tif, DecodeJob& job, TiffContext& c, const Layout& l, const Bands& b)
{
    const std::size_t bandBytes = std::size_t(b.planeRowBytes) * b.rows;
    std::vector<unsigned char> bands(bandBytes * b.planes), tile(std::size_t(b.tileBytes));
    std::vector<unsigned char> out(4 * std::size_t(l.width));
    const unsigned char* planes[8];
    const std::uint32_t stripsPerPlane = (l.height + b.rows - 1) / b.rows;
    const std::uint64_t tileRowBytes = b.tiled ? (std::uint64_t(b.tileWidth) * (l.separate ? 1 : l.samples) * l.bits + 7) / 8 : 0;
    for (std::uint32_t band = 0; band < stripsPerPlane; ++band) {
        const std::uint32_t y0 = band * b.rows;
        const std::uint32_t rows = std::min(b.rows, l.height - y0);
        for (int p = 0; p < b.planes; ++p) {
            unsigned char* dst = bands.data() + p * bandBytes;
            if (!b.tiled) {
                const tmsize_t want = tmsize_t(b.planeRowBytes * rows);
                const tmsize_t got = lib.TIFFReadEncodedStrip(tif, std::uint32_t(p) * stripsPerPlane + band, dst, want);
                if (got < want || c.failed) return failWith(job, c, "a strip does not decode");
                continue;
            }
            for (std::uint32_t x = 0; x < l.width; x += b.tileWidth) {
                const ttile_t t = lib.TIFFComputeTile(tif, x, y0, 0, std::uint16_t(p));
                if (lib.TIFFReadEncodedTile(tif, t, tile.data(), tmsize_t(b.tileBytes)) < 0 || c.failed)
                    return failWith(job, c, "a tile does not decode");
                // The tile's columns that lie in the picture, at a whole byte (tile widths are
                // multiples of 16).
                const std::uint64_t left = (std::uint64_t(x) * (l.separate ? 1 : l.samples) * l.bits) / 8;
                const std::uint64_t bytes = std::min(tileRowBytes, b.planeRowBytes - left);
                for (std::uint32_t r = 0; r < rows; ++r)
                    std::memcpy(dst + r * b.planeRowBytes + left, tile.data() + r * tileRowBytes, std::size_t(bytes));
            }
        }
        for (std::uint32_t r = 0; r < rows; ++r) {
            for (int p = 0; p < b.planes; ++p) planes[p] = bands.data() + p * bandBytes + r * b.planeRowBytes;
            emitRow(job, l, y0 + r, planes, out.data(), out.data() + 3 * std::size_t(l.width));
        }
    }
    return true;
}

// Any other colour model, through libtiff's RGBA interface: the whole picture at once, the
// rows as stored (the file's orientation is applied by the sums, not by libtiff).
bool readRgba(TIFF* tif, DecodeJob& job, TiffContext& c, const Layout& l)
{
    char message[1024] = {};
    TIFFRGBAImage image;
    if (!lib.TIFFRGBAImageBegin(&image, tif, 1, message)) return failWith(job, c, message);
    struct End {
        TIFFRGBAImage& image;
        ~End() { lib.TIFFRGBAImageEnd(&image); }
    } end{image};
    image.req_orientation = ORIENTATION_TOPLEFT;
    std::vector<std::uint32_t> raster(std::size_t(l.width) * l.height);
    if (!lib.TIFFRGBAImageGet(&image, raster.data(), l.width, l.height) || c.failed)
        return failWith(job, c, "the picture does not decode");
    std::vector<unsigned char> row(4 * std::size_t(l.width));
    for (std::uint32_t v = 0; v < l.height; ++v) {
        const std::uint32_t* p = raster.data() + std::size_t(v) * l.width;
        for (std::uint32_t u = 0; u < l.width; ++u) {
            row[4 * u] = static_cast<unsigned char>(TIFFGetR(p[u]));
            row[4 * u + 1] = static_cast<unsigned char>(TIFFGetG(p[u]));
            row[4 * u + 2] = static_cast<unsigned char>(TIFFGetB(p[u]));
            row[4 * u + 3] = static_cast<unsigned char>(TIFFGetA(p[u]));
        }
        job.addRgb(v, row.data(), 4);   // the alpha is used only when the sums were begun with it
    }
    return true;
}

bool readTiff(TIFF* tif, DecodeJob& job, TiffContext& c)
{
    Layout l;
    std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    std::uint16_t orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE, inkSet = INKSET_CMYK;
    if (!lib.TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) || !lib.TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height))
        return failWith(job, c, "no picture size");
    if (!job.withinMaxPixels(l.width, l.height)) return false;
    lib.TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    lib.TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    lib.TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    lib.TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    lib.TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    lib.TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    lib.TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
    if (!lib.TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    lib.TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    if (samples == 0 || samples > 8) return failWith(job, c, "more samples per pixel than a picture has");
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID)
        return job.fail(FailKind::ColourModel, "TIFF with floating-point or signed samples not handled");
    l.bits = bits;
    l.samples = samples;
    l.separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
    // A JPEG-compressed YCbCr picture comes out of libtiff's JPEG codec as RGB.
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR) {
        lib.TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric = PHOTOMETRIC_RGB;
    }
    bool direct = bits == 8 || bits == 16;
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        l.model = photometric == PHOTOMETRIC_MINISBLACK ? Model::Grey : Model::GreyInverted;
        l.colours = 1;
        direct = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
        break;
    case PHOTOMETRIC_PALETTE:
        l.model = Model::Palette;
        l.colours = 1;
        if (bits > 8) return job.fail(FailKind::ColourModel, "TIFF palette of more than 8 bits not handled");
        if (!lib.TIFFGetField(tif, TIFFTAG_COLORMAP, &l.red, &l.green, &l.blue))
            return failWith(job, c, "a palette picture without its palette");
        direct = true;
        break;
    case PHOTOMETRIC_RGB: l.model = Model::Rgb; l.colours = 3; break;
    case PHOTOMETRIC_SEPARATED:
        l.model = Model::Cmyk;
        l.colours = 4;
        if (inkSet != INKSET_CMYK) return job.fail(FailKind::ColourModel, "TIFF inks other than CMYK not handled");
        break;
    default: direct = false;
    }
    if (direct && samples < l.colours) return failWith(job, c, "fewer samples than its colour model has");
    // The first extra sample, when it is alpha (associated or not).
    if (extraCount > 0 && samples > l.colours && (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA))
        l.alpha = l.colours;
    if (!direct && !lib.TIFFRGBAImageOK(tif, c.message)) {
        return job.fail(FailKind::ColourModel, std::string("TIFF colour model not handled: ") + lowerFirst(c.message));
    }
    // The raw bytes of the stored pixels, the bound on what is read for them.
    if (!job.limitInput((std::uint64_t(l.width) * samples * bits + 7) / 8 * l.height)) return job.failRead();

    const Bands b = bandsOf(tif, l);
    const std::uint64_t pixels = std::uint64_t(l.width) * l.height;
    const std::uint64_t bandBytes = b.planeRowBytes * b.rows;
    // The bands, a tile, and libtiff's buffer of a strip or tile as stored; or the RGBA raster
    // and the library's own rows.
    const std::uint64_t need = direct ? b.planes * bandBytes + 2 * std::max(b.tileBytes, bandBytes) + 4 * std::uint64_t(l.width)
                                      : 4 * pixels + 2 * std::max(b.tileBytes, bandBytes) + 8 * std::uint64_t(l.width);
    const bool alpha = direct ? l.alpha >= 0 : (extraCount > 0 && (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA));
    if (!job.admit(l.width, l.height, orientation, need, alpha)) return false;
    c.decoding = true;
    if (direct) return readDirect(tif, job, c, l, b);
    lib.TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    return readRgba(tif, job, c, l);
}

}  // namespace

bool decodeTiff(DecodeJob& job)
{
    if (!loadFunctions()) return job.fail(FailKind::Format, "TIFF cannot be read: " + library.error());
    TiffContext c;
    c.job = &job;
    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(lib.TIFFOpenOptionsAlloc(), lib.TIFFOpenOptionsFree);
    if (!options) return job.fail(FailKind::Resource, "out of memory");
    // No single buffer of libtiff's beyond what the whole budget could hold.
    lib.TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(std::min<std::uint64_t>(job.lease.budgetCapacity(), std::uint64_t(1) << 62)));
    lib.TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiffError, &c);
    lib.TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiffWarning, &c);
    // "m": no mapping, every byte comes through tiffRead.
    TIFF* tif = lib.TIFFClientOpenExt("TIFF", "rm", &c, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                  tiffUnmap, options.get());
    if (!tif) {
        return failWith(job, c, "no directory");
    }
    const std::unique_ptr<TIFF, void (*)(TIFF*)> closer(tif, lib.TIFFClose);
    return readTiff(tif, job, c);
}
