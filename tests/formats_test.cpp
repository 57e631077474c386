// The decoders of WebP, TIFF, GIF, HEIF/AVIF and JPEG XL, CMYK JPEGs, orientation and alpha in
// every format that carries them, and the bound on the work a file can make: each against the
// sums of the same pixels written as a 24-bit BMP (known pixels for the lossless kinds, the
// format's library's own decode for the lossy ones).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <zlib.h>

#include "collection/decoders/decode.h"
#include "support/bmp_writer.h"
#include "support/format_writer.h"
#include "support/picture_writer.h"
#include "support/search_run.h"

namespace {

using Sums = std::vector<int>;

struct Decoded {
    DecodeResult result;
    Sums sums, alpha;
};

Decoded decodeBytes(const TempDir& dir, const std::vector<unsigned char>& bytes, const std::string& name = "x",
                    DecodeLimits limits = {}, std::uint64_t budgetBytes = std::uint64_t(1) << 30)
{
    writeFile(dir.file(name), bytes);
    MemoryBudget budget(budgetBytes);
    ImageDecoder decoder(budget, limits);
    Decoded d{{}, Sums(kSubBlockSumCount, -1), Sums(kSubBlocks, -1)};
    d.result = decoder.decode(dir.file(name), d.sums.data(), d.alpha.data());
    EXPECT_EQ(budget.held(), 0u) << "the budget is given back";
    return d;
}

// Colour and alpha sums of the shown picture, via the BMP decoder on a 24-bit BMP of it
// (the alpha, which a BMP of 24 bits has not, summed here).
struct Expected {
    Sums sums, alpha;
    unsigned width, height;
};
Expected expectedOf(const TempDir& dir, unsigned w, unsigned h, const PixelFn& stored, const AlphaFn& alpha = {},
                    int orientation = 1)
{
    const bool turned = orientation >= 5;
    const unsigned sw = turned ? h : w, sh = turned ? w : h;
    const PixelFn shown = [&](unsigned x, unsigned y) {
        unsigned u, v;
        storedPixelOf(orientation, x, y, w, h, u, v);
        return stored(u, v);
    };
    const Decoded bmp = decodeBytes(dir, makeBmp(sw, sh, shown), "expected.bmp");
    EXPECT_EQ(bmp.result.status, DecodeStatus::Decoded) << bmp.result.reason;
    Expected e{bmp.sums, Sums(kSubBlocks, 0), sw, sh};
    const unsigned bw = sw / 80, bh = sh / 80;
    for (unsigned y = 0; y < 80 * bh; ++y)
        for (unsigned x = 0; x < 80 * bw; ++x) {
            unsigned u, v;
            storedPixelOf(orientation, x, y, w, h, u, v);
            e.alpha[80 * (y / bh) + x / bw] += alpha ? alpha(u, v) : 255;
        }
    return e;
}

void expectSame(const Decoded& d, const Expected& e, bool hasAlpha)
{
    ASSERT_EQ(d.result.status, DecodeStatus::Decoded) << d.result.reason;
    EXPECT_EQ(d.result.width, e.width);
    EXPECT_EQ(d.result.height, e.height);
    EXPECT_EQ(d.result.hasAlpha, hasAlpha);
    for (int i = 0; i < kSubBlockSumCount; ++i)
        ASSERT_EQ(d.sums[i], e.sums[i]) << "sum " << i << " (sub-block " << i / 3 << ", channel " << i % 3 << ")";
    for (int i = 0; i < kSubBlocks; ++i) ASSERT_EQ(d.alpha[i], e.alpha[i]) << "alpha of sub-block " << i;
}

Bgr busy(unsigned x, unsigned y) { return positionPixel(x, y); }
// At most 200 colours, for palettes.
Bgr fewColours(unsigned x, unsigned y)
{
    const unsigned i = (x / 3 + 7 * (y / 2)) % 200;
    return {static_cast<unsigned char>(i * 5), static_cast<unsigned char>(255 - i), static_cast<unsigned char>(i * 37)};
}
Bgr sixteenColours(unsigned x, unsigned y)
{
    const unsigned i = (x / 5 + 3 * (y / 4)) % 16;
    return {static_cast<unsigned char>(i * 16), static_cast<unsigned char>(i * 15), static_cast<unsigned char>(255 - i * 9)};
}
unsigned char someAlpha(unsigned x, unsigned y) { return static_cast<unsigned char>((x * 5 + y * 3) % 256); }

// Pixels of a decoded buffer (RGB or RGBA rows), as a pixel function.
PixelFn pixelsOf(const std::vector<unsigned char>& rgb, unsigned w, int channels)
{
    return [&rgb, w, channels](unsigned x, unsigned y) {
        const unsigned char* p = &rgb[(std::size_t(y) * w + x) * channels];
        return Bgr{p[2], p[1], p[0]};
    };
}
AlphaFn alphaOf(const std::vector<unsigned char>& rgba, unsigned w)
{
    return [&rgba, w](unsigned x, unsigned y) { return rgba[(std::size_t(y) * w + x) * 4 + 3]; };
}

const unsigned kW = 250, kH = 170;   // 10 pixels beyond the kept area each way

TEST(TiffDecoder, EveryKindGivesThePicturesSums)
{
    TempDir dir;
    // Grey takes green, reduced to the stored depth and scaled back by the decoder.
    const auto grey = [](int bits, bool inverted) {
        return PixelFn([bits, inverted](unsigned x, unsigned y) {
            const unsigned g = busy(x, y).g >> (8 - bits);
            unsigned v = g * 255 / ((1u << bits) - 1);
            if (inverted) v = 255 - (((255 - busy(x, y).g) >> (8 - bits)) * 255 / ((1u << bits) - 1));
            const auto c = static_cast<unsigned char>(v);
            return Bgr{c, c, c};
        });
    };
    // CMYK from the writer's inks: R = (255 - C)(255 - K) / 255 rounded.
    const PixelFn cmyk = [](unsigned x, unsigned y) {
        const Bgr p = busy(x, y);
        const unsigned white = 255 - (x + y) % 64;
        const auto ink = [&](unsigned char c) { return static_cast<unsigned char>((c * white + 127) / 255); };
        return Bgr{ink(p.b), ink(p.g), ink(p.r)};
    };
    const struct {
        const char* name;
        TiffOptions options;
        PixelFn pixels;        // as shown
        PixelFn source = busy; // as written
    } kCases[] = {
        {"RGB 8 bits, strips", {}, busy},
        {"RGB, LZW", {TiffOptions::Rgb, 8, false, false, false, 5}, busy},
        {"RGB, deflate", {TiffOptions::Rgb, 8, false, false, false, 8}, busy},
        {"RGB, PackBits", {TiffOptions::Rgb, 8, false, false, false, 32773}, busy},
        {"RGB, ZSTD", {TiffOptions::Rgb, 8, false, false, false, 50000}, busy},
        {"RGB, LZMA", {TiffOptions::Rgb, 8, false, false, false, 34925}, busy},
        {"RGB, LERC", {TiffOptions::Rgb, 8, false, false, false, 34887}, busy},
        {"grey 1 bit, CCITT group 3", {TiffOptions::Grey, 1, false, false, false, 3}, grey(1, false)},
        {"grey 1 bit, CCITT group 4", {TiffOptions::Grey, 1, false, false, false, 4}, grey(1, false)},
        {"grey 1 bit, JBIG", {TiffOptions::Grey, 1, false, false, false, 34661, 0, 1000}, grey(1, false)},
        {"RGB, tiles", {TiffOptions::Rgb, 8, false, false, true}, busy},
        {"RGB, separate planes", {TiffOptions::Rgb, 8, false, true}, busy},
        {"RGB, separate planes in tiles, LZW", {TiffOptions::Rgb, 8, false, true, true, 5}, busy},
        {"RGB 16 bits, by the high byte", {TiffOptions::Rgb, 16}, busy},
        {"RGB, one strip", {TiffOptions::Rgb, 8, false, false, false, 1, 0, 1000}, busy},
        {"grey 8 bits", {TiffOptions::Grey, 8}, grey(8, false)},
        {"grey 16 bits", {TiffOptions::Grey, 16}, grey(8, false)},
        {"grey 4 bits", {TiffOptions::Grey, 4}, grey(4, false)},
        {"grey 1 bit", {TiffOptions::Grey, 1}, grey(1, false)},
        {"white is zero, 8 bits", {TiffOptions::GreyInverted, 8}, grey(8, true)},
        {"palette 8 bits", {TiffOptions::Palette, 8}, fewColours, fewColours},
        {"palette 4 bits, tiles", {TiffOptions::Palette, 4, false, false, true}, sixteenColours, sixteenColours},
        {"CMYK 8 bits", {TiffOptions::Cmyk, 8}, cmyk},
        {"CMYK, separate planes", {TiffOptions::Cmyk, 8, false, true}, cmyk},
        {"two pages: the first", {TiffOptions::Rgb, 8, false, false, false, 1, 0, 7, true}, busy},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        expectSame(decodeBytes(dir, makeTiff(kW, kH, c.source, c.options)), expectedOf(dir, kW, kH, c.pixels), false);
    }
    {
        // JPEG-compressed YCbCr, in strips and tiles: libtiff's RGBA interface is the reference.
        for (const bool tiled : {false, true}) {
            SCOPED_TRACE(tiled ? "JPEG YCbCr, tiles" : "JPEG YCbCr, strips");
            TiffOptions o;
            o.jpegYCbCr = true;
            o.tiled = tiled;
            o.rowsPerStrip = 16;
            const std::vector<unsigned char> file = makeTiff(kW, kH, busy, o);
            writeFile(dir.file("reference.tif"), file);
            TIFF* tif = TIFFOpen(dir.file("reference.tif").c_str(), "r");
            ASSERT_TRUE(tif);
            std::vector<std::uint32_t> abgr(std::size_t(kW) * kH);
            ASSERT_TRUE(TIFFReadRGBAImageOriented(tif, kW, kH, abgr.data(), ORIENTATION_TOPLEFT, 0));
            TIFFClose(tif);
            const PixelFn reference = [&](unsigned x, unsigned y) {
                const std::uint32_t p = abgr[std::size_t(y) * kW + x];
                return Bgr{static_cast<unsigned char>(TIFFGetB(p)), static_cast<unsigned char>(TIFFGetG(p)),
                           static_cast<unsigned char>(TIFFGetR(p))};
            };
            expectSame(decodeBytes(dir, file), expectedOf(dir, kW, kH, reference), false);
        }
    }
    // Alpha goes to the alpha sums, in contiguous and separate planes and at 16 bits.
    for (const bool separate : {false, true})
        for (const int bits : {8, 16}) {
            SCOPED_TRACE("RGBA, " + std::to_string(bits) + " bits" + (separate ? ", separate" : ""));
            TiffOptions o;
            o.bits = bits;
            o.alpha = true;
            o.separate = separate;
            expectSame(decodeBytes(dir, makeTiff(kW, kH, busy, o)), expectedOf(dir, kW, kH, busy, o.alphaOf), true);
        }
}

TEST(Orientation, EveryFormatThatCarriesItTurnsThePicture)
{
    TempDir dir;
    const unsigned w = 330, h = 250;   // the crop shows which corner is kept
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        const Expected e = expectedOf(dir, w, h, busy, {}, o);
        {
            SCOPED_TRACE("TIFF");
            TiffOptions t;
            t.orientation = o;
            expectSame(decodeBytes(dir, makeTiff(w, h, busy, t)), e, false);
        }
        {
            SCOPED_TRACE("WebP");
            WebpOptions wo;
            wo.lossless = true;
            wo.orientation = o;
            expectSame(decodeBytes(dir, makeWebp(w, h, busy, wo)), e, false);
        }
        {
            SCOPED_TRACE("PNG eXIf");
            std::vector<unsigned char> png = makePng(w, h, busy);
            const std::vector<unsigned char> exif = exifWithOrientation(o);
            std::vector<unsigned char> chunk = {0, 0, 0, static_cast<unsigned char>(exif.size()), 'e', 'X', 'I', 'f'};
            chunk.insert(chunk.end(), exif.begin(), exif.end());
            const uLong crc = crc32(0, chunk.data() + 4, uInt(chunk.size() - 4));
            for (int i = 3; i >= 0; --i) chunk.push_back(static_cast<unsigned char>(crc >> (8 * i)));
            png.insert(png.begin() + 33, chunk.begin(), chunk.end());   // after IHDR
            expectSame(decodeBytes(dir, png), e, false);
        }
        {
            SCOPED_TRACE("JPEG XL");
            JxlOptions j;
            j.orientation = o;
            expectSame(decodeBytes(dir, makeJxl(w, h, busy, j)), e, false);
        }
        {
            SCOPED_TRACE("alpha turned with the colour");
            TiffOptions t;
            t.orientation = o;
            t.alpha = true;
            t.alphaOf = someAlpha;
            expectSame(decodeBytes(dir, makeTiff(w, h, busy, t)), expectedOf(dir, w, h, busy, someAlpha, o), true);
        }
    }
}

