/*
 * Checks the 24-bit BMP reader against files built in a temporary directory. Most tests go through
 * load(), which captures what the reader prints and copies out the size, layout and pixels, to be
 * compared with pixels computed from the generator that filled the file. A counter hooked into
 * memory allocation records the largest single request while armed. Tests that use it set it to 0,
 * arm it just before the allocations they measure and disarm it before checking.
 */
#include "image/bitmap_image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <new>

#include "support/bmp_writer.h"

// The largest single allocation while armed, to show that refusals allocate nothing big.
// AddressSanitizer owns operator new, so under it the count comes from its allocation hook.
static std::atomic<bool> gTrackAllocations{false};
static std::atomic<std::size_t> gLargestAllocation{0};
// Called from inside the allocator, so it must not allocate anything itself.
static void noteAllocation(std::size_t bytes)
{
    if (gTrackAllocations && bytes > gLargestAllocation) gLargestAllocation = bytes;
}
#if defined(__SANITIZE_ADDRESS__)
// Declared here: GCC's sanitizer headers lack allocator_interface.h; libasan has the hook.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                        void (*)(const volatile void*));
// The variable exists for its initializer, which installs the hook before the tests run.
[[maybe_unused]] static const int gHooked = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void*, std::size_t bytes) { noteAllocation(bytes); }, [](const volatile void*) {});
#else
// A request for 0 bytes must still give a pointer that is not null, and malloc(0) may return null;
// hence the 1.
void* operator new(std::size_t bytes)
{
    noteAllocation(bytes);
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
// The matching new above takes its memory from malloc; GCC cannot see that once these inline.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The compiler may pick the sized forms; these too must reach free, since the memory came from
// malloc.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

const std::string kPrefix = "bitmap_image::load_bitmap() ERROR: bitmap_image - ";

// Copies of what the tests check, valid after the image is gone and a shared buffer has been
// reused.
struct Loaded {
    std::string err;
    std::uint32_t width, height;
    std::uint64_t arraySize, stride;
    std::vector<unsigned char> pixels;
    bool hasPixels;
    std::string reason;   // refusal_reason()
};

// Loads and collects the kept rows top-down through row_pointer, whatever the layout.
Loaded load(const std::string& path, bitmap_image::load_options options = {})
{
    testing::internal::CaptureStderr();
    const bitmap_image image(path, options);
    Loaded out{testing::internal::GetCapturedStderr(), image.width(), image.height(), image.array_size(),
               image.row_stride(), {}, image.pixel_data() != nullptr, image.refusal_reason()};
    if (image.pixel_data()) {
        // The kept size is worked out here and not asked of the reader: 83 x 170 gives 80 x 160.
        const unsigned keptWidth = image.width() - image.width() % 80, keptHeight = image.height() - image.height() % 80;
        for (unsigned y = 0; y < keptHeight; ++y)
            out.pixels.insert(out.pixels.end(), image.row_pointer(y), image.row_pointer(y) + 3 * keptWidth);
    }
    return out;
}

bitmap_image::load_options limited(std::uint64_t pixels)
{
    bitmap_image::load_options o;
    o.pixel_limit = pixels;
    return o;
}

TEST(BitmapImage, KeepsTheTopLeftMultipleOf80TopRowFirst)
{
    // Widths 80 to 83 cover each possible row padding, 0 to 3 bytes: 81 * 3 = 243 needs 1 more to
    // reach a multiple of 4. The negative height in the last case marks rows stored top first.
    const struct {
        unsigned width, height;
        BmpOptions options;
        const char* what;
    } kCases[] = {
        {80, 80, {}, "exact grid"},
        {81, 80, {}, "1 padding byte, 1 dropped column"},
        {82, 81, {}, "2 padding bytes, 1 dropped bottom row"},
        {83, 90, {}, "3 padding bytes"},
        {100, 100, {}, "20 dropped rows and columns, no padding"},
        {120, 80, {}, "width 120 keeps 80"},
        {160, 161, {}, "width 160 keeps all"},
        {90, 85, {19778, 24, 0, 108}, "BITMAPV4HEADER: rows start at bfOffBits"},
        {90, 85, {19778, 24, 0, 124}, "BITMAPV5HEADER: rows start at bfOffBits"},
        {83, 170, {19778, 24, 0, 40, -170}, "top-down file"},
    };
    const TempDir dir;
    pixel_buffer shared;   // one buffer through all cases, as a run reuses it
    bitmap_image::load_options asStored;
    asStored.rows_as_stored = true;
    // Cases of different sizes share the buffer, so bytes left over from a larger one would show
    // in the comparison for a smaller one.
    asStored.buffer = &shared;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("a.bmp");
        writeFile(path, makeBmp(c.width, c.height, positionPixel, c.options));
        const Loaded packed = load(path);
        EXPECT_EQ(packed.err, "");
        EXPECT_EQ(packed.width, c.width);
        EXPECT_EQ(packed.height, c.height);
        // Kept columns alone, without padding: width 83 gives 80 * 3 = 240.
        EXPECT_EQ(packed.stride, (c.width - c.width % 80) * 3u);
        EXPECT_EQ(packed.arraySize, (c.width - c.width % 80) * (c.height - c.height % 80) * 3u);
        EXPECT_EQ(packed.pixels, expectedKeptPixels(c.width, c.height, positionPixel));
        const Loaded stored = load(path, asStored);
        // The file's own row length, with dropped columns and padding: width 83 gives 249, rounded
        // up to 252.
        EXPECT_EQ(stored.stride, (c.width * 3 + 3) / 4 * 4);
        EXPECT_EQ(stored.pixels, packed.pixels);

        // Streamed to a consumer: every kept row once, in the file's order, and no array.
        struct Collect : bitmap_image::row_consumer {
            std::vector<std::vector<unsigned char>> rows;
            std::vector<std::uint32_t> order;
            unsigned rowBytes = 0;
            // The consumer is told the kept size, not the file's: 83 x 90 arrives as 80 x 80.
            void begin(std::uint32_t w, std::uint32_t h) override
            {
                rows.assign(h, {});
                rowBytes = 3 * w;
            }
            void row(std::uint32_t y, const unsigned char* bytes) override
            {
                rows.at(y).assign(bytes, bytes + rowBytes);
                order.push_back(y);
            }
        } collect;
        bitmap_image::load_options streamed;
        streamed.consumer = &collect;
        const Loaded got = load(path, streamed);
        EXPECT_FALSE(got.hasPixels);
        std::vector<unsigned char> joined;
        // Joined by row number and not by arrival, so this compares the picture; where the order
        // starts is checked below.
        for (const auto& row : collect.rows) joined.insert(joined.end(), row.begin(), row.end());
        EXPECT_EQ(joined, packed.pixels);
        const bool topDown = c.options.storedHeight < 0;
        ASSERT_FALSE(collect.order.empty());
        // A bottom-up file stores its last row first: of 90 rows the top 80 are kept, so row 79
        // arrives first. The top-down file starts at row 0.
        EXPECT_EQ(collect.order.front(), topDown ? 0u : collect.rows.size() - 1);
    }
}

