#pragma once
// JPEG and PNG fixtures written by the libraries at test time, and the library's own decode of
// a JPEG, for the decoders' tests (and a fuzzer's seeds).
#include <cstdint>
#include <functional>
#include <vector>

#include "support/bmp_writer.h"

struct JpegOptions {
    int quality = 90;
    bool progressive = false;
    bool grey = false;         // one component, from the pixels' green
    bool cmyk = false;         // four components, as CMYK
    int orientation = 0;       // 1..8: an EXIF segment with this orientation; 0: none
    bool bigEndianExif = false;
    int hSampling = 2, vSampling = 2;   // of the luminance (2, 2: 4:2:0)
    bool adobe = true;         // cmyk: with the Adobe marker (libjpeg's default for CMYK)
    bool ycck = false;         // cmyk: stored as YCCK (told by the Adobe marker)
};
std::vector<unsigned char> makeJpeg(unsigned width, unsigned height, const PixelFn& pixel, const JpegOptions& options = {});
// The stored pixel (u, v) that orientation o (1..8, as EXIF numbers them) shows at (x, y) of
// a shown picture whose stored size is w x h.
void storedPixelOf(int orientation, unsigned x, unsigned y, unsigned w, unsigned h, unsigned& u, unsigned& v);
// Offset of the orientation value's low-order byte in a file made with orientation set (little-endian EXIF).
std::size_t exifOrientationOffset(const std::vector<unsigned char>& jpeg);

// The library's standard output for a JPEG (accurate integer IDCT, default upsampling, no
// orientation): rows top-down, bytes blue, green, red.
std::vector<unsigned char> decodeJpegPixels(const std::vector<unsigned char>& jpeg, unsigned& width, unsigned& height);
// The same as the library's samples: red, green, blue, or with cmyk its four CMYK samples.
std::vector<unsigned char> decodeJpegSamples(const std::vector<unsigned char>& jpeg, bool cmyk, unsigned& width,
                                             unsigned& height);

struct PngOptions {
    enum Colour { Rgb, RgbAlpha, Grey, GreyAlpha, Palette } colour = Rgb;
    int bitDepth = 8;          // 16: each sample's high byte is the pixel's, its low byte lowByte
    bool interlace = false;    // Adam7
    bool transparency = false; // a tRNS chunk (palette: every entry half transparent)
    std::function<unsigned char(unsigned x, unsigned y)> lowByte = [](unsigned x, unsigned y) {
        return static_cast<unsigned char>(x * 31 + y * 7 + 1);
    };
    std::function<unsigned char(unsigned x, unsigned y)> alpha = [](unsigned x, unsigned y) {
        return static_cast<unsigned char>(x + 3 * y);
    };
};
// Grey pictures take the pixels' green, reduced to the bit depth (its top bits); a palette
// picture may have at most 256 colours.
std::vector<unsigned char> makePng(unsigned width, unsigned height, const PixelFn& pixel, const PngOptions& options = {});

// BMP of 8 (palette), 24 or 32 bits (masks given: bit fields, compression 3), bottom-up
// unless topDown.
struct BmpDepthOptions {
    int bitCount = 24;
    bool bitFields = false;
    std::uint32_t redMask = 0x00FF0000, greenMask = 0x0000FF00, blueMask = 0x000000FF;
    bool topDown = false;
    // 32 bits: the information header's size (56, 108 and 124 hold the four masks themselves;
    // 40 has the colour masks after it, and the alpha mask too with alphaBitFields).
    std::uint32_t infoHeaderBytes = 40;
    std::uint32_t alphaMask = 0;   // written where the header has room for one
    bool alphaBitFields = false;   // compression 6
    // The fourth byte without bit fields, or the alpha mask's field: this, else 255.
    std::function<unsigned char(unsigned x, unsigned y)> alpha = {};
};
std::vector<unsigned char> makeBmpDepth(unsigned width, unsigned height, const PixelFn& pixel,
                                        const BmpDepthOptions& options);