TEST(WebpDecoder, EveryKindGivesThePicturesSums)
{
    TempDir dir;
    {
        SCOPED_TRACE("lossless");
        WebpOptions o;
        o.lossless = true;
        expectSame(decodeBytes(dir, makeWebp(kW, kH, busy, o)), expectedOf(dir, kW, kH, busy), false);
    }
    {
        SCOPED_TRACE("an animation, by its first frame");
        WebpOptions o;
        o.animation = true;
        const Decoded d = decodeBytes(dir, makeWebp(kW, kH, busy, o));
        // The animation encoder marks the canvas as having alpha; every pixel is opaque.
        expectSame(d, expectedOf(dir, kW, kH, busy), d.result.hasAlpha);
    }
    // Lossy, and with alpha (whose colour under a transparent pixel the encoder may change
    // even in a lossless file): libwebp's own decode is the reference.
    for (const int kind : {0, 1, 2}) {
        const bool alpha = kind > 0;
        SCOPED_TRACE(kind == 0 ? "lossy" : kind == 1 ? "lossy with alpha" : "lossless with alpha");
        WebpOptions o;
        o.lossless = kind == 2;
        if (alpha) o.alpha = someAlpha;
        const std::vector<unsigned char> webp = makeWebp(kW, kH, busy, o);
        int w = 0, h = 0;
        std::uint8_t* raw = alpha ? WebPDecodeRGBA(webp.data(), webp.size(), &w, &h) : WebPDecodeRGB(webp.data(), webp.size(), &w, &h);
        ASSERT_TRUE(raw);
        const std::vector<unsigned char> rgb(raw, raw + std::size_t(w) * h * (alpha ? 4 : 3));
        WebPFree(raw);
        expectSame(decodeBytes(dir, webp), expectedOf(dir, kW, kH, pixelsOf(rgb, kW, alpha ? 4 : 3), alpha ? alphaOf(rgb, kW) : AlphaFn{}), alpha);
    }
}

