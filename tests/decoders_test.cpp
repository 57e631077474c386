#include "collection/decoders/decode.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "device/runtime_host.h"
#include "driver/image_pipeline.h"
#include "engine/workspace.h"
#include "image/bitmap_image.h"
#include "support/bmp_writer.h"
#include "support/socket_file.h"
#include "support/descriptor_limit.h"
#include "support/picture_writer.h"
#include "support/run_capture.h"

namespace {

using Sums = std::vector<int>;

// Channel sums over the 80 x 80 sub-blocks of the top-left area whose sides are multiples of
// 80, counted the plain way: pixel by pixel. Channel 0 is red.
Sums expectedSums(unsigned width, unsigned height, const PixelFn& pixel)
{
    const unsigned bw = width / 80, bh = height / 80;
    Sums sums(kSubBlockSumCount, 0);
    for (unsigned y = 0; y < 80 * bh; ++y)
        for (unsigned x = 0; x < 80 * bw; ++x) {
            const Bgr p = pixel(x, y);
            int* s = &sums[3 * (80 * (y / bh) + x / bw)];
            s[0] += p.r;
            s[1] += p.g;
            s[2] += p.b;
        }
    return sums;
}

struct Decoded {
    DecodeResult result;
    Sums sums;
};

Decoded decodeFile(const std::string& path, DecodeLimits limits = {}, std::uint64_t budget = 1u << 30)
{
    MemoryBudget b(budget);
    ImageDecoder decoder(b, limits);
    Decoded d{{}, Sums(kSubBlockSumCount, -1)};
    d.result = decoder.decode(path, d.sums.data());
    EXPECT_EQ(b.held(), 0u) << "the budget is given back";
    EXPECT_LE(b.peak(), budget);
    return d;
}

// A picture with many colours, so that a misplaced row, column or channel shows.
Bgr busy(unsigned x, unsigned y) { return positionPixel(x, y); }
// At most 256 colours, for palette files.
Bgr fewColours(unsigned x, unsigned y)
{
    const unsigned i = (x / 3 + 7 * (y / 2)) % 200;
    return {static_cast<unsigned char>(i * 5), static_cast<unsigned char>(255 - i), static_cast<unsigned char>(i * 37)};
}

void expectDecoded(const Decoded& d, unsigned width, unsigned height, const Sums& expected)
{
    ASSERT_EQ(d.result.status, DecodeStatus::Decoded) << d.result.reason;
    EXPECT_EQ(d.result.width, width);
    EXPECT_EQ(d.result.height, height);
    EXPECT_EQ(d.result.n, int((width / 80) * (height / 80)));
    for (int i = 0; i < kSubBlockSumCount; ++i)
        ASSERT_EQ(d.sums[i], expected[i]) << "sum " << i << " (sub-block " << i / 3 << ", channel " << i % 3 << ")";
}

// The descriptor levels, through the engine on the host executor.
struct Engine {
    HostRuntime rt;
    Workspace ws;
    Engine() { EXPECT_EQ(prepareWorkspace(rt, ws), 0); }
    ~Engine() { releaseWorkspace(rt, ws); }
    std::vector<int> fromSums(const Sums& sums, int n)
    {
        int levels[kDescriptorBins], status = -1;
        EXPECT_EQ(descriptorFromSums(rt, ws, sums.data(), n, levels, status), DeviceOutcome::Done);
        return {levels, levels + kDescriptorBins};
    }
    // cedd's own road: the BMP reader's kept rows, then the whole launch plan.
    std::vector<int> ceddLine(const std::string& bmp)
    {
        const bitmap_image image(bmp);
        const HostImage h = ImagePipeline::hostImage(image, nullptr);
        int levels[kDescriptorBins], status = -1;
        EXPECT_EQ(computeDescriptor(rt, ws, h, imageGeometry(image.width(), image.height()), levels, status),
                  DeviceOutcome::Done);
        return {levels, levels + kDescriptorBins};
    }
};

TEST(BmpDecoder, EveryDepthGivesThePicturesSums)
{
    const unsigned w = 250, h = 170;   // 10 and 10 pixels beyond the kept area
    const PixelFn pixels[] = {busy, fewColours};
    const struct {
        const char* name;
        BmpDepthOptions options;
        int picture;   // 0 busy, 1 few colours
    } kCases[] = {
        {"24-bit", {24}, 0},
        {"24-bit top-down", {24, false, 0, 0, 0, true}, 0},
        {"32-bit", {32}, 0},
        {"32-bit bit fields", {32, true}, 0},
        {"32-bit bit fields, blue high", {32, true, 0x000000FF, 0x0000FF00, 0x00FF0000}, 0},
        {"32-bit bit fields, 10 bits", {32, true, 0x3FF00000, 0x000FFC00, 0x000003FF}, 0},
        {"8-bit palette", {8}, 1},
        {"8-bit palette top-down", {8, false, 0, 0, 0, true}, 1},
    };
    TempDir dir;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("a.bmp");
        writeFile(path, makeBmpDepth(w, h, pixels[c.picture], c.options));
        expectDecoded(decodeFile(path), w, h, expectedSums(w, h, pixels[c.picture]));
    }
}

TEST(BmpDecoder, ReaderRefusalsBecomeReasons)
{
    TempDir dir;
    std::vector<unsigned char> rle = makeBmpDepth(160, 160, fewColours, {8});
    rle[30] = 1;   // RLE8
    std::vector<unsigned char> sixteen = makeBmp(160, 160, busy);
    sixteen[28] = 16;
    const std::vector<unsigned char> cut = makeBmpDepth(160, 160, busy, {32});
    // An OS/2 file: a 12-byte core header (16-bit sizes), its 24-bit rows from byte 26. Where
    // a longer header has its bit depth lie the first pixels: one a depth the decoder takes.
    std::vector<unsigned char> os2(26 + 160 * 160 * 3, 0);
    const unsigned char core[26] = {'B', 'M', 0x1A, 0x2C, 0x01, 0, 0, 0, 0, 0, 26, 0, 0, 0,
                                    12, 0, 0, 0, 160, 0, 160, 0, 1, 0, 24, 0};
    std::memcpy(os2.data(), core, sizeof core);
    std::vector<unsigned char> os2Like24 = os2;
    os2[28] = 9;
    os2Like24[28] = 24;
    std::vector<unsigned char> badMask = makeBmpDepth(160, 160, busy, {32, true});
    badMask[54] = 0x0F, badMask[55] = 0xF0, badMask[56] = 0x0F, badMask[57] = 0;   // not one run of bits
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        FailKind kind;
        const char* reason;
    } kCases[] = {
        {"RLE", rle, FailKind::Format, "compressed BMP"},
        {"16-bit", sixteen, FailKind::Format, "unsupported BMP bit depth 16"},
        {"truncated", std::vector<unsigned char>(cut.begin(), cut.end() - 700), FailKind::Truncated,
         "truncated: shorter than its header says"},
        {"broken mask", badMask, FailKind::Format, "BMP bit field mask not contiguous"},
        {"OS/2", os2, FailKind::Format, "OS/2 BMP header not supported"},
        {"OS/2 whose pixels look like a depth of 24", os2Like24, FailKind::Format, "OS/2 BMP header not supported"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("a.bmp"), c.bytes);
        const Decoded d = decodeFile(dir.file("a.bmp"));
        EXPECT_EQ(d.result.status, DecodeStatus::Failed);
        EXPECT_EQ(d.result.kind, c.kind);
        EXPECT_EQ(d.result.reason, c.reason);
    }
}

