// The one EXIF field the decoders need, the orientation of the first image directory, read by
// libexif from the APP1 segment the JPEG decoder kept.
#include <libexif/exif-data.h>

#include <cstring>
#include <memory>
#include <vector>
#include <algorithm>

#include "collection/decoders/format_decoders.h"

int exifOrientation(const unsigned char* data, std::size_t size)
{
    static const unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (size < sizeof kExif || std::memcmp(data, kExif, sizeof kExif) != 0) return 1;
    const std::unique_ptr<ExifData, void (*)(ExifData*)> exif(exif_data_new(), exif_data_unref);
    if (!exif) return 1;
    // Read the tags as the file has them: no repairs, no maker notes, no defaults added.
    exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_set_option(exif.get(), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
    exif_data_load_data(exif.get(), data, static_cast<unsigned int>(size));
    const ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    // Type SHORT, one value; anything else is not an orientation a viewer would apply.
    if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components != 1 || entry->size < 2) return 1;
    const unsigned v = exif_get_short(entry->data, exif_data_get_byte_order(exif.get()));
    return v >= 1 && v <= 8 ? int(v) : 1;
}

int exifOrientationOfTiff(const unsigned char* data, std::size_t size)
{
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) return exifOrientation(data, size);
    // The orientation lies in the first directory: the first 64 KiB hold it in any file a
    // camera or an editor writes.
    const std::size_t kept = std::min<std::size_t>(size, 65536);
    std::vector<unsigned char> segment(6 + kept);
    std::memcpy(segment.data(), "Exif\0\0", 6);
    std::memcpy(segment.data() + 6, data, kept);
    return exifOrientation(segment.data(), segment.size());
}