// A picture too small to keep any pixels is no error: it reports its real size and prints nothing.
TEST(BitmapImage, BelowEightyPixelsLoadsWithAnEmptyArray)
{
    const TempDir dir;
    // 100 x 79 keeps no row but still has the stride of its 80 kept columns (a fuzzer finding).
    for (const auto& size : {std::pair<unsigned, unsigned>{79, 100}, {100, 79}}) {
        writeFile(dir.file("s.bmp"), makeBmp(size.first, size.second, positionPixel));
        const Loaded got = load(dir.file("s.bmp"));
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.width, size.first);
        EXPECT_EQ(got.height, size.second);
        EXPECT_EQ(got.arraySize, 0u);
        // Width 79 gives 0 and width 100 gives 240.
        EXPECT_EQ(got.stride, (size.first - size.first % 80) * 3u);
    }
}

TEST(BitmapImage, RefusalsNameTheirCauseAndLeaveAnEmptyImage)
{
    {   // the counter sees a large allocation, so its silence below means something
        gLargestAllocation = 0;
        gTrackAllocations = true;
        std::vector<unsigned char> big(1 << 20);
        gTrackAllocations = false;
        ASSERT_GE(gLargestAllocation.load(), std::size_t(1) << 20);
    }
    const TempDir dir;
    // The base picture has 90 rows of 300 bytes, without padding, after 54 header bytes. A stored
    // height or width of 0 in the options leaves the real one in the header.
    const auto bmp = [](BmpOptions o) { return makeBmp(100, 90, positionPixel, o); };
    const std::string kShort = "shorter than its header says";
    const struct {
        std::vector<unsigned char> file;
        std::string message, reason;
    } kCases[] = {
        {bmp({16973}), "Invalid type value 16973 expected 19778.", "not a BMP file"},
        {bmp({19778, 32}), "Invalid bit depth 32 expected 24.", "not a 24-bit BMP"},
        {bmp({16973, 32}), "Invalid type value 16973 expected 19778.", "not a BMP file"},   // type is checked first
        {bmp({19778, 24, 1}), "Invalid compression 1 expected 0.", "compressed BMP"},
        {bmp({19778, 24, 0, 40, 0, -100}), "Invalid width -100 expected a positive value.", "non-positive width"},
        {makeBmp(0, 90, positionPixel), "Invalid width 0 expected a positive value.", "non-positive width"},
        {makeBmp(100, 0, positionPixel), "Invalid height 0 expected a non-zero value.", "zero height"},
        {bmp({19778, 24, 0, 40, 0, 0, 40}), "File PATH is shorter than its header says.", kShort},
        // Ends one byte before the last kept byte of the top row.
        {bmp({19778, 24, 0, 40, 0, 0, 54 + 300 * 89 + 239}), "File PATH is shorter than its header says.", kShort},
        // 30 bytes that claim 100000 x 100000 pixels.
        {bmp({19778, 24, 0, 40, 100000, 100000, 30}), "File PATH is shorter than its header says.", kShort},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.message);
        writeFile(dir.file("x.bmp"), c.file);
        // The counter only grows, so each case starts it from 0. The file is written before
        // arming, so that building it is not counted.
        gLargestAllocation = 0;
        gTrackAllocations = true;
        const Loaded got = load(dir.file("x.bmp"));
        gTrackAllocations = false;
        std::string expected = kPrefix + c.message + "\n";
        const auto at = expected.find("PATH");
        if (at != std::string::npos) expected.replace(at, 4, dir.file("x.bmp"));
        EXPECT_EQ(got.err, expected);
        EXPECT_EQ(got.reason, c.reason);
        EXPECT_EQ(got.width, 0u);
        EXPECT_EQ(got.height, 0u);
        EXPECT_FALSE(got.hasPixels);
        // The case that claims 100000 x 100000 pixels would need 30000000000 bytes for its array,
        // far over this bound of 65536.
        EXPECT_LT(gLargestAllocation.load(), std::size_t(1) << 16);
    }
}