// cedd's reader, asked for nothing new, refuses what it always refused.
TEST(BmpDecoder, CeddsReaderStillRefusesOtherDepths)
{
    TempDir dir;
    writeFile(dir.file("a.bmp"), makeBmpDepth(160, 160, busy, {32}));
    testing::internal::CaptureStderr();
    const bitmap_image image(dir.file("a.bmp"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bitmap_image::load_bitmap() ERROR: bitmap_image - Invalid bit depth 32 expected 24.\n");
    EXPECT_EQ(image.width(), 0u);
}

TEST(Decoders, PictureUnderTheCapGivesCeddsLine)
{
    TempDir dir;
    const unsigned w = 330, h = 250;   // n = 12
    writeFile(dir.file("a.bmp"), makeBmp(w, h, busy));
    writeFile(dir.file("a.png"), makePng(w, h, busy));
    Engine engine;
    const std::vector<int> cedd = engine.ceddLine(dir.file("a.bmp"));
    for (const char* name : {"a.bmp", "a.png"}) {
        SCOPED_TRACE(name);
        const Decoded d = decodeFile(dir.file(name));
        ASSERT_EQ(d.result.status, DecodeStatus::Decoded) << d.result.reason;
        EXPECT_EQ(engine.fromSums(d.sums, d.result.n), cedd);
    }
}

// cedd's own lines for the samples, from the regression file: name -> 144 digits.
std::map<std::string, std::string> regressionLines()
{
    std::map<std::string, std::string> lines;
    std::istringstream in(readText(CEDD_REGRESSION));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 148 && line.compare(144, 4, " -> ") == 0) lines[line.substr(148)] = line.substr(0, 144);
    }
    return lines;
}

TEST(Decoders, TwinsOfTheSamplesGiveCeddsLines)
{
    // The photographs cedd's regression file describes, written again as PNG (8 and 16 bit,
    // interlaced) and as a 32-bit BMP: the same pixels, so exactly cedd's line.
    const std::map<std::string, std::string> cedd = regressionLines();
    ASSERT_EQ(cedd.size(), 3u);
    TempDir dir;
    Engine engine;
    for (const auto& [name, line] : cedd) {
        const bitmap_image sample(std::string(CEDD_SAMPLES) + "/" + name);
        ASSERT_NE(sample.pixel_data(), nullptr) << name;
        const unsigned w = sample.width() - sample.width() % 80, h = sample.height() - sample.height() % 80;
        const PixelFn pixel = [&](unsigned x, unsigned y) {
            const unsigned char* p = sample.row_pointer(y) + 3 * std::size_t(x);
            return Bgr{p[0], p[1], p[2]};
        };
        const struct {
            const char* kind;
            std::vector<unsigned char> bytes;
        } kTwins[] = {
            {"png", makePng(w, h, pixel)},
            {"png16", makePng(w, h, pixel, {PngOptions::Rgb, 16})},
            {"interlaced png", makePng(w, h, pixel, {PngOptions::Rgb, 8, true})},
            {"bmp32", makeBmpDepth(w, h, pixel, {32})},
        };
        for (const auto& twin : kTwins) {
            SCOPED_TRACE(name + " as " + twin.kind);
            writeFile(dir.file("twin"), twin.bytes);
            const Decoded d = decodeFile(dir.file("twin"));
            ASSERT_EQ(d.result.status, DecodeStatus::Decoded) << d.result.reason;
            std::string digits;
            for (const int level : engine.fromSums(d.sums, d.result.n)) digits += char('0' + level);
            EXPECT_EQ(digits, line);
        }
    }
}

TEST(Decoders, PictureOverTheCapIsSummedWhole)
{
    // 2640 x 2560: 33 x 32 = 1056 pixels per sub-block, more than cedd takes.
    TempDir dir;
    const unsigned w = 2640, h = 2575;
    writeFile(dir.file("big.bmp"), makeBmp(w, h, busy));
    const Decoded d = decodeFile(dir.file("big.bmp"));
    expectDecoded(d, w, h, expectedSums(w, h, busy));
    Engine engine;
    const std::vector<int> levels = engine.fromSums(d.sums, d.result.n);
    EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0);
}

TEST(PngDecoder, EveryKindGivesThePicturesSums)
{
    const auto grey = [](unsigned x, unsigned y) {
        const Bgr p = busy(x, y);
        return Bgr{p.g, p.g, p.g};
    };
    // Grey of fewer bits: the top bits, widened again by repeating them.
    const auto greyOf = [&](int bits) {
        return PixelFn([=](unsigned x, unsigned y) {
            const unsigned v = busy(x, y).g >> (8 - bits);
            const unsigned char g = static_cast<unsigned char>(v * 255 / ((1u << bits) - 1));
            return Bgr{g, g, g};
        });
    };
    const struct {
        const char* name;
        PngOptions options;
        PixelFn written, shown;
    } kCases[] = {
        {"RGB 8", {}, busy, busy},
        {"RGB 16 as its 8-bit twin", {PngOptions::Rgb, 16}, busy, busy},
        {"RGBA 8, alpha ignored", {PngOptions::RgbAlpha, 8}, busy, busy},
        {"RGBA 16", {PngOptions::RgbAlpha, 16}, busy, busy},
        {"RGB with a transparent colour", {PngOptions::Rgb, 8, false, true}, busy, busy},
        {"grey 8", {PngOptions::Grey, 8}, grey, grey},
        {"grey 16", {PngOptions::Grey, 16}, grey, grey},
        {"grey 4", {PngOptions::Grey, 4}, grey, greyOf(4)},
        {"grey 2", {PngOptions::Grey, 2}, grey, greyOf(2)},
        {"grey 1", {PngOptions::Grey, 1}, grey, greyOf(1)},
        {"grey and alpha", {PngOptions::GreyAlpha, 8}, grey, grey},
        {"palette 8", {PngOptions::Palette, 8}, fewColours, fewColours},
        {"palette with tRNS, alpha ignored", {PngOptions::Palette, 8, false, true}, fewColours, fewColours},
        {"interlaced RGB", {PngOptions::Rgb, 8, true}, busy, busy},
        {"interlaced palette 16-bit-free", {PngOptions::Palette, 8, true}, fewColours, fewColours},
    };
    TempDir dir;
    const unsigned w = 250, h = 170;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("a.png"), makePng(w, h, c.written, c.options));
        expectDecoded(decodeFile(dir.file("a.png")), w, h, expectedSums(w, h, c.shown));
    }
}

