/*
 * Checks how pictures become JPEG thumbnails and how those are cached, using real files in a
 * temporary directory. The pattern is the same almost throughout: a picture is drawn from a pixel
 * function, encoded and written, its path, size and time are taken as the expectation, and the
 * result is decoded again so that its pixels can be compared with the function. The expectation
 * must be taken after the write, since a file that no longer matches it is answered as Changed.
 * The cache tests read the process-wide count of renders before and after a call to tell a kept
 * picture from one made anew.
 */
#include "serve/thumbnail.h"
#include "serve/thumbnail_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/bmp_writer.h"
#include "support/format_writer.h"
#include "support/picture_writer.h"

namespace {

// Both limits lie far above what these pictures need, so only the test that passes its own smaller
// values meets them. The memory is the share for making pictures, already taken from the whole:
// passing 4 MiB gives a message that names 4 MiB as the eighth.
constexpr std::uint64_t kMemory = std::uint64_t(1) << 30;
constexpr std::uint64_t kMaxPixels = 400000000;

// Four quadrants of plain colours, so that a corner of any thumbnail tells which part of the
// picture landed there.
const Bgr kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kWhite{255, 255, 255};
Bgr quadrantOf(unsigned x, unsigned y, unsigned w, unsigned h)
{
    // Integer halves give an odd side's middle line to the lower or right part: with h = 81 rows 0
    // to 39 are the upper part and 40 to 80 the lower.
    if (y < h / 2) return x < w / 2 ? kRed : kGreen;
    return x < w / 2 ? kBlue : kWhite;
}
PixelFn quadrants(unsigned w, unsigned h)
{
    // The size is captured by value because the function returned is called by the encoders after
    // this call has ended.
    return [w, h](unsigned x, unsigned y) { return quadrantOf(x, y, w, h); };
}

serve::PictureExpectation expectationOf(const std::string& path)
{
    // Reads the file's state at this moment, so a caller that rewrites a file under the same name
    // must ask again.
    platform::FileStatus st;
    // EXPECT and not ASSERT, which returns without a value and so cannot stand in a function that
    // returns one.
    EXPECT_EQ(platform::fileStatus(path, st), 0) << path;
    return {path, st.size, st.mtimeNs};
}

// A decoded thumbnail, three bytes a pixel with no padding between rows.
struct Jpeg {
    unsigned width = 0, height = 0;
    std::vector<unsigned char> bgr;   // top-down
    Bgr at(unsigned x, unsigned y) const
    {
        // Nothing checks the range here, so x and y must lie inside the picture. In one 256 wide,
        // pixel (3, 2) starts at byte 3 * (2 * 256 + 3) = 1545.
        const unsigned char* p = &bgr[3 * (std::size_t(y) * width + x)];
        return {p[0], p[1], p[2]};
    }
};

Jpeg decoded(const serve::PictureResult& r)
{
    // The first three bytes are compared before decoding, so that output in another format is
    // reported as such and not just as wrong pixels. The width and height are the ones the decoder
    // finds in the bytes, independent of what the result claims.
    Jpeg j;
    const std::vector<unsigned char> bytes(r.jpeg.begin(), r.jpeg.end());
    EXPECT_GE(bytes.size(), 3u);
    if (bytes.size() >= 3) {
        EXPECT_TRUE(bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) << "a JPEG";
    }
    j.bgr = decodeJpegPixels(bytes, j.width, j.height);
    return j;
}

void expectNear(const Bgr& got, const Bgr& want, int tolerance, const std::string& where)
{
    // The channels are compared one by one, so a failure names the channel as well as the place.
    EXPECT_NEAR(got.r, want.r, tolerance) << where;
    EXPECT_NEAR(got.g, want.g, tolerance) << where;
    EXPECT_NEAR(got.b, want.b, tolerance) << where;
}

// The four corners (a few pixels in, clear of the JPEG's edge blocks) against the quadrants.
void expectQuadrants(const Jpeg& j, int tolerance)
{
    // For 256 x 192 the points are (3, 3), (252, 3), (3, 188) and (252, 188). The sides must be
    // long enough for each point to fall in its own quadrant; below 4 the unsigned subtraction
    // would wrap round.
    const unsigned in = 3;
    const struct {
        unsigned x, y;
        Bgr colour;
        const char* name;
    } corners[] = {
        {in, in, kRed, "top left"},
        {j.width - 1 - in, in, kGreen, "top right"},
        {in, j.height - 1 - in, kBlue, "bottom left"},
        {j.width - 1 - in, j.height - 1 - in, kWhite, "bottom right"},
    };
    for (const auto& c : corners) expectNear(j.at(c.x, c.y), c.colour, tolerance, c.name);
}

TEST(Thumbnail, EveryFormatTheDecodersReadBecomesAJpegOfTheThumbnailsSize)
{
    TempDir dir;
    // Four to three, so that a long side of 256 gives exactly 192 and no rounding enters this
    // test.
    const unsigned w = 640, h = 480;
    const PixelFn q = quadrants(w, h);
    HeifOptions avif;
    avif.avif = true;
    BmpDepthOptions bmp32;
    bmp32.bitCount = 32;
    const struct {
        const char* name;
        // Each picture is encoded only when its turn comes, inside the trace that names it. The
        // lambdas hold references to the locals above, which live until the loop is over.
        std::function<std::vector<unsigned char>()> make;
        int tolerance;   // the lossy formats' error at the colours' edges
    } kCases[] = {
        {"a.jpg", [&] { return makeJpeg(w, h, q); }, 24},
        {"progressive.jpg", [&] { JpegOptions o; o.progressive = true; return makeJpeg(w, h, q, o); }, 24},
        {"a.png", [&] { return makePng(w, h, q); }, 24},
        {"a.bmp", [&] { return makeBmp(w, h, q); }, 24},
        {"32-bit.bmp", [&] { return makeBmpDepth(w, h, q, bmp32); }, 24},
        {"a.webp", [&] { return makeWebp(w, h, q); }, 24},
        {"a.tif", [&] { return makeTiff(w, h, q); }, 24},
        {"a.gif", [&] { return makeGif(w, h, q); }, 24},
        {"a.heic", [&] { return makeHeif(w, h, q); }, 40},
        {"a.avif", [&] { return makeHeif(w, h, q, avif); }, 40},
        {"a.jxl", [&] { return makeJxl(w, h, q); }, 24},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        writeFile(path, c.make());
        const serve::PictureResult r = serve::renderPicture(expectationOf(path), serve::kThumbnailSide, kMemory, kMaxPixels);
        // The assertion ends the whole test at the first format that fails, as there would be no
        // JPEG to decode after it.
        ASSERT_EQ(r.status, serve::PictureStatus::Ok) << r.reason;
        // The size the result reports and the size of the JPEG itself are checked apart, since
        // either could be wrong alone.
        EXPECT_EQ(r.width, 256);
        EXPECT_EQ(r.height, 192);
        const Jpeg j = decoded(r);
        EXPECT_EQ(j.width, 256u);
        EXPECT_EQ(j.height, 192u);
        expectQuadrants(j, c.tolerance);
    }
}

TEST(Thumbnail, SidesFollowThePicturesShapeAndASmallPictureIsNeverEnlarged)
{
    TempDir dir;
    const struct {
        unsigned w, h;
        // The longer side is brought down to this and the other follows in proportion, rounded to
        // the nearest: 300 x 200 at 256 gives 200 * 256 / 300 = 170.67, so 171.
        int longSide;
        unsigned wantW, wantH;
    } kCases[] = {
        {640, 480, 2048, 640, 480},     // a large view of a small picture: its own size
        {480, 640, 256, 192, 256},      // upright
        {1000, 100, 256, 256, 26},      // 25.6 rounds up
        {2000, 1500, 2048, 2000, 1500},
        {3000, 2000, 2048, 2048, 1365},   // 1365.33
        {300, 200, 256, 256, 171},
        {256, 81, 256, 256, 81},        // exactly the side: as it is
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " at " + std::to_string(c.longSide));
        // One name serves all the cases; the expectation is taken afresh after each write, so the
        // file before it does not matter.
        const std::string path = dir.file("p.jpg");
        writeFile(path, makeJpeg(c.w, c.h, quadrants(c.w, c.h)));
        const serve::PictureResult r = serve::renderPicture(expectationOf(path), c.longSide, kMemory, kMaxPixels);
        ASSERT_EQ(r.status, serve::PictureStatus::Ok) << r.reason;
        const Jpeg j = decoded(r);
        EXPECT_EQ(j.width, c.wantW);
        EXPECT_EQ(j.height, c.wantH);
        EXPECT_EQ(unsigned(r.width), c.wantW);
        EXPECT_EQ(unsigned(r.height), c.wantH);
        if (c.wantH > 20) expectQuadrants(j, 24);
    }
}

