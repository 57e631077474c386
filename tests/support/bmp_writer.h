#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

struct Bgr {
    unsigned char b, g, r;
};

// Colour of picture pixel (x, y), counted from the top-left.
using PixelFn = std::function<Bgr(unsigned x, unsigned y)>;

// How a fixture file departs from a plain bottom-up 24-bit BMP.
struct BmpOptions {
    std::uint16_t type = 19778;
    std::uint16_t bitCount = 24;
    std::uint32_t compression = 0;
    std::uint32_t infoHeaderBytes = 40;   // 108 or 124 for the longer headers
    std::int32_t storedHeight = 0;        // 0: the height; negative for a top-down file
    std::int32_t storedWidth = 0;         // 0: the width
    std::int64_t truncateTo = -1;         // keep only this many bytes of the file
};

std::vector<unsigned char> makeBmp(unsigned width, unsigned height, const PixelFn& pixel,
                                   const BmpOptions& options = {});
void writeFile(const std::string& path, const std::vector<unsigned char>& bytes);

// A picture whose every byte tells where it came from, so a misplaced row or column shows.
Bgr positionPixel(unsigned x, unsigned y);
// A picture of its own for each seed: different levels for different seeds.
Bgr tinted(unsigned x, unsigned y, unsigned seed);

// Kept pixels as the reader must store them: top-left region of multiples of 80, top row first.
std::vector<unsigned char> expectedKeptPixels(unsigned width, unsigned height, const PixelFn& pixel);

// A fresh empty directory, removed with its contents at destruction.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
    std::string file(const std::string& name) const { return path + platform::kPathSeparator + name; }
};

// A copy of the program at PROGRAM in DIR, runnable by any user: tests that run a program as
// another user cannot count on reaching the build directory (a checkout below a directory only
// its owner may enter, as mktemp -d makes). Returns the copy's path.
std::string copyForAnyUser(const TempDir& dir, const std::string& program);
