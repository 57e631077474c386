#pragma once
// Thumbnails and large views of an index's pictures for the page: decoded by the index's own
// decoders, turned as shown, scaled down and always re-encoded as JPEG, so that what is sent
// is never the file's own bytes, and only while the file is the one the entry describes.
#include <cstdint>
#include <string>

namespace serve {

constexpr int kThumbnailSide = 256;   // long side of a thumbnail
constexpr int kLargeSide = 2048;      // the most a large view has on its long side

// The file as its index entry describes it.
struct PictureExpectation {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
};

enum class PictureStatus {
    Ok,
    Changed,      // the file's size or time is not the entry's (or changed while it was read)
    Unreadable,   // missing, not a regular file, or not a picture the decoders read: reason says
    TooLarge,     // over the pixel limit, or needs more memory than the budget
};

struct PictureResult {
    PictureStatus status = PictureStatus::Unreadable;
    std::string jpeg;     // Ok: the picture as a JPEG
    std::string reason;   // otherwise: a few words, no path, no line end
    int width = 0, height = 0;   // Ok: of the JPEG
};

// The picture at path, as shown (EXIF orientation applied), at longSide pixels on its long side
// (1 to kLargeSide; a smaller picture keeps its size: never enlarged), averaged over the area
// each pixel covers, as a JPEG. Decoded under the decoders' rules for maxPixels and memory:
// every render given the same memory at once shares those bytes (a render waits for them).
// The file's size and time are checked against the expectation before it is opened, as
// opened, and once more after it was read. Thread-safe; prints nothing.
PictureResult renderPicture(const PictureExpectation& expected, int longSide, std::uint64_t memory,
                            std::uint64_t maxPixels);

// Whether path still names a regular file of the expected size and time (looked at, not read);
// when not, failure is the Changed or Unreadable result to give.
bool stillAsIndexed(const PictureExpectation& expected, PictureResult& failure);

// Decodes made by renderPicture since the program started, for a test that a cache spared one.
std::uint64_t renderCount();
// For a test of a file changed while it is read: called with the path once renderPicture read
// the file, before it looks at it again. Null: none.
void setReadHook(void (*hook)(const std::string& path));

}  // namespace serve
