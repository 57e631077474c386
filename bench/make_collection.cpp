// Writes the index benchmark's collection: photo-like pictures as baseline and progressive
// JPEGs (some of 12 MP), PNGs and 24-bit BMPs, in folders as a camera import leaves them.
//   make_collection DIR SCALE
// SCALE 1 is the full set (about 140 files); every count is multiplied by it.
// Also: make_collection --links DIR COUNT FILE: COUNT hard links to FILE in DIR (a collection
// of many files that costs no disk); make_collection --mixed DIR SCALE: a third JPEGs, the rest
// WebP, TIFF, GIF, HEIC, AVIF and JPEG XL (some of 12 MP), written by their libraries.
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/format_writer.h"

namespace {

// Smooth gradients, a few edges and a little noise: something like a photo for a coder.
std::vector<unsigned char> picture(unsigned w, unsigned h, unsigned seed)
{
    // Three bytes a pixel, red first, rows from the top with no padding between them; the writers
    // below index the buffer by this layout. Widening to size_t first keeps the product from being
    // computed in unsigned.
    std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
    // The seed alone fixes the noise, and unsigned arithmetic wraps, so the same size and seed
    // give the same picture on every run.
    std::uint32_t noise = seed * 2654435761u + 1;
    // The seed also varies the pattern: fx runs from 3 to 7 and fy from 2 to 4.
    const double fx = 3.0 + seed % 5, fy = 2.0 + seed % 3;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const double u = double(x) / w, v = double(y) / h;
            noise = noise * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the noise added to a channel lies between -8 and
            // 7.
            const int n = int(noise >> 28) - 8;
            // Cells of a checkerboard, whose borders are the hard edges. With fx 3 and fy 2, the
            // point u = 0.5, v = 0.5 gives 1 + 1, which is even and so lit; v = 0.25 gives 1 + 0,
            // which is not.
            const bool edge = (int(u * fx) + int(v * fy)) % 2 == 0;
            unsigned char* p = &rgb[(std::size_t(y) * w + x) * 3];
            // Red can reach 128 + 100 + 7 + 30 = 265, and blue below can fall to 0 - 8 - 40 = -48;
            // without the clamp the cast would wrap these to the opposite end of the range.
            p[0] = (unsigned char)std::clamp(int(128 + 100 * std::sin(6.28 * u * fx)) + n + (edge ? 30 : 0), 0, 255);
            p[1] = (unsigned char)std::clamp(int(128 + 90 * std::cos(6.28 * v * fy)) + n, 0, 255);
            p[2] = (unsigned char)std::clamp(int(255 * u * v) + n - (edge ? 40 : 0), 0, 255);
        }
    return rgb;
}