// Every pixel the average of the area it covers: a smooth picture scaled by a ratio that is no
// whole number, from a lossless file (only the JPEG written adds its small error).
TEST(Thumbnail, EachPixelIsTheAverageOfTheAreaItCovers)
{
    TempDir dir;
    const unsigned w = 800, h = 600, tw = 256, th = 192;   // 3.125 source pixels a side
    // Each channel runs from 0 to 255 over the picture: the divisors are the largest x, the
    // largest y and their sum, 799 + 599 = 1398. Nothing therefore wraps in the casts, and
    // neighbouring pixels differ by one level at most in a channel.
    const auto pixel = [](unsigned x, unsigned y) {
        return Bgr{static_cast<unsigned char>((x * 255) / 799), static_cast<unsigned char>((y * 255) / 599),
                   static_cast<unsigned char>(((x + y) * 255) / 1398)};
    };
    const std::string path = dir.file("smooth.bmp");
    writeFile(path, makeBmp(w, h, pixel));
    const serve::PictureResult r = serve::renderPicture(expectationOf(path), 256, kMemory, kMaxPixels);
    ASSERT_EQ(r.status, serve::PictureStatus::Ok) << r.reason;
    const Jpeg j = decoded(r);
    ASSERT_EQ(j.width, tw);
    ASSERT_EQ(j.height, th);
    // Target pixel (x, y) covers [x w / tw, (x + 1) w / tw) across and likewise down.
    const auto overlap = [](double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); };
    double worst = 0;
    // A sample of the pixels keeps the test quick. The steps 7 and 5 share no factor with 8, so
    // the samples fall at changing places within the JPEG's 8 x 8 blocks.
    for (unsigned y = 0; y < th; y += 7)
        for (unsigned x = 0; x < tw; x += 5) {
            // Target column 1 covers 3.125 to 6.25 of the source: columns 3, 4, 5 and 6 count with
            // the weights 0.875, 1, 1 and 0.25, together 3.125.
            const double x0 = x * double(w) / tw, x1 = (x + 1) * double(w) / tw;
            const double y0 = y * double(h) / th, y1 = (y + 1) * double(h) / th;
            double sum[3] = {0, 0, 0}, area = 0;
            // From the first source row touched to the last one, the upper bound rounded up so
            // that a row covered only in part is still counted.
            for (unsigned v = unsigned(y0); v < unsigned(std::ceil(y1)); ++v)
                for (unsigned u = unsigned(x0); u < unsigned(std::ceil(x1)); ++u) {
                    const double a = overlap(u, u + 1, x0, x1) * overlap(v, v + 1, y0, y1);
                    const Bgr p = pixel(u, v);
                    sum[0] += a * p.b;
                    sum[1] += a * p.g;
                    sum[2] += a * p.r;
                    area += a;
                }
            const Bgr got = j.at(x, y);
            // One maximum over all channels and samples, so a single badly wrong pixel fails the
            // test where a mean would hide it.
            worst = std::max({worst, std::abs(got.b - sum[0] / area), std::abs(got.g - sum[1] / area),
                              std::abs(got.r - sum[2] / area)});
        }
    EXPECT_LE(worst, 4.0) << "the largest difference from the area's average";
}

