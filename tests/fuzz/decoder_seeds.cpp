// Writes the decoders' seed corpus into the directory given: small JPEG, PNG, BMP, WebP, TIFF,
// GIF, HEIF/AVIF and JPEG XL files of every kind the decoders take (and a few they refuse),
// made by the libraries at fuzz time.
#include <cstdio>
#include <string>

#include "support/format_writer.h"
#include "support/picture_writer.h"

// Sets up the options first, each naming only what departs from its type's defaults, then builds
// every seed in memory and writes them all at the end. A wrong number of arguments ends it with
// status 2 before anything is made.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: decoder_seeds DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    // One whole block of 80 each way with 8 and 4 pixels over, so that the cropping is exercised
    // and a picture turned to 84 by 88 still has a block. A side under 80 would let the decoders
    // skip the picture.
    const unsigned w = 88, h = 84;
    // At most 16 colours, in cells of 4 by 4 pixels, so that the palette seeds fit even 4-bit
    // indices. At x = 20, y = 50 the index is (5 + 12) % 16 = 1, which gives 16, 246, 5; the
    // highest index, 15, gives 240, 120, 75, so no channel overflows.
    const auto few = [](unsigned x, unsigned y) {
        const unsigned i = (x / 4 + y / 4) % 16;
        return Bgr{static_cast<unsigned char>(i * 16), static_cast<unsigned char>(255 - i * 9),
                   static_cast<unsigned char>(i * 5)};
    };
    // Varies over the picture and wraps past 255: the far corner, 87 * 3 + 83 = 344, becomes 88.
    const AlphaFn alpha = [](unsigned x, unsigned y) { return static_cast<unsigned char>(x * 3 + y); };
    WebpOptions lossless;
    lossless.lossless = true;
    lossless.alpha = alpha;
    // In the Exif numbering, orientations 5 to 8 exchange width and height.
    lossless.orientation = 6;
    WebpOptions animation;
    animation.animation = true;
    TiffOptions tiles;
    tiles.tiled = true;
    tiles.compression = 5;   // LZW
    tiles.alpha = true;
    TiffOptions palette;
    palette.model = TiffOptions::Palette;
    // Four bits allow 16 palette entries, which is why this seed is drawn with few and not with
    // positionPixel.
    palette.bits = 4;
    palette.orientation = 8;
    TiffOptions cmyk16;
    cmyk16.model = TiffOptions::Cmyk;
    cmyk16.bits = 16;
    cmyk16.separate = true;
    TiffOptions jpegTiles;
    jpegTiles.jpegYCbCr = true;
    jpegTiles.tiled = true;
    TiffOptions g4;
    g4.model = TiffOptions::Grey;
    // Compression 4 is CCITT Group 4, which codes only black and white, so it needs one bit a
    // sample.
    g4.bits = 1;
    g4.compression = 4;
    JxlOptions jxlAnimation;
    jxlAnimation.animation = true;
    GifOptions frame;
    frame.interlace = true;
    // The frame ends at 68 by 54, inside the 88 by 84 canvas, so part of the canvas is left
    // uncovered on every side.
    frame.left = 8, frame.top = 4, frame.frameWidth = 60, frame.frameHeight = 50;
    frame.transparent = 1;
    frame.secondFrame = true;
    HeifOptions avif;
    avif.avif = true;
    avif.quality = 50;
    HeifOptions heic;
    heic.quality = 50;
    // Copied from heic, as clap is below, so heic's quality must be set before this line.
    HeifOptions deepTurned = heic;
    deepTurned.bits = 10;
    deepTurned.orientation = 5;
    HeifOptions clap = heic;
    // Goes with the w + 1 and h + 1 in the table: 89 by 85, the one seed of odd size.
    clap.gridForPadding = false;
    clap.orientation = 6;
    HeifGridOptions grid;
    // 88 by 84 needs two tiles of 48 each way; they cover 96 by 96, so the right and bottom tiles
    // are used only in part.
    grid.tileWidth = grid.tileHeight = 48;
    grid.quarterTurns = 1;
    JxlOptions jxl;
    jxl.alpha = alpha;
    jxl.orientation = 5;
    JxlOptions jxlLossy;
    jxlLossy.lossless = false;
    // The braced option lists in the table are positional, so they depend on the field order of
    // the option types in the support headers. In turned.jpg, for one, the 6 is the orientation
    // only because three flags stand between it and the quality; a field added in the middle would
    // change what the seeds hold.
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
    } kSeeds[] = {
        {"baseline.jpg", makeJpeg(w, h, positionPixel, {75})},
        {"progressive.jpg", makeJpeg(w, h, positionPixel, {75, true})},
        {"grey.jpg", makeJpeg(w, h, positionPixel, {75, false, true})},
        {"cmyk.jpg", makeJpeg(w, h, positionPixel, {75, false, false, true})},
        {"turned.jpg", makeJpeg(w, h, positionPixel, {75, false, false, false, 6})},
        {"turned-mm.jpg", makeJpeg(w, h, positionPixel, {75, false, false, false, 7, true})},
        {"444.jpg", makeJpeg(w, h, positionPixel, {75, false, false, false, 0, false, 1, 1})},
        {"rgb8.png", makePng(w, h, positionPixel)},
        {"rgb16.png", makePng(w, h, positionPixel, {PngOptions::Rgb, 16})},
        {"rgba.png", makePng(w, h, positionPixel, {PngOptions::RgbAlpha, 8})},
        {"grey2.png", makePng(w, h, positionPixel, {PngOptions::Grey, 2})},
        {"grey-alpha16.png", makePng(w, h, positionPixel, {PngOptions::GreyAlpha, 16})},
        {"palette-trns.png", makePng(w, h, few, {PngOptions::Palette, 8, false, true})},
        {"palette4.png", makePng(w, h, few, {PngOptions::Palette, 4})},
        {"interlaced.png", makePng(w, h, positionPixel, {PngOptions::Rgb, 8, true})},
        {"palette8.bmp", makeBmpDepth(w, h, few, {8})},
        {"rgb32.bmp", makeBmpDepth(w, h, positionPixel, {32})},
        {"fields32.bmp", makeBmpDepth(w, h, positionPixel, {32, true, 0x3FF00000, 0x000FFC00, 0x000003FF, true})},
        {"alpha-v5.bmp", makeBmpDepth(w, h, positionPixel, {32, true, 0x00FF0000, 0x0000FF00, 0x000000FF, false, 124, 0xFF000000, false, alpha})},
        {"alpha-fields6.bmp", makeBmpDepth(w, h, positionPixel, {32, true, 0x00FF0000, 0x0000FF00, 0x000000FF, true, 40, 0xC0000000, true, alpha})},
        {"alpha-plain-v4.bmp", makeBmpDepth(w, h, positionPixel, {32, false, 0x00FF0000, 0x0000FF00, 0x000000FF, false, 108, 0xFF000000, false, alpha})},
        {"lossy.webp", makeWebp(w, h, positionPixel)},
        {"lossless-alpha-turned.webp", makeWebp(w, h, positionPixel, lossless)},
        {"animated.webp", makeWebp(w, h, positionPixel, animation)},
        {"strips.tif", makeTiff(w, h, positionPixel)},
        {"tiles-lzw-alpha.tif", makeTiff(w, h, positionPixel, tiles)},
        {"palette4-turned.tif", makeTiff(w, h, few, palette)},
        {"cmyk16-planes.tif", makeTiff(w, h, positionPixel, cmyk16)},
        {"jpeg-ycbcr-tiles.tif", makeTiff(w, h, positionPixel, jpegTiles)},
        {"grey1-g4.tif", makeTiff(w, h, positionPixel, g4)},
        {"plain.gif", makeGif(w, h, few)},
        {"frame-interlaced.gif", makeGif(w, h, few, frame)},
        {"q50.heic", makeHeif(w, h, positionPixel, heic)},
        {"q50.avif", makeHeif(w, h, positionPixel, avif)},
        {"10-bit-turned.heic", makeHeif(w, h, positionPixel, deepTurned)},
        {"clap-turned.heic", makeHeif(w + 1, h + 1, positionPixel, clap)},
        {"grid-turned.heic", makeHeifGrid(w, h, positionPixel, grid).file},
        {"lossless-alpha-turned.jxl", makeJxl(w, h, positionPixel, jxl)},
        {"lossy.jxl", makeJxl(w, h, positionPixel, jxlLossy)},
        {"animated.jxl", makeJxl(w, h, positionPixel, jxlAnimation)},
    };
    // The name is the whole path inside the directory, so each one in the table has to be
    // different.
    for (const auto& s : kSeeds) writeFile(dir + "/" + s.name, s.bytes);
    return 0;
}
