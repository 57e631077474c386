/*
 * Pictures come from a pixel function called by column and row, top row first, and are encoded in
 * memory: JPEG through libjpeg, PNG through libpng, BMP byte by byte. Palette pictures ask for
 * each pixel twice, once to collect the colours and once to look up their indexes, so the function
 * must answer the same both times. The JPEG decoding functions go the other way and return tightly
 * packed rows. The EXIF segment put into a JPEG has a fixed layout, which the search for the
 * orientation's offset relies on.
 */
#include "support/picture_writer.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>

namespace {

// Offsets inside the structure count from the byte-order mark, not from "Exif". With orientation 6
// in little-endian order the second entry is 12 01 03 00 01 00 00 00 06 00 00 00, and its first
// eight bytes are what exifOrientationOffset looks for.
std::vector<unsigned char> exifSegment(int orientation, bool bigEndian)
{
    std::vector<unsigned char> e = {'E', 'x', 'i', 'f', 0, 0};
    auto put16 = [&](unsigned v) {
        if (bigEndian) e.insert(e.end(), {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
        else e.insert(e.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)});
    };
    auto put32 = [&](std::uint32_t v) {
        if (bigEndian) { put16(v >> 16); put16(v & 0xffff); }
        else { put16(v & 0xffff); put16(v >> 16); }
    };
    e.insert(e.end(), bigEndian ? std::initializer_list<unsigned char>{'M', 'M'} : std::initializer_list<unsigned char>{'I', 'I'});
    put16(42);
    put32(8);        // first directory right after the header
    put16(2);        // two entries: a resolution unit first, so the orientation is not the only one
    // A 16-bit value sits in the first two bytes of the four-byte value field in either byte
    // order, hence two put16 calls; a big-endian put32 would move it to the last two.
    put16(0x0128); put16(3); put32(1); put16(2); put16(0);
    put16(0x0112); put16(3); put32(1); put16(unsigned(orientation)); put16(0);
    // No further directory follows.
    put32(0);
    return e;
}

}  // namespace

// Orientations 5 to 8 swap the sides, so there x runs below h and y below w. With a stored size of
// 4 x 3 and orientation 6, the shown corner (0, 0) gives u = 0, v = 3 - 1 - 0 = 2, the stored
// picture's bottom left.
void storedPixelOf(int orientation, unsigned x, unsigned y, unsigned w, unsigned h, unsigned& u, unsigned& v)
{
    switch (orientation) {
    case 2: u = w - 1 - x, v = y; break;
    case 3: u = w - 1 - x, v = h - 1 - y; break;
    case 4: u = x, v = h - 1 - y; break;
    case 5: u = y, v = x; break;
    case 6: u = y, v = h - 1 - x; break;
    case 7: u = w - 1 - y, v = h - 1 - x; break;
    case 8: u = w - 1 - y, v = x; break;
    default: u = x, v = y;
    }
}