// A progressive file is read only as far as its blocks' means (all an eighth needs): its
// thumbnail is the baseline file's but for a level or so.
TEST(Thumbnail, AProgressiveJpegsThumbnailIsTheBaselineOnes)
{
    TempDir dir;
    // 300 is still above the 256 asked for, so the eighths are scaled down once more, to 256 x
    // 192.
    const unsigned w = 2400, h = 1800;   // decoded in eighths: 300 x 225
    // Two slow ramps that stay within a byte (239 and 224 at most), and in red diagonal bands 128
    // pixels wide that jump between 60 and 190, to give the comparison hard edges too.
    const auto pixel = [](unsigned x, unsigned y) {
        return Bgr{static_cast<unsigned char>(x / 10), static_cast<unsigned char>(y / 8),
                   static_cast<unsigned char>((x + y) % 256 < 128 ? 60 : 190)};
    };
    JpegOptions progressive;
    progressive.progressive = true;
    std::vector<Jpeg> made;
    // The order matters below: made[0] is the baseline file's thumbnail and made[1] the
    // progressive one's.
    for (const bool p : {false, true}) {
        const std::string path = dir.file(p ? "progressive.jpg" : "baseline.jpg");
        writeFile(path, makeJpeg(w, h, pixel, p ? progressive : JpegOptions{}));
        const serve::PictureResult r = serve::renderPicture(expectationOf(path), 256, kMemory, kMaxPixels);
        ASSERT_EQ(r.status, serve::PictureStatus::Ok) << r.reason;
        made.push_back(decoded(r));
    }
    // Must hold before the loop, which uses one index for both.
    ASSERT_EQ(made[0].bgr.size(), made[1].bgr.size());
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < made[0].bgr.size(); ++i) {
        const int d = std::abs(int(made[0].bgr[i]) - int(made[1].bgr[i]));
        total += d;
        worst = std::max(worst, d);
    }
    // Two limits: the mean catches a shift of the whole picture, while the worst byte may be
    // further off because the bands' edges magnify small differences.
    EXPECT_LE(total / double(made[0].bgr.size()), 2.0) << "the mean difference, worst " << worst;
    EXPECT_LE(worst, 40) << "at the bands' edges";
}

