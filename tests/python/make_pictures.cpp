// Writes the Python tests' collection with the same libraries the decoders read:
//   make_pictures DIR
// JPEGs (baseline, progressive, turned by EXIF), PNGs (RGB, RGBA), a BMP, a byte copy, a
// picture too small to describe, a cut-short JPEG, a name that is not UTF-8 and a file that is
// not a picture.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "support/bmp_writer.h"
#include "support/picture_writer.h"

namespace {

PixelFn scene(unsigned seed)
{
    return [seed](unsigned x, unsigned y) {
        const unsigned band = (x / (17 + seed) + y / (11 + seed)) % 4;
        return Bgr{static_cast<unsigned char>((x * (3 + seed) + y) % 256),
                   static_cast<unsigned char>((y * 5 + band * 60) % 256),
                   static_cast<unsigned char>((x + y * seed + band * 40) % 256)};
    };
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_pictures DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/nested").c_str(), 0755);
    const auto jpeg = makeJpeg(240, 180, scene(1));
    writeFile(dir + "/a.jpg", jpeg);
    writeFile(dir + "/copy of a.jpg", jpeg);
    JpegOptions progressive;
    progressive.progressive = true;
    progressive.quality = 75;
    writeFile(dir + "/b.jpg", makeJpeg(320, 240, scene(2), progressive));
    JpegOptions turned;
    turned.orientation = 6;
    writeFile(dir + "/turned.jpg", makeJpeg(200, 160, scene(3), turned));
    writeFile(dir + "/c.png", makePng(256, 176, scene(4)));
    PngOptions alpha;
    alpha.colour = PngOptions::RgbAlpha;
    writeFile(dir + "/nested/alpha.png", makePng(180, 180, scene(5), alpha));
    writeFile(dir + "/d.bmp", makeBmp(200, 200, scene(6)));
    writeFile(dir + "/caf\xe9.png", makePng(160, 160, scene(7)));
    writeFile(dir + "/tiny.png", makePng(60, 60, scene(8)));
    auto cut = makeJpeg(300, 200, scene(9));
    cut.resize(cut.size() / 3);
    writeFile(dir + "/cut.jpg", cut);
    writeFile(dir + "/notes.txt", {'n', 'o', 't', 'e', '\n'});   // not a picture
    return 0;
}
