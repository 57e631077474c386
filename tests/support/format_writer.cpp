/*
 * Encodes synthetic pictures, given as functions from pixel coordinates to colour and optional
 * alpha, into WebP, TIFF, GIF, HEIF or AVIF, and JPEG XL files held in memory. Most writers first
 * flatten the picture through rgbOf, then pass the samples to the format's own library and collect
 * the encoded bytes. TIFF and GIF build their samples directly, since they need palettes or
 * unusual depths. The HEIC grid goes one step further: it encodes its tiles through makeHeif,
 * takes those files apart and writes a new box structure around the pieces. Writers share no
 * mutable state, and a failure they check for throws std::runtime_error through failed.
 */
#include "support/format_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <gif_lib.h>
#include <jxl/encode.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace {

// Interleaved 8-bit samples, rows from the top without padding. An empty alpha function selects
// three channels, otherwise alpha follows as a fourth. Callers must derive their channel count
// from the same alpha function, or their strides won't match.
std::vector<unsigned char> rgbOf(unsigned width, unsigned height, const PixelFn& pixel, const AlphaFn& alpha)
{
    const int channels = alpha ? 4 : 3;
    std::vector<unsigned char> rgb(std::size_t(width) * height * channels);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const Bgr p = pixel(x, y);
            // For width 5 and three channels, pixel (2, 1) starts at byte (1 * 5 + 2) * 3 = 21.
            // The size_t casts keep the product from wrapping at 32 bits.
            unsigned char* q = &rgb[(std::size_t(y) * width + x) * channels];
            q[0] = p.r;
            q[1] = p.g;
            q[2] = p.b;
            if (alpha) q[3] = alpha(x, y);
        }
    return rgb;
}

// Being noreturn, it can end a function that has a result, as in findBox, without a return
// statement after it.
[[noreturn]] void failed(const std::string& what) { throw std::runtime_error("fixture writer: " + what); }

}  // namespace

// The result is 26 bytes: an 8-byte header, a 2-byte entry count, one 12-byte entry and a 4-byte
// next-directory offset. It has no "Exif" prefix or offset field; a container that needs one adds
// it itself.
std::vector<unsigned char> exifWithOrientation(int orientation)
{
    // Little-endian TIFF header, one directory of one entry (Orientation, SHORT, 1), no next.
    std::vector<unsigned char> e = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
    e.push_back(static_cast<unsigned char>(orientation));
    // Three zeros complete the entry's 4-byte value field, in which a little-endian SHORT sits
    // first; the other four are the next-directory offset, zero for none.
    for (int i = 0; i < 7; ++i) e.push_back(0);
    return e;
}

// Encodes a still or a two-frame animation, then adds the orientation in a separate pass over the
// finished bytes, so it works for either kind. In an animation the frames are lossless and opaque,
// whatever alpha, lossless and quality say.
std::vector<unsigned char> makeWebp(unsigned width, unsigned height, const PixelFn& pixel, const WebpOptions& o)
{
    const std::vector<unsigned char> rgb = rgbOf(width, height, pixel, o.alpha);
    const int stride = int(width) * (o.alpha ? 4 : 3);
    std::vector<unsigned char> out;
    if (o.animation) {
        WebPAnimEncoderOptions options;
        WebPAnimEncoderOptionsInit(&options);
        WebPAnimEncoder* enc = WebPAnimEncoderNew(int(width), int(height), &options);
        WebPConfig config;
        WebPConfigInit(&config);
        config.lossless = 1;
        WebPPicture frame;
        WebPPictureInit(&frame);
        frame.width = int(width);
        frame.height = int(height);
        frame.use_argb = 1;
        // The import takes four channels, so a constant alpha function makes rgbOf emit them, with
        // alpha 255 throughout.
        const std::vector<unsigned char> rgba = rgbOf(width, height, pixel, [](unsigned, unsigned) { return 255; });
        WebPPictureImportRGBA(&frame, rgba.data(), int(width) * 4);
        WebPAnimEncoderAdd(enc, &frame, 0, &config);
        const std::vector<unsigned char> black(rgba.size(), 0);
        std::vector<unsigned char> opaqueBlack = black;
        // Alpha is the fourth byte of a pixel, at 3, 7, 11 and so on; setting it makes the second
        // frame opaque black instead of fully transparent.
        for (std::size_t i = 3; i < opaqueBlack.size(); i += 4) opaqueBlack[i] = 255;
        WebPPictureImportRGBA(&frame, opaqueBlack.data(), int(width) * 4);
        WebPAnimEncoderAdd(enc, &frame, 100, &config);
        // Timestamps are in milliseconds and mark where a frame starts. The null frame ends the
        // sequence and gives the last frame its duration: the picture shows from 0 to 100, black
        // from 100 to 200.
        WebPAnimEncoderAdd(enc, nullptr, 200, nullptr);
        WebPData data;
        WebPDataInit(&data);
        if (!WebPAnimEncoderAssemble(enc, &data)) failed("WebP animation");
        // The bytes are copied out before WebPDataClear releases the library's buffer.
        out.assign(data.bytes, data.bytes + data.size);
        WebPDataClear(&data);
        WebPPictureFree(&frame);
        WebPAnimEncoderDelete(enc);
    } else {
        std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        if (o.lossless)
            size = o.alpha ? WebPEncodeLosslessRGBA(rgb.data(), int(width), int(height), stride, &bytes)
                           : WebPEncodeLosslessRGB(rgb.data(), int(width), int(height), stride, &bytes);
        else
            size = o.alpha ? WebPEncodeRGBA(rgb.data(), int(width), int(height), stride, float(o.quality), &bytes)
                           : WebPEncodeRGB(rgb.data(), int(width), int(height), stride, float(o.quality), &bytes);
        // The simple encoders report failure by returning a size of zero.
        if (!size) failed("WebP");
        out.assign(bytes, bytes + size);
        WebPFree(bytes);
    }
    // Orientation 0 means no EXIF chunk, and the encoded bytes stay as they are. Otherwise the
    // file is reassembled with the chunk. The mux copies its inputs (the final 1 in both calls),
    // and the assembled file is a new buffer, so out can be overwritten with it.
    if (o.orientation) {
        WebPData in{out.data(), out.size()};
        WebPMux* mux = WebPMuxCreate(&in, 1);
        const std::vector<unsigned char> exif = exifWithOrientation(o.orientation);
        WebPData chunk{exif.data(), exif.size()};
        WebPData assembled;
        WebPDataInit(&assembled);
        if (!mux || WebPMuxSetChunk(mux, "EXIF", &chunk, 1) != WEBP_MUX_OK || WebPMuxAssemble(mux, &assembled) != WEBP_MUX_OK)
            failed("WebP EXIF");
        out.assign(assembled.bytes, assembled.bytes + assembled.size);
        WebPDataClear(&assembled);
        WebPMuxDelete(mux);
    }
    return out;
}