// The order of the set-up matters: libjpeg's defaults follow from the input colour space, and each
// later call overrides part of what they set.
std::vector<unsigned char> makeJpeg(unsigned width, unsigned height, const PixelFn& pixel, const JpegOptions& o)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The standard handler ends the process on a fatal error, so the calls below have no failure
    // to check.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    // Starting from a null buffer, libjpeg allocates and enlarges the output itself; the pointer
    // and size are final only after jpeg_finish_compress, and freeing the buffer is left to this
    // function.
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = o.grey ? 1 : o.cmyk ? 4 : 3;
    cinfo.in_color_space = o.grey ? JCS_GRAYSCALE : o.cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, o.quality, TRUE);
    if (o.cmyk) {
        jpeg_set_colorspace(&cinfo, o.ycck ? JCS_YCCK : JCS_CMYK);
        // Set after jpeg_set_colorspace, which turns the marker on for both CMYK and YCCK and
        // would undo an earlier choice.
        cinfo.write_Adobe_marker = o.adobe ? TRUE : FALSE;
    }
    if (!o.grey && !o.cmyk) {
        // Component 0 is the luminance. The chroma components keep the default factor of 1, so 2
        // and 2 here halve the chroma in both directions.
        cinfo.comp_info[0].h_samp_factor = o.hSampling;
        cinfo.comp_info[0].v_samp_factor = o.vSampling;
    }
    // The scan script is built from the components and colour space chosen so far, so this follows
    // them.
    if (o.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    if (o.orientation) {
        const std::vector<unsigned char> exif = exifSegment(o.orientation, o.bigEndianExif);
        // libjpeg accepts extra markers only between the start of compression and the first row.
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
    }
    std::vector<unsigned char> row(std::size_t(width) * cinfo.input_components);
    // jpeg_write_scanlines advances next_scanline, which makes it the loop's counter.
    while (cinfo.next_scanline < height) {
        const unsigned y = cinfo.next_scanline;
        for (unsigned x = 0; x < width; ++x) {
            const Bgr p = pixel(x, y);
            if (o.grey) {
                row[x] = p.g;
            } else if (o.cmyk) {
                unsigned char* q = &row[4 * std::size_t(x)];
                // Red, green and blue go in unchanged as the first three inks, without inversion;
                // the fourth is x + y modulo 256, so (200, 100) gives 44.
                q[0] = p.r; q[1] = p.g; q[2] = p.b; q[3] = static_cast<unsigned char>(x + y);
            } else {
                unsigned char* q = &row[3 * std::size_t(x)];
                q[0] = p.r; q[1] = p.g; q[2] = p.b;
            }
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<unsigned char> file(out, out + outSize);
    std::free(out);
    return file;
}

std::size_t exifOrientationOffset(const std::vector<unsigned char>& jpeg)
{
    // Tag 0x0112, type 3 and count 1 in little-endian order. The resolution unit entry before it
    // starts with 0x28 and so does not match.
    static const unsigned char kTag[] = {0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00};
    // The bound leaves room for both bytes of the value after the pattern, and adding to i rather
    // than subtracting from the size keeps a very short file from wrapping around.
    for (std::size_t i = 0; i + sizeof kTag + 1 < jpeg.size(); ++i)
        if (std::memcmp(&jpeg[i], kTag, sizeof kTag) == 0) return i + sizeof kTag;
    throw std::runtime_error("no orientation tag");
}

// The cmyk flag has to fit the file, as libjpeg does not convert between CMYK and RGB; YCCK does
// convert to CMYK.
std::vector<unsigned char> decodeJpegSamples(const std::vector<unsigned char>& jpeg, bool cmyk, unsigned& width,
                                             unsigned& height)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    // jpeg_read_header picks an output space from the file, so the choice is made after it and
    // before decompression starts.
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    width = cinfo.output_width;
    height = cinfo.output_height;
    const std::size_t rowBytes = std::size_t(width) * cinfo.output_components;
    std::vector<unsigned char> samples(rowBytes * height);
    while (cinfo.output_scanline < height) {
        JSAMPROW r = &samples[std::size_t(cinfo.output_scanline) * rowBytes];
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return samples;
}

std::vector<unsigned char> decodeJpegPixels(const std::vector<unsigned char>& jpeg, unsigned& width, unsigned& height)
{
    std::vector<unsigned char> pixels = decodeJpegSamples(jpeg, false, width, height);
    // Green stays in the middle, so swapping the outer two bytes of each triple is enough.
    for (std::size_t i = 0; i < pixels.size(); i += 3) std::swap(pixels[i], pixels[i + 2]);   // to blue, green, red
    return pixels;
}

std::vector<unsigned char> makePng(unsigned width, unsigned height, const PixelFn& pixel, const PngOptions& o)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<unsigned char> file;
    png_set_write_fn(
        png, &file,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* f = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(p));
            f->insert(f->end(), data, data + n);
        },
        nullptr);
    // Indexed by PngOptions::Colour, so the entries must keep the order of that enum.
    const int types[] = {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                         PNG_COLOR_TYPE_PALETTE};
    png_set_IHDR(png, info, width, height, o.bitDepth, types[o.colour],
                 o.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::map<std::uint32_t, int> paletteIndex;
    std::vector<png_color> palette;
    if (o.colour == PngOptions::Palette) {
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x) {
                const Bgr p = pixel(x, y);
                const std::uint32_t key = std::uint32_t(p.r) << 16 | p.g << 8 | p.b;
                // Only a new colour is inserted, under the next free index: red, blue, red gives
                // indexes 0, 1, 0 and two table entries.
                if (paletteIndex.emplace(key, int(palette.size())).second) palette.push_back({p.r, p.g, p.b});
            }
        if (palette.size() > 256) throw std::runtime_error("more than 256 colours");
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
        if (o.transparency) {
            std::vector<png_byte> alpha(palette.size(), 128);
            png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
        }
    } else if (o.transparency && (o.colour == PngOptions::Rgb || o.colour == PngOptions::Grey)) {
        // Black is the transparent colour. At 16 bits a sample matches only when its low byte is
        // zero too. The types with an alpha channel skip this, since PNG forbids a tRNS chunk
        // there.
        png_color_16 key{};
        key.red = key.green = key.blue = key.gray = 0;
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    if (o.bitDepth == 16) png_set_swap(png);   // rows below are written little-endian
    const int channels = o.colour == PngOptions::Rgb ? 3 : o.colour == PngOptions::RgbAlpha ? 4
                         : o.colour == PngOptions::GreyAlpha ? 2 : 1;
    const int bytesPerSample = o.bitDepth == 16 ? 2 : 1;
    std::vector<std::vector<unsigned char>> rows(height);
    for (unsigned y = 0; y < height; ++y) {
        std::vector<unsigned char>& row = rows[y];
        // The zero fill is needed because samples below 8 bits are combined into their byte with
        // OR.
        row.assign(std::size_t(width) * channels * bytesPerSample + 1, 0);
        for (unsigned x = 0; x < width; ++x) {
            const Bgr p = pixel(x, y);
            if (o.colour == PngOptions::Palette) {
                const int index = paletteIndex[std::uint32_t(p.r) << 16 | p.g << 8 | p.b];
                const int perByte = 8 / o.bitDepth;
                // The leftmost pixel takes the highest bits. At 2 bits, x = 5 falls in byte 1 at
                // position 1, so the shift is 8 - 2 * 2 = 4; at 8 bits it is 0.
                row[x / perByte] |= static_cast<unsigned char>(index << (8 - o.bitDepth * (x % perByte + 1)));
                continue;
            }
            if ((o.colour == PngOptions::Grey || o.colour == PngOptions::GreyAlpha) && o.bitDepth < 8) {
                const int perByte = 8 / o.bitDepth;
                // Keeps the top bits: green 200 at 2 bits becomes 200 >> 6 = 3.
                const int v = p.g >> (8 - o.bitDepth);
                row[x / perByte] |= static_cast<unsigned char>(v << (8 - o.bitDepth * (x % perByte + 1)));
                continue;
            }
            unsigned char samples[4];
            int n = 0;
            if (o.colour == PngOptions::Grey || o.colour == PngOptions::GreyAlpha) {
                samples[n++] = p.g;
            } else {
                samples[n++] = p.r;
                samples[n++] = p.g;
                samples[n++] = p.b;
            }
            if (o.colour == PngOptions::RgbAlpha || o.colour == PngOptions::GreyAlpha) samples[n++] = o.alpha(x, y);
            for (int c = 0; c < n; ++c) {
                const std::size_t at = (std::size_t(x) * channels + c) * bytesPerSample;
                if (bytesPerSample == 2) {
                    // All samples of a pixel, alpha included, share one low byte. A sample of 0x80
                    // with low byte 0x01 is stored as 01 80 and means 0x8001.
                    row[at] = o.lowByte(x, y);
                    row[at + 1] = samples[c];
                } else {
                    row[at] = samples[c];
                }
            }
        }
    }
    // Adam7 passes over the rows several times, so libpng gets the whole picture at once and each
    // row must stay in place until then.
    std::vector<png_bytep> pointers(height);
    for (unsigned y = 0; y < height; ++y) pointers[y] = rows[y].data();
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return file;
}

