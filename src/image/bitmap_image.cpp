#include "image/bitmap_image.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace {

constexpr std::uint32_t kHeaderBytes = 54;     // 14-byte file header + 40-byte information header
constexpr std::uint16_t kTypeBM = 19778;       // "BM"
constexpr std::uint64_t kReadChunk = 4u << 20;  // rows are read in pieces of about this size
constexpr std::uint64_t kConsumerPiece = 512u << 10;   // a piece for a consumer stays in cache (L2)
constexpr std::align_val_t kPageAlignment{4096};       // so large reads land on whole pages

std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// One channel of a bit-field pixel: where its bits lie and how they become a byte.
struct ChannelMask {
    std::uint32_t mask = 0;
    int shift = 0, bits = 0;

    // False for a mask whose bits are not one run.
    bool set(std::uint32_t m)
    {
        mask = m;
        shift = bits = 0;
        if (!m) return true;   // an absent channel reads as 0
        while (!(m & 1u)) m >>= 1, ++shift;
        while (m & 1u) m >>= 1, ++bits;
        return m == 0;
    }
    // Wider fields keep their top eight bits (as 16-bit samples their high byte); narrower
    // ones are scaled to 0..255.
    unsigned char byte(std::uint32_t pixel) const
    {
        if (!bits) return 0;
        const std::uint32_t v = (pixel & mask) >> shift;
        if (bits >= 8) return static_cast<unsigned char>(v >> (bits - 8));
        const std::uint32_t top = (1u << bits) - 1;
        return static_cast<unsigned char>((v * 255 + top / 2) / top);
    }
};

const unsigned char* expandPalette(const unsigned char* row, std::uint64_t width, const unsigned char* palette,
                                   unsigned char* out)
{
    for (std::uint64_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, palette + 4 * row[x], 3);
    return out;
}

const unsigned char* dropFourthByte(const unsigned char* row, std::uint64_t width, unsigned char* out)
{
    for (std::uint64_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, row + 4 * x, 3);
    return out;
}

const unsigned char* alphaOfMask(const unsigned char* row, std::uint64_t width, const ChannelMask& mask,
                                 unsigned char* out)
{
    for (std::uint64_t x = 0; x < width; ++x) out[x] = mask.byte(le32(row + 4 * x));
    return out;
}

const unsigned char* expandMasks(const unsigned char* row, std::uint64_t width, const std::array<ChannelMask, 3>& masks,
                                 unsigned char* out)
{
    for (std::uint64_t x = 0; x < width; ++x) {
        const std::uint32_t p = le32(row + 4 * x);
        for (int c = 0; c < 3; ++c) out[3 * x + c] = masks[c].byte(p);
    }
    return out;
}

}  // namespace

void pixel_buffer::release()
{
    ::operator delete(data_, kPageAlignment);
    data_ = nullptr;
    capacity_ = 0;
}

unsigned char* pixel_buffer::reserve(std::size_t bytes)
{
    if (bytes > capacity_) {
        ::operator delete(data_, kPageAlignment);
        data_ = nullptr;
        capacity_ = 0;
        data_ = static_cast<unsigned char*>(::operator new(bytes, kPageAlignment, std::nothrow));
        if (!data_) return nullptr;
        capacity_ = bytes;
    }
    return data_;
}

pixel_buffer::~pixel_buffer() { ::operator delete(data_, kPageAlignment); }

std::string bitmap_image::refusal_reason() const
{
    if (error_number_) return std::strerror(error_number_);
    return refusal_ ? refusal_ : "";
}

bitmap_image::bitmap_image(const std::string& file_name) : bitmap_image(file_name, load_options{}) {}

bitmap_image::bitmap_image(const std::string& file_name, const load_options& options)
    : file_name_(file_name)
{
    load_bitmap(options);
}

void bitmap_image::refuse(const std::string& message, const char* refusal, int error_number, bool defer)
{
    refusal_ = refusal;
    error_number_ = error_number;
    owned_.reset();
    top_ = nullptr;
    row_step_ = 0;
    bytes_per_pixel_ = 0;
    array_size_ = 0;
    width_ = height_ = 0;
    row_stride_ = 0;
    message_ = "bitmap_image::load_bitmap() ERROR: bitmap_image - " + message + "\n";
    if (!defer) {
        std::fputs(message_.c_str(), stderr);
        std::fflush(stderr);
    }
}

