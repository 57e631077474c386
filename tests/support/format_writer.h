#pragma once
// WebP, TIFF, GIF, HEIF/AVIF and JPEG XL fixtures written by the formats' own libraries at test
// time from known pixels, for the decoders' tests and the fuzzer's seeds. Alpha, where a
// writer takes it, comes from an alpha function beside the pixels.
#include <cstdint>
#include <functional>
#include <vector>

#include "support/bmp_writer.h"

using AlphaFn = std::function<unsigned char(unsigned x, unsigned y)>;

// An EXIF structure (TIFF header and one directory) holding only an orientation (1..8), as
// WebP's EXIF chunk and PNG's eXIf chunk carry it (no "Exif\0\0" before it).
std::vector<unsigned char> exifWithOrientation(int orientation);

struct WebpOptions {
    bool lossless = false;
    int quality = 90;
    AlphaFn alpha;            // set: RGBA
    int orientation = 0;      // 1..8: an EXIF chunk (and the extended header); 0: none
    bool animation = false;   // two frames, the second all black; the first as the picture
};
std::vector<unsigned char> makeWebp(unsigned width, unsigned height, const PixelFn& pixel, const WebpOptions& options = {});

struct TiffOptions {
    enum Model { Rgb, Grey, GreyInverted, Palette, Cmyk } model = Rgb;
    int bits = 8;                 // 1 (grey), 4, 8 (palette) or 8, 16
    bool alpha = false;           // an extra (unassociated) alpha sample from TiffOptions::alphaOf
    bool separate = false;        // one plane per sample
    bool tiled = false;           // 16 x 16 tiles
    int compression = 1;          // libtiff's COMPRESSION_* (1 none, 5 LZW, 8 deflate, 32773 PackBits)
    int orientation = 0;          // 0: no tag
    int rowsPerStrip = 7;
    bool secondPage = false;      // a second directory of other pixels
    std::size_t descriptionBytes = 0;   // an ImageDescription of this many letters
    bool jpegYCbCr = false;       // RGB: JPEG-compressed YCbCr 4:2:0 (libtiff's JPEG codec converts)
    AlphaFn alphaOf = [](unsigned x, unsigned y) { return static_cast<unsigned char>(x * 3 + y); };
    // 16 bits: the low byte of each sample (the high byte is the pixel's).
    std::function<unsigned char(unsigned x, unsigned y)> lowByte = [](unsigned x, unsigned y) {
        return static_cast<unsigned char>(x * 7 + y * 13 + 5);
    };
};
// Grey takes the pixels' green (reduced to its top bits below 8), palette at most 2^bits
// colours, CMYK the ink C = 255 - red, M = 255 - green, Y = 255 - blue, K = (x + y) % 64.
std::vector<unsigned char> makeTiff(unsigned width, unsigned height, const PixelFn& pixel, const TiffOptions& options = {});

struct GifOptions {
    bool interlace = false;
    // The first frame's rectangle on the screen (width 0: the whole screen).
    unsigned left = 0, top = 0, frameWidth = 0, frameHeight = 0;
    int background = 0;           // index into the global table
    int transparent = -1;         // index of the first frame's transparent colour
    bool localTable = false;      // the frame's own table (the global one then all grey)
    bool secondFrame = false;     // a second frame all of colour 0
};
// At most 256 colours; the table in order of first appearance.
std::vector<unsigned char> makeGif(unsigned width, unsigned height, const PixelFn& pixel, const GifOptions& options = {});

struct HeifOptions {
    bool avif = false;
    AlphaFn alpha;
    int quality = 90;
    int bits = 8;               // 10: each sample the pixel's byte, then two bits of x % 4 below it
    int orientation = 1;        // 2..8: the irot and imir boxes libheif writes for this EXIF orientation
    // A size the encoder pads (odd sides): libheif's default wraps the coded image in a grid of
    // one tile that crops it; false: a clap box crops it.
    bool gridForPadding = true;
    int exifOrientation = 0;    // 1..8: an EXIF block with this orientation (not applied by readers)
};
std::vector<unsigned char> makeHeif(unsigned width, unsigned height, const PixelFn& pixel, const HeifOptions& options = {});

// A grid image as phones write them: columns x rows tiles, each a HEIC libheif encodes of
// that part of the picture, under a grid item whose output is width x height (at most the
// tiles' area: the rest is cropped), turned by an irot of quarterTurns anticlockwise.
struct HeifGridOptions {
    unsigned columns = 2, rows = 2, tileWidth = 128, tileHeight = 96;
    int quarterTurns = 0;
    std::size_t extraTileBytes = 0;   // bytes after each tile's coded data, inside its extent
};
struct HeifGrid {
    std::vector<unsigned char> file;
    std::vector<std::vector<unsigned char>> tiles;   // each tile as a file of its own, in row order
};
HeifGrid makeHeifGrid(unsigned width, unsigned height, const PixelFn& pixel, const HeifGridOptions& options = {});

struct JxlOptions {
    bool lossless = true;
    AlphaFn alpha;
    int orientation = 1;
    bool sixteenBits = false;     // samples of 16 bits: high byte the pixel's, low byte 0x80
    bool animation = false;       // a second frame after the picture, all black
    int exifOrientation = 0;      // 1..8: an Exif box with this orientation (in a container)
};
std::vector<unsigned char> makeJxl(unsigned width, unsigned height, const PixelFn& pixel, const JxlOptions& options = {});