// What is transparent shows as white, whatever colour the file keeps under it.
TEST(Thumbnail, ATransparentPictureIsShownOverWhite)
{
    TempDir dir;
    const unsigned w = 640, h = 480;
    // The red quadrant transparent, the green one half so.
    const AlphaFn alpha = [](unsigned x, unsigned y) {
        // Alpha 0 at the upper left, 128 at the upper right and 255 in the whole lower half, the
        // same boundaries as the quadrants of a 640 x 480 picture.
        return static_cast<unsigned char>(y < 240 ? (x < 320 ? 0 : 128) : 255);
    };
    PngOptions png;
    png.colour = PngOptions::RgbAlpha;
    png.alpha = alpha;
    WebpOptions webp;
    // Lossless, so that the colours and the alpha reach the decoder as they were drawn and the
    // narrow tolerance of 12 can hold.
    webp.lossless = true;
    webp.alpha = alpha;
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
    } kCases[] = {
        {"a.png", makePng(w, h, quadrants(w, h), png)},
        {"a.webp", makeWebp(w, h, quadrants(w, h), webp)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        writeFile(path, c.bytes);
        const serve::PictureResult r = serve::renderPicture(expectationOf(path), 256, kMemory, kMaxPixels);
        ASSERT_EQ(r.status, serve::PictureStatus::Ok) << r.reason;
        const Jpeg j = decoded(r);
        // The file still holds red here, so a decoder's output used without its alpha would show
        // red.
        expectNear(j.at(3, 3), kWhite, 12, "transparent red");
        // Green at alpha 128 over white leaves blue and red at 255 * 127 / 255 = 127, within the
        // tolerance of the 128 written here, and green at 255.
        expectNear(j.at(j.width - 4, 3), Bgr{128, 255, 128}, 12, "half transparent green");
        expectNear(j.at(3, j.height - 4), kBlue, 24, "opaque blue");
    }
}

// Each EXIF orientation shows the picture turned: the sides swap for 5 to 8, and each shown
// corner holds the stored pixel the orientation puts there. A photograph's size (a long side of
// 2041 or more) is decoded in eighths, its blocks' means taken by the decoders' own threads.
TEST(Thumbnail, TheOrientationIsAppliedAsShown)
{
    TempDir dir;
    // Both ways of decoding must turn the picture: the smaller size is read in full, the larger
    // one in eighths.
    for (const auto& [w, h] : {std::pair<unsigned, unsigned>{640, 480}, {2400, 1800}}) {
        for (int o = 1; o <= 8; ++o) {
            SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + ", orientation " + std::to_string(o));
            JpegOptions options;
            options.orientation = o;
            const std::string path = dir.file("o" + std::to_string(o) + ".jpg");
            writeFile(path, makeJpeg(w, h, quadrants(w, h), options));
            const serve::PictureResult r = serve::renderPicture(expectationOf(path), 256, kMemory, kMaxPixels);
            ASSERT_EQ(r.status, serve::PictureStatus::Ok) << r.reason;
            const Jpeg j = decoded(r);
            const bool turned = o >= 5;
            ASSERT_EQ(j.width, turned ? 192u : 256u);
            ASSERT_EQ(j.height, turned ? 256u : 192u);
            // Shown (x, y) of the thumbnail is shown (x, y) scaled of the full picture.
            const unsigned sw = turned ? h : w, sh = turned ? w : h;
            // Three corners are enough: the four colours differ, so no two of the eight
            // orientations put the same colours at these three.
            for (const auto& corner : {std::pair<unsigned, unsigned>{3, 3}, {j.width - 4, 3}, {3, j.height - 4}}) {
                unsigned u, v;
                // Scaled to the full shown picture, then traced back to the stored one. With 640 x
                // 480 and orientation 6 the thumbnail is 192 x 256; its corner (188, 3) is shown
                // pixel (470, 7), which comes from the stored top left and must be red.
                storedPixelOf(o, corner.first * sw / j.width, corner.second * sh / j.height, w, h, u, v);
                expectNear(j.at(corner.first, corner.second), quadrantOf(u, v, w, h), 24,
                           "shown " + std::to_string(corner.first) + ", " + std::to_string(corner.second));
            }
        }
    }
}

TEST(Thumbnail, AFileThatIsNotTheEntrysIsChanged)
{
    TempDir dir;
    const std::string path = dir.file("p.png");
    writeFile(path, makePng(200, 100, quadrants(200, 100)));
    const serve::PictureExpectation right = expectationOf(path);
    // Three ways for the file to differ from its entry: one byte in size, one nanosecond in time,
    // and no file at all. Each alone must be enough.
    serve::PictureExpectation bigger = right, later = right, gone = right;
    bigger.size += 1;
    later.mtimeNs += 1;
    gone.path = dir.file("gone.png");
    for (const auto& e : {bigger, later, gone}) {
        const serve::PictureResult r = serve::renderPicture(e, 256, kMemory, kMaxPixels);
        EXPECT_EQ(r.status, serve::PictureStatus::Changed) << r.reason;
        // Searching backwards from position 0 can match only there, so this tests for a prefix;
        // more detail may follow it.
        EXPECT_EQ(r.reason.rfind("changed since indexed", 0), 0u) << r.reason;
        EXPECT_TRUE(r.jpeg.empty());
    }
    // The same file with its true expectation succeeds, which shows that the refusals above came
    // from the expectations and not from the picture.
    EXPECT_EQ(serve::renderPicture(right, 256, kMemory, kMaxPixels).status, serve::PictureStatus::Ok);
}

