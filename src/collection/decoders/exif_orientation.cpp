// The one EXIF field the decoders need, read from the APP1 segment without a library: the
// orientation tag (0x0112) of the first image directory.
#include <cstring>

#include "collection/decoders/format_decoders.h"

int exifOrientation(const unsigned char* data, std::size_t size)
{
    static const unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (size < 6 + 8 || std::memcmp(data, kExif, 6) != 0) return 1;
    const unsigned char* tiff = data + 6;
    const std::size_t n = size - 6;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        little = false;
    else
        return 1;
    const auto u16 = [&](std::size_t at) {
        return little ? unsigned(tiff[at] | tiff[at + 1] << 8) : unsigned(tiff[at] << 8 | tiff[at + 1]);
    };
    const auto u32 = [&](std::size_t at) {
        return little ? std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16
                      : std::uint32_t(u16(at)) << 16 | std::uint32_t(u16(at + 2));
    };
    if (u16(2) != 42) return 1;
    const std::uint32_t ifd = u32(4);
    if (ifd > n || n - ifd < 2) return 1;
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t at = ifd + 2 + 12 * std::size_t(i);
        if (at > n || n - at < 12) return 1;
        if (u16(at) != 0x0112) continue;
        // Type SHORT, one value, held in the entry itself.
        if (u16(at + 2) != 3 || u32(at + 4) != 1) return 1;
        const unsigned v = u16(at + 8);
        return v >= 1 && v <= 8 ? int(v) : 1;
    }
    return 1;
}