struct bitmap_image::Load {
    const load_options& options;
    platform::InputFile file;
    unsigned char header[kHeaderBytes] = {};
    long long got = 0;   // header bytes the file holds
    std::string shortFile;
    // From the header.
    std::uint16_t bitCount = 0;
    bool editorDepths = false, topDown = false, bitFields = false;
    std::uint64_t w = 0, h = 0, offset = 0, filePixelBytes = 0, rowBytes = 0;
    std::uint64_t keptWidth = 0, keptHeight = 0, keptRowBytes = 0, keptFileRowBytes = 0, firstRow = 0, start = 0;
    // What turns a file pixel into blue, green, red: a palette or the channel masks.
    std::array<unsigned char, 256 * 4> palette{};
    std::array<ChannelMask, 3> masks{};
    ChannelMask alphaMask;   // a 32-bit file's declared alpha; mask 0 when it has none

    explicit Load(const load_options& o) : options(o) {}
};

namespace {
constexpr char kShort[] = "shorter than its header says";
}  // namespace

// Each refusal has its message and its reason: the system's error where there is one.
bool bitmap_image::refused(const Load& load, const std::string& message, const char* refusal, int error)
{
    refuse(message, refusal, error, load.options.defer_message);
    return false;
}

// A read that did not bring what was asked: the system's error, or a file that shrank since it
// was measured.
bool bitmap_image::read_failed(const Load& load, long long n)
{
    if (n >= 0) return refused(load, load.shortFile, kShort);
    const int error = load.file.error();
    return refused(load, "File " + file_name_ + " could not be read: " + std::strerror(error), nullptr, error);
}

void bitmap_image::load_bitmap(const load_options& options)
{
    Load load(options);
    if (!read_header(load) || !check_header(load) || !check_size(load) || !read_pixel_format(load)) return;

    width_ = std::uint32_t(load.w);
    height_ = std::uint32_t(load.h);
    bytes_per_pixel_ = load.bitCount / 8;
    // The stride follows the header even when no row is kept (a picture under 80 pixels high).
    row_stride_ = options.rows_as_stored ? load.rowBytes : load.keptRowBytes;
    if (load.keptWidth * load.keptHeight > options.pixel_limit) return;   // checked, but too big to be read
    if (!load.keptWidth || !load.keptHeight) return;                      // nothing is kept
    load.start = load.offset + load.firstRow * load.rowBytes;
    if (options.consumer)
        stream_rows(load);
    else
        read_rows(load);
}

// Only regular files are images; the header is read whole where the file holds it.
bool bitmap_image::read_header(Load& load)
{
    const std::string notFound = "file " + file_name_ + " not found!";
    if (!load.file.open(file_name_))
        return load.file.error() ? refused(load, notFound, nullptr, load.file.error())
                                 : refused(load, notFound, "not a regular file");
    load.shortFile = "File " + file_name_ + " is shorter than its header says.";
    load.got = load.file.readAt(load.header, kHeaderBytes, 0);
    if (load.got < 0) {
        const int error = load.file.error();
        return refused(load, "File " + file_name_ + " could not be read: " + std::strerror(error), nullptr, error);
    }
    return true;
}

// The checks run in a fixed order: type, bit depth, then what the reader adds to make a file
// safe to use. A field the file does not reach is not judged.
bool bitmap_image::check_header(Load& load)
{
    const unsigned char* header = load.header;
    // Other depths only reach a consumer, as 24-bit rows.
    load.editorDepths = load.options.editor_depths && load.options.consumer;
    load.bitCount = le16(header + 28);
    const std::uint16_t bitCount = load.bitCount;
    const bool depthTaken = bitCount == 24 || (load.editorDepths && (bitCount == 8 || bitCount == 32));
    if (load.got >= 2 && le16(header) != kTypeBM)
        return refused(load, "Invalid type value " + std::to_string(le16(header)) + " expected 19778.", "not a BMP file");
    if (load.got >= 30 && !depthTaken)
        return load.editorDepths
                   ? refused(load, "Invalid bit depth " + std::to_string(bitCount) + " expected 8, 24 or 32.", "unsupported BMP bit depth")
                   : refused(load, "Invalid bit depth " + std::to_string(bitCount) + " expected 24.", "not a 24-bit BMP");
    if (load.got < kHeaderBytes) return refused(load, load.shortFile, kShort);

    const std::int32_t biWidth = std::int32_t(le32(header + 18));
    const std::int32_t biHeight = std::int32_t(le32(header + 22));
    const std::uint32_t compression = le32(header + 30);
    if (biWidth <= 0)
        return refused(load, "Invalid width " + std::to_string(biWidth) + " expected a positive value.", "non-positive width");
    if (biHeight == 0) return refused(load, "Invalid height 0 expected a non-zero value.", "zero height");
    // Bit fields (3, and 6 with an alpha mask) only describe 32-bit pixels here.
    load.bitFields = bitCount == 32 && (compression == 3 || compression == 6);
    if (compression != 0 && !load.bitFields)
        return refused(load, "Invalid compression " + std::to_string(compression) + " expected 0.", "compressed BMP");

    // A negative height is a top-down file: its first file row is the picture's top row.
    load.topDown = biHeight < 0;
    load.w = std::uint32_t(biWidth);
    load.h = load.topDown ? std::uint64_t(-std::int64_t(biHeight)) : std::uint64_t(biHeight);
    // Pixel rows follow the headers, or start later where the file says so (longer
    // information headers, colour tables).
    load.offset = std::max<std::uint64_t>(le32(header + 10), kHeaderBytes);
    load.filePixelBytes = bitCount / 8;
    load.rowBytes = (load.w * load.filePixelBytes + 3) / 4 * 4;   // rows are padded to 4 bytes
    load.keptWidth = load.options.whole ? load.w : load.w - load.w % 80;
    load.keptHeight = load.options.whole ? load.h : load.h - load.h % 80;
    load.keptRowBytes = load.keptWidth * 3;   // as handed on: 24-bit
    load.keptFileRowBytes = load.keptWidth * load.filePixelBytes;
    // File row of the first kept row: the dropped bottom rows come first in a bottom-up file.
    load.firstRow = load.topDown ? 0 : load.h - load.keptHeight;
    return true;
}

