#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collection/decoders/memory_budget.h"
#include "engine/engine.h"

// Decoding a picture file (JPEG, PNG, BMP, WebP, TIFF, GIF, HEIF/HEIC, AVIF or JPEG XL) straight
// into the sub-block sums the descriptor engine starts from (descriptorFromSums), for a picture
// of any size.
//
// Alpha, for callers that compare pictures by more than their colour (the duplicates' layout):
// decode() given an alphaSums array fills it with kSubBlocks values, sub-block (x, y) of the
// 80 x 80 grid of the shown picture at 80 y + x, each the sum of the alpha of its n pixels
// (0 transparent, 255 opaque), taken over exactly the pixels whose colour the colour sums hold.
// DecodeResult::hasAlpha says whether the file has alpha or transparency at all; without it
// every value is 255 n. The descriptor itself never reads them.

// The formats decode() reads, for help texts.
constexpr char kFormatsRead[] = "JPEG, PNG, BMP, WebP, TIFF, GIF, HEIF/HEIC, AVIF and JPEG XL";

struct DecodeLimits {
    std::uint64_t maxPixels = 400000000;   // a header claiming more is refused before decoding
    bool sums = true;                      // false: decode only, for a baseline to compare with
    // The --memory given, of which the budget is what the run leaves for pictures: a refusal
    // names both. 0: the budget is all there is.
    std::uint64_t memory = 0;
    // What the budget is, when it is a share of --memory set by the caller (a server's): a
    // refusal names it so, instead of as all that --memory allows.
    const char* budgetName = nullptr;
};

enum class DecodeStatus { Decoded, Skipped, Failed };

// What kind of failure, for a caller that treats some differently (Resource: the machine ran
// short of memory or file descriptors, and a retry with fewer workers may succeed).
// NotRegular: what was opened is no regular file (a directory, a FIFO, a socket), which the
// index run skips as its walk does, whenever the file became one.
enum class FailKind { None, Unreadable, NotRegular, Io, Format, Truncated, ColourModel, TooManyPixels, OverBudget, Resource };

struct DecodeResult {
    DecodeStatus status = DecodeStatus::Failed;
    FailKind kind = FailKind::None;
    std::string reason;                    // Skipped or Failed: a few words, no path, no line end
    std::uint32_t width = 0, height = 0;   // the picture as shown (EXIF orientation applied)
    int n = 0;                             // Decoded: pixels per sub-block of the shown picture
    std::uint64_t fileSize = 0;            // of the file that was opened (fstat), when it was
    std::int64_t mtimeNs = 0;
    // Decoded (and limits.sums set): XXH3-128 of every byte of the file, canonical bytes.
    bool hashed = false;
    std::uint8_t hash[16] = {};
    bool hasAlpha = false;                 // Decoded: the picture has alpha (or a transparent colour)
    // Decoded: set when the content is another format than the name says ("WebP content
    // under a .jpg name"), for a line on stderr.
    std::string note;
};

// What a file's name says it is, by its extension in any case: a picture of a format above
// (.jpg .jpeg .jpe .jfif .png .bmp .webp .tif .tiff .gif .heic .heif .hif .avif .jxl), a camera
// RAW file, which is not read (.dng .cr2 .cr3 .nef .arw .orf .rw2 .raf), or anything else.
enum class NameKind { Other, Picture, Raw };
NameKind kindOfName(const std::string& name);

// A picture's pixels for a caller that shows it (a thumbnail) instead of describing it.
struct RowShape {
    std::uint32_t width = 0, height = 0;               // of the rows given: stored, maybe scaled down
    std::uint32_t storedWidth = 0, storedHeight = 0;   // the picture's own stored size
    int orientation = 1;                               // 1..8, how the stored picture is shown
    bool alpha = false;                                // alpha() follows each row
};
class RowSink {
public:
    virtual ~RowSink() = default;
    // What the sink will hold for such rows: taken from the budget with the decoder's own
    // bytes, before either is allocated.
    virtual std::uint64_t bytesFor(const RowShape& shape) const = 0;
    // Once the picture is admitted, before its first row.
    virtual void begin(const RowShape& shape) = 0;
    // Stored row v (0 = top; rows may come in any order), shape.width pixels, bytes blue,
    // green, red; then, with alpha, its shape.width alpha bytes.
    virtual void row(std::uint32_t v, const unsigned char* bgr) = 0;
    virtual void alpha(std::uint32_t v, const unsigned char* alpha) = 0;
    // Once every row was given, while the picture still holds its bytes of the budget: what
    // the sink makes of the rows is made within them too.
    virtual void end() = 0;
};

struct DecoderState;

// One per worker thread: it keeps its buffers from picture to picture. The budget is shared
// by all of them; each picture holds what it needs of it while it is decoded.
class ImageDecoder {
public:
    ImageDecoder(MemoryBudget& budget, const DecodeLimits& limits);
    ~ImageDecoder();
    ImageDecoder(const ImageDecoder&) = delete;
    ImageDecoder& operator=(const ImageDecoder&) = delete;

    // The format comes from the file's first bytes, not its name. On Decoded (and when
    // limits.sums is set) sums receives kSubBlockSumCount values, channel 0 red, as
    // calcSubBlocks leaves them, and alphaSums (when given) kSubBlocks values as described at
    // the top. Writes nothing to the console, never throws, and no library it calls may.
    DecodeResult decode(const std::string& path, int* sums, int* alphaSums = nullptr);
    // The same refusals and result, with the picture's rows handed to sink (by a decoder made
    // with limits.sums false, which neither sums nor hashes them). A decoder that can decode smaller for less
    // work (JPEG, in eighths) may give rows scaled down, never with a long side below
    // longSideHint (0: never scaled).
    DecodeResult decodeRows(const std::string& path, RowSink& sink, std::uint32_t longSideHint);

    // For tests: whether a JPEG decoded in eighths takes its blocks' means from several
    // threads at once where it can (the default), or every file goes through the library.
    static void setJpegMeansInParallel(bool on);

private:
    std::unique_ptr<DecoderState> state_;
};

// Red, green, blue bytes of pixel (x, y) at top + y rowStep + x pixelStep, channels
// channelStep apart: a caller's array in any layout.
struct PixelRows {
    const unsigned char* top = nullptr;
    std::uint32_t width = 0, height = 0;
    std::ptrdiff_t rowStep = 0, pixelStep = 3, channelStep = 1;
};

// A picture given as pixels (orientation 1) under the limits and budget a file meets: the
// same refusals, and on Decoded the same sums. Never throws.
DecodeResult decodePixels(const PixelRows& pixels, MemoryBudget& budget, const DecodeLimits& limits, int* sums);

namespace platform {
class InputFile;
}
// XXH3-128 of every byte of an open file (canonical, big-endian bytes), the index's hash: false
// on a read error or when the file is not size bytes long. buffer is the caller's to reuse.
bool hashFile(platform::InputFile& file, std::uint64_t size, std::vector<unsigned char>& buffer, std::uint8_t (&hash)[16]);
