/*
 * Builds BMP files in memory, writes them to disk and works out the pixels a reader should keep
 * from them. A test hands the same pixel function to makeBmp and expectedKeptPixels, so both sides
 * of its comparison share one source. Temporary directories give the files, and copies of
 * programs, a place that goes away with its TempDir.
 */
#include "support/bmp_writer.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace {
// Low byte first, as BMP stores its numbers. The caller must have sized the buffer already.
void put16(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v)
{
    out[at] = v & 0xff;
    out[at + 1] = (v >> 8) & 0xff;
}
void put32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out[at + i] = (v >> (8 * i)) & 0xff;
}
}  // namespace

std::vector<unsigned char> makeBmp(unsigned width, unsigned height, const PixelFn& pixel, const BmpOptions& o)
{
    // Rows are padded to a multiple of 4 bytes: width 5 gives 15 bytes, stored as 16.
    const std::size_t rowBytes = (std::size_t(width) * 3 + 3) / 4 * 4;
    const std::size_t offset = 14 + o.infoHeaderBytes;
    std::vector<unsigned char> out(offset + rowBytes * height, 0);
    put16(out, 0, o.type);
    put32(out, 2, std::uint32_t(out.size()));
    put32(out, 10, std::uint32_t(offset));
    put32(out, 14, o.infoHeaderBytes);
    // The stored sizes change only the header; the buffer and the pixel loops keep to width and
    // height. A negative value keeps its two's complement bits.
    put32(out, 18, std::uint32_t(o.storedWidth ? o.storedWidth : std::int32_t(width)));
    const bool topDown = o.storedHeight < 0;
    put32(out, 22, std::uint32_t(o.storedHeight ? o.storedHeight : std::int32_t(height)));
    put16(out, 26, 1);
    put16(out, 28, o.bitCount);
    put32(out, 30, o.compression);
    put32(out, 34, std::uint32_t(rowBytes * height));
    // Bytes of a longer header that a careless reader would take for pixels.
    for (std::size_t i = 54; i < offset; ++i) out[i] = 0xA5;
    for (unsigned fileRow = 0; fileRow < height; ++fileRow) {
        // With height 3, a bottom-up file's row 0 holds picture row 2.
        const unsigned y = topDown ? fileRow : height - 1 - fileRow;
        unsigned char* row = &out[offset + fileRow * rowBytes];
        for (unsigned x = 0; x < width; ++x) {
            const Bgr p = pixel(x, y);
            row[3 * x] = p.b;
            row[3 * x + 1] = p.g;
            row[3 * x + 2] = p.r;
        }
        for (std::size_t i = std::size_t(width) * 3; i < rowBytes; ++i) row[i] = 0xEE;   // padding
    }
    // The size field was written before this cut, so it still gives the full length. Zero leaves
    // an empty file.
    if (o.truncateTo >= 0) out.resize(std::size_t(o.truncateTo));
    return out;
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    // A failed open makes this write do nothing, and the check below catches both cases.
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

Bgr positionPixel(unsigned x, unsigned y)
{
    return {static_cast<unsigned char>(x * 7 + y), static_cast<unsigned char>(y * 13 + (x >> 3)),
            static_cast<unsigned char>((x ^ y) + 3)};
}

Bgr tinted(unsigned x, unsigned y, unsigned seed)
{
    // Red is 20 or 220 in cells of 13 by 17 pixels, and a seed of other parity swaps the two.
    return {static_cast<unsigned char>(x * (seed % 7 + 1) + y), static_cast<unsigned char>((x / 9) * 40 + y / 5 + seed),
            static_cast<unsigned char>(((x / 13 + y / 17 + seed) % 2) * 200 + 20)};
}

std::vector<unsigned char> expectedKeptPixels(unsigned width, unsigned height, const PixelFn& pixel)
{
    // A width of 200 keeps 160; a side under 80 keeps nothing, so the result is empty.
    const unsigned kw = width - width % 80, kh = height - height % 80;
    std::vector<unsigned char> out;
    out.reserve(std::size_t(kw) * kh * 3);
    for (unsigned y = 0; y < kh; ++y)
        for (unsigned x = 0; x < kw; ++x) {
            const Bgr p = pixel(x, y);
            out.push_back(p.b);
            out.push_back(p.g);
            out.push_back(p.r);
        }
    return out;
}

TempDir::TempDir()
{
    // A name nobody else has: create_directory fails on one that exists.
    std::random_device seed;
    std::mt19937_64 pick(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto dir = std::filesystem::temp_directory_path() / ("cedd-test-" + std::to_string(pick() % 1000000000));
        // False means the directory exists and another number is tried; other errors throw.
        if (std::filesystem::create_directory(dir)) {
            // Without a trailing separator, as the tests join names to it.
            path = dir.string();
            return;
        }
    }
    throw std::runtime_error("no temporary directory");
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ignored);
}

std::string copyForAnyUser(const TempDir& dir, const std::string& program)
{
    namespace fs = std::filesystem;
    const std::string copy = (fs::path(dir.path) / fs::path(program).filename()).string();
    // Programs with the same file name share one copy, the later replacing the earlier.
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy;
}