TEST(GifDecoder, EveryKindGivesThePicturesSums)
{
    TempDir dir;
    const struct {
        const char* name;
        GifOptions options;
    } kCases[] = {
        {"whole screen", {}},
        {"interlaced", {true}},
        {"local colour table", {false, 0, 0, 0, 0, 0, -1, true}},
        {"two frames: the first", {false, 0, 0, 0, 0, 0, -1, false, true}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        expectSame(decodeBytes(dir, makeGif(kW, kH, fewColours, c.options)), expectedOf(dir, kW, kH, fewColours), false);
    }
    {
        SCOPED_TRACE("a frame smaller than the screen, interlaced, on the background colour");
        GifOptions o{true, 30, 20, 150, 101, 5};
        // The background is the global table's colour 5: the table is in order of first
        // appearance over the frame, so colour 5 is the sixth distinct colour met.
        std::vector<Bgr> seen;
        for (unsigned y = 0; y < o.frameHeight && seen.size() < 6; ++y)
            for (unsigned x = 0; x < o.frameWidth && seen.size() < 6; ++x) {
                const Bgr p = fewColours(o.left + x, o.top + y);
                bool known = false;
                for (const Bgr& s : seen) known = known || (s.r == p.r && s.g == p.g && s.b == p.b);
                if (!known) seen.push_back(p);
            }
        const Bgr background = seen[5];
        const PixelFn shown = [&](unsigned x, unsigned y) {
            const bool inside = x >= o.left && x < o.left + o.frameWidth && y >= o.top && y < o.top + o.frameHeight;
            return inside ? fewColours(x, y) : background;
        };
        expectSame(decodeBytes(dir, makeGif(kW, kH, fewColours, o)), expectedOf(dir, kW, kH, shown), false);
    }
    {
        SCOPED_TRACE("a transparent index gives alpha 0");
        GifOptions o;
        o.transparent = 0;   // the colour of the first pixel
        const Bgr first = fewColours(0, 0);
        const AlphaFn alpha = [first](unsigned x, unsigned y) {
            const Bgr p = fewColours(x, y);
            return static_cast<unsigned char>(p.r == first.r && p.g == first.g && p.b == first.b ? 0 : 255);
        };
        expectSame(decodeBytes(dir, makeGif(kW, kH, fewColours, o)), expectedOf(dir, kW, kH, fewColours, alpha), true);
    }
}

// libheif's own decode of a file's primary image (transformations applied unless ignored):
// packed rows of chroma's samples, the reference for the HEIF decoder.
std::vector<unsigned char> libheifDecode(const std::vector<unsigned char>& file, heif_chroma chroma, unsigned& w,
                                         unsigned& h, bool ignoreTransformations = false)
{
    heif_context* ctx = heif_context_alloc();
    std::vector<unsigned char> out;
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    heif_decoding_options* options = heif_decoding_options_alloc();
    options->ignore_transformations = ignoreTransformations;
    if (heif_context_read_from_memory_without_copy(ctx, file.data(), file.size(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, chroma, options).code == heif_error_Ok) {
        w = unsigned(heif_image_get_width(image, heif_channel_interleaved));
        h = unsigned(heif_image_get_height(image, heif_channel_interleaved));
        const std::size_t rowBytes = std::size_t(w) * unsigned(heif_image_get_bits_per_pixel(image, heif_channel_interleaved)) / 8;
        int stride = 0;
        const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        out.resize(rowBytes * h);
        for (unsigned y = 0; y < h; ++y) std::memcpy(&out[y * rowBytes], plane + std::size_t(y) * stride, rowBytes);
    }
    EXPECT_FALSE(out.empty()) << "libheif decodes the fixture";
    heif_decoding_options_free(options);
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(ctx);
    return out;
}

TEST(HeifDecoder, HeicAndAvifGiveLibheifsPixels)
{
    TempDir dir;
    for (const bool avif : {false, true})
        for (const bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(avif ? "AVIF" : "HEIC") + (alpha ? " with alpha" : ""));
            HeifOptions o;
            o.avif = avif;
            if (alpha) o.alpha = someAlpha;
            const std::vector<unsigned char> file = makeHeif(kW, kH, busy, o);
            unsigned w = 0, h = 0;
            const std::vector<unsigned char> rgb =
                libheifDecode(file, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, w, h);
            ASSERT_EQ(w * h, kW * kH);
            expectSame(decodeBytes(dir, file), expectedOf(dir, kW, kH, pixelsOf(rgb, kW, alpha ? 4 : 3), alpha ? alphaOf(rgb, kW) : AlphaFn{}), alpha);
        }
}

// A HEIF is shown as libheif turns, mirrors and crops it: irot and imir as the EXIF orientation
// they stand for, a clap crop, a grid of tiles put together and cropped, turned as a whole;
// 10-bit samples by libheif's 8-bit output; an EXIF orientation inside is not applied.
TEST(HeifDecoder, TransformationsGridsAndDeeperSamplesAsLibheifShowsThem)
{
    TempDir dir;
    for (int o = 1; o <= 9; ++o) {
        // Every orientation in HEIC, and 6 once more in AVIF.
        SCOPED_TRACE(std::string(o == 9 ? "AVIF: " : "") + "irot/imir of orientation " + std::to_string(o == 9 ? 6 : o));
        HeifOptions options;
        options.orientation = o == 9 ? 6 : o;
        options.avif = o == 9;
        const std::vector<unsigned char> file = makeHeif(kW, kH, busy, options);
        unsigned w = 0, h = 0;
        const std::vector<unsigned char> stored = libheifDecode(file, heif_chroma_interleaved_RGB, w, h, true);
        ASSERT_EQ(w, kW);
        expectSame(decodeBytes(dir, file), expectedOf(dir, kW, kH, pixelsOf(stored, kW, 3), {}, options.orientation), false);
    }
    {
        // 251 x 171 pads to whole coding blocks; the same coded picture cropped back by a
        // clap box or by libheif's grid of one tile.
        const unsigned cw = 251, ch = 171;
        HeifOptions clap;
        clap.gridForPadding = false;
        const std::vector<unsigned char> clapped = makeHeif(cw, ch, busy, clap);
        unsigned w = 0, h = 0;
        const std::vector<unsigned char> coded = libheifDecode(clapped, heif_chroma_interleaved_RGB, w, h, true);
        ASSERT_GT(w, cw);   // the clap box is what crops it
        const Expected e = expectedOf(dir, cw, ch, pixelsOf(coded, w, 3));
        {
            SCOPED_TRACE("clap");
            expectSame(decodeBytes(dir, clapped), e, false);
        }
        {
            SCOPED_TRACE("a grid of one tile");
            expectSame(decodeBytes(dir, makeHeif(cw, ch, busy)), e, false);
        }
    }
    for (const int turns : {0, 1, 3}) {
        SCOPED_TRACE("a grid of 2 x 2 tiles cropped to 250 x 170, turned " + std::to_string(turns) + " quarters");
        HeifGridOptions g;
        g.quarterTurns = turns;
        const HeifGrid grid = makeHeifGrid(kW, kH, busy, g);
        std::vector<std::vector<unsigned char>> tiles;
        for (const auto& tile : grid.tiles) {
            unsigned w = 0, h = 0;
            tiles.push_back(libheifDecode(tile, heif_chroma_interleaved_RGB, w, h));
            ASSERT_EQ(w, g.tileWidth);
        }
        const PixelFn stored = [&](unsigned x, unsigned y) {
            const std::vector<unsigned char>& t = tiles[y / g.tileHeight * g.columns + x / g.tileWidth];
            const unsigned char* p = &t[3 * (std::size_t(y % g.tileHeight) * g.tileWidth + x % g.tileWidth)];
            return Bgr{p[2], p[1], p[0]};
        };
        // A quarter turn anticlockwise shows what EXIF calls orientation 8; three, 6.
        const int orientation = turns == 1 ? 8 : turns == 3 ? 6 : 1;
        expectSame(decodeBytes(dir, grid.file), expectedOf(dir, kW, kH, stored, {}, orientation), false);
    }
    {
        SCOPED_TRACE("10 bits");
        HeifOptions deep;
        deep.bits = 10;
        const std::vector<unsigned char> file = makeHeif(kW, kH, busy, deep);
        heif_context* ctx = heif_context_alloc();
        heif_context_read_from_memory_without_copy(ctx, file.data(), file.size(), nullptr);
        heif_image_handle* handle = nullptr;
        heif_context_get_primary_image_handle(ctx, &handle);
        EXPECT_EQ(heif_image_handle_get_luma_bits_per_pixel(handle), 10);
        heif_image_handle_release(handle);
        heif_context_free(ctx);
        unsigned w = 0, h = 0;
        const std::vector<unsigned char> rgb = libheifDecode(file, heif_chroma_interleaved_RGB, w, h);
        expectSame(decodeBytes(dir, file), expectedOf(dir, kW, kH, pixelsOf(rgb, kW, 3)), false);
    }
    {
        SCOPED_TRACE("an EXIF orientation of 6 inside, not applied");
        HeifOptions exif;
        exif.exifOrientation = 6;
        const std::vector<unsigned char> file = makeHeif(kW, kH, busy, exif);
        unsigned w = 0, h = 0;
        const std::vector<unsigned char> rgb = libheifDecode(file, heif_chroma_interleaved_RGB, w, h);
        expectSame(decodeBytes(dir, file), expectedOf(dir, kW, kH, pixelsOf(rgb, kW, 3)), false);
    }
}

TEST(JxlDecoder, LosslessKindsGiveThePicturesSums)
{
    TempDir dir;
    expectSame(decodeBytes(dir, makeJxl(kW, kH, busy)), expectedOf(dir, kW, kH, busy), false);
    JxlOptions o;
    o.alpha = someAlpha;
    expectSame(decodeBytes(dir, makeJxl(kW, kH, busy, o)), expectedOf(dir, kW, kH, busy, someAlpha), true);
    // 16-bit samples come out of libjxl as 8 bits: v / 257 rounded, here the high byte.
    JxlOptions deep;
    deep.sixteenBits = true;
    expectSame(decodeBytes(dir, makeJxl(kW, kH, busy, deep)), expectedOf(dir, kW, kH, busy), false);
    // An animation by its first frame (the second is black); an Exif box's orientation is
    // not applied (the codestream's own is the only one).
    JxlOptions animation;
    animation.animation = true;
    expectSame(decodeBytes(dir, makeJxl(kW, kH, busy, animation)), expectedOf(dir, kW, kH, busy), false);
    JxlOptions exif;
    exif.exifOrientation = 6;
    expectSame(decodeBytes(dir, makeJxl(kW, kH, busy, exif)), expectedOf(dir, kW, kH, busy), false);
    // A lossy file decodes (its pixels are libjxl's; only that it does is checked here).
    JxlOptions lossy;
    lossy.lossless = false;
    const Decoded d = decodeBytes(dir, makeJxl(kW, kH, busy, lossy));
    EXPECT_EQ(d.result.status, DecodeStatus::Decoded) << d.result.reason;
}

TEST(JpegDecoder, CmykAndYcckByTheirInks)
{
    TempDir dir;
    for (const bool adobe : {true, false})
        for (const bool ycck : {false, true}) {
            if (ycck && !adobe) continue;   // YCCK is only told by the Adobe marker
            SCOPED_TRACE(std::string(ycck ? "YCCK" : "CMYK") + (adobe ? ", Adobe marker" : ", no marker"));
            JpegOptions o;
            o.quality = 95;
            o.cmyk = true;
            o.adobe = adobe;
            o.ycck = ycck;
            const std::vector<unsigned char> jpeg = makeJpeg(kW, kH, busy, o);
            // libjpeg-turbo's samples S; ink = 255 - S with the marker, S without.
            unsigned w = 0, h = 0;
            const std::vector<unsigned char> cmyk = decodeJpegSamples(jpeg, true, w, h);
            std::vector<unsigned char> rgb(std::size_t(kW) * kH * 3);
            for (std::size_t p = 0; p < std::size_t(kW) * kH; ++p) {
                unsigned ink[4];
                for (int i = 0; i < 4; ++i) ink[i] = adobe ? 255 - cmyk[4 * p + i] : cmyk[4 * p + i];
                for (int i = 0; i < 3; ++i)
                    rgb[3 * p + i] = static_cast<unsigned char>(((255 - ink[i]) * (255 - ink[3]) + 127) / 255);
            }
            expectSame(decodeBytes(dir, jpeg), expectedOf(dir, kW, kH, pixelsOf(rgb, kW, 3)), false);
        }
}

TEST(PngDecoder, AlphaGoesToTheAlphaSums)
{
    TempDir dir;
    PngOptions o;
    o.colour = PngOptions::RgbAlpha;
    o.alpha = someAlpha;
    expectSame(decodeBytes(dir, makePng(kW, kH, busy, o)), expectedOf(dir, kW, kH, busy, someAlpha), true);
    o.interlace = true;
    expectSame(decodeBytes(dir, makePng(kW, kH, busy, o)), expectedOf(dir, kW, kH, busy, someAlpha), true);
    // Without alpha, every pixel counts as opaque.
    expectSame(decodeBytes(dir, makePng(kW, kH, busy)), expectedOf(dir, kW, kH, busy), false);
}

// A 32-bit BMP has alpha only where its header declares an alpha mask; the fourth byte of a
// plain one (often 0) is not alpha.
TEST(BmpDecoder, ThirtyTwoBitAlphaWhereTheHeaderDeclaresIt)
{
    TempDir dir;
    const auto twoBits = [](unsigned x, unsigned y) {   // what a 2-bit field keeps, scaled back
        return static_cast<unsigned char>((someAlpha(x, y) >> 6) * 255 / 3);
    };
    const auto zero = [](unsigned, unsigned) { return static_cast<unsigned char>(0); };
    const std::uint32_t r = 0x00FF0000, g = 0x0000FF00, b = 0x000000FF, a = 0xFF000000;
    const struct {
        const char* name;
        BmpDepthOptions options;
        AlphaFn alpha;   // the alpha sums' pixels; unset: no alpha
    } kCases[] = {
        {"plain, fourth byte varied", {32, false, r, g, b, false, 40, 0, false, someAlpha}, {}},
        {"plain, fourth byte 0", {32, false, r, g, b, false, 40, 0, false, zero}, {}},
        {"bit fields, three masks", {32, true, r, g, b, false, 40, 0, false, someAlpha}, {}},
        {"alpha bit fields (compression 6)", {32, true, r, g, b, false, 40, a, true, someAlpha}, someAlpha},
        {"bit fields, 56-byte header", {32, true, r, g, b, false, 56, a, false, someAlpha}, someAlpha},
        {"bit fields, version 4 header", {32, true, r, g, b, false, 108, a, false, someAlpha}, someAlpha},
        {"bit fields, version 5 header, top-down", {32, true, r, g, b, true, 124, a, false, someAlpha}, someAlpha},
        {"bit fields, version 5 header, alpha mask 0", {32, true, r, g, b, false, 124, 0, false, someAlpha}, {}},
        {"bit fields, 10-bit colour, 2-bit alpha", {32, true, 0x3FF00000, 0x000FFC00, 0x000003FF, false, 124, 0xC0000000, false, someAlpha}, twoBits},
        {"uncompressed, version 5 header with an alpha mask", {32, false, r, g, b, false, 124, a, false, someAlpha}, someAlpha},
        {"uncompressed, version 5 header, alpha mask 0", {32, false, r, g, b, false, 124, 0, false, zero}, {}},
        {"uncompressed, version 4 header, alpha mask of broken runs", {32, false, r, g, b, false, 108, 0x0F0F0000, false, zero}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        expectSame(decodeBytes(dir, makeBmpDepth(kW, kH, busy, c.options)), expectedOf(dir, kW, kH, busy, c.alpha),
                   bool(c.alpha));
    }
}

// An 80 x 80 PNG whose one zlib stream holds the rows and then `extra` more bytes.
std::vector<unsigned char> pngRunningOn(const std::vector<unsigned char>& extra, int level)
{
    std::vector<unsigned char> raw;
    for (unsigned y = 0; y < 80; ++y) {
        raw.push_back(0);   // no filter
        for (unsigned x = 0; x < 80; ++x) {
            const Bgr p = busy(x, y);
            raw.insert(raw.end(), {p.r, p.g, p.b});
        }
    }
    raw.insert(raw.end(), extra.begin(), extra.end());
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<unsigned char> z(size);
    compress2(z.data(), &size, raw.data(), uLong(raw.size()), level);
    z.resize(size);
    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const auto chunk = [&](const char* type, const std::vector<unsigned char>& data) {
        const std::uint32_t n = std::uint32_t(data.size());
        for (int i = 3; i >= 0; --i) png.push_back(static_cast<unsigned char>(n >> (8 * i)));
        std::vector<unsigned char> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        const uLong crc = crc32(0, body.data(), uInt(body.size()));
        for (int i = 3; i >= 0; --i) png.push_back(static_cast<unsigned char>(crc >> (8 * i)));
    };
    chunk("IHDR", {0, 0, 0, 80, 0, 0, 0, 80, 8, 2, 0, 0, 0});
    chunk("IDAT", z);
    chunk("IEND", {});
    return png;
}

TEST(Decoders, WorkIsBoundedByWhatThePixelsNeed)
{
    TempDir dir;
    {
        SCOPED_TRACE("a PNG stream that runs on for 256 MiB is not inflated past its pixels");
        const Decoded d = decodeBytes(dir, pngRunningOn(std::vector<unsigned char>(std::size_t(256) << 20, 0), 9));
        expectSame(d, expectedOf(dir, 80, 80, busy), false);
        EXPECT_EQ(d.result.note, "compressed data runs on past its pixels: the rest was not inflated");
    }
    {
        // A BMP's reader goes to the rows the header points at and reads only the kept ones:
        // 8 MiB before them and 8 MiB after them are never read as pixels (only hashed).
        SCOPED_TRACE("a BMP with 8 MiB between its header and its rows, and 8 MiB after them");
        std::vector<unsigned char> bmp = makeBmp(80, 80, busy);
        const std::size_t gap = std::size_t(8) << 20;
        bmp.insert(bmp.begin() + 54, gap, 0x5A);
        bmp.insert(bmp.end(), gap, 0xA5);
        const std::uint32_t offset = std::uint32_t(54 + gap), size = std::uint32_t(bmp.size());
        for (int i = 0; i < 4; ++i) {
            bmp[10 + i] = static_cast<unsigned char>(offset >> (8 * i));
            bmp[2 + i] = static_cast<unsigned char>(size >> (8 * i));
        }
        const Decoded d = decodeBytes(dir, bmp, "far.bmp");
        expectSame(d, expectedOf(dir, 80, 80, busy), false);
        EXPECT_TRUE(d.result.hashed);
    }
    std::vector<unsigned char> noise(std::size_t(3) << 20);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    std::vector<unsigned char> jpeg = makeJpeg(80, 80, busy);
    {
        // 50 segments of 64 KiB between the frame header and the scan: 3 MiB for 19 KiB of pixels.
        std::size_t sof = 2;
        while (!(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) sof += 2 + (jpeg[sof + 2] << 8 | jpeg[sof + 3]);
        const std::size_t after = sof + 2 + (jpeg[sof + 2] << 8 | jpeg[sof + 3]);
        std::vector<unsigned char> segments;
        for (int i = 0; i < 50; ++i) {
            segments.insert(segments.end(), {0xFF, 0xEF, 0xFF, 0xFF});
            segments.insert(segments.end(), noise.begin(), noise.begin() + 65533);
        }
        jpeg.insert(jpeg.begin() + long(after), segments.begin(), segments.end());
    }
    WebpOptions lossless;
    lossless.lossless = true;
    std::vector<unsigned char> webp = makeWebp(80, 80, busy, lossless);
    {
        // An unknown chunk of 3 MiB inside the RIFF: read with the file, past the bound.
        std::vector<unsigned char> chunk = {'J', 'U', 'N', 'K', 0, 0, 0x30, 0};
        chunk.insert(chunk.end(), noise.begin(), noise.end());
        webp.insert(webp.end(), chunk.begin(), chunk.end());
        const std::uint32_t riff = std::uint32_t(webp.size() - 8);
        for (int i = 0; i < 4; ++i) webp[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
    }
    // A TIFF whose directory holds a description of 3 MiB.
    TiffOptions described;
    described.descriptionBytes = noise.size();
    // A GIF with a comment of 3 MiB before its frame.
    std::vector<unsigned char> gif = makeGif(80, 80, fewColours);
    {
        const std::size_t table = gif[10] & 0x80 ? 3u << ((gif[10] & 7) + 1) : 0;
        std::vector<unsigned char> comment = {0x21, 0xFE};
        for (std::size_t at = 0; at + 255 <= noise.size(); at += 255) {
            comment.push_back(255);
            comment.insert(comment.end(), noise.begin() + long(at), noise.begin() + long(at + 255));
        }
        comment.push_back(0);
        gif.insert(gif.begin() + long(13 + table), comment.begin(), comment.end());
    }
    // A HEIC whose one tile's extent holds 3 MiB more than its coded picture.
    HeifGridOptions longTile;
    longTile.columns = longTile.rows = 1;
    longTile.tileWidth = longTile.tileHeight = 80;
    longTile.extraTileBytes = noise.size();
    // A JPEG XL container with a box of 3 MiB before its codestream.
    std::vector<unsigned char> jxl = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A,
                                      0, 0, 0, 20, 'f', 't', 'y', 'p', 'j', 'x', 'l', ' ', 0, 0, 0, 0, 'j', 'x', 'l', ' '};
    {
        const std::vector<unsigned char> codestream = makeJxl(80, 80, busy);
        ASSERT_EQ(codestream[0], 0xFF);   // a bare codestream, boxed here
        const auto boxOf = [&](const char* type, const std::vector<unsigned char>& body) {
            const std::uint32_t n = std::uint32_t(8 + body.size());
            for (int i = 3; i >= 0; --i) jxl.push_back(static_cast<unsigned char>(n >> (8 * i)));
            jxl.insert(jxl.end(), type, type + 4);
            jxl.insert(jxl.end(), body.begin(), body.end());
        };
        boxOf("junk", noise);
        boxOf("jxlc", codestream);
    }
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
    } kCases[] = {
        {"a PNG stream with 3 MiB of stored data past its pixels", pngRunningOn(noise, 0)},
        {"a JPEG with 3 MiB of segments", jpeg},
        {"a WebP with a chunk of 3 MiB", webp},
        {"a TIFF with a description of 3 MiB", makeTiff(80, 80, busy, described)},
        {"a GIF with a comment of 3 MiB", gif},
        {"a HEIC tile of 3 MiB", makeHeifGrid(80, 80, busy, longTile).file},
        {"a JPEG XL with a box of 3 MiB", jxl},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decodeBytes(dir, c.bytes);
        EXPECT_EQ(d.result.status, DecodeStatus::Failed);
        EXPECT_EQ(d.result.reason, "more data than its pixels need");
    }
}

// A header claiming 60000 x 60000 pixels, in each format: refused for them before anything
// is allocated; the same files cut short and broken fail with the library's reason.
TEST(Decoders, NewFormatsRefuseBrokenAndOversizeFiles)
{
    TempDir dir;
    WebpOptions lossless;
    lossless.lossless = true;
    const std::string kCutTiff = "truncated: TIFFFetchDirectory: TIFF: Can not read TIFF directory count";
    const std::string kCutFrame = "truncated: the file ends before its first frame does";
    const struct {
        std::string name;
        std::vector<unsigned char> bytes;
        std::string cut;      // the reason for the file cut to half and to nine tenths
        std::string broken;   // for its middle third overwritten; empty: it decodes all the same
    } kFiles[] = {
        {"WebP", makeWebp(kW, kH, busy), "truncated: the file ends before its RIFF size", ""},
        {"WebP lossless", makeWebp(kW, kH, busy, lossless), "truncated: the file ends before its RIFF size",
         "not a decodable WebP: bitstream error"},
        {"TIFF", makeTiff(kW, kH, busy, {TiffOptions::Rgb, 8, false, false, false, 5}), kCutTiff,
         "not a decodable TIFF: TIFF: Using code not yet in table"},
        {"TIFF tiles", makeTiff(kW, kH, busy, {TiffOptions::Rgb, 8, false, false, true, 8}), kCutTiff,
         "not a decodable TIFF: ZIPDecode: Decoding error at scanline 144"},
        {"GIF", makeGif(kW, kH, fewColours), kCutFrame, "not a decodable GIF: image is defective, decoding aborted"},
        {"HEIC", makeHeif(kW, kH, busy),
         "truncated: invalid input: Unexpected end of file: Extent in iloc box references data outside of file "
         "bounds (points to file position 360)",
         ""},
        {"JPEG XL", makeJxl(kW, kH, busy), kCutFrame, "not a decodable JPEG XL: libjxl found an error in it"},
    };
    for (const auto& f : kFiles) {
        SCOPED_TRACE(f.name);
        for (const double cut : {0.5, 0.9}) {
            const std::vector<unsigned char> part(f.bytes.begin(), f.bytes.begin() + long(f.bytes.size() * cut));
            const Decoded d = decodeBytes(dir, part);
            EXPECT_EQ(d.result.status, DecodeStatus::Failed) << "cut to " << cut;
            EXPECT_EQ(d.result.kind, FailKind::Truncated) << "cut to " << cut;
            EXPECT_EQ(d.result.reason, f.cut) << "cut to " << cut;
        }
        std::vector<unsigned char> broken = f.bytes;
        for (std::size_t i = broken.size() / 3; i < broken.size() * 2 / 3; ++i)
            broken[i] = static_cast<unsigned char>(i * 131 + 7);
        const Decoded d = decodeBytes(dir, broken);
        // A format without checksums may decode noise as pixels: never crash, and say why not.
        EXPECT_EQ(d.result.status, f.broken.empty() ? DecodeStatus::Decoded : DecodeStatus::Failed);
        EXPECT_EQ(d.result.kind, f.broken.empty() ? FailKind::None : FailKind::Format);
        EXPECT_EQ(d.result.reason, f.broken);
    }
    DecodeLimits small;
    small.maxPixels = 100 * 100;
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
    } kOver[] = {
        {"WebP", makeWebp(kW, kH, busy)},          {"WebP lossless", makeWebp(kW, kH, busy, lossless)},
        {"TIFF", makeTiff(kW, kH, busy)},          {"GIF", makeGif(kW, kH, fewColours)},
        {"HEIC", makeHeif(kW, kH, busy)},          {"JPEG XL", makeJxl(kW, kH, busy)},
    };
    for (const auto& c : kOver) {
        SCOPED_TRACE(std::string(c.name) + " over --max-pixels");
        const Decoded d = decodeBytes(dir, c.bytes, "x", small);
        EXPECT_EQ(d.result.status, DecodeStatus::Failed);
        EXPECT_EQ(d.result.kind, FailKind::TooManyPixels);
        EXPECT_EQ(d.result.reason, "250 x 170 pixels, over --max-pixels 10000");
    }
    {
        // An ISO media file of another kind under a HEIF name: what its first bytes say.
        SCOPED_TRACE("an MP4 named .heic");
        const std::vector<unsigned char> mp4 = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                                                'i', 's', 'o', 'm', 'm', 'p', '4', '1', 0, 0, 0, 8, 'm', 'd', 'a', 't'};
        const Decoded d = decodeBytes(dir, mp4, "movie.heic");
        EXPECT_EQ(d.result.status, DecodeStatus::Failed);
        EXPECT_EQ(d.result.kind, FailKind::Format);
        EXPECT_EQ(d.result.reason, "not a picture this program reads: an ISO media file that is no HEIF or AVIF");
    }
    // A GIF's screen of 60000 x 60000 from its header alone.
    std::vector<unsigned char> gif = makeGif(kW, kH, fewColours);
    gif[6] = 0x60, gif[7] = 0xEA, gif[8] = 0x60, gif[9] = 0xEA;
    const Decoded d = decodeBytes(dir, {gif.begin(), gif.begin() + 13});
    EXPECT_EQ(d.result.reason, "60000 x 60000 pixels, over --max-pixels 400000000");
}