// Goes through a temporary file that is written by libtiff, closed, read back and unlinked. The
// options combine freely in one loop over planes, rows and columns of spans, a span being either a
// strip or a tile.
std::vector<unsigned char> makeTiff(unsigned width, unsigned height, const PixelFn& pixel, const TiffOptions& o)
{
    char path[] = "/tmp/cedd-tiff-XXXXXX";
    // mkstemp replaces the X's in place, so path has to be a writable array. It also creates the
    // file, and its descriptor is closed because TIFFOpen opens the path by name.
    const int fd = mkstemp(path);
    if (fd < 0) failed("temporary file");
    close(fd);
    TIFF* tif = TIFFOpen(path, "w");
    if (!tif) failed("TIFFOpen");
    const int colours = o.model == TiffOptions::Rgb ? 3 : o.model == TiffOptions::Cmyk ? 4 : 1;
    // Alpha comes after the colour samples, so its sample index equals colours; the sample
    // function relies on that.
    const int samples = colours + (o.alpha ? 1 : 0);
    // Palette: the pixels' colours in order of first appearance.
    std::map<std::uint32_t, unsigned> index;
    // A colour map has one entry for each value a sample can take: 16 entries at 4 bits, 256 at 8.
    // The same size is the limit on distinct colours.
    std::vector<std::uint16_t> red(1u << o.bits), green(1u << o.bits), blue(1u << o.bits);
    const auto key = [](const Bgr& p) { return std::uint32_t(p.r) << 16 | std::uint32_t(p.g) << 8 | p.b; };
    // Gives sample s of a pixel, computed in 8 bits and then brought to the stored depth. With
    // value 200, a 4-bit sample is 200 >> 4 = 12; with value 0xAB and low byte 0x34, a 16-bit one
    // is 0xAB34. Palette indices return early, because scaling or inverting them would select
    // another colour.
    const auto sample = [&](unsigned x, unsigned y, int s) -> unsigned {   // at the stored depth
        const Bgr p = pixel(x, y);
        if (s == colours) return o.bits == 16 ? unsigned(o.alphaOf(x, y)) << 8 | o.lowByte(x, y) : o.alphaOf(x, y);
        unsigned v = 0;
        switch (o.model) {
        case TiffOptions::Rgb: v = s == 0 ? p.r : s == 1 ? p.g : p.b; break;
        case TiffOptions::Grey:
        case TiffOptions::GreyInverted: v = p.g; break;
        // Cyan, magenta and yellow are complements of red, green and blue. Black is a diagonal
        // ramp from 0 to 63, independent of the picture, so a reader that ignores the fourth
        // channel gets different colours.
        case TiffOptions::Cmyk: v = s == 0 ? 255 - p.r : s == 1 ? 255 - p.g : s == 2 ? 255 - p.b : (x + y) % 64; break;
        case TiffOptions::Palette: {
            const auto it = index.find(key(p));
            if (it != index.end()) return it->second;
            const unsigned i = unsigned(index.size());
            if (i >= red.size()) failed("too many colours for the palette");
            index[key(p)] = i;
            // The 8-bit value goes into the high byte with 0x7f below it, for example 0x12 becomes
            // 0x127f. Both ways of reducing it, dropping the low byte or rounding the value
            // divided by 257, give back 0x12.
            red[i] = std::uint16_t(p.r << 8 | 0x7f);
            green[i] = std::uint16_t(p.g << 8 | 0x7f);
            blue[i] = std::uint16_t(p.b << 8 | 0x7f);
            return i;
        }
        }
        // In this model 0 is white. The inversion happens in 8 bits, before scaling, so a 16-bit
        // sample keeps the low byte exactly as lowByte gives it.
        if (o.model == TiffOptions::GreyInverted) v = 255 - v;
        if (o.bits == 16) return v << 8 | o.lowByte(x, y);
        return v >> (8 - o.bits);
    };
    // Palette indices first, so that the table is complete before it is written.
    if (o.model == TiffOptions::Palette)
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x) sample(x, y, 0);
    // Indexed by o.model, so the order here must follow the values of the model enumeration.
    const int photometric[] = {PHOTOMETRIC_RGB, PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_PALETTE,
                               PHOTOMETRIC_SEPARATED};
    // A second page has the same layout but all samples zero, so it can be told from the first.
    // Tags belong to a directory, which is why they are all set again for it.
    for (int page = 0; page < (o.secondPage ? 2 : 1); ++page) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        // The temporary string lives until the end of the statement, and libtiff keeps its own
        // copy of the text.
        if (o.descriptionBytes) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, std::string(o.descriptionBytes, 'd').c_str());
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, o.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, o.jpegYCbCr ? PHOTOMETRIC_YCBCR : photometric[o.model]);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, o.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        // Compression has to be set before the JPEG settings below: those pseudo-tags belong to
        // the codec and exist once it is selected.
        TIFFSetField(tif, TIFFTAG_COMPRESSION, o.jpegYCbCr ? COMPRESSION_JPEG : o.compression);
        if (o.jpegYCbCr) {
            TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);   // given RGB rows
        }
        if (o.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, o.orientation);
        if (o.alpha) {
            // Declares the additional sample as alpha that isn't premultiplied into the colours;
            // without the tag its meaning would be unspecified.
            const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        // The length of the three tables follows from the bits per sample, so that tag must
        // already be set.
        if (o.model == TiffOptions::Palette) TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
        // TIFF requires tile dimensions to be multiples of 16.
        const unsigned tile = 16;
        if (o.tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, o.rowsPerStrip);
        }
        // Separate planes hold one sample per pixel and are written one after another; otherwise a
        // single plane holds all samples interleaved.
        const int planes = o.separate ? samples : 1;
        const int perPlane = o.separate ? 1 : samples;
        const unsigned spanWidth = o.tiled ? tile : width;
        // Rows start on a byte boundary, so the bits are rounded up: 5 pixels of one 4-bit sample
        // take 20 bits, hence (20 + 7) / 8 = 3 bytes.
        const std::size_t rowBytes = (std::size_t(spanWidth) * perPlane * o.bits + 7) / 8;
        const unsigned spanRows = o.tiled ? tile : unsigned(o.rowsPerStrip);
        for (int p = 0; p < planes; ++p)
            for (unsigned y0 = 0; y0 < height; y0 += spanRows)
                for (unsigned x0 = 0; x0 < (o.tiled ? width : 1); x0 += spanWidth) {
                    // Zero filling matters twice: the part of an edge tile beyond the picture
                    // stays zero, and samples below 8 bits are ORed into place.
                    std::vector<unsigned char> span(rowBytes * spanRows, 0);
                    for (unsigned r = 0; r < spanRows && y0 + r < height; ++r)
                        for (unsigned c = 0; c < spanWidth && x0 + c < width; ++c)
                            for (int s = 0; s < perPlane; ++s) {
                                const unsigned x = x0 + c, y = y0 + r;
                                // With separate planes the plane number selects the sample. For a
                                // palette, the earlier pass has entered the colours, so this finds
                                // the same indices again.
                                const unsigned v = page == 1 ? 0 : sample(x, y, o.separate ? p : s);
                                const std::size_t i = std::size_t(c) * perPlane + s;
                                unsigned char* row = &span[r * rowBytes];
                                if (o.bits == 16) {
                                    // libtiff takes 16-bit samples in the host's byte order and
                                    // records that order in the file; memcpy avoids any need for
                                    // alignment.
                                    const std::uint16_t w16 = std::uint16_t(v);
                                    std::memcpy(row + 2 * i, &w16, 2);
                                } else if (o.bits == 8) {
                                    row[i] = static_cast<unsigned char>(v);
                                } else {
                                    // Samples are packed from the high bit down. At 4 bits, i = 2
                                    // gives bit 8 and a shift of 4, the high half of byte 1; i = 3
                                    // gives bit 12 and a shift of 0, its low half.
                                    const std::size_t bit = i * o.bits;
                                    row[bit / 8] |= static_cast<unsigned char>(v << (8 - o.bits - bit % 8));
                                }
                            }
                    // The last strip may be short: height 20 with 8 rows per strip leaves 4 rows
                    // at y0 = 16. Tiles are written at full size regardless.
                    const unsigned rows = std::min(spanRows, height - y0);
                    if (o.tiled) {
                        if (TIFFWriteTile(tif, span.data(), x0, y0, 0, std::uint16_t(p)) < 0) failed("TIFF tile");
                    } else {
                        // Strip numbers run on from plane to plane, so the plane is part of the
                        // computation.
                        const std::uint32_t strip = TIFFComputeStrip(tif, y0, std::uint16_t(p));
                        if (TIFFWriteEncodedStrip(tif, strip, span.data(), tmsize_t(rowBytes * rows)) < 0)
                            failed("TIFF strip");
                    }
                }
        // Completes this page's directory; tags set afterwards belong to the next page.
        TIFFWriteDirectory(tif);
    }
    // Closing flushes the file, so it must come before the file is read back.
    TIFFClose(tif);
    FILE* f = std::fopen(path, "rb");
    std::vector<unsigned char> bytes;
    if (f) {
        unsigned char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    unlink(path);
    return bytes;
}