// Feeds the drawn picture to libjpeg a row at a time at quality 90. An unopenable file ends the
// program, as does a fatal libjpeg error, through the standard error handler.
void writeJpeg(const std::string& path, unsigned w, unsigned h, unsigned seed, bool progressive)
{
    const std::vector<unsigned char> rgb = picture(w, h, seed);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::perror(path.c_str()), std::exit(1);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    // Must follow jpeg_set_defaults, which would otherwise reset the scan script to a single
    // sequential scan.
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    // The library advances next_scanline itself as it accepts rows, so the loop needs no counter
    // of its own.
    while (c.next_scanline < h) {
        JSAMPROW row = const_cast<unsigned char*>(&rgb[std::size_t(c.next_scanline) * w * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Writes out what is still buffered, so it has to come before the file is closed.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

void writePng(const std::string& path, unsigned w, unsigned h, unsigned seed)
{
    const std::vector<unsigned char> rgb = picture(w, h, seed);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::perror(path.c_str()), std::exit(1);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, which then returns nonzero and ends
    // the program. It has to be set before the first call that writes.
    if (setjmp(png_jmpbuf(png))) std::fprintf(stderr, "png write failed\n"), std::exit(1);
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned y = 0; y < h; ++y) png_write_row(png, &rgb[std::size_t(y) * w * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Builds the whole file in memory, header and rows, and writes it in one go.
void writeBmp(const std::string& path, unsigned w, unsigned h, unsigned seed)
{
    const std::vector<unsigned char> rgb = picture(w, h, seed);
    // BMP rows are padded to a multiple of four bytes: a width of 1022 gives 3066 bytes, rounded
    // up to 3068. The padding stays zero from the vector's initialisation.
    const unsigned stride = (w * 3 + 3) & ~3u;
    std::vector<unsigned char> file(54 + std::size_t(stride) * h);
    // Stores the low bytes of v, least significant first, as BMP fields require whatever the
    // machine's byte order.
    auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int b = 0; b < bytes; ++b) file[at + b] = (unsigned char)(v >> (8 * b));
    };
    // 19778 is 0x4D42, stored as the letters BM. Pixels start at 54, after a 14-byte file header
    // and a 40-byte info header; fields not set here stay zero, which for the compression field
    // means none.
    put(0, 19778, 2), put(2, std::uint32_t(file.size()), 4), put(10, 54, 4), put(14, 40, 4);
    put(18, w, 4), put(22, h, 4), put(26, 1, 2), put(28, 24, 2);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            // A positive height means the bottom row comes first in the file, so file row 0 takes
            // picture row h - 1. The channels are swapped to blue, green, red.
            const unsigned char* p = &rgb[(std::size_t(h - 1 - y) * w + x) * 3];
            unsigned char* q = &file[54 + std::size_t(y) * stride + 3 * x];
            q[0] = p[2], q[1] = p[1], q[2] = p[0];
        }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size()) std::perror(path.c_str()), std::exit(1);
    std::fclose(f);
}

}  // namespace

// The mixed collection: a third JPEGs, the rest spread over the other formats.
void writeMixed(const std::filesystem::path& dir, int scale)
{
    struct Set {
        const char* folder;
        int count;
        unsigned w, h;
        const char* extension;
    };
    const Set sets[] = {
        {"jpeg-12mp", 4, 4032, 3024, "jpg"}, {"jpeg", 16, 1920, 1080, "jpg"},  {"webp-12mp", 2, 4032, 3024, "webp"},
        {"webp", 8, 1920, 1080, "webp"},     {"tiff-12mp", 2, 4032, 3024, "tif"}, {"tiff", 6, 1920, 1080, "tif"},
        {"gif", 6, 1280, 960, "gif"},        {"heic-12mp", 1, 4032, 3024, "heic"}, {"heic", 5, 1920, 1080, "heic"},
        {"avif", 4, 1280, 960, "avif"},      {"jxl-12mp", 1, 4032, 3024, "jxl"},  {"jxl", 5, 1920, 1080, "jxl"},
    };
    // Far from the plain set's seeds, which run from 1 to 144 at SCALE 1, so there the two
    // collections draw from different seeds.
    unsigned seed = 1000;
    for (const Set& s : sets) {
        std::filesystem::create_directories(dir / s.folder);
        for (int i = 0; i < s.count * scale; ++i, ++seed) {
            const std::string path = (dir / s.folder / ("P" + std::to_string(1000 + i) + "." + s.extension)).string();
            const std::string ext = s.extension;
            if (ext == "jpg") {
                // writeJpeg draws its own picture, so this branch leaves before one is drawn here;
                // continue still advances both i and seed.
                writeJpeg(path, s.w, s.h, seed, false);
                continue;
            }
            const std::vector<unsigned char> rgb = picture(s.w, s.h, seed);
            const unsigned w = s.w;
            // Holds a reference to rgb, so it may be used only within this iteration.
            const PixelFn pixel = [&rgb, w](unsigned x, unsigned y) {
                const unsigned char* p = &rgb[(std::size_t(y) * w + x) * 3];
                return Bgr{p[2], p[1], p[0]};
            };
            // A GIF holds 256 colours: the picture's top three bits of red and green, two of blue.
            const PixelFn fewer = [&pixel](unsigned x, unsigned y) {
                const Bgr p = pixel(x, y);
                // Eight reds, eight greens and four blues make at most 256 colours. A value of 183
                // becomes 160 in red or green and 128 in blue.
                return Bgr{static_cast<unsigned char>(p.b & 0xC0), static_cast<unsigned char>(p.g & 0xE0),
                           static_cast<unsigned char>(p.r & 0xE0)};
            };
            // Each extension in the table other than jpg needs a branch below that fills this: if
            // it stayed empty, the write would still succeed and leave an empty file.
            std::vector<unsigned char> bytes;
            if (ext == "webp") {
                WebpOptions o;
                o.quality = 85;
                bytes = makeWebp(s.w, s.h, pixel, o);
            }
            if (ext == "tif") {
                TiffOptions o;
                o.compression = 5;   // LZW
                o.rowsPerStrip = 16;
                bytes = makeTiff(s.w, s.h, pixel, o);
            }
            if (ext == "gif") bytes = makeGif(s.w, s.h, fewer);
            if (ext == "heic" || ext == "avif") {
                HeifOptions o;
                o.avif = ext == "avif";
                o.quality = 80;
                bytes = makeHeif(s.w, s.h, pixel, o);
            }
            if (ext == "jxl") {
                JxlOptions o;
                o.lossless = false;
                bytes = makeJxl(s.w, s.h, pixel, o);
            }
            std::FILE* f = std::fopen(path.c_str(), "wb");
            if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::perror(path.c_str()), std::exit(1);
            std::fclose(f);
        }
    }
}

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    if (argc == 4 && std::string(argv[1]) == "--mixed") {
        // atoi gives 0 for text that is not a number, so such a scale, like zero or a negative
        // one, counts as 1.
        writeMixed(argv[2], std::max(1, std::atoi(argv[3])));
        return 0;
    }
    if (argc == 5 && std::string(argv[1]) == "--links") {
        const fs::path dir = argv[2];
        const long count = std::atol(argv[3]);
        // A file system limits the links of one file (65,000 on ext4): a fresh copy then.
        fs::path source = argv[4];
        int copies = 0;
        // Folders of a thousand, as cameras and phones number them.
        for (long i = 0; i < count; ++i) {
            const fs::path sub = dir / ("d" + std::to_string(i / 1000));
            if (i % 1000 == 0) fs::create_directories(sub);
            const fs::path link = sub / ("IMG_" + std::to_string(i) + ".bmp");
            // A link that already exists counts as done, so a run that was interrupted can be
            // repeated over the same folder.
            if (::link(source.c_str(), link.c_str()) == 0 || errno == EEXIST) continue;
            if (errno != EMLINK) std::perror(link.c_str()), std::exit(1);
            // The copy lies beside FILE under a numbered name, such as FILE.1, and serves as the
            // source until it too is full.
            const fs::path copy = source.string() + "." + std::to_string(++copies);
            fs::copy_file(argv[4], copy, fs::copy_options::overwrite_existing);
            source = copy;
            // Retries the same number with the new source, so no link is skipped. With a limit of
            // 65,000 and FILE's own name counting as one, i = 64999 is the first refused and the
            // first linked to the copy.
            --i;
        }
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_collection DIR SCALE | make_collection --links DIR COUNT FILE\n");
        return 2;
    }
    const fs::path dir = argv[1];
    const int scale = std::max(1, std::atoi(argv[2]));
    struct Set {
        const char* folder;
        int count;
        unsigned w, h;
        char kind;   // b baseline JPEG, p progressive JPEG, n PNG, m BMP
    };
    const Set sets[] = {
        {"camera", 6, 4032, 3024, 'b'},   {"camera-progressive", 3, 4032, 3024, 'p'},
        {"phone", 40, 1920, 1080, 'b'},   {"web-progressive", 30, 1280, 960, 'p'},
        {"screenshots", 25, 1600, 900, 'n'}, {"scans", 10, 1024, 768, 'm'},
        {"thumbs", 30, 320, 240, 'b'},
    };
    // Runs on across the folders, so no two pictures of a set share a seed.
    unsigned seed = 1;
    for (const Set& s : sets) {
        fs::create_directories(dir / s.folder);
        for (int i = 0; i < s.count * scale; ++i, ++seed) {
            const std::string base = (dir / s.folder / ("P" + std::to_string(1000 + i))).string();
            switch (s.kind) {
            case 'b': writeJpeg(base + ".jpg", s.w, s.h, seed, false); break;
            // The upper-case extension puts both spellings in the collection; a case-sensitive
            // match on .jpg would miss these files.
            case 'p': writeJpeg(base + ".JPG", s.w, s.h, seed, true); break;
            case 'n': writePng(base + ".png", s.w, s.h, seed); break;
            case 'm': writeBmp(base + ".bmp", s.w, s.h, seed); break;
            }
        }
    }
    return 0;
}