// All sizes are 64-bit and compared with what the file holds before anything is allocated;
// the file must reach the last kept byte (the padding after it is not required).
bool bitmap_image::check_size(Load& load)
{
    if (!load.keptWidth || !load.keptHeight) return true;
    const std::uint64_t fileSize = load.file.size();
    const std::uint64_t lastRow = load.firstRow + load.keptHeight - 1;
    if (load.offset > fileSize || load.keptFileRowBytes > fileSize - load.offset ||
        lastRow > (fileSize - load.offset - load.keptFileRowBytes) / load.rowBytes)
        return refused(load, load.shortFile, kShort);
    return true;
}

// The palette of an 8-bit file, or the channel masks of a bit-field one.
bool bitmap_image::read_pixel_format(Load& load)
{
    if (!load.keptWidth || !load.keptHeight) return true;
    if (load.bitCount == 8) {
        // The table lies between the information header and the pixel rows; a shorter one
        // than the header's colour count leaves the missing colours black.
        const std::uint64_t at = 14 + std::uint64_t(le32(load.header + 14));
        const std::uint32_t used = le32(load.header + 46);
        const std::uint64_t colours = used == 0 || used > 256 ? 256 : used;
        if (at >= load.offset) return refused(load, "No colour table.", "8-bit BMP without a colour table");
        const std::uint64_t tableBytes = std::min<std::uint64_t>(colours * 4, load.offset - at);
        const long long n = load.file.readAt(load.palette.data(), tableBytes, at);
        if (n != (long long)tableBytes) return read_failed(load, n);
    } else if (load.bitCount == 32) {
        // An alpha mask follows the colour masks with compression 6, or with bit fields in a
        // header of 56 bytes or more; a version 4 or 5 header (108, 124 bytes) holds one
        // whatever the compression. Elsewhere the fourth byte is unused (often 0), not alpha.
        const std::uint32_t infoBytes = le32(load.header + 14), compression = le32(load.header + 30);
        const bool alphaField = compression == 6 || (compression == 3 && infoBytes >= 56) || infoBytes >= 108;
        if (!load.bitFields && !alphaField) return true;
        unsigned char m[16];
        const long long bytes = alphaField ? 16 : 12;
        const long long n = load.file.readAt(m, std::size_t(bytes), kHeaderBytes);
        if (n != bytes) return read_failed(load, n);
        for (int c = 0; load.bitFields && c < 3; ++c) {   // file order red, green, blue; kept as blue, green, red
            if (!load.masks[2 - c].set(le32(m + 4 * c)))
                return refused(load, "Invalid bit field mask.", "BMP bit field mask not contiguous");
        }
        // An alpha mask that is not one run of bits says nothing usable: the colours still do.
        if (alphaField && !load.alphaMask.set(le32(m + 12))) load.alphaMask.set(0);
    }
    return true;
}