// Builds a palette from the frame's pixels, then writes the frame and optionally a second one,
// with giflib appending its output to a vector.
std::vector<unsigned char> makeGif(unsigned width, unsigned height, const PixelFn& pixel, const GifOptions& o)
{
    // A frameWidth of 0 means a frame the size of the screen, and frameHeight is then ignored.
    const unsigned fw = o.frameWidth ? o.frameWidth : width, fh = o.frameWidth ? o.frameHeight : height;
    std::map<std::uint32_t, int> index;
    std::vector<GifColorType> colours;
    std::vector<GifPixelType> frame(std::size_t(fw) * fh);
    for (unsigned y = 0; y < fh; ++y)
        for (unsigned x = 0; x < fw; ++x) {
            // Sampling at the frame's position on the screen makes a smaller frame a window on the
            // same picture, not a shifted copy of it.
            const Bgr p = pixel(o.left + x, o.top + y);
            const std::uint32_t k = std::uint32_t(p.r) << 16 | std::uint32_t(p.g) << 8 | p.b;
            auto it = index.find(k);
            if (it == index.end()) {
                if (colours.size() == 256) failed("more than 256 colours for a GIF");
                // Indices follow first appearance, so index 0 is the colour of the frame's top
                // left pixel.
                it = index.emplace(k, int(colours.size())).first;
                colours.push_back({p.r, p.g, p.b});
            }
            frame[std::size_t(y) * fw + x] = static_cast<GifPixelType>(it->second);
        }
    // The colour maps below are made with 256 entries and read that many, so unused ones are
    // filled with black.
    colours.resize(256, GifColorType{0, 0, 0});
    std::vector<GifColorType> grey(256);
    for (int i = 0; i < 256; ++i) grey[i] = {GifByteType(i), GifByteType(i), GifByteType(i)};
    // With a local table, the global one is a grey ramp instead: a reader that looks the indices
    // up in the wrong table gets greys, not the picture's colours.
    ColorMapObject* global = GifMakeMapObject(256, o.localTable ? grey.data() : colours.data());
    ColorMapObject* local = o.localTable ? GifMakeMapObject(256, colours.data()) : nullptr;
    std::vector<unsigned char> out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out,
                                [](GifFileType* g, const GifByteType* data, int n) {
                                    // giflib hands back the first argument of EGifOpen as
                                    // UserData. Returning n reports all bytes as written; any
                                    // other count would be a write error.
                                    auto& v = *static_cast<std::vector<unsigned char>*>(g->UserData);
                                    v.insert(v.end(), data, data + n);
                                    return n;
                                },
                                &error);
    if (!gif) failed("EGifOpen");
    // Selects GIF89a, the version that has graphic control extensions. It has to precede the
    // screen descriptor, since the signature is written with that.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, int(width), int(height), 8, o.background, global);
    const auto putFrame = [&](const std::vector<GifPixelType>& pixels, int transparent, unsigned left, unsigned top,
                              unsigned w, unsigned h, ColorMapObject* map) {
        // A negative index means no transparency, and no control extension is written. The
        // extension applies to the image that follows it, so it goes before the image descriptor.
        if (transparent >= 0) {
            GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 10, transparent};
            GifByteType ext[4];
            const size_t n = EGifGCBToExtension(&gcb, ext);
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext);
        }
        EGifPutImageDesc(gif, int(left), int(top), int(w), int(h), o.interlace, map);
        // Interlaced rows are written in the four passes' order.
        static const unsigned kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        // giflib stores lines in the order given and doesn't rearrange them. For 10 rows the
        // passes write 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
        for (int pass = 0; pass < (o.interlace ? 4 : 1); ++pass)
            for (unsigned y = o.interlace ? kStart[pass] : 0; y < h; y += o.interlace ? kStep[pass] : 1)
                EGifPutLine(gif, const_cast<GifPixelType*>(&pixels[std::size_t(y) * w]), int(w));
    };
    putFrame(frame, o.transparent, o.left, o.top, fw, fh, local);
    // The second frame covers the whole screen with index 0 of the global table. That is black
    // when a local table is in use, otherwise the first frame's top left colour.
    if (o.secondFrame) putFrame(std::vector<GifPixelType>(std::size_t(width) * height, 0), -1, 0, 0, width, height, nullptr);
    EGifCloseFile(gif, &error);
    GifFreeMapObject(global);
    if (local) GifFreeMapObject(local);
    return out;
}