// The EXIF orientations as the standard defines them: shown pixel (x, y) is stored pixel
// (u, v), for a stored picture of w x h.
TEST(JpegDecoder, OrientationTurnsTheDecodedPixels)
{
    TempDir dir;
    const unsigned w = 330, h = 250;   // the crop shows which corner is kept
    for (const bool bigEndian : {false, true}) {
        std::vector<unsigned char> jpeg = makeJpeg(w, h, busy, {90, false, false, false, 1, bigEndian});
        unsigned dw = 0, dh = 0;
        const std::vector<unsigned char> stored = decodeJpegPixels(jpeg, dw, dh);
        ASSERT_EQ(dw, w);
        std::size_t at = 0;
        if (!bigEndian) at = exifOrientationOffset(jpeg);
        else {   // the value's low byte follows the big-endian tag, type, count and high byte
            static const unsigned char kTag[] = {0x01, 0x12, 0x00, 0x03, 0, 0, 0, 1, 0};
            at = std::search(jpeg.begin(), jpeg.end(), std::begin(kTag), std::end(kTag)) - jpeg.begin() + 9;
        }
        Engine engine;
        for (int o = 1; o <= 8; ++o) {
            SCOPED_TRACE("orientation " + std::to_string(o) + (bigEndian ? ", big-endian" : ""));
            jpeg[at] = static_cast<unsigned char>(o);
            writeFile(dir.file("a.jpg"), jpeg);
            const bool turned = o >= 5;
            const unsigned sw = turned ? h : w, sh = turned ? w : h;
            const PixelFn shown = [&](unsigned x, unsigned y) {
                unsigned u, v;
                storedPixelOf(o, x, y, w, h, u, v);
                const unsigned char* p = &stored[3 * (std::size_t(v) * w + u)];
                return Bgr{p[0], p[1], p[2]};
            };
            const Decoded d = decodeFile(dir.file("a.jpg"));
            const Sums expected = expectedSums(sw, sh, shown);
            expectDecoded(d, sw, sh, expected);
            // And so the levels of the turned pixels, through cedd's road.
            std::vector<unsigned char> bmp = makeBmp(sw, sh, shown);
            writeFile(dir.file("turned.bmp"), bmp);
            EXPECT_EQ(engine.fromSums(d.sums, d.result.n), engine.ceddLine(dir.file("turned.bmp")));
        }
    }
}

TEST(JpegDecoder, OrientationFromTheFirstExifSegmentOnly)
{
    // Other APP1 segments (XMP) may come first; a second EXIF segment does not count.
    const auto segment = [](const std::string& body) {
        const std::size_t length = body.size() + 2;
        std::vector<unsigned char> s = {0xFF, 0xE1, static_cast<unsigned char>(length >> 8),
                                        static_cast<unsigned char>(length)};
        s.insert(s.end(), body.begin(), body.end());
        return s;
    };
    const std::vector<unsigned char> xmp = segment(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
    const std::vector<unsigned char> turned = makeJpeg(250, 170, busy, {90, false, false, false, 6});
    const std::vector<unsigned char> later = makeJpeg(250, 170, busy, {90, false, false, false, 3});
    std::vector<unsigned char> file = turned;
    file.insert(file.begin() + 2, xmp.begin(), xmp.end());   // right after SOI
    // The orientation-3 segment of the other file, put right after the first EXIF one.
    // The value sits 40 bytes into its segment, and 8 bytes before its end.
    const std::size_t at = exifOrientationOffset(file) + 8, from = exifOrientationOffset(later) - 40;
    ASSERT_EQ(later[from], 0xFF);
    ASSERT_EQ(later[from + 1], 0xE1);
    const std::size_t length = std::size_t(later[from + 2]) << 8 | later[from + 3];
    file.insert(file.begin() + long(at), later.begin() + long(from), later.begin() + long(from + 2 + length));
    TempDir dir;
    writeFile(dir.file("a.jpg"), file);
    const Decoded d = decodeFile(dir.file("a.jpg"));
    ASSERT_EQ(d.result.status, DecodeStatus::Decoded) << d.result.reason;
    EXPECT_EQ(d.result.width, 170u);   // turned by 6, not 3
    EXPECT_EQ(d.result.height, 250u);
}

TEST(JpegDecoder, KindsGiveTheLibrarysPixels)
{
    const struct {
        const char* name;
        JpegOptions options;
    } kCases[] = {
        {"baseline 4:2:0", {}},
        {"baseline 4:4:4", {95, false, false, false, 0, false, 1, 1}},
        {"baseline 4:2:2", {80, false, false, false, 0, false, 2, 1}},
        {"progressive", {90, true}},
        {"grey", {90, false, true}},
        {"grey progressive", {90, true, true}},
    };
    TempDir dir;
    const unsigned w = 250, h = 170;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> jpeg = makeJpeg(w, h, busy, c.options);
        unsigned dw, dh;
        const std::vector<unsigned char> stored = decodeJpegPixels(jpeg, dw, dh);
        writeFile(dir.file("a.jpg"), jpeg);
        expectDecoded(decodeFile(dir.file("a.jpg")), w, h, expectedSums(w, h, [&](unsigned x, unsigned y) {
                          const unsigned char* p = &stored[3 * (std::size_t(y) * w + x)];
                          return Bgr{p[0], p[1], p[2]};
                      }));
    }
}

// Fine grain over smooth shapes, as a photograph's detail: its files are large enough to be
// decoded in eighths in several pieces at once.
Bgr grainy(unsigned x, unsigned y)
{
    const unsigned grain = (x * 2654435761u ^ y * 40503u) >> 27;
    return {static_cast<unsigned char>((x / 9 + grain) & 255), static_cast<unsigned char>((y / 7 + 3 * grain) & 255),
            static_cast<unsigned char>(((x + y) / 13 + 2 * grain) & 255)};
}

// The same with its red and blue swapped on every other 8 x 8 square: colour edges in the
// middle of each 4:2:0 chroma block, across and down.
Bgr grainyEdges(unsigned x, unsigned y)
{
    const Bgr p = grainy(x, y);
    return (x / 8 + y / 8) % 2 ? Bgr{p.r, p.g, p.b} : p;
}

// Smooth sky over the grain: many blocks to the byte in the first piece, few in the others.
Bgr skyOverGrain(unsigned x, unsigned y)
{
    if (y >= 450) return grainy(x, y);
    return {230, static_cast<unsigned char>(150 + y / 9), static_cast<unsigned char>(100 + x / 24)};
}

// The rows a decoder hands on, each row counted.
struct RowsKept : RowSink {
    RowShape shape;
    std::vector<unsigned char> bgr;
    std::vector<int> given;
    std::uint64_t bytesFor(const RowShape& s) const override { return 3 * std::uint64_t(s.width) * s.height; }
    void begin(const RowShape& s) override
    {
        shape = s;
        bgr.assign(3 * std::size_t(s.width) * s.height, 0);
        given.assign(s.height, 0);
    }
    void row(std::uint32_t v, const unsigned char* p) override
    {
        if (v >= shape.height) return;
        ++given[v];
        std::copy(p, p + 3 * std::size_t(shape.width), &bgr[3 * std::size_t(v) * shape.width]);
    }
    void alpha(std::uint32_t, const unsigned char*) override {}
    void end() override {}
};

struct RowsDecoded {
    DecodeResult result;
    RowsKept rows;
};

// The file's rows for a long side of hint, by the decoder in pieces (where it can) or by the
// library alone.
RowsDecoded decodeRowsOf(const std::string& path, std::uint32_t hint, bool inPieces, std::uint64_t bytes = 1u << 30)
{
    ImageDecoder::setJpegMeansInParallel(inPieces);
    MemoryBudget budget(bytes);
    DecodeLimits limits;
    limits.sums = false;
    RowsDecoded d;
    {
        ImageDecoder decoder(budget, limits);
        d.result = decoder.decodeRows(path, d.rows, hint);
    }
    ImageDecoder::setJpegMeansInParallel(true);
    EXPECT_EQ(budget.held(), 0u) << "the budget is given back";
    return d;
}

// Mean and largest difference of two rows' worth of pixels.
void differences(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, double& mean, int& most)
{
    std::uint64_t sum = 0;
    most = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        sum += std::uint64_t(d);
        most = std::max(most, d);
    }
    mean = a.empty() ? 0.0 : double(sum) / double(a.size());
}