// Rewritten (another time, or other bytes) after the decoder read it and before it is looked at
// again: what was read may be a mixture, and is not the entry's picture.
TEST(Thumbnail, AFileChangedWhileItIsReadIsChanged)
{
    TempDir dir;
    const struct {
        const char* name;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing.
        void (*change)(const std::string& path);
    } kCases[] = {
        {"touched", [](const std::string& path) { platform::setModeAndTime(path, 0644, 1000000000); }},
        {"grown", [](const std::string& path) { writeFile(path, makePng(300, 100, quadrants(300, 100))); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("p.png");
        writeFile(path, makePng(200, 100, quadrants(200, 100)));
        // Taken before the hook is set, so the check made before reading passes and only the one
        // after it can notice the change.
        const serve::PictureExpectation e = expectationOf(path);
        serve::setReadHook(c.change);
        const serve::PictureResult r = serve::renderPicture(e, 256, kMemory, kMaxPixels);
        // The hook belongs to the whole process, so it is removed before anything is checked; left
        // in place, it would change the files of later renders.
        serve::setReadHook(nullptr);
        EXPECT_EQ(r.status, serve::PictureStatus::Changed) << r.reason;
        EXPECT_EQ(r.reason, "changed since indexed");
        EXPECT_TRUE(r.jpeg.empty());
    }
}

TEST(Thumbnail, AFileThatCannotBeReadIsUnreadableWithItsReason)
{
    TempDir dir;
    std::vector<unsigned char> cut = makeJpeg(640, 480, quadrants(640, 480));
    // Half of the file keeps its header, so it is still recognised as a JPEG and fails for want of
    // picture data, not as an unknown format.
    cut.resize(cut.size() / 2);
    std::vector<unsigned char> cutPng = makePng(640, 480, quadrants(640, 480));
    cutPng.resize(cutPng.size() / 2);
    const std::vector<unsigned char> text = {'n', 'o', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e', '\n'};
    // A directory under a picture's name. Its own size and time are taken as the expectation, so
    // the answer is Unreadable and not Changed.
    platform::makeDirectory(dir.file("folder.jpg"), 0755);
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        const char* reasonStart;
    } kCases[] = {
        {"cut.jpg", cut, "truncated: "},
        {"cut.png", cutPng, "truncated"},
        {"text.jpg", text, "not a picture this program reads"},
        {"empty.jpg", {}, "empty file"},
        {"folder.jpg", {}, "not a regular file"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // The directory is there already and has no bytes to write.
        if (std::string(c.name) != "folder.jpg") writeFile(path, c.bytes);
        const serve::PictureResult r = serve::renderPicture(expectationOf(path), 256, kMemory, kMaxPixels);
        EXPECT_EQ(r.status, serve::PictureStatus::Unreadable);
        EXPECT_EQ(r.reason.rfind(c.reasonStart, 0), 0u) << r.reason;
        EXPECT_TRUE(r.jpeg.empty());
    }
}

TEST(Thumbnail, APictureOverThePixelLimitOrTheMemoryIsTooLarge)
{
    TempDir dir;
    const std::string path = dir.file("big.jpg");
    writeFile(path, makeJpeg(2000, 1500, quadrants(2000, 1500)));
    const serve::PictureExpectation e = expectationOf(path);
    // The picture has exactly 3,000,000 pixels and the limit is one less. At the end of the test a
    // limit of exactly that number is accepted, so the limit itself is still allowed.
    const serve::PictureResult pixels = serve::renderPicture(e, 256, kMemory, 2000 * 1500 - 1);
    EXPECT_EQ(pixels.status, serve::PictureStatus::TooLarge);
    EXPECT_EQ(pixels.reason, "2000 x 1500 pixels, over --max-pixels 2999999");
    // At a side of 2048 the picture keeps its full 2000 x 1500, so no reduced decode can help:
    // three bytes a pixel come to 9,000,000 bytes against the 4,194,304 given.
    const serve::PictureResult memory = serve::renderPicture(e, 2048, std::uint64_t(4) << 20, kMaxPixels);
    EXPECT_EQ(memory.status, serve::PictureStatus::TooLarge);
    EXPECT_NE(memory.reason.find("to decode, more than the eighth of --memory for making pictures (4 MiB)"),
              std::string::npos)
        << memory.reason;
    EXPECT_TRUE(memory.jpeg.empty());
    // The same picture within both.
    EXPECT_EQ(serve::renderPicture(e, 256, kMemory, 2000 * 1500).status, serve::PictureStatus::Ok);
}

// A few pictures of their own, and their expectations.
std::vector<serve::PictureExpectation> somePictures(const TempDir& dir, int count)
{
    std::vector<serve::PictureExpectation> pictures;
    for (int i = 0; i < count; ++i) {
        const std::string path = dir.file("p" + std::to_string(i) + ".jpg");
        // The index tints each picture, so that no two share their pixels and one given in place
        // of another can be told. 400 x 300 makes a 256 x 192 thumbnail.
        writeFile(path, makeJpeg(400, 300, [i](unsigned x, unsigned y) { return tinted(x, y, unsigned(i)); }));
        pictures.push_back(expectationOf(path));
    }
    return pictures;
}

// Holds only for a cache made on the directory "cache" inside the test's own; the file is named
// after the picture's etag.
std::string cacheFileOf(const TempDir& dir, const std::string& etag) { return dir.file("cache/" + etag + ".thumb"); }

std::vector<unsigned char> readAll(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, the same as an empty file, so callers
    // check for emptiness where it matters.
    std::vector<unsigned char> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        // An int, because in a char the byte 0xFF could not be told from EOF.
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
    }
    return bytes;
}

TEST(ThumbnailCache, AKeptPictureIsGivenAgainWithoutADecodeWhileTheFileIsTheEntrys)
{
    TempDir dir;
    const serve::PictureExpectation e = somePictures(dir, 1)[0];
    serve::ThumbnailCache cache(std::uint64_t(64) << 20, "");
    std::string etag, again, large;
    // The count runs for the whole process, other tests included, so only differences from a value
    // taken beforehand mean anything.
    const std::uint64_t before = serve::renderCount();
    const serve::PictureResult first = cache.get(e, 256, kMemory, kMaxPixels, etag);
    ASSERT_EQ(first.status, serve::PictureStatus::Ok) << first.reason;
    EXPECT_EQ(first.jpeg, serve::renderPicture(e, 256, kMemory, kMaxPixels).jpeg) << "what renderPicture makes";
    const serve::PictureResult second = cache.get(e, 256, kMemory, kMaxPixels, again);
    // Two renders since the count was taken: the first get and the direct call to renderPicture.
    EXPECT_EQ(serve::renderCount(), before + 2) << "the second get decodes nothing";
    EXPECT_EQ(second.jpeg, first.jpeg);
    EXPECT_EQ(second.width, 256);
    EXPECT_EQ(second.height, 192);
    EXPECT_EQ(etag.size(), 32u);
    EXPECT_EQ(etag.find_first_not_of("0123456789abcdef"), std::string::npos) << etag;
    EXPECT_EQ(again, etag);
    // The key can be worked out from the expectation and the side alone, without a cache or a
    // picture.
    EXPECT_EQ(serve::ThumbnailCache::etagOf(e, 256), etag);
    // Another size, another time, another file: another key.
    serve::PictureExpectation later = e;
    later.mtimeNs += 1;
    std::string other;
    // The same file at a side of 2048 keeps its own width of 400, which also shows that the kept
    // 256-pixel version was not given for it.
    EXPECT_EQ(cache.get(e, 2048, kMemory, kMaxPixels, large).width, 400);
    EXPECT_NE(large, etag);
    EXPECT_EQ(serve::ThumbnailCache::etagOf(e, 2048), large);
    // The tag is filled in even though the file no longer matches, as the next check needs it.
    EXPECT_EQ(cache.get(later, 256, kMemory, kMaxPixels, other).status, serve::PictureStatus::Changed);
    EXPECT_NE(other, etag);
    // The file rewritten after it was kept: no longer given.
    writeFile(e.path, makeJpeg(400, 300, quadrants(400, 300)));
    // The old expectation still leads to the key of the kept picture, so the cache must look at
    // the file again before it answers from memory.
    const serve::PictureResult changed = cache.get(e, 256, kMemory, kMaxPixels, again);
    EXPECT_EQ(changed.status, serve::PictureStatus::Changed);
    EXPECT_TRUE(changed.jpeg.empty());
}

TEST(ThumbnailCache, ThePicturesKeptStayWithinTheBudgetTheLeastRecentlyUsedGoingFirst)
{
    TempDir dir;
    const std::vector<serve::PictureExpectation> pictures = somePictures(dir, 4);
    std::string etag;
    // Starts at the largest value the type holds, so that the first size replaces it.
    std::uint64_t smallest = ~std::uint64_t(0), largest = 0;
    for (const auto& p : pictures) {
        const std::uint64_t size = serve::renderPicture(p, 256, kMemory, kMaxPixels).jpeg.size();
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
    }
    // Room for two with what each holds beside its JPEG, never for three.
    const std::uint64_t budget = 2 * largest + 2048;
    // Guards the test's own premise: were three JPEGs to fit, the counts and evictions below would
    // mean nothing.
    ASSERT_GT(3 * smallest, budget);
    serve::ThumbnailCache cache(budget, "");
    // The course: 0 and 1 are kept and 0 is used again, 2 pushes out 1, then 3 pushes out 0, which
    // leaves 2 and 3. The budget is checked after each step and not only at the end.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(cache.get(pictures[i], 256, kMemory, kMaxPixels, etag).status, serve::PictureStatus::Ok);
        EXPECT_LE(cache.bytes(), budget);
        if (i == 1) cache.get(pictures[0], 256, kMemory, kMaxPixels, etag);   // 0 used after 1
    }
    EXPECT_EQ(cache.pictures(), 2u);
    const struct {
        int picture;
        bool kept;
    } kAfter[] = {{3, true}, {2, true}, {0, false}, {1, false}};   // the kept ones first: a miss evicts
    // Asking changes what is kept, so the order of this table matters: were 0 asked for first, its
    // return would push out a picture still to be checked.
    for (const auto& a : kAfter) {
        SCOPED_TRACE("picture " + std::to_string(a.picture));
        const std::uint64_t before = serve::renderCount();
        EXPECT_EQ(cache.get(pictures[a.picture], 256, kMemory, kMaxPixels, etag).status, serve::PictureStatus::Ok);
        EXPECT_EQ(serve::renderCount() - before, a.kept ? 0u : 1u);
    }
    // A budget too small for any picture keeps none and still gives them.
    serve::ThumbnailCache none(100, "");
    // The picture must be handed out even when it cannot be kept, as the budget limits only what
    // stays in memory.
    EXPECT_EQ(none.get(pictures[0], 256, kMemory, kMaxPixels, etag).status, serve::PictureStatus::Ok);
    EXPECT_EQ(none.pictures(), 0u);
    EXPECT_EQ(none.bytes(), 0u);
}

TEST(ThumbnailCache, TheDiskCacheOutlivesTheCacheAndADamagedFileIsMadeAgain)
{
    TempDir dir;
    const serve::PictureExpectation e = somePictures(dir, 1)[0];
    const std::string cacheDir = dir.file("cache");
    std::string etag;
    std::string made;
    {
        // Lives in a block of its own, so that its memory is gone before the next cache is made
        // and only the directory links the two.
        serve::ThumbnailCache cache(std::uint64_t(64) << 20, cacheDir);
        made = cache.get(e, 256, kMemory, kMaxPixels, etag).jpeg;
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(cache.diskWritesFailed(), 0u);
    }
    const std::string file = cacheFileOf(dir, etag);
    // The file as first written, both the base for the damaged versions and the measure for the
    // repaired one.
    const std::vector<unsigned char> good = readAll(file);
    ASSERT_FALSE(good.empty()) << file;
    {
        const std::uint64_t before = serve::renderCount();
        serve::ThumbnailCache cache(std::uint64_t(64) << 20, cacheDir);
        EXPECT_EQ(cache.get(e, 256, kMemory, kMaxPixels, etag).jpeg, made);
        EXPECT_EQ(serve::renderCount(), before) << "read from the disk, not decoded";
    }
    // Another key's file under this name: a picture of another size.
    std::string largeTag;
    // A cache made for this one call, whose only purpose is to leave the file of the 2048 key in
    // the same directory.
    serve::ThumbnailCache(std::uint64_t(64) << 20, cacheDir).get(e, 2048, kMemory, kMaxPixels, largeTag);
    const std::vector<unsigned char> foreign = readAll(cacheFileOf(dir, largeTag));
    std::vector<unsigned char> flipped = good, cut = good, flippedJpeg = good;
    // Each damage tests something different. The foreign file is whole in itself and wrong only in
    // its key, and the file of x has the right length, so neither being intact nor having the
    // right size is enough.
    flipped[5] ^= 1;                                   // the marker
    flippedJpeg[good.size() - 200] ^= 0x40;            // the picture
    cut.resize(good.size() - 1);
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
    } kDamages[] = {
        {"a byte of the JPEG changed", flippedJpeg},
        {"the marker changed", flipped},
        {"cut short", cut},
        {"empty", {}},
        {"another key's file", foreign},
        {"a file of something else", std::vector<unsigned char>(good.size(), 'x')},
    };
    for (const auto& d : kDamages) {
        SCOPED_TRACE(d.name);
        writeFile(file, d.bytes);
        const std::uint64_t before = serve::renderCount();
        // A new cache for each case, since one that had already made the picture would answer from
        // memory and not look at the damaged file.
        serve::ThumbnailCache cache(std::uint64_t(64) << 20, cacheDir);
        EXPECT_EQ(cache.get(e, 256, kMemory, kMaxPixels, etag).jpeg, made);
        EXPECT_EQ(serve::renderCount(), before + 1) << "made again";
        // Equal byte for byte, so what is written depends only on the picture and its key, and the
        // file is in place by the time get returns.
        EXPECT_EQ(readAll(file), good) << "and replaced";
    }
    // A directory where no file can be made: the pictures are still given.
    writeFile(dir.file("not-a-dir"), {'x'});
    // The cache's directory is here a regular file, under which nothing can be created. The
    // failure is counted and the caller still gets the picture.
    serve::ThumbnailCache blocked(std::uint64_t(64) << 20, dir.file("not-a-dir"));
    EXPECT_EQ(blocked.get(e, 256, kMemory, kMaxPixels, etag).jpeg, made);
    EXPECT_EQ(blocked.diskWritesFailed(), 1u);
}