std::vector<unsigned char> makeBmpDepth(unsigned width, unsigned height, const PixelFn& pixel, const BmpDepthOptions& o)
{
    const unsigned bytesPerPixel = unsigned(o.bitCount) / 8;
    // BMP rows are padded to a multiple of four bytes: 3 pixels of 24 bits take 9 bytes, rounded
    // up to 12. The padding stays zero.
    const std::size_t rowBytes = (std::size_t(width) * bytesPerPixel + 3) / 4 * 4;
    std::map<std::uint32_t, int> paletteIndex;
    std::vector<std::uint32_t> palette;
    if (o.bitCount == 8) {
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x) {
                const Bgr p = pixel(x, y);
                const std::uint32_t key = std::uint32_t(p.r) << 16 | p.g << 8 | p.b;
                if (paletteIndex.emplace(key, int(palette.size())).second) palette.push_back(key);
            }
        if (palette.size() > 256) throw std::runtime_error("more than 256 colours");
    }
    const bool masksInHeader = o.infoHeaderBytes >= 56;
    // Masks stored behind the header push the pixels back: with a 40-byte header and three masks
    // they start at 14 + 40 + 12 = 66.
    const std::size_t maskBytes = o.bitFields && !masksInHeader ? (o.alphaBitFields ? 16 : 12) : 0;
    const std::size_t tableBytes = o.bitCount == 8 ? 4 * palette.size() : maskBytes;
    const std::size_t offset = 14 + o.infoHeaderBytes + tableBytes;
    std::vector<unsigned char> out(offset + rowBytes * height, 0);
    auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(0, 0x4D42, 2);
    put(2, std::uint32_t(out.size()), 4);
    put(10, std::uint32_t(offset), 4);
    put(14, o.infoHeaderBytes, 4);
    put(18, width, 4);
    // A negative height marks rows stored top-down; 2 becomes 0xFFFFFFFE.
    put(22, o.topDown ? std::uint32_t(-std::int32_t(height)) : height, 4);
    put(26, 1, 2);
    put(28, std::uint32_t(o.bitCount), 2);
    put(30, o.alphaBitFields ? 6 : o.bitFields ? 3 : 0, 4);
    put(46, std::uint32_t(palette.size()), 4);
    if (o.bitCount == 8)
        for (std::size_t i = 0; i < palette.size(); ++i) put(14 + o.infoHeaderBytes + 4 * i, palette[i], 4);   // blue, green, red, 0
    // Byte 54 is where a 40-byte header ends and also where the longer headers keep their masks,
    // so the same writes serve both. A long header gets its masks even without bit fields, when
    // the compression stays 0.
    if (o.bitFields || masksInHeader) {
        put(54, o.redMask, 4);
        put(58, o.greenMask, 4);
        put(62, o.blueMask, 4);
        if (masksInHeader || o.alphaBitFields) put(66, o.alphaMask, 4);
    }
    // Scales a byte to the width of the mask's run of set bits and moves it there. Mask 0xF800 has
    // 5 bits from bit 11, so 200 becomes 200 >> 3 = 25 and then 0xC800.
    const auto place = [](std::uint32_t value, std::uint32_t mask) {
        // An empty mask adds nothing to the pixel, and the search below would find no set bit to
        // stop at.
        if (!mask) return 0u;
        int shift = 0;
        while (!((mask >> shift) & 1u)) ++shift;
        // The limit of 32 ends the count for a mask that reaches the top bit, such as 0xFF000000.
        int bits = 0;
        while (shift + bits < 32 && ((mask >> (shift + bits)) & 1u)) ++bits;
        // The field's top bits are the byte; any lower bits repeat it.
        std::uint32_t field = bits >= 8 ? value << (bits - 8) : value >> (8 - bits);
        // With 10 bits, 200 gives 800 | 3 = 803, and 255 gives 1020 | 3 = 1023, so full intensity
        // fills the field.
        if (bits > 8) field |= (value >> (16 - bits)) & ((1u << (bits - 8)) - 1);
        return (field << shift) & mask;
    };
    for (unsigned fileRow = 0; fileRow < height; ++fileRow) {
        // Without topDown the file's first row is the picture's last.
        const unsigned y = o.topDown ? fileRow : height - 1 - fileRow;
        unsigned char* row = &out[offset + fileRow * rowBytes];
        for (unsigned x = 0; x < width; ++x) {
            const Bgr p = pixel(x, y);
            if (o.bitCount == 8) {
                row[x] = static_cast<unsigned char>(paletteIndex[std::uint32_t(p.r) << 16 | p.g << 8 | p.b]);
            } else if (o.bitCount == 24) {
                row[3 * x] = p.b; row[3 * x + 1] = p.g; row[3 * x + 2] = p.r;
            } else {
                const std::uint32_t a = o.alpha ? o.alpha(x, y) : 255;
                // Without bit fields the bytes in the file are blue, green, red and alpha.
                const std::uint32_t v = o.bitFields ? place(p.r, o.redMask) | place(p.g, o.greenMask) | place(p.b, o.blueMask) |
                                                          place(a, o.alphaMask)
                                                    : std::uint32_t(p.b) | p.g << 8 | p.r << 16 | a << 24;
                for (int i = 0; i < 4; ++i) row[4 * x + i] = static_cast<unsigned char>(v >> (8 * i));
            }
        }
    }
    return out;
}