// Each decoder takes from the budget what it holds for a picture before it holds it: the
// whole-picture buffers of WebP, GIF screens, HEIF grids, JPEG XL frames and a deflated TIFF
// of one strip are refused under 3 MiB and decoded with room; TIFF strips and tiles of a few
// rows, and one uncompressed strip (which libtiff reads in bands), fit.
TEST(Decoders, NewFormatsTakeTheirBuffersFromTheBudget)
{
    TempDir dir;
    const unsigned w = 1000, h = 800;   // 2.4 MB as 3-byte pixels
    WebpOptions lossless;
    lossless.lossless = true;
    TiffOptions oneStrip;   // compressed: libtiff chops only an uncompressed strip into bands
    oneStrip.rowsPerStrip = int(h);
    oneStrip.compression = 8;
    TiffOptions tiles;
    tiles.tiled = true;
    HeifGridOptions grid;
    grid.tileWidth = 512, grid.tileHeight = 400;
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        bool fits;
    } kCases[] = {
        {"WebP lossless", makeWebp(w, h, busy, lossless), false},
        {"GIF", makeGif(w, h, fewColours), false},
        {"HEIC grid of 2 x 2 tiles", makeHeifGrid(w, h, busy, grid).file, false},
        {"JPEG XL", makeJxl(w, h, busy), false},
        {"TIFF of one strip", makeTiff(w, h, busy, oneStrip), false},
        {"TIFF strips of 7 rows", makeTiff(w, h, busy), true},
        {"TIFF of one uncompressed strip", makeTiff(w, h, busy, {TiffOptions::Rgb, 8, false, false, false, 1, 0, int(h)}), true},
        {"TIFF tiles", makeTiff(w, h, busy, tiles), true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Decoded small = decodeBytes(dir, c.bytes, "x", {}, 3u << 20);
        if (c.fits) {
            EXPECT_EQ(small.result.status, DecodeStatus::Decoded) << small.result.reason;
        } else {
            EXPECT_EQ(small.result.status, DecodeStatus::Failed);
            EXPECT_EQ(small.result.kind, FailKind::OverBudget);
            EXPECT_NE(small.result.reason.find("more than --memory allows (3 MiB)"), std::string::npos) << small.result.reason;
        }
        const Decoded room = decodeBytes(dir, c.bytes, "x", {}, 64u << 20);
        EXPECT_EQ(room.result.status, DecodeStatus::Decoded) << room.result.reason;
    }
}

