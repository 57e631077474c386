#pragma once
// What the format decoders share; used only inside src/collection/decoders.
#include <cstdint>
#include <string>
#include <vector>

#include "collection/decoders/decode.h"
#include "collection/decoders/shown_sums.h"
#include "image/bitmap_image.h"
#include "platform/platform.h"

// One picture in decoding: the open file, the limits, and where the result goes.
struct DecodeJob {
    platform::InputFile& file;   // open; its read() starts at the file's first byte
    std::uint64_t fileSize;
    const DecodeLimits& limits;
    BudgetLease& lease;
    ShownSums& sums;
    std::vector<unsigned char>& input;   // a read buffer the decoder may use
    std::vector<unsigned char>& rows;    // decoded rows (before them, a JPEG's EXIF segment)
    std::vector<unsigned char>& scratch; // one converted row (addRgb)
    pixel_buffer& piece;                 // the BMP reader's
    DecodeResult& result;

    // The one place the decoders (all but the BMP reader, which reads for itself) take the
    // file's bytes from: up to bytes at offset, or from where the last readNext ended. The
    // number that arrived (fewer only at the end of the file), or -1: a read error or more
    // bytes than the picture's pixels can need, which failRead() then reports.
    long long readAt(void* dst, std::uint64_t bytes, std::uint64_t offset);
    long long readNext(void* dst, std::uint64_t bytes);
    // Once the header gives the stored pixels' bytes (every sample at its stored depth): the
    // bytes read or decoded for the picture may be at most twice those and 1 MiB. False when
    // those read already are more (failRead() says so).
    bool limitInput(std::uint64_t rawPixelBytes);
    // The bytes a decoder may still read or decode, by the same bound.
    std::uint64_t inputLeft() const { return inputRead_ < inputLimit_ ? inputLimit_ - inputRead_ : 0; }
    // Counts bytes a library decoded from memory (inflated, or handed on) against the bound;
    // false when they pass it.
    bool countDecoded(std::uint64_t bytes);
    bool readFailed() const { return readError_ != 0 || over_; }
    // Fails the job with the reason of the read that failed.
    bool failRead();

    // Ends the job as Failed (or Skipped); returns false so a decoder can `return fail(...)`.
    bool fail(FailKind kind, const std::string& reason);
    bool skip(const std::string& reason);
    // False, the job failed, when a header claims more pixels than maxPixels: the reason a
    // decoder gives for such a header whatever else is wrong with the file (cut short after it).
    bool withinMaxPixels(std::uint32_t storedWidth, std::uint32_t storedHeight);
    // Once the header is read: refuses a picture over maxPixels, skips one too small to have
    // a kept area, and takes from the budget the bytes the decoder needs for it (its own
    // buffers beyond a few rows), before any of them is allocated. Then begins the sums (with
    // alpha when the picture has it: addAlpha, or addRgb of four channels).
    bool admit(std::uint32_t storedWidth, std::uint32_t storedHeight, int orientation, std::uint64_t bufferBytes,
               bool alpha = false);
    // Hands on stored row v (bytes blue, green, red) unless decoding only.
    void addRow(std::uint32_t v, const unsigned char* row)
    {
        if (limits.sums) sums.addRow(v, row);
        if (sink) sink->row(v, row);
    }
    void addAlpha(std::uint32_t v, const unsigned char* alpha)
    {
        if (limits.sums) sums.addAlpha(v, alpha);
        if (sink && result.hasAlpha) sink->alpha(v, alpha);
    }
    // Stored row v as a library gives it: red, green, blue (and alpha when channels is 4).
    void addRgb(std::uint32_t v, const unsigned char* pixels, int channels);

    std::uint64_t inputRead_ = 0, inputLimit_ = 0, position_ = 0;
    // The content hash, fed by readAt with the bytes that continue it, so that a decoder that
    // reads its file through leaves nothing to read again for it; null when none is made.
    struct XXH3_state_s* hash_ = nullptr;
    std::uint64_t hashedTo_ = 0;
    int readError_ = 0;
    bool over_ = false;

    // decodeRows: where the rows go, and the long side they may be scaled down to. A decoder
    // that scales sets rowsWidth and rowsHeight (stored) before admit().
    RowSink* sink = nullptr;
    std::uint32_t longSideHint = 0, rowsWidth = 0, rowsHeight = 0;
};

bool decodeJpeg(DecodeJob& job);
bool decodePng(DecodeJob& job);
bool decodeBmp(DecodeJob& job, const std::string& path);
bool decodeWebp(DecodeJob& job);
bool decodeTiff(DecodeJob& job);
bool decodeGif(DecodeJob& job);
bool decodeHeif(DecodeJob& job);
bool decodeJxl(DecodeJob& job);

// The formats by their first bytes (at least kSignatureBytes of them, fewer when the file is
// shorter).
enum class Format { Unknown, Jpeg, Png, Bmp, Webp, Tiff, Gif, Heif, Jxl };
constexpr std::size_t kSignatureBytes = 32;
Format formatOf(const unsigned char* bytes, std::size_t size);
// The format a name's extension promises (Unknown for none).
Format formatOfName(const std::string& path);
const char* formatName(Format format);

// The EXIF orientation (1..8) in the body of an APP1 segment ("Exif\0\0" and a TIFF
// structure); 1 when the segment holds none or is malformed.
int exifOrientation(const unsigned char* data, std::size_t size);
// The same from a TIFF structure without the "Exif\0\0" before it (PNG's eXIf, WebP's EXIF;
// either form is taken).
int exifOrientationOfTiff(const unsigned char* data, std::size_t size);

// Lower-case first letter, for texts from the system and the libraries.
std::string lowerFirst(std::string text);
