// Writes a benchmark corpus: COUNT 24-bit BMP images with smooth gradients, edges and noise so
// that every stage has work. Without a size the images are photos of realistic sizes, from
// 640 x 480 to 2560 x 1920; with WIDTH and HEIGHT all of them have that size (thumbnails, web
// pictures). The noise generator runs on from file to file, so no two files share their
// pixels, and every file is written in full (no links), as a real collection would be.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: make_corpus DIR COUNT [WIDTH HEIGHT]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int count = std::atoi(argv[2]);
    const unsigned kSizes[][2] = {{640, 480},   {800, 600},   {1024, 768},  {1280, 960},
                                  {1600, 1200}, {1920, 1440}, {2048, 1536}, {2560, 1920}};
    const unsigned fixedW = argc == 5 ? unsigned(std::atoi(argv[3])) : 0;
    const unsigned fixedH = argc == 5 ? unsigned(std::atoi(argv[4])) : 0;
    if (argc == 5 && (fixedW == 0 || fixedH == 0)) {
        std::fprintf(stderr, "make_corpus: WIDTH and HEIGHT must be positive\n");
        return 2;
    }
    std::uint32_t state = 12345;
    for (int i = 0; i < count; ++i) {
        const unsigned w = fixedW ? fixedW : kSizes[i % 8][0], h = fixedH ? fixedH : kSizes[i % 8][1];
        const unsigned rowBytes = (w * 3 + 3) / 4 * 4;
        unsigned char header[54] = {'B', 'M'};
        auto put32 = [&](int at, std::uint32_t v) {
            for (int k = 0; k < 4; ++k) header[at + k] = (v >> (8 * k)) & 0xff;
        };
        put32(2, 54 + rowBytes * h);
        put32(10, 54);
        put32(14, 40);
        put32(18, w);
        put32(22, h);
        header[26] = 1;
        header[28] = 24;
        put32(34, rowBytes * h);
        char name[64];
        std::snprintf(name, sizeof name, count > 10000 ? "/img%05d.bmp" : "/img%04d.bmp", i);
        std::FILE* f = std::fopen((dir + name).c_str(), "wb");
        if (!f) {
            std::perror(name);
            return 1;
        }
        std::fwrite(header, 1, sizeof header, f);
        std::vector<unsigned char> row(rowBytes, 0);
        // Small pictures get bands in proportion, so they have edges too; photos keep the
        // corpus they always had.
        const unsigned bandW = fixedW ? w / 7 + 1 : 97, bandH = fixedH ? h / 8 + 1 : 61;
        for (unsigned y = 0; y < h; ++y) {
            for (unsigned x = 0; x < w; ++x) {
                state = state * 1664525u + 1013904223u;
                const unsigned noise = state >> 28;
                const bool band = ((x + i * 37) / bandW + (y / bandH)) % 5 == 0;
                row[3 * x] = (unsigned char)(band ? 30 + noise : (x * 255 / w + noise));
                row[3 * x + 1] = (unsigned char)((y * 255 / h + i * 11 + noise) & 255);
                row[3 * x + 2] = (unsigned char)(band ? 220 - noise : ((x + y) * 128 / (w + h) + 60 + noise));
            }
            std::fwrite(row.data(), 1, rowBytes, f);
        }
        if (std::fclose(f) != 0) {
            std::perror(name);
            return 1;
        }
    }
    return 0;
}