TEST(IndexRun, OtherFilesAndCameraRawAreCountedAndNamed)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("p"));
    WebpOptions lossless;
    lossless.lossless = true;
    writeFile(dir.file("p/a.webp"), makeWebp(kW, kH, busy, lossless));
    writeFile(dir.file("p/b.tif"), makeTiff(kW, kH, busy));
    writeFile(dir.file("p/c.gif"), makeGif(kW, kH, fewColours));
    writeFile(dir.file("p/d.heic"), makeHeif(kW, kH, busy));
    writeFile(dir.file("p/e.jxl"), makeJxl(kW, kH, busy));
    writeFile(dir.file("p/f.jpg"), makeWebp(kW, kH, busy, lossless));   // a WebP under a JPEG's name
    HeifOptions avif;
    avif.avif = true;
    writeFile(dir.file("p/g.avif"), makeHeif(kW, kH, busy, avif));
    std::vector<unsigned char> cut = makeTiff(kW, kH, busy);
    cut.resize(cut.size() / 2);
    writeFile(dir.file("p/h.tiff"), cut);
    writeFile(dir.file("p/i.gif"), {'n', 'o', 't', ' ', 'a', ' ', 'g', 'i', 'f'});
    writeFile(dir.file("p/notes.txt"), {'x'});
    writeFile(dir.file("p/movie.mov"), {'x'});
    writeFile(dir.file("p/z.CR2"), {'x'});
    writeFile(dir.file("p/y.dng"), {'x'});
    SearchRun r = runSearch(dir, "index t.idx p");
    EXPECT_EQ(r.status, 1);
    // Every line is the program's: no library wrote to standard error.
    EXPECT_EQ(r.err,
              "2 camera RAW files skipped: camera RAW is not read (first: p/y.dng)\n"
              "p/f.jpg: WebP content under a .jpg name, decoded as WebP\n"
              "p/h.tiff: truncated: TIFFFetchDirectory: TIFF: Can not read TIFF directory count\n"
              "p/i.gif: not a picture this program reads: its first bytes are none of JPEG, PNG, BMP, WebP, TIFF, "
              "GIF, HEIF, AVIF or JPEG XL\n"
              "Images: 7 new, 0 updated, 0 unchanged, 0 removed, 2 skipped, 2 failed, 2 other files\n");
    r = runSearch(dir, "index --verbose t.idx p");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "p/movie.mov: not a picture (other file)\n"
              "p/notes.txt: not a picture (other file)\n"
              "p/y.dng: camera RAW is not read\n"
              "p/z.CR2: camera RAW is not read\n"
              "2 camera RAW files skipped: camera RAW is not read (first: p/y.dng)\n"
              "p/h.tiff: truncated: TIFFFetchDirectory: TIFF: Can not read TIFF directory count\n"
              "p/i.gif: not a picture this program reads: its first bytes are none of JPEG, PNG, BMP, WebP, TIFF, "
              "GIF, HEIF, AVIF or JPEG XL\n"
              "Images: 0 new, 0 updated, 7 unchanged, 0 removed, 2 skipped, 2 failed, 2 other files\n");
    // Overlapping roots count each other file once, and a file given by name is none.
    std::filesystem::create_directories(dir.file("p/sub"));
    writeFile(dir.file("p/sub/list.csv"), {'x'});
    r = runSearch(dir, "index t.idx p/sub p p/movie.mov");
    EXPECT_EQ(r.err.substr(r.err.rfind("Images:")),
              "Images: 0 new, 0 updated, 7 unchanged, 0 removed, 2 skipped, 3 failed, 2 other files\n");
}