TEST(BitmapImage, ReadsAFileThatEndsAtItsLastKeptByte)
{
    // The top row's dropped columns and padding are not needed.
    const TempDir dir;
    // The top row is stored last, after 89 rows of 300 bytes, and its 80 kept columns take 240:
    // the file ends at 54 + 26700 + 240 = 26994 bytes, 60 short of the full row.
    writeFile(dir.file("e.bmp"), makeBmp(100, 90, positionPixel, {19778, 24, 0, 40, 0, 0, 54 + 300 * 89 + 240}));
    const Loaded got = load(dir.file("e.bmp"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.pixels, expectedKeptPixels(100, 90, positionPixel));
}

TEST(BitmapImage, ADeferredMessageIsKeptInsteadOfPrinted)
{
    const TempDir dir;
    writeFile(dir.file("m.bmp"), makeBmp(100, 90, positionPixel, {16973}));
    bitmap_image::load_options deferred;
    deferred.defer_message = true;
    testing::internal::CaptureStderr();
    // Built directly because load() does not pass message() on. The kept text has the same prefix
    // and line end as the printed one.
    const bitmap_image image(dir.file("m.bmp"), deferred);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(image.message(), kPrefix + "Invalid type value 16973 expected 19778.\n");
    EXPECT_EQ(image.width(), 0u);
}

// Too many pixels is not treated as a refusal: nothing is printed and the true size is reported,
// but there is no array. Here 240 * 160 = 38400 pixels meet a limit of 19200.
TEST(BitmapImage, AnImageOverThePixelLimitIsCheckedButNotRead)
{
    const TempDir dir;
    writeFile(dir.file("big.bmp"), makeBmp(240, 160, positionPixel));
    gLargestAllocation = 0;
    gTrackAllocations = true;
    const Loaded got = load(dir.file("big.bmp"), limited(240 * 80));
    gTrackAllocations = false;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.width, 240u);
    EXPECT_EQ(got.height, 160u);
    EXPECT_FALSE(got.hasPixels);
    // The full array would take 38400 * 3 = 115200 bytes, so making it would break this bound of
    // 65536.
    EXPECT_LT(gLargestAllocation.load(), std::size_t(1) << 16);
    // The same file still fails its length check first.
    writeFile(dir.file("big.bmp"), makeBmp(240, 160, positionPixel, {19778, 24, 0, 40, 0, 0, 1000}));
    // Were the limit tested first, this file cut to 1000 bytes would give no message, like the
    // whole one above.
    EXPECT_EQ(load(dir.file("big.bmp"), limited(240 * 80)).err,
              kPrefix + "File " + dir.file("big.bmp") + " is shorter than its header says.\n");
}

}  // namespace