TEST(JpegDecoder, EighthsDecodedInPiecesAreTheLibrarysMeans)
{
    // A block's mean is the library's to the bit, 4:2:2 and 4:4:0 chroma repeated over two
    // pixels as the library repeats it in eighths; the quarters of a 4:2:0 chroma block are
    // rounded otherwise, a few levels apart at most. Colour edges inside the blocks are where
    // chroma placed otherwise than the library places it shows. The sizes leave partial blocks and MCUs
    // at the right and bottom.
    JpegOptions s444, s422, s440, grey, turned;
    s444.hSampling = s444.vSampling = 1;
    s422.vSampling = 1;
    s440.hSampling = 1;
    grey.grey = true;
    turned.orientation = 6;
    const struct {
        const char* name;
        unsigned w, h;
        JpegOptions options;
        bool exact;
        PixelFn pixel = grainy;
    } kCases[] = {
        {"4:4:4", 1203, 901, s444, true},
        {"grey", 1501, 1003, grey, true},
        {"4:2:0", 1203, 901, {}, false},
        {"4:2:0, colour edges inside the blocks", 1203, 901, {}, false, grainyEdges},
        {"4:2:2", 1001, 1203, s422, true},
        {"4:4:0", 1203, 905, s440, true},
        {"4:2:2, colour edges inside the blocks", 1001, 1203, s422, true, grainyEdges},
        {"4:4:0, colour edges inside the blocks", 1203, 905, s440, true, grainyEdges},
        {"4:2:0 turned", 1207, 899, turned, false, grainyEdges},
        {"4:4:4, sky over grain", 1203, 901, s444, true, skyOverGrain},
        {"4:4:4 of a few blocks", 83, 81, s444, true},
    };
    TempDir dir;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> jpeg = makeJpeg(c.w, c.h, c.pixel, c.options);
        if (c.w > 100) ASSERT_GT(jpeg.size(), 3u * 64 * 1024) << "large enough for three pieces or more";
        writeFile(dir.file("a.jpg"), jpeg);
        const std::uint32_t hint = (std::max(c.w, c.h) + 7) / 8;   // decoded in eighths
        const RowsDecoded pieces = decodeRowsOf(dir.file("a.jpg"), hint, true);
        const RowsDecoded library = decodeRowsOf(dir.file("a.jpg"), hint, false);
        ASSERT_EQ(pieces.result.status, DecodeStatus::Decoded) << pieces.result.reason;
        ASSERT_EQ(library.result.status, DecodeStatus::Decoded) << library.result.reason;
        EXPECT_EQ(pieces.rows.shape.width, (c.w + 7) / 8);
        EXPECT_EQ(pieces.rows.shape.height, (c.h + 7) / 8);
        EXPECT_EQ(pieces.rows.shape.width, library.rows.shape.width);
        EXPECT_EQ(pieces.rows.shape.orientation, library.rows.shape.orientation);
        EXPECT_EQ(pieces.result.width, library.result.width);
        EXPECT_EQ(pieces.result.height, library.result.height);
        EXPECT_EQ(std::count(pieces.rows.given.begin(), pieces.rows.given.end(), 1), std::ptrdiff_t(pieces.rows.shape.height))
            << "every row once";
        double mean;
        int most;
        differences(pieces.rows.bgr, library.rows.bgr, mean, most);
        if (c.exact) {
            EXPECT_EQ(most, 0) << "mean difference " << mean;
        } else {
            EXPECT_LT(mean, 0.5);
            EXPECT_LE(most, 6);
        }
    }
}

TEST(JpegDecoder, TheScaleIsTheFewestEighthsThatKeepTheLongSide)
{
    // At the boundary: a long side of 2041 to 2048 is decoded in eighths (256 pixels), one of
    // 2040 would give 255 and is decoded in quarters.
    const struct {
        unsigned w, h;
        std::uint32_t width, height;
    } kCases[] = {{2048, 1536, 256, 192}, {2041, 600, 256, 75}, {2040, 600, 510, 150}, {600, 2041, 75, 256}};
    TempDir dir;
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        writeFile(dir.file("a.jpg"), makeJpeg(c.w, c.h, busy));
        const RowsDecoded d = decodeRowsOf(dir.file("a.jpg"), 256, true);
        ASSERT_EQ(d.result.status, DecodeStatus::Decoded) << d.result.reason;
        EXPECT_EQ(d.rows.shape.width, c.width);
        EXPECT_EQ(d.rows.shape.height, c.height);
        EXPECT_EQ(d.result.width, c.w);
    }
}

TEST(JpegDecoder, ABudgetTooSmallForThePiecesStillDecodesInEighths)
{
    // 2 MiB hold the library's few rows and the sink (1.3 MiB), not the pieces' whole scan
    // besides: the library decodes it alone.
    JpegOptions s444;
    s444.hSampling = s444.vSampling = 1;
    TempDir dir;
    writeFile(dir.file("a.jpg"), makeJpeg(1203, 901, grainy, s444));
    const RowsDecoded small = decodeRowsOf(dir.file("a.jpg"), 151, true, 2u << 20);
    ASSERT_EQ(small.result.status, DecodeStatus::Decoded) << small.result.reason;
    EXPECT_EQ(small.rows.shape.width, 151u);
    EXPECT_TRUE(small.rows.bgr == decodeRowsOf(dir.file("a.jpg"), 151, false).rows.bgr);
}

