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
    pixel_buffer& piece;                 // the BMP reader's
    DecodeResult& result;

    // Ends the job as Failed (or Skipped); returns false so a decoder can `return fail(...)`.
    bool fail(FailKind kind, const std::string& reason);
    bool skip(const std::string& reason);
    // False, the job failed, when a header claims more pixels than maxPixels: the reason a
    // decoder gives for such a header whatever else is wrong with the file (cut short after it).
    bool withinMaxPixels(std::uint32_t storedWidth, std::uint32_t storedHeight);
    // Once the header is read: refuses a picture over maxPixels, skips one too small to have
    // a kept area, and takes from the budget the bytes the decoder needs for it (its own
    // buffers beyond a few rows), before any of them is allocated. Then begins the sums.
    bool admit(std::uint32_t storedWidth, std::uint32_t storedHeight, int orientation, std::uint64_t bufferBytes);
    // Hands on stored row v (bytes blue, green, red) unless decoding only.
    void addRow(std::uint32_t v, const unsigned char* row)
    {
        if (limits.sums) sums.addRow(v, row);
    }
};

bool decodeJpeg(DecodeJob& job);
bool decodePng(DecodeJob& job);
bool decodeBmp(DecodeJob& job, const std::string& path);

// The EXIF orientation (1..8) in the body of an APP1 segment ("Exif\0\0" and a TIFF
// structure); 1 when the segment holds none or is malformed.
int exifOrientation(const unsigned char* data, std::size_t size);

// Lower-case first letter, for texts from the system and the libraries.
std::string lowerFirst(std::string text);
