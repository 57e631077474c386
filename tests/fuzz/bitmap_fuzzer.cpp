// libFuzzer target for the BMP reader: arbitrary bytes as a file, loaded in each of the
// reader's three forms (packed array, rows as stored, rows streamed to a consumer), checked
// against the header as this file reads it and against each other.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/bitmap_image.h"
#include "fuzz_check.h"

namespace {

// Reads a little-endian value of up to four bytes, from the last byte down: 42 4D in hex gives
// 0x4D42, the 19778 that expect() looks for. It has no bounds check, so the caller makes sure of
// the length first.
std::uint32_t le(const std::uint8_t* p, int bytes)
{
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// What a file must be to be accepted, worked out in 128-bit arithmetic.
struct Expected {
    bool accepted = false;
    std::uint32_t width = 0, height = 0, keptWidth = 0, keptHeight = 0;
    unsigned __int128 rowBytes = 0;
};

Expected expect(const std::uint8_t* d, std::size_t n)
{
    Expected e;
    // The length test must stay first: it keeps the header reads, here and below, inside the
    // input.
    if (n < 54 || le(d, 2) != 19778 || le(d + 28, 2) != 24) return e;
    const std::int32_t w = std::int32_t(le(d + 18, 4)), h = std::int32_t(le(d + 22, 4));
    if (w <= 0 || h == 0 || le(d + 30, 4) != 0) return e;
    // Widened before the sign is changed, because the negative of the lowest 32-bit value does not
    // fit in 32 bits.
    const std::uint64_t height = h < 0 ? std::uint64_t(-std::int64_t(h)) : std::uint64_t(h);
    e.width = std::uint32_t(w);
    e.height = std::uint32_t(height);
    // Only whole blocks of 80 pixels are kept: 88 becomes 80, and 79 becomes 0.
    e.keptWidth = e.width - e.width % 80;
    e.keptHeight = e.height - e.height % 80;
    // Stored rows are padded to a multiple of four bytes: 81 pixels take 243 bytes, stored as 244.
    e.rowBytes = ((unsigned __int128)e.width * 3 + 3) / 4 * 4;
    const unsigned __int128 offset = le(d + 10, 4) < 54 ? 54 : le(d + 10, 4);
    // With no whole block there are no pixels to read, so such a file is accepted however short it
    // is.
    if (e.keptWidth && e.keptHeight) {
        // With a positive height the bottom row is stored first, so the rows cut off come before
        // the kept ones; with a negative height they come after.
        const unsigned __int128 firstRow = h < 0 ? 0 : e.height % 80;
        // The last row counts only up to its kept pixels. For 88 by 84 at offset 54, that is 54 +
        // (4 + 79) * 264 + 240 = 22206 bytes.
        const unsigned __int128 lastByte = offset + (firstRow + e.keptHeight - 1) * e.rowBytes + 3 * e.keptWidth;
        if (lastByte > n) return e;
    }
    e.accepted = true;
    return e;
}

struct Rows : bitmap_image::row_consumer {
    std::vector<std::vector<unsigned char>> rows;
    std::uint32_t rowBytes = 0, began = 0;
    void begin(std::uint32_t w, std::uint32_t h) override
    {
        ++began;
        rows.assign(h, {});
        rowBytes = 3 * w;
    }
    void row(std::uint32_t y, const unsigned char* bytes) override
    {
        CHECK(y < rows.size());
        CHECK(rows[y].empty());   // each row once
        rows[y].assign(bytes, bytes + rowBytes);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int fd = memfd_create("bmp", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    CHECK(fd >= 0);
    // The one memory file serves every input, so without this a short input would keep the tail of
    // a longer one before it.
    CHECK(ftruncate(fd, 0) == 0);
    CHECK(pwrite(fd, data, size, 0) == ssize_t(size));

    const Expected e = expect(data, size);
    bitmap_image::load_options quiet;
    quiet.defer_message = true;
    const bitmap_image packed(path, quiet);

    CHECK(e.accepted == packed.message().empty());
    if (!e.accepted) {
        CHECK(packed.width() == 0 && packed.height() == 0 && packed.pixel_data() == nullptr);
        CHECK(packed.array_size() == 0 && packed.row_stride() == 0);
        return 0;
    }
    // The sizes reported are the header's, while the array is cropped: 88 by 84 gives 80 * 80 * 3
    // = 19200 bytes with a stride of 240.
    CHECK(packed.width() == e.width && packed.height() == e.height);
    CHECK(packed.array_size() == std::uint64_t(e.keptWidth) * e.keptHeight * 3);
    CHECK(packed.row_stride() == std::uint64_t(e.keptWidth) * 3);
    CHECK((packed.pixel_data() != nullptr) == (packed.array_size() != 0));

    static pixel_buffer buffer;
    bitmap_image::load_options asStored = quiet;
    asStored.rows_as_stored = true;
    asStored.buffer = &buffer;
    const bitmap_image stored(path, asStored);
    CHECK(stored.message().empty() && stored.width() == e.width);

    Rows rows;
    bitmap_image::load_options streamed = quiet;
    streamed.consumer = &rows;
    const bitmap_image consumed(path, streamed);
    CHECK(consumed.message().empty() && consumed.pixel_data() == nullptr);
    CHECK(rows.began == (packed.array_size() ? 1u : 0u));

    // The array size is tested too because a picture 79 wide and 80 high has kept rows but no kept
    // columns; begin() was then never called and rows.rows is empty.
    for (std::uint32_t y = 0; y < e.keptHeight && packed.array_size(); ++y) {
        CHECK(std::memcmp(packed.row_pointer(y), stored.row_pointer(y), 3 * std::size_t(e.keptWidth)) == 0);
        CHECK(rows.rows[y].size() == 3 * std::size_t(e.keptWidth));
        CHECK(std::memcmp(packed.row_pointer(y), rows.rows[y].data(), rows.rows[y].size()) == 0);
    }
    return 0;
}