// Encodes one picture as HEVC or AV1 from an interleaved RGB plane. The file's own orientation and
// the Exif orientation are separate options, so a file can carry either, both, or two that
// disagree.
std::vector<unsigned char> makeHeif(unsigned width, unsigned height, const PixelFn& pixel, const HeifOptions& o)
{
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx, o.avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder).code)
        failed("no HEIF encoder");
    heif_encoder_set_lossy_quality(encoder, o.quality);
    if (o.avif) heif_encoder_set_parameter_string(encoder, "chroma", "422");   // aom asserts on others here
    heif_image* image = nullptr;
    // Above 8 bits a sample takes two bytes, which the chroma format and the row filling below
    // must agree on.
    const bool deep = o.bits > 8;
    heif_image_create(int(width), int(height), heif_colorspace_RGB,
                      o.alpha ? (deep ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA)
                              : (deep ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB),
                      &image);
    heif_image_add_plane(image, heif_channel_interleaved, int(width), int(height), o.bits);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const std::vector<unsigned char> rgb = rgbOf(width, height, pixel, o.alpha);
    const std::size_t rowBytes = std::size_t(width) * (o.alpha ? 4 : 3);
    for (unsigned y = 0; y < height; ++y) {
        // Rows are placed by the plane's stride, which may be larger than the bytes of a row.
        std::uint8_t* row = plane + std::size_t(y) * stride;
        if (!deep) {
            std::memcpy(row, &rgb[y * rowBytes], rowBytes);
            continue;
        }
        for (std::size_t i = 0; i < rowBytes; ++i) {   // little-endian samples of o.bits bits
            const unsigned x = unsigned(i / (o.alpha ? 4 : 3));
            // The 8-bit value fills the top bits, and x % 4 the two below them, so neighbouring
            // columns differ in bits that 8-bit output loses. At 10 bits, value 200 in column 3
            // gives 200 << 2 | 3 = 803, stored as 0x23, 0x03. The shift needs o.bits of at least
            // 10 here.
            const unsigned v = unsigned(rgb[y * rowBytes + i]) << (o.bits - 8) | (x % 4) << (o.bits - 10);
            row[2 * i] = static_cast<std::uint8_t>(v);
            row[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = heif_orientation(o.orientation);
    options->macOS_compatibility_workaround = o.gridForPadding;
    heif_image_handle* handle = nullptr;
    const bool encoded = heif_context_encode_image(ctx, image, encoder, options, &handle).code == heif_error_Ok;
    heif_encoding_options_free(options);
    if (!encoded) failed("HEIF encoding");
    // The metadata is attached to the encoded image through its handle, so it comes after encoding
    // and before the handle is released and the file written.
    if (o.exifOrientation) {
        // libheif puts the offset of the TIFF header before it.
        const std::vector<unsigned char> exif = exifWithOrientation(o.exifOrientation);
        if (heif_context_add_exif_metadata(ctx, handle, exif.data(), int(exif.size())).code) failed("HEIF EXIF");
    }
    heif_image_handle_release(handle);
    std::vector<unsigned char> out;
    heif_writer writer{};
    writer.writer_api_version = 1;
    // libheif passes the last argument of heif_context_write as user, which is how the bytes reach
    // out. The lambda captures nothing, as it must convert to a plain function pointer.
    writer.write = [](heif_context*, const void* data, size_t size, void* user) {
        auto& v = *static_cast<std::vector<unsigned char>*>(user);
        v.insert(v.end(), static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    };
    heif_context_write(ctx, &writer, &out);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    return out;
}

// The encoder expects its calls in order: container and boxes, basic info, colour encoding,
// frames, end of input, and then the output is drawn. Alpha, depth and channel counts in the basic
// info must match the pixel format used for the frames.
std::vector<unsigned char> makeJxl(unsigned width, unsigned height, const PixelFn& pixel, const JxlOptions& o)
{
    JxlEncoder* enc = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = width;
    info.ysize = height;
    info.bits_per_sample = o.sixteenBits ? 16 : 8;
    info.num_color_channels = 3;
    info.alpha_bits = o.alpha ? info.bits_per_sample : 0;
    info.num_extra_channels = o.alpha ? 1 : 0;
    info.orientation = JxlOrientation(o.orientation);
    // Lossless coding needs the original colour space; otherwise the encoder converts to its own
    // internal one, which is not reversible.
    info.uses_original_profile = o.lossless ? JXL_TRUE : JXL_FALSE;
    if (o.animation) {
        info.have_animation = JXL_TRUE;
        // Ten ticks per second, so the frame duration of 1 set below lasts a tenth of a second.
        info.animation.tps_numerator = 10;
        info.animation.tps_denominator = 1;
    }
    // Boxes such as Exif exist in the container format, not in a bare codestream, so both settings
    // are needed before a box is added.
    if (o.exifOrientation && (JxlEncoderUseContainer(enc, JXL_TRUE) != JXL_ENC_SUCCESS || JxlEncoderUseBoxes(enc) != JXL_ENC_SUCCESS))
        failed("JPEG XL boxes");
    if (JxlEncoderSetBasicInfo(enc, &info) != JXL_ENC_SUCCESS) failed("JPEG XL basic info");
    if (o.exifOrientation) {
        std::vector<unsigned char> exif = {0, 0, 0, 0};   // the offset of the TIFF header
        const std::vector<unsigned char> tiff = exifWithOrientation(o.exifOrientation);
        exif.insert(exif.end(), tiff.begin(), tiff.end());
        if (JxlEncoderAddBox(enc, "Exif", exif.data(), exif.size(), JXL_FALSE) != JXL_ENC_SUCCESS) failed("JPEG XL Exif box");
        JxlEncoderCloseBoxes(enc);
    }
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
    JxlEncoderSetColorEncoding(enc, &colour);
    // The settings belong to the encoder and are released with it.
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
    if (o.lossless) JxlEncoderSetFrameLossless(settings, JXL_TRUE);
    else JxlEncoderSetFrameDistance(settings, 1.0f);
    const int channels = o.alpha ? 4 : 3;
    std::vector<unsigned char> rgb = rgbOf(width, height, pixel, o.alpha);
    // Big-endian matches how the 16-bit samples are laid out below, high byte first; the final 0
    // means rows have no padding.
    JxlPixelFormat format{std::uint32_t(channels), o.sixteenBits ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_BIG_ENDIAN, 0};
    std::vector<unsigned char> samples = rgb;
    if (o.sixteenBits) {
        samples.resize(2 * rgb.size());
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            // An 8-bit value becomes the high byte with a fixed 0x80 below it, so 0x12 is stored
            // as 0x1280.
            samples[2 * i] = rgb[i];
            samples[2 * i + 1] = 0x80;
        }
    }
    JxlFrameHeader frame;
    JxlEncoderInitFrameHeader(&frame);
    frame.duration = 1;
    if (o.animation) JxlEncoderSetFrameHeader(settings, &frame);
    if (JxlEncoderAddImageFrame(settings, &format, samples.data(), samples.size()) != JXL_ENC_SUCCESS)
        failed("JPEG XL frame");
    if (o.animation) {
        // All samples are zero, alpha included: the second frame is black, and fully transparent
        // if the picture has alpha.
        const std::vector<unsigned char> black(samples.size(), 0);
        JxlEncoderSetFrameHeader(settings, &frame);
        if (JxlEncoderAddImageFrame(settings, &format, black.data(), black.size()) != JXL_ENC_SUCCESS)
            failed("JPEG XL second frame");
    }
    // Tells the encoder that no more frames or boxes follow; without it the loop below could not
    // reach the successful end.
    JxlEncoderCloseInput(enc);
    std::vector<unsigned char> out(1 << 16);
    std::uint8_t* next = out.data();
    std::size_t avail = out.size();
    for (;;) {
        const JxlEncoderStatus s = JxlEncoderProcessOutput(enc, &next, &avail);
        if (s == JXL_ENC_SUCCESS) break;
        if (s != JXL_ENC_NEED_MORE_OUTPUT) failed("JPEG XL encoding");
        // The resize may move the buffer and invalidate next, so the position is saved as an
        // offset first. When 65536 bytes are full, the buffer becomes 131072 and writing resumes
        // at the same offset.
        const std::size_t used = std::size_t(next - out.data());
        out.resize(out.size() * 2);
        next = out.data() + used;
        avail = out.size() - used;
    }
    // Cuts off the unused end of the buffer, which the encoder left in avail.
    out.resize(std::size_t(next - out.data()));
    JxlEncoderDestroy(enc);
    return out;
}

// A grid image built from single-image HEICs that libheif encodes: their hvcC and coded data
// under a grid item of an ISO base media file written here.
namespace {

using Bytes = std::vector<unsigned char>;

// Appends v most significant byte first, the order ISO base media files use.
void put32(Bytes& b, std::uint32_t v)
{
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}
// A box of type around body; a full box has version and flags (4 bytes) before its body.
Bytes box(const char* type, const Bytes& body, int version = -1, std::uint32_t flags = 0)
{
    Bytes b;
    // The size counts the whole box, header included: an 8-byte body in a full box gives 8 + 4 + 8
    // = 20.
    put32(b, std::uint32_t(8 + (version >= 0 ? 4 : 0) + body.size()));
    b.insert(b.end(), type, type + 4);
    // The version takes the top byte and the flags the lower 24 bits.
    if (version >= 0) put32(b, std::uint32_t(version) << 24 | flags);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// The first box of type among the boxes in [at, end) (size and type, no 64-bit sizes): its whole
// bytes' range.
std::pair<std::size_t, std::size_t> findBox(const Bytes& f, std::size_t at, std::size_t end, const char* type)
{
    // Steps from box to box by their sizes. A size under 8 can't cover its own header and could
    // stall the walk, so it ends the search, as does a box running past end; both lead to the
    // exception. The result is an offset and a size, not an end.
    while (at + 8 <= end) {
        const std::size_t size = std::size_t(f[at]) << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
        if (size < 8 || at + size > end) break;
        if (std::memcmp(&f[at + 4], type, 4) == 0) return {at, size};
        at += size;
    }
    failed(std::string("no ") + type + " box");
}

}  // namespace

// Cuts the picture into tiles, encodes each as its own HEIC, and builds one file whose primary
// item is a grid over the tiles' coded data. The single-tile files are returned too, in the same
// order. Tiles may reach beyond width and height, so pixel has to accept such coordinates.
HeifGrid makeHeifGrid(unsigned width, unsigned height, const PixelFn& pixel, const HeifGridOptions& g)
{
    HeifGrid out;
    const unsigned count = g.columns * g.rows;
    std::vector<Bytes> configs, data;
    for (unsigned i = 0; i < count; ++i) {
        // Tiles are numbered along the rows: with 3 columns, tile 4 is in column 1 of row 1, so it
        // starts at one tile width and one tile height.
        const unsigned left = i % g.columns * g.tileWidth, top = i / g.columns * g.tileHeight;
        out.tiles.push_back(makeHeif(g.tileWidth, g.tileHeight, [&](unsigned x, unsigned y) { return pixel(left + x, top + y); }));
        // A libheif file of one image: its hvcC in meta/iprp/ipco, its coded data all of mdat.
        const Bytes& f = out.tiles.back();
        const auto meta = findBox(f, 0, f.size(), "meta");
        // The contents of meta start 12 bytes in, since it is a full box with version and flags;
        // iprp and ipco are plain boxes, so theirs start after 8.
        const auto iprp = findBox(f, meta.first + 12, meta.first + meta.second, "iprp");
        const auto ipco = findBox(f, iprp.first + 8, iprp.first + iprp.second, "ipco");
        const auto hvcC = findBox(f, ipco.first + 8, ipco.first + ipco.second, "hvcC");
        const auto mdat = findBox(f, 0, f.size(), "mdat");
        // The hvcC is kept with its header, ready to be placed in the new ipco, while the mdat
        // loses its 8-byte header because only its contents are joined.
        configs.emplace_back(f.begin() + long(hvcC.first), f.begin() + long(hvcC.first + hvcC.second));
        data.emplace_back(f.begin() + long(mdat.first + 8), f.begin() + long(mdat.first + mdat.second));
        // Reproducible filler that enlarges a tile's data. It counts towards data[i].size(), so
        // the item's length in iloc includes it.
        for (std::size_t j = 0; j < g.extraTileBytes; ++j) data.back().push_back(static_cast<unsigned char>(j * 2654435761u >> 13));
    }
    // Item 1 the grid (primary), items 2.. the tiles in row order.
    Bytes ftyp = {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
    Bytes hdlr = {0, 0, 0, 0, 'p', 'i', 'c', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes pitm;
    put16(pitm, 1);
    Bytes iinf;
    put16(iinf, 1 + count);
    // Item IDs start at 1, so entry i describes item 1 + i. The fields are the ID, a protection
    // index of 0, the type and an empty name.
    for (unsigned i = 0; i <= count; ++i) {
        Bytes infe;
        put16(infe, 1 + i);
        put16(infe, 0);
        const char* type = i == 0 ? "grid" : "hvc1";
        infe.insert(infe.end(), type, type + 4);
        infe.push_back(0);
        // Tiles are hidden: only the grid is a picture of its own.
        const Bytes b = box("infe", infe, 2, i == 0 ? 0 : 1);
        iinf.insert(iinf.end(), b.begin(), b.end());
    }
    // A reference from item 1 to the tiles. Its order decides where a tile goes in the grid, so it
    // must stay in row order.
    Bytes dimg;
    put16(dimg, 1);
    put16(dimg, count);
    for (unsigned i = 0; i < count; ++i) put16(dimg, 2 + i);
    const Bytes iref = box("iref", box("dimg", dimg), 0);
    // Properties: each tile's hvcC (1..count), the tiles' ispe, the grid's ispe, its irot.
    Bytes ipco;
    for (const Bytes& c : configs) ipco.insert(ipco.end(), c.begin(), c.end());
    Bytes tileSize, gridSize;
    put32(tileSize, g.tileWidth);
    put32(tileSize, g.tileHeight);
    put32(gridSize, width);
    put32(gridSize, height);
    // The rotation is kept to two bits, so 5 quarter turns are stored as 1.
    for (const Bytes& b : {box("ispe", tileSize, 0), box("ispe", gridSize, 0), box("irot", {static_cast<unsigned char>(g.quarterTurns & 3)})})
        ipco.insert(ipco.end(), b.begin(), b.end());
    // Properties are referred to by their position in ipco, counted from 1, so these must follow
    // the order of insertion above. With 4 tiles, the hvcC boxes are 1 to 4, the tile size 5, the
    // grid size 6 and the rotation 7.
    const unsigned tileIspe = count + 1, gridIspe = count + 2, irot = count + 3;
    Bytes ipma;
    put32(ipma, 1 + count);
    put16(ipma, 1);
    // Two properties for the item, one byte apiece: the top bit marks a property as essential, the
    // other seven hold its index. The highest index, count + 3, must therefore not exceed 127.
    ipma.insert(ipma.end(), {2, static_cast<unsigned char>(gridIspe), static_cast<unsigned char>(0x80 | irot)});
    for (unsigned i = 0; i < count; ++i) {
        put16(ipma, 2 + i);
        ipma.insert(ipma.end(), {2, static_cast<unsigned char>(0x80 | (i + 1)), static_cast<unsigned char>(tileIspe)});
    }
    Bytes iprpBody = box("ipco", ipco);
    const Bytes ipmaBox = box("ipma", ipma, 0);
    iprpBody.insert(iprpBody.end(), ipmaBox.begin(), ipmaBox.end());
    // The grid's description (16-bit sizes): rows - 1, columns - 1, output width and height.
    Bytes grid = {0, 0, static_cast<unsigned char>(g.rows - 1), static_cast<unsigned char>(g.columns - 1)};
    put16(grid, width);
    put16(grid, height);
    // iloc version 1: 4-byte offsets and lengths, no base offset; the grid in idat, the
    // tiles in mdat at offsets known once the meta box's size is.
    const auto iloc = [&](std::size_t mdatData) {
        // The first byte gives 4-byte offsets and 4-byte lengths, the second no base offset and no
        // extent index.
        Bytes b = {0x44, 0x00};
        put16(b, 1 + count);
        put16(b, 1);
        put16(b, 1);   // construction method 1: idat
        // Data reference 0 means this file; then come one extent, its offset in idat, and its
        // length.
        put16(b, 0);
        put16(b, 1);
        put32(b, 0);
        put32(b, std::uint32_t(grid.size()));
        for (unsigned i = 0; i < count; ++i) {
            put16(b, 2 + i);
            // Construction method 0: the offset counts from the start of the file.
            put16(b, 0);
            put16(b, 0);
            put16(b, 1);
            put32(b, std::uint32_t(mdatData));
            put32(b, std::uint32_t(data[i].size()));
            // mdatData is the lambda's own copy and advances past each tile, matching the order in
            // which the data is joined into mdat.
            mdatData += data[i].size();
        }
        return box("iloc", b, 1);
    };
    const auto meta = [&](std::size_t mdatData) {
        Bytes body;
        for (const Bytes& b : {box("hdlr", hdlr, 0), box("pitm", pitm, 0), box("iinf", iinf, 0), iref,
                               box("iprp", iprpBody), box("idat", grid), iloc(mdatData)})
            body.insert(body.end(), b.begin(), b.end());
        return box("meta", body, 0);
    };
    const Bytes ftypBox = box("ftyp", ftyp);
    // The tile offsets depend on the size of meta, which contains them. As they take 4 bytes
    // whatever their value, a trial meta built with 0 has the final size; the 8 is the header of
    // mdat.
    const std::size_t mdatData = ftypBox.size() + meta(0).size() + 8;
    Bytes mdat;
    for (const Bytes& d : data) mdat.insert(mdat.end(), d.begin(), d.end());
    for (const Bytes& b : {ftypBox, meta(mdatData), box("mdat", mdat)}) out.file.insert(out.file.end(), b.begin(), b.end());
    return out;
}