// The kept rows to a consumer, 24-bit, in pieces small enough to stay in cache until it has
// taken them.
bool bitmap_image::stream_rows(Load& load)
{
    row_consumer& consumer = *load.options.consumer;
    const bool alpha = load.alphaMask.mask != 0;
    if (alpha) consumer.has_alpha();
    if (!consumer.accept(width_, height_)) return true;
    const std::uint64_t rowBytes = load.rowBytes, keptWidth = load.keptWidth, keptHeight = load.keptHeight;
    const std::uint64_t rowsPerPiece = std::max<std::uint64_t>(1, kConsumerPiece / rowBytes);
    unsigned char* piece = load.options.buffer ? load.options.buffer->reserve(rowsPerPiece * rowBytes) : nullptr;
    std::unique_ptr<unsigned char[]> ownPiece;
    if (!load.options.buffer) {
        ownPiece.reset(new (std::nothrow) unsigned char[rowsPerPiece * rowBytes]);
        piece = ownPiece.get();
    }
    std::unique_ptr<unsigned char[]> converted;
    if (load.bitCount != 24) converted.reset(new (std::nothrow) unsigned char[load.keptRowBytes + (alpha ? keptWidth : 0)]);
    if (!piece || (load.bitCount != 24 && !converted))
        return refused(load, "File " + file_name_ + " does not fit in memory.", nullptr, ENOMEM);
    consumer.begin(std::uint32_t(keptWidth), std::uint32_t(keptHeight));
    for (std::uint64_t j0 = 0; j0 < keptHeight; j0 += rowsPerPiece) {
        const std::uint64_t rows = std::min(rowsPerPiece, keptHeight - j0);
        const std::uint64_t bytes = (rows - 1) * rowBytes + load.keptFileRowBytes;
        const long long n = load.file.readAt(piece, bytes, load.start + j0 * rowBytes);
        if (n != (long long)bytes) return read_failed(load, n);
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint64_t j = j0 + r;
            const unsigned char* row = piece + r * rowBytes;
            if (load.bitCount == 8)
                row = expandPalette(row, keptWidth, load.palette.data(), converted.get());
            else if (load.bitCount == 32)
                row = load.bitFields ? expandMasks(row, keptWidth, load.masks, converted.get())
                                     : dropFourthByte(row, keptWidth, converted.get());
            const std::uint32_t y = std::uint32_t(load.topDown ? j : keptHeight - 1 - j);
            consumer.row(y, row);
            if (alpha)
                consumer.alpha_row(y, alphaOfMask(piece + r * rowBytes, keptWidth, load.alphaMask,
                                                  converted.get() + load.keptRowBytes));
        }
    }
    return true;
}

// The kept rows into memory: as stored (the kept file rows in one read; the file need not
// reach the last row's padding), or packed.
bool bitmap_image::read_rows(Load& load)
{
    const bool asStored = load.options.rows_as_stored;
    const std::uint64_t rowBytes = load.rowBytes, keptHeight = load.keptHeight;
    array_size_ = asStored ? (keptHeight - 1) * rowBytes + load.keptRowBytes : load.keptRowBytes * keptHeight;
    unsigned char* array = nullptr;
    if (load.options.buffer) {
        array = load.options.buffer->reserve(array_size_);
    } else {
        owned_.reset(new (std::nothrow) unsigned char[array_size_]);
        array = owned_.get();
    }
    if (!array) return refused(load, "File " + file_name_ + " does not fit in memory.", nullptr, ENOMEM);
    if (!asStored) return read_packed_rows(load, array);
    const long long n = load.file.readAt(array, array_size_, load.start);
    if (n != (long long)array_size_) return read_failed(load, n);
    top_ = load.topDown ? array : array + (keptHeight - 1) * rowBytes;
    row_step_ = load.topDown ? std::ptrdiff_t(rowBytes) : -std::ptrdiff_t(rowBytes);
    return true;
}

// Packed: the file rows pass through a scratch piece of a few megabytes.
bool bitmap_image::read_packed_rows(Load& load, unsigned char* array)
{
    const std::uint64_t rowBytes = load.rowBytes, keptHeight = load.keptHeight, keptRowBytes = load.keptRowBytes;
    auto storedRow = [&](std::uint64_t j) {   // stored row of the j-th kept file row
        return array + (load.topDown ? j : keptHeight - 1 - j) * keptRowBytes;
    };
    top_ = array;
    row_step_ = std::ptrdiff_t(keptRowBytes);
    if (rowBytes > kReadChunk) {
        for (std::uint64_t j = 0; j < keptHeight; ++j) {
            const long long n = load.file.readAt(storedRow(j), keptRowBytes, load.start + j * rowBytes);
            if (n != (long long)keptRowBytes) return read_failed(load, n);
        }
        return true;
    }
    const std::uint64_t rowsPerChunk = kReadChunk / rowBytes;
    std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[rowsPerChunk * rowBytes]);
    if (!chunk) return refused(load, "File " + file_name_ + " does not fit in memory.", nullptr, ENOMEM);
    for (std::uint64_t j0 = 0; j0 < keptHeight; j0 += rowsPerChunk) {
        const std::uint64_t rows = std::min(rowsPerChunk, keptHeight - j0);
        const std::uint64_t bytes = (rows - 1) * rowBytes + keptRowBytes;
        const long long n = load.file.readAt(chunk.get(), bytes, load.start + j0 * rowBytes);
        if (n != (long long)bytes) return read_failed(load, n);
        for (std::uint64_t r = 0; r < rows; ++r)
            std::memcpy(storedRow(j0 + r), chunk.get() + r * rowBytes, keptRowBytes);
    }
    return true;
}