TEST(JpegDecoder, ABrokenScanDecodedInPiecesGetsTheLibrarysVerdict)
{
    // Whatever is wrong with the data, decoding in pieces gives what the library alone gives:
    // the same refusal and reason, or the same rows (without subsampling, to the bit).
    JpegOptions s444;
    s444.hSampling = s444.vSampling = 1;
    const std::vector<unsigned char> good = makeJpeg(1203, 901, grainy, s444);
    std::size_t scan = 0;   // the first byte after the scan's header
    for (std::size_t i = 0; i + 3 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xDA) {
            scan = i + 2 + std::size_t(good[i + 2] << 8 | good[i + 3]);
            break;
        }
    ASSERT_GT(scan, 0u);
    ASSERT_EQ(good[good.size() - 2], 0xFF);
    ASSERT_EQ(good[good.size() - 1], 0xD9);
    const std::size_t data = good.size() - 2 - scan;
    const auto at = [&](double share) { return scan + std::size_t(double(data) * share); };
    const auto cut = [&](std::size_t end) { return std::vector<unsigned char>(good.begin(), good.begin() + std::ptrdiff_t(end)); };
    const auto flipped = [&](std::size_t i, unsigned char bits) {
        std::vector<unsigned char> v = good;
        v[i] ^= bits;
        return v;
    };
    const auto inserted = [&](std::size_t i, std::vector<unsigned char> bytes) {
        std::vector<unsigned char> v = good;
        v.insert(v.begin() + std::ptrdiff_t(i), bytes.begin(), bytes.end());
        return v;
    };
    std::vector<unsigned char> trailing = good;
    trailing.insert(trailing.end(), 5000, 0xA5);
    const struct {
        const char* name;
        std::vector<unsigned char> file;
    } kCases[] = {
        {"whole", good},
        {"cut in the first piece", cut(at(0.01))},
        {"cut in the middle", cut(at(0.5))},
        {"cut in the last block", cut(at(0.9999))},
        {"without its end marker", cut(good.size() - 2)},
        {"a bit changed early", flipped(at(0.05), 0x04)},
        {"a byte changed in the middle", flipped(at(0.5), 0x5A)},
        {"a byte changed near the end", flipped(at(0.98), 0x21)},
        {"a restart marker in the middle", inserted(at(0.4), {0xFF, 0xD3})},
        {"a table marker in the middle", inserted(at(0.6), {0xFF, 0xC4, 0x00, 0x02})},
        {"a code no table has, inside a piece", inserted(at(0.45), {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00})},
        {"a Huffman table whose codes do not fit their lengths", [&] {
             std::vector<unsigned char> v = good;
             for (std::size_t i = 0; i + 21 < v.size(); ++i)
                 if (v[i] == 0xFF && v[i + 1] == 0xC4) {
                     unsigned char* counts = &v[i + 5];   // of codes of 1 to 16 bits
                     counts[0] = static_cast<unsigned char>(counts[0] + 3);
                     for (int l = 15; l > 0; --l)
                         if (counts[l] >= 3) {
                             counts[l] = static_cast<unsigned char>(counts[l] - 3);
                             break;
                         }
                     break;
                 }
             return v;
         }()},
        {"another marker in place of the end marker", [&] { std::vector<unsigned char> v = good; v.back() = 0xD8; return v; }()},
        {"fill bytes before the end marker", inserted(good.size() - 2, {0xFF, 0xFF, 0xFF})},
        {"zero bytes between the data and its end marker", inserted(good.size() - 2, std::vector<unsigned char>(300, 0))},
        {"bytes after the end marker", trailing},
    };
    TempDir dir;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("a.jpg"), c.file);
        const RowsDecoded pieces = decodeRowsOf(dir.file("a.jpg"), 151, true);
        const RowsDecoded library = decodeRowsOf(dir.file("a.jpg"), 151, false);
        EXPECT_EQ(pieces.result.status, library.result.status);
        EXPECT_EQ(pieces.result.kind, library.result.kind);
        EXPECT_EQ(pieces.result.reason, library.result.reason);
        if (library.result.status == DecodeStatus::Decoded) {
            EXPECT_EQ(pieces.rows.shape.width, 151u);
            EXPECT_TRUE(pieces.rows.bgr == library.rows.bgr) << "the same rows";
            EXPECT_EQ(std::count(pieces.rows.given.begin(), pieces.rows.given.end(), 1), std::ptrdiff_t(pieces.rows.shape.height));
        }
    }
}

// A baseline JPEG written by hand, to make what no encoder writes: Huffman tables of one's
// choosing, DC differences beyond any picture's, 16-bit quantisation steps. Every block is its
// DC difference (diff(block), in the file's block order) and an end of block.
struct HandJpeg {
    unsigned w = 64, h = 64;
    int components = 1;            // 1: grey; 3: YCbCr with the luma sampled hY x vY
    int hY = 1, vY = 1;
    std::uint16_t dcStep = 8;      // the DC quantisation step of every component
    bool sixteenBit = false;       // the quantisation table in 16 bits
    // The DC table: codes of these lengths for categories 0, 1, ... (canonical order);
    // the AC table: one code, the end of block, of acLength bits.
    std::vector<int> dcLengths = {2, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9};
    int acLength = 2;
    std::function<int(std::uint64_t)> diff = [](std::uint64_t) { return 0; };
};

std::vector<unsigned char> writeHandJpeg(const HandJpeg& j)
{
    std::vector<unsigned char> f = {0xFF, 0xD8};
    const auto put16 = [&](unsigned v) {
        f.push_back(static_cast<unsigned char>(v >> 8));
        f.push_back(static_cast<unsigned char>(v));
    };
    // Quantisation table 0, every step dcStep (the AC steps never matter: no AC coefficient).
    f.insert(f.end(), {0xFF, 0xDB});
    put16(j.sixteenBit ? 2 + 1 + 128 : 2 + 1 + 64);
    f.push_back(j.sixteenBit ? 0x10 : 0x00);
    for (int i = 0; i < 64; ++i)
        if (j.sixteenBit) put16(j.dcStep);
        else f.push_back(static_cast<unsigned char>(j.dcStep));
    f.insert(f.end(), {0xFF, 0xC0});
    put16(8 + 3 * unsigned(j.components));
    f.push_back(8);
    put16(j.h);
    put16(j.w);
    f.push_back(static_cast<unsigned char>(j.components));
    for (int c = 0; c < j.components; ++c) {
        f.push_back(static_cast<unsigned char>(c + 1));
        f.push_back(static_cast<unsigned char>(c == 0 ? (j.hY << 4 | j.vY) : 0x11));
        f.push_back(0);
    }
    // The canonical codes of the DC table's lengths (sorted by length already).
    std::vector<std::uint32_t> dcCodes;
    {
        unsigned char bits[16] = {};
        for (int l : j.dcLengths) ++bits[l - 1];
        f.insert(f.end(), {0xFF, 0xC4});
        put16(2 + 17 + unsigned(j.dcLengths.size()));
        f.push_back(0x00);
        f.insert(f.end(), bits, bits + 16);
        for (std::size_t s = 0; s < j.dcLengths.size(); ++s) f.push_back(static_cast<unsigned char>(s));
        std::uint32_t code = 0;
        int length = j.dcLengths.front();
        for (int l : j.dcLengths) {
            code <<= (l - length);
            length = l;
            dcCodes.push_back(code++);
        }
    }
    f.insert(f.end(), {0xFF, 0xC4});
    put16(2 + 17 + 1);
    f.push_back(0x10);
    for (int l = 1; l <= 16; ++l) f.push_back(l == j.acLength ? 1 : 0);
    f.push_back(0x00);   // the end of block, the code of acLength zeros
    f.insert(f.end(), {0xFF, 0xDA});
    put16(6 + 2 * unsigned(j.components));
    f.push_back(static_cast<unsigned char>(j.components));
    for (int c = 0; c < j.components; ++c) {
        f.push_back(static_cast<unsigned char>(c + 1));
        f.push_back(0x00);
    }
    f.insert(f.end(), {0x00, 0x3F, 0x00});
    std::uint64_t acc = 0;
    int held = 0;
    const auto bitsOut = [&](std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc = acc << 1 | ((v >> i) & 1);
            if (++held == 8) {
                const unsigned char b = static_cast<unsigned char>(acc);
                f.push_back(b);
                if (b == 0xFF) f.push_back(0);
                acc = 0;
                held = 0;
            }
        }
    };
    const int perMcu = j.components == 1 ? 1 : j.hY * j.vY + 2;
    const unsigned mw = 8 * unsigned(j.components == 1 ? 1 : j.hY), mh = 8 * unsigned(j.components == 1 ? 1 : j.vY);
    const std::uint64_t blocks = std::uint64_t((j.w + mw - 1) / mw) * ((j.h + mh - 1) / mh) * std::uint64_t(perMcu);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const int d = j.diff(b);
        const int magnitude = d < 0 ? -d : d;
        int s = 0;
        while ((magnitude >> s) != 0) ++s;
        bitsOut(dcCodes[std::size_t(s)], j.dcLengths[std::size_t(s)]);
        if (s) bitsOut(std::uint32_t(d < 0 ? d + (1 << s) - 1 : d), s);
        bitsOut(0, j.acLength);
    }
    if (held) bitsOut(0xFF, 8 - held);
    f.insert(f.end(), {0xFF, 0xD9});
    return f;
}

// The bytes of a file's scan: from the first byte after the scan's header on.
std::size_t scanStart(const std::vector<unsigned char>& f)
{
    for (std::size_t i = 0; i + 3 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == 0xDA) return i + 2 + std::size_t(f[i + 2] << 8 | f[i + 3]);
    return 0;
}