// A server killed while it wrote a picture leaves its temporary; the next cache removes it, and
// leaves alone a temporary of a file that is not of this program and anything else there.
TEST(ThumbnailCache, WhatAKilledWriterLeftIsRemoved)
{
    TempDir dir;
    const std::string cacheDir = dir.file("cache");
    platform::makeDirectory(cacheDir, 0700);
    const auto leaveTemporary = [](const std::string& target, const std::string& bytes) {
        // A child process makes the temporary, because an AtomicFile in this one would run its
        // destructor at the end of the scope.
        const pid_t child = fork();
        if (child == 0) {
            platform::AtomicFile file;
            std::string error;
            // _exit ends the child at once, without destructors and without going on into the rest
            // of the test; its code tells the parent whether the temporary was written.
            if (!file.create(target, error) || !file.write(bytes.data(), bytes.size())) _exit(1);
            _exit(0);   // killed, as it were: nothing removes the temporary
        }
        int status = 0;
        // Waits until the child is gone, so the file is complete and its writer no longer runs
        // when the cache looks at it.
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // The first target has the form of a cache file's name, 32 hexadecimal digits and .thumb; the
    // second does not, so its temporary must survive.
    ASSERT_TRUE(leaveTemporary(cacheDir + "/0123456789abcdef0123456789abcdef.thumb", "cedd-search thumbnail\nhalf"));
    ASSERT_TRUE(leaveTemporary(cacheDir + "/notes.txt", "a user's notes"));
    writeFile(cacheDir + "/other", {'x'});
    const auto names = [&] {
        std::vector<platform::DirectoryEntry> entries;
        platform::listDirectory(cacheDir, entries);
        std::vector<std::string> n;
        for (const auto& e : entries) {
            // What follows the marker in a temporary's name is replaced by a fixed word, and the
            // list is sorted, so the comparison depends on neither that part nor the order of
            // listing.
            const std::size_t at = e.name.find(platform::kTemporaryMarker);
            n.push_back(at == std::string::npos ? e.name : e.name.substr(0, at) + " (temporary)");
        }
        std::sort(n.begin(), n.end());
        return n;
    };
    // Both temporaries and the plain file must be there first, or the check below could pass
    // without anything having been removed.
    ASSERT_EQ(names().size(), 3u);
    // Making the cache is enough to clear the leftovers; no picture is asked for.
    serve::ThumbnailCache cache(std::uint64_t(1) << 20, cacheDir);
    EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt (temporary)", "other"}));
}

// Several requests for one picture at once: it is decoded once, and each gets the same bytes.
TEST(ThumbnailCache, ConcurrentRequestsForOnePictureDecodeItOnce)
{
    TempDir dir;
    const std::vector<serve::PictureExpectation> pictures = somePictures(dir, 2);
    serve::ThumbnailCache cache(std::uint64_t(64) << 20, dir.file("cache"));
    constexpr int kThreads = 8;
    for (const auto& e : pictures) {
        const std::uint64_t before = serve::renderCount();
        // Sized before the threads start, so each writes only its own slot and no lock is needed;
        // the slots are read after the joins.
        std::vector<std::string> got(kThreads);
        std::vector<std::thread> threads;
        std::atomic<int> ready{0};
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Each thread counts itself in and waits until all eight are there, so that the
                // requests overlap as far as possible and do not simply find the picture already
                // kept.
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                // The tag is written by get, so each thread needs its own.
                std::string etag;
                got[t] = cache.get(e, 256, kMemory, kMaxPixels, etag).jpeg;
            });
        for (std::thread& t : threads) t.join();
        // One render for eight requests, whether a thread came while the picture was being made or
        // just after.
        EXPECT_EQ(serve::renderCount() - before, 1u);
        for (const std::string& g : got) EXPECT_EQ(g, got[0]);
        // Without this, eight empty answers would pass as equal.
        EXPECT_FALSE(got[0].empty());
    }
}

}  // namespace