// Every fixture of every new format, whole, cut short and broken, through the program: each
// line on standard error is one of its own (a path and a reason, or the summary), none a
// library's, except the trace lines libjxl 0.7 prints for a broken JPEG XL (README).
TEST(IndexRun, StandardErrorHoldsOnlyTheProgramsLines)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("p"));
    std::filesystem::create_directories(dir.file("q"));
    WebpOptions lossless;
    lossless.lossless = true;
    lossless.alpha = someAlpha;
    WebpOptions animation;
    animation.animation = true;
    TiffOptions tiles;
    tiles.tiled = true;
    tiles.compression = 8;
    HeifOptions avif;
    avif.avif = true;
    HeifGridOptions grid;
    grid.quarterTurns = 3;
    HeifOptions deepTurned;
    deepTurned.bits = 10;
    deepTurned.orientation = 7;
    HeifOptions clap;
    clap.gridForPadding = false;
    BmpDepthOptions bmpAlpha{32, true};
    bmpAlpha.infoHeaderBytes = 124;
    bmpAlpha.alphaMask = 0xFF000000;
    bmpAlpha.alpha = someAlpha;
    const std::vector<std::pair<std::string, std::vector<unsigned char>>> files = {
        {"a.webp", makeWebp(kW, kH, busy)},       {"b.webp", makeWebp(kW, kH, busy, lossless)},
        {"c.webp", makeWebp(kW, kH, busy, animation)}, {"d.tif", makeTiff(kW, kH, busy)},
        {"e.tif", makeTiff(kW, kH, busy, tiles)}, {"f.gif", makeGif(kW, kH, fewColours)},
        {"g.heic", makeHeif(kW, kH, busy)},       {"h.avif", makeHeif(kW, kH, busy, avif)},
        {"i.jxl", makeJxl(kW, kH, busy)},
        {"j.heic", makeHeifGrid(kW, kH, busy, grid).file}, {"k.heic", makeHeif(kW, kH, busy, deepTurned)},
        {"l.heic", makeHeif(kW + 1, kH + 1, busy, clap)}, {"m.bmp", makeBmpDepth(kW, kH, busy, bmpAlpha)},
    };
    for (const auto& f : files) {
        writeFile(dir.file("p/" + f.first), f.second);
        for (const int cut : {30, 60, 90})
            writeFile(dir.file("p/cut" + std::to_string(cut) + "-" + f.first),
                      {f.second.begin(), f.second.begin() + long(f.second.size() * cut / 100)});
        std::vector<unsigned char> broken = f.second;
        for (std::size_t i = broken.size() / 3; i < broken.size() * 2 / 3; ++i)
            broken[i] = static_cast<unsigned char>(i * 131 + 7);
        writeFile(dir.file(f.first == "i.jxl" ? "q/broken-i.jxl" : "p/broken-" + f.first), broken);
    }
    // The lines on standard error: each the program's, or (allowLibjxl) libjxl's own trace.
    const auto check = [&](const std::string& root, bool allowLibjxl) -> std::string {
        const SearchRun r = runSearch(dir, "index " + root + ".idx " + root);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
        std::size_t lines = 0, at = 0;
        while (at < r.err.size()) {
            const std::size_t end = r.err.find('\n', at);
            if (end == std::string::npos) {
                ADD_FAILURE() << "a line without its end: " << r.err.substr(at);
                break;
            }
            const std::string line = r.err.substr(at, end - at);
            at = end + 1;
            ++lines;
            const bool aboutAFile = line.compare(0, root.size() + 1, root + "/") == 0 && line.find(": ") != std::string::npos;
            const bool libjxls = allowLibjxl && line.compare(0, 10, "./lib/jxl/") == 0;
            EXPECT_TRUE(aboutAFile || libjxls || line.compare(0, 8, "Images: ") == 0) << line;
        }
        EXPECT_GE(lines, 2u) << r.err;   // the cut or broken files at least fail, with the summary
        return r.err;
    };
    check("p", false);
    // A broken JPEG XL: Debian's libjxl 0.7 prints its trace lines through no handler it
    // offers (README); the file still fails with its reason.
    EXPECT_NE(check("q", true).find("q/broken-i.jxl: not a decodable JPEG XL: "), std::string::npos);
}

}  // namespace