TEST(JpegDecoder, HandMadeScansDecodedInPiecesGetTheLibrarysVerdictAndPixels)
{
    // Data no encoder writes. Bytes of codes no table has after the first blocks: where it
    // reads them ahead, in a large buffer, the library takes them for zeros without a word;
    // read a file piece by piece, it refuses the file at the first that comes at the end of a
    // piece. DC values past what a picture has: the library keeps a coefficient in 16 bits and
    // wraps a sample far from 0..255, where clamping it gives other pixels; so does a step past
    // 32767 taken as a negative 16-bit number. Blocks of 3 bits whose codes never fall into step
    // from another bit.
    HandJpeg garbage;
    garbage.w = garbage.h = 4000;
    garbage.dcLengths = {1, 2};   // of every two bits in a row but 00 or 01, none is a code
    HandJpeg dcPast, dcPast420, bigStep, bigStepAc, neverInStep;
    dcPast.w = 2048, dcPast.h = 1024;
    dcPast.diff = [](std::uint64_t b) { return b % 3 == 0 ? 2047 : 0; };
    dcPast420 = dcPast;
    dcPast420.components = 3, dcPast420.hY = dcPast420.vY = 2;
    dcPast420.diff = [](std::uint64_t b) { return b % 6 >= 4 && b % 12 < 6 ? 2047 : 0; };   // the chroma
    bigStep.w = 2048, bigStep.h = 1024;
    bigStep.sixteenBit = true, bigStep.dcStep = 40000;
    bigStep.diff = [](std::uint64_t b) { return b == 0 ? 1 : 0; };
    neverInStep.w = neverInStep.h = 4096;
    neverInStep.dcLengths = {1, 2};   // all zeros: a block from any bit, its code 000
    const struct {
        const char* name;
        std::vector<unsigned char> file;
        bool exact;
    } kCases[] = {
        {"codes no table has, after a few blocks", [&] {
             std::vector<unsigned char> f = writeHandJpeg(garbage);
             f.resize(scanStart(f) + 100);
             f.insert(f.end(), 2u << 20, 0xFE);
             f.insert(f.end(), {0xFF, 0xD9});
             return f;
         }(), true},
        {"grey DC past 16 bits", writeHandJpeg(dcPast), true},
        {"4:2:0 chroma DC past 16 bits", writeHandJpeg(dcPast420), false},
        {"a 16-bit step of 40000", writeHandJpeg(bigStep), true},
        {"codes that never fall into step", writeHandJpeg(neverInStep), true},
    };
    TempDir dir;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("a.jpg"), c.file);
        const RowsDecoded pieces = decodeRowsOf(dir.file("a.jpg"), 128, true);
        const RowsDecoded library = decodeRowsOf(dir.file("a.jpg"), 128, false);
        EXPECT_EQ(pieces.result.status, library.result.status);
        EXPECT_EQ(pieces.result.reason, library.result.reason);
        if (library.result.status != DecodeStatus::Decoded) continue;
        ASSERT_EQ(pieces.rows.bgr.size(), library.rows.bgr.size());
        double mean;
        int most;
        differences(pieces.rows.bgr, library.rows.bgr, mean, most);
        EXPECT_LE(most, c.exact ? 0 : 6) << "mean difference " << mean;
    }
}

// A minimal PNG: signature, IHDR with the given size, and what follows.
std::vector<unsigned char> pngWithSize(std::uint32_t w, std::uint32_t h)
{
    std::vector<unsigned char> png = makePng(80, 80, busy);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    };
    put32(16, w);
    put32(20, h);
    // The chunk's CRC over its type and data, so that only the size is wrong.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= png[i];
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    put32(29, ~crc);
    return png;
}

// A baseline JPEG whose frame header claims w x h.
std::vector<unsigned char> jpegWithSize(unsigned w, unsigned h)
{
    std::vector<unsigned char> jpeg = makeJpeg(80, 80, busy);
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<unsigned char>(h >> 8), jpeg[i + 6] = static_cast<unsigned char>(h);
            jpeg[i + 7] = static_cast<unsigned char>(w >> 8), jpeg[i + 8] = static_cast<unsigned char>(w);
            return jpeg;
        }
    return {};
}

// A JPEG cut right after its frame header.
std::vector<unsigned char> throughFrameHeader(std::vector<unsigned char> jpeg)
{
    for (std::size_t i = 0; i + 3 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg.resize(i + 2 + std::size_t(jpeg[i + 2] << 8 | jpeg[i + 3]));
            return jpeg;
        }
    return {};
}

TEST(Decoders, HostileAndBrokenFilesAreRefusedWithAReason)
{
    const std::vector<unsigned char> jpeg = makeJpeg(400, 300, busy);
    const std::vector<unsigned char> progressive = makeJpeg(400, 300, busy, {90, true});
    const std::vector<unsigned char> png = makePng(400, 300, busy);
    std::vector<unsigned char> badCrc = png;
    badCrc[badCrc.size() / 2] ^= 0x55;   // inside the image data
    std::vector<unsigned char> garbage(5000);
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 131 + 7);
    std::vector<unsigned char> jpegGarbage = garbage;
    jpegGarbage[0] = 0xFF, jpegGarbage[1] = 0xD8, jpegGarbage[2] = 0xFF;
    std::vector<unsigned char> pngGarbage = garbage;
    std::memcpy(pngGarbage.data(), png.data(), 8);
    const std::vector<unsigned char> pngOf60000 = pngWithSize(60000, 60000);
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        FailKind kind;
        const char* reason;
    } kCases[] = {
        {"JPEG cut in half", {jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2)}, FailKind::Truncated,
         "truncated: premature end of JPEG file"},
        {"progressive JPEG cut", {progressive.begin(), progressive.begin() + long(progressive.size() * 2 / 3)},
         FailKind::Truncated, "truncated: premature end of JPEG file"},
        {"JPEG without its end marker", {jpeg.begin(), jpeg.end() - 2}, FailKind::Truncated,
         "truncated: premature end of JPEG file"},
        {"JPEG header only", {jpeg.begin(), jpeg.begin() + 20}, FailKind::Truncated,
         "truncated: premature end of JPEG file"},
        {"JPEG of 60000 x 60000", jpegWithSize(60000, 60000), FailKind::TooManyPixels,
         "60000 x 60000 pixels, over --max-pixels 400000000"},
        {"JPEG of 0 x 80", jpegWithSize(0, 80), FailKind::Format,
         "not a decodable JPEG: empty JPEG image (DNL not supported)"},
        {"JPEG garbage", jpegGarbage, FailKind::Format, "not a decodable JPEG: unsupported marker type 0x90"},
        {"PNG cut in half", {png.begin(), png.begin() + long(png.size() / 2)}, FailKind::Truncated,
         "truncated: the file ends before the picture does"},
        {"PNG without its end chunk", {png.begin(), png.end() - 12}, FailKind::Truncated,
         "truncated: the file ends before the picture does"},
        {"PNG with a bad CRC", badCrc, FailKind::Format, "not a decodable PNG: bad adaptive filter value"},
        {"PNG of 100000 x 100000", pngWithSize(100000, 100000), FailKind::TooManyPixels,
         "100000 x 100000 pixels, over --max-pixels 400000000"},
        {"PNG of 2^31 - 1 x 2", pngWithSize(0x7fffffff, 2), FailKind::TooManyPixels,
         "2147483647 x 2 pixels, over --max-pixels 400000000"},
        {"PNG of width 0", pngWithSize(0, 100), FailKind::Format, "not a decodable PNG: invalid IHDR data"},
        {"PNG garbage", pngGarbage, FailKind::Format, "not a decodable PNG: [2B][AE][31][B4]: invalid chunk type"},
        // A header claiming too many pixels is refused for them, whatever follows it.
        {"BMP of 2^31 - 1 x 2^31 - 1", makeBmp(80, 80, busy, {19778, 24, 0, 40, 0x7fffffff, 0x7fffffff}),
         FailKind::TooManyPixels, "2147483647 x 2147483647 pixels, over --max-pixels 400000000"},
        {"BMP header of 60000 x 60000 only", makeBmp(80, 80, busy, {19778, 24, 0, 40, 60000, 60000, 54}),
         FailKind::TooManyPixels, "60000 x 60000 pixels, over --max-pixels 400000000"},
        {"JPEG header of 60000 x 60000 only", throughFrameHeader(jpegWithSize(60000, 60000)),
         FailKind::TooManyPixels, "60000 x 60000 pixels, over --max-pixels 400000000"},
        {"PNG header of 60000 x 60000 only", {pngOf60000.begin(), pngOf60000.begin() + 33}, FailKind::TooManyPixels,
         "60000 x 60000 pixels, over --max-pixels 400000000"},
        {"garbage", garbage, FailKind::Format,
         "not a picture this program reads: its first bytes are none of JPEG, PNG, BMP, WebP, TIFF, GIF, HEIF, AVIF "
         "or JPEG XL"},
        {"empty", {}, FailKind::Format, "empty file"},
    };
    TempDir dir;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("x"), c.bytes);
        const Decoded d = decodeFile(dir.file("x"));
        EXPECT_EQ(d.result.status, DecodeStatus::Failed);
        EXPECT_EQ(d.result.kind, c.kind) << d.result.reason;
        EXPECT_EQ(d.result.reason, c.reason);
        EXPECT_EQ(d.result.n, 0);
    }
}

TEST(Decoders, SmallPicturesAreSkippedAndLimitsRefuseBeforeDecoding)
{
    TempDir dir;
    writeFile(dir.file("narrow.png"), makePng(79, 400, busy));
    writeFile(dir.file("low.jpg"), makeJpeg(400, 79, busy));
    writeFile(dir.file("low.bmp"), makeBmp(400, 79, busy));
    // Stored 79 x 400 and turned by its orientation, it is shown 400 x 79.
    std::vector<unsigned char> turned = makeJpeg(79, 400, busy, {90, false, false, false, 6});
    writeFile(dir.file("turned.jpg"), turned);
    // Each is skipped by its shown size: the picture's width and height say which side is short.
    const struct {
        const char* name;
        unsigned width, height;
    } kSkipped[] = {
        {"narrow.png", 79, 400},
        {"low.jpg", 400, 79},
        {"low.bmp", 400, 79},
        {"turned.jpg", 400, 79},
    };
    for (const auto& c : kSkipped) {
        SCOPED_TRACE(c.name);
        const Decoded d = decodeFile(dir.file(c.name));
        EXPECT_EQ(d.result.status, DecodeStatus::Skipped);
        EXPECT_EQ(d.result.reason, "narrower or lower than 80 pixels");
        EXPECT_EQ(d.result.width, c.width);
        EXPECT_EQ(d.result.height, c.height);
    }

    // --max-pixels counts the header's pixels; the budget is never touched for a refusal.
    writeFile(dir.file("a.png"), makePng(200, 100, busy));
    writeFile(dir.file("a.jpg"), makeJpeg(200, 100, busy));
    writeFile(dir.file("a.bmp"), makeBmp(200, 100, busy));
    for (const char* name : {"a.png", "a.jpg", "a.bmp"}) {
        SCOPED_TRACE(name);
        MemoryBudget budget(1u << 30);
        ImageDecoder decoder(budget, DecodeLimits{19999});
        Sums sums(kSubBlockSumCount);
        const DecodeResult r = decoder.decode(dir.file(name), sums.data());
        EXPECT_EQ(r.status, DecodeStatus::Failed);
        EXPECT_EQ(r.kind, FailKind::TooManyPixels);
        EXPECT_EQ(r.reason, "200 x 100 pixels, over --max-pixels 19999");
        EXPECT_EQ(budget.peak(), 0u);
        EXPECT_EQ(decoder.decode(dir.file(name), sums.data()).status, DecodeStatus::Failed);   // and again
        ImageDecoder exact(budget, DecodeLimits{20000});
        EXPECT_EQ(exact.decode(dir.file(name), sums.data()).status, DecodeStatus::Decoded);
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// In a process limited to 1 GB of address space, whether the budget refuses the picture.
bool refusedWithoutTheAddressSpace(const std::string& path)
{
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = 1u << 30;
    setrlimit(RLIMIT_AS, &limit);
    MemoryBudget budget(1u << 20);
    ImageDecoder decoder(budget, DecodeLimits{~std::uint64_t(0)});
    std::vector<int> sums(kSubBlockSumCount);
    return decoder.decode(path, sums.data()).kind == FailKind::OverBudget;
}
#endif

TEST(Decoders, PicturesBeyondWhatTheSumsHoldAreRefused)
{
    // With no pixel limit, a header can still claim more pixels per sub-block than 32-bit block
    // sums hold (4 x 255 n < 2^31): 2,105,376 is the most; one more column of sub-blocks is too many.
    TempDir dir;
    const struct {
        std::uint32_t w, h;
        bool refused;
    } kCases[] = {{80 * 1452, 80 * 1450, true}, {80 * 1451, 80 * 1451, true}, {80 * 2105376, 80, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        writeFile(dir.file("a.png"), pngWithSize(c.w, c.h));
        DecodeLimits limits;
        limits.maxPixels = ~std::uint64_t(0);
        const Decoded d = decodeFile(dir.file("a.png"), limits, 1u << 20);
        EXPECT_EQ(d.result.status, DecodeStatus::Failed);
        if (c.refused) {
            EXPECT_EQ(d.result.kind, FailKind::TooManyPixels);
            EXPECT_EQ(d.result.reason, std::to_string(c.w) + " x " + std::to_string(c.h) +
                                           " pixels, more than a descriptor can sum");
        } else {   // admitted, then refused by the budget its rows need
            EXPECT_EQ(d.result.kind, FailKind::OverBudget) << d.result.reason;
        }
    }
#if !defined(__SANITIZE_ADDRESS__)   // the sanitizer's shadow memory needs the address space
    // The refusal comes before the sums' counters for such rows (2 GB) are made: in a process
    // that cannot have them, it is still the budget that refuses, not a failed allocation.
    writeFile(dir.file("a.png"), pngWithSize(80 * 2105376, 80));
    const std::string path = dir.file("a.png");
    EXPECT_EXIT(std::_Exit(refusedWithoutTheAddressSpace(path) ? 0 : 1), testing::ExitedWithCode(0), "");
#endif
}

TEST(Decoders, WholePictureBuffersNeedTheBudget)
{
    // 1600 x 1200: a whole-image buffer is some megabytes, a row a few kilobytes.
    TempDir dir;
    const unsigned w = 1600, h = 1200;
    writeFile(dir.file("baseline.jpg"), makeJpeg(w, h, busy));
    writeFile(dir.file("progressive.jpg"), makeJpeg(w, h, busy, {90, true}));
    writeFile(dir.file("plain.png"), makePng(w, h, busy));
    writeFile(dir.file("interlaced.png"), makePng(w, h, busy, {PngOptions::Rgb, 8, true}));
    const std::uint64_t small = 4u << 20;   // under the whole picture (5.8 MB as 3-byte pixels)
    const struct {
        const char* name;
        DecodeStatus status;
    } kCases[] = {
        {"baseline.jpg", DecodeStatus::Decoded},
        {"plain.png", DecodeStatus::Decoded},
        {"progressive.jpg", DecodeStatus::Failed},
        {"interlaced.png", DecodeStatus::Failed},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decodeFile(dir.file(c.name), {}, small);
        EXPECT_EQ(d.result.status, c.status) << d.result.reason;
        if (c.status == DecodeStatus::Failed) {
            EXPECT_EQ(d.result.kind, FailKind::OverBudget);
            EXPECT_NE(d.result.reason.find("more than --memory allows"), std::string::npos) << d.result.reason;
        }
        // With room, each decodes.
        EXPECT_EQ(decodeFile(dir.file(c.name), {}, 64u << 20).result.status, DecodeStatus::Decoded);
    }
}

TEST(Decoders, WorkersWaitForTheBudgetAndAllDecode)
{
    // Each progressive picture needs its whole coefficient buffer (about 2.9 MB with the rest):
    // under a 4 MB budget the workers take turns, and every one decodes it.
    TempDir dir;
    writeFile(dir.file("p.jpg"), makeJpeg(800, 600, busy, {90, true}));
    const Decoded alone = decodeFile(dir.file("p.jpg"));
    ASSERT_EQ(alone.result.status, DecodeStatus::Decoded) << alone.result.reason;
    MemoryBudget budget(4u << 20);
    constexpr int kWorkers = 4, kEach = 5;
    std::vector<Sums> sums(kWorkers * kEach, Sums(kSubBlockSumCount));
    std::vector<DecodeStatus> status(kWorkers * kEach, DecodeStatus::Failed);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            ImageDecoder decoder(budget, DecodeLimits{});
            for (int i = 0; i < kEach; ++i)
                status[w * kEach + i] = decoder.decode(dir.file("p.jpg"), sums[w * kEach + i].data()).status;
        });
    for (std::thread& t : workers) t.join();
    for (int i = 0; i < kWorkers * kEach; ++i) {
        SCOPED_TRACE("decode " + std::to_string(i));
        EXPECT_EQ(status[i], DecodeStatus::Decoded);
        EXPECT_EQ(sums[i], alone.sums);
    }
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_LE(budget.peak(), budget.capacity());
    EXPECT_GT(budget.peak(), budget.capacity() / 2);   // each held more than half: one at a time
}

TEST(Decoders, DecodeOnlyLeavesTheSums)
{
    TempDir dir;
    writeFile(dir.file("a.jpg"), makeJpeg(250, 170, busy, {90, false, false, false, 6}));
    writeFile(dir.file("a.png"), makePng(250, 170, busy));
    writeFile(dir.file("a.bmp"), makeBmpDepth(250, 170, busy, {32}));
    for (const char* name : {"a.jpg", "a.png", "a.bmp"}) {
        SCOPED_TRACE(name);
        DecodeLimits limits;
        limits.sums = false;
        const Decoded d = decodeFile(dir.file(name), limits);
        ASSERT_EQ(d.result.status, DecodeStatus::Decoded) << d.result.reason;
        EXPECT_EQ(d.result.width, name[2] == 'j' ? 170u : 250u);
        EXPECT_TRUE(std::all_of(d.sums.begin(), d.sums.end(), [](int v) { return v == -1; }));
    }
}

TEST(Decoders, FilesThatCannotBeOpened)
{
    TempDir dir;
    writeFile(dir.file("locked.png"), makePng(160, 160, busy));
    chmod(dir.file("locked.png").c_str(), 0);
    const Decoded missing = decodeFile(dir.file("missing.jpg"));
    EXPECT_EQ(missing.result.kind, FailKind::Unreadable);
    EXPECT_EQ(missing.result.reason, "cannot open: no such file or directory");
    const Decoded directory = decodeFile(dir.path);
    EXPECT_EQ(directory.result.reason, "not a regular file");
    EXPECT_EQ(directory.result.kind, FailKind::NotRegular);
    ASSERT_TRUE(makeSocketFile(dir.file("s.jpg")));
    const Decoded socket = decodeFile(dir.file("s.jpg"));
    EXPECT_EQ(socket.result.kind, FailKind::NotRegular);
    EXPECT_EQ(socket.result.reason, "not a regular file");
    if (geteuid() != 0) {   // root opens anything
        const Decoded locked = decodeFile(dir.file("locked.png"));
        EXPECT_EQ(locked.result.kind, FailKind::Unreadable);
        EXPECT_EQ(locked.result.reason, "cannot open: permission denied");
    }
}

TEST(Decoders, AShortageOfDescriptorsIsAShortageForEveryFormat)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors to work";
#endif
    TempDir dir;
    writeFile(dir.file("a.jpg"), makeJpeg(160, 160, busy));
    writeFile(dir.file("a.png"), makePng(160, 160, busy));
    writeFile(dir.file("a.bmp"), makeBmpDepth(160, 160, busy, {}));
    MemoryBudget budget(1u << 30);
    ImageDecoder decoder(budget, {});
    Sums sums(kSubBlockSumCount);
    for (const int spare : {0, 1}) {
        std::vector<DecodeResult> results;
        {
            const DescriptorLimit limit(spare);
            for (const char* name : {"a.jpg", "a.png", "a.bmp"})
                results.push_back(decoder.decode(dir.file(name), sums.data()));
        }
        // Whatever a decoder opens beside the file: short of descriptors, the index run must
        // hear of a shortage (and retry with fewer workers), never of a bad file.
        for (const DecodeResult& r : results) {
            SCOPED_TRACE(std::to_string(spare) + " spare: " + r.reason);
            if (r.status != DecodeStatus::Decoded) EXPECT_EQ(r.kind, FailKind::Resource);
            if (spare == 0) EXPECT_EQ(r.status, DecodeStatus::Failed);
        }
    }
}

TEST(Decoders, FileSizeAndTimeAreThoseOfTheFileDecoded)
{
    TempDir dir;
    const std::vector<unsigned char> png = makePng(160, 160, busy);
    writeFile(dir.file("a.png"), png);
    struct stat info;
    ASSERT_EQ(stat(dir.file("a.png").c_str(), &info), 0);
    const Decoded d = decodeFile(dir.file("a.png"));
    EXPECT_EQ(d.result.fileSize, png.size());
    EXPECT_EQ(d.result.mtimeNs, std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
}

TEST(MemoryBudget, AWaitEndsWhenEnoughIsGivenBack)
{
    MemoryBudget budget(100);
    EXPECT_FALSE(budget.acquire(101));   // could never fit: refused at once
    ASSERT_TRUE(budget.acquire(80));
    std::atomic<bool> released{false}, acquiredBeforeRelease{false};
    std::thread waiter([&] {
        EXPECT_TRUE(budget.acquire(50));
        acquiredBeforeRelease = !released;
        budget.release(50);
    });
    EXPECT_FALSE(budget.tryAcquire(30));
    released = true;
    budget.release(80);
    waiter.join();
    EXPECT_FALSE(acquiredBeforeRelease);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.peak(), 80u);
}

}  // namespace
