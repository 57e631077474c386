/*
 * Turns a picture file into sub-block sums, or streams its rows to a sink, and can hash its bytes
 * on the way. decodeFile opens the file, tells the format by its first bytes and gives that
 * format's decoder a DecodeJob. Through the job the decoder admits the picture by its size, which
 * must come before its rows, then adds rows or ends with fail or skip. Reads made through the job
 * are bounded and continue the hash; finishHash reads what is left. The buffers in DecoderState
 * are reused without a lock, so an ImageDecoder handles one picture at a time.
 */
#include "collection/decoders/decode.h"

#include <xxhash.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "collection/decoders/format_decoders.h"
#include "console/console.h"
#include "platform/files.h"

// The buffers a worker keeps from picture to picture.
struct DecoderBuffers {
    ShownSums sums;
    // The first three are lent to the job; hashed belongs to finishHash, which reads the rest of
    // the file after the decode.
    std::vector<unsigned char> input, rows, scratch, hashed;
    pixel_buffer piece;
    struct FreeHash {
        void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
    };
    // XXH3_createState allocates with its own alignment, so the state has to go back through
    // XXH3_freeState and not through delete.
    std::unique_ptr<XXH3_state_t, FreeHash> hash;
};

// The budget is held by reference and must outlive the decoder; the limits are a copy.
struct DecoderState {
    MemoryBudget& budget;
    DecodeLimits limits;
    std::unique_ptr<DecoderBuffers> buffers;   // made when first needed
};

namespace {

// calcBlocks adds four sub-block sums of up to 255 n each in 32 bits: 4 x 255 n < 2^31.
constexpr std::uint64_t kMostSummedPixelsPerSubBlock = 2105376;
// Bytes a decoder holds for a picture besides its own buffers: library state, a few rows.
constexpr std::uint64_t kBaseBytes = 1u << 20;
// A worker keeps its row buffers for pictures up to this wide (a few megabytes of them).
constexpr std::uint32_t kKeptRowPixels = 65536;

// 256 KiB, the size of the reads that finishHash makes.
constexpr std::size_t kHashPiece = std::size_t(1) << 18;

// Rounds up, so that a need is not understated: 1048577 bytes become "2 MiB".
std::string mebibytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

// What a decoder may read before its header says how many pixels there are: a JPEG's
// segments before its frame, a TIFF's directory, a HEIF's boxes.
constexpr std::uint64_t kHeaderInputBytes = std::uint64_t(16) << 20;

// The extension in lower case without its dot, or empty when there is none to look up. A dot
// before the last slash belongs to a directory: "a.b/c" gives "". More than four characters match
// nothing in the tables below, so they give "" as well. Letters are folded as ASCII, whatever the
// locale.
std::string lowerExtension(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    const std::size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = name.substr(dot + 1);
    if (ext.size() > 4) return "";
    for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

// Names sort files and word the mismatch note; the decoder is chosen by content. AVIF names share
// the HEIF entry, as both go to the same decoder.
const struct {
    const char* extension;
    Format format;
} kPictureExtensions[] = {
    {"jpg", Format::Jpeg},  {"jpeg", Format::Jpeg}, {"jpe", Format::Jpeg},  {"jfif", Format::Jpeg},
    {"png", Format::Png},   {"bmp", Format::Bmp},   {"webp", Format::Webp}, {"tif", Format::Tiff},
    {"tiff", Format::Tiff}, {"gif", Format::Gif},   {"heic", Format::Heif}, {"heif", Format::Heif},
    {"hif", Format::Heif},  {"avif", Format::Heif}, {"jxl", Format::Jxl},
};
// Camera raw names are recognised but have no Format: formatOfName answers Unknown for them, and
// kindOfName tells them from other files.
const char* const kRawExtensions[] = {"dng", "cr2", "cr3", "nef", "arw", "orf", "rw2", "raf"};

}  // namespace

namespace {

// A null state becomes bad_alloc, which decodeFile turns into an out of memory result. hashFile
// lets it through to its caller.
XXH3_state_t* newHashState()
{
    XXH3_state_t* state = XXH3_createState();
    if (!state) throw std::bad_alloc();
    return state;
}

// Ends the hash of state, which holds the file's bytes before `at`: the rest is read for it
// alone. False when the file is not the size it had when opened.
bool finishHash(XXH3_state_t* state, std::uint64_t at, platform::InputFile& file, std::uint64_t size,
                std::vector<unsigned char>& buffer, std::uint8_t (&hash)[16])
{
    // Reads until a read returns nothing, even when at already equals size: that last read is what
    // shows a file that has grown. A file of 300000 bytes hashed from 0 takes pieces of 262144 and
    // 37856 bytes, then the empty read. A short read just moves at by less.
    buffer.resize(kHashPiece);
    for (;;) {
        const long long got = file.readAt(buffer.data(), buffer.size(), at);
        if (got < 0) return false;
        if (got == 0) break;
        XXH3_128bits_update(state, buffer.data(), std::size_t(got));
        at += std::uint64_t(got);
        // Stops at the first piece past the old size, so a file that keeps growing cannot hold the
        // loop.
        if (at > size) return false;
    }
    // Here the file ended early: it has shrunk since it was opened.
    if (at != size) return false;
    XXH128_canonical_t canonical;
    // The canonical form has a fixed byte order, so the stored hash is the same on machines of
    // either endianness.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
    std::memcpy(hash, canonical.digest, sizeof hash);
    return true;
}

}  // namespace

// XXH3-128 of the whole file, every byte read for it.
bool hashFile(platform::InputFile& file, std::uint64_t size, std::vector<unsigned char>& buffer, std::uint8_t (&hash)[16])
{
    // Uses a state of its own, so it needs no ImageDecoder and disturbs no hash in progress.
    const std::unique_ptr<XXH3_state_t, DecoderBuffers::FreeHash> state(newHashState());
    XXH3_128bits_reset(state.get());
    return finishHash(state.get(), 0, file, size, buffer, hash);
}

Format formatOfName(const std::string& path)
{
    const std::string ext = lowerExtension(path);
    for (const auto& e : kPictureExtensions)
        if (ext == e.extension) return e.format;
    return Format::Unknown;
}

NameKind kindOfName(const std::string& name)
{
    // Pictures are tried first, but the two tables share no extension, so the order decides
    // nothing.
    if (formatOfName(name) != Format::Unknown) return NameKind::Picture;
    const std::string ext = lowerExtension(name);
    for (const char* raw : kRawExtensions)
        if (ext == raw) return NameKind::Raw;
    return NameKind::Other;
}

const char* formatName(Format format)
{
    // There is no default case, so a compiler that warns of unhandled enumerators can point here
    // when a Format is added.
    switch (format) {
    case Format::Jpeg: return "JPEG";
    case Format::Png: return "PNG";
    case Format::Bmp: return "BMP";
    case Format::Webp: return "WebP";
    case Format::Tiff: return "TIFF";
    case Format::Gif: return "GIF";
    case Format::Heif: return "HEIF";
    case Format::Jxl: return "JPEG XL";
    case Format::Unknown: break;
    }
    return "unknown";
}

Format formatOf(const unsigned char* b, std::size_t n)
{
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const unsigned char kJxlBox[12] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0d, 0x0a, 0x87, 0x0a};
    // Each test checks n before it looks at b, as a short file yields fewer bytes than a full
    // signature. The first match wins: "BM" is taken for a BMP whatever follows.
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::Jpeg;
    if (n >= 8 && std::memcmp(b, kPng, 8) == 0) return Format::Png;
    if (n >= 2 && b[0] == 'B' && b[1] == 'M') return Format::Bmp;
    // Bytes 4 to 7 hold the RIFF length and are passed over. "RIFF" alone would not do, as WAV and
    // AVI files begin with it too.
    if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0) return Format::Webp;
    // Classic and big TIFF, in either byte order.
    if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                   (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43))))
        return Format::Tiff;
    if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) return Format::Gif;
    // JPEG XL comes as a bare codestream, told by two bytes, or inside a container that opens with
    // a fixed 12-byte box.
    if ((n >= 2 && b[0] == 0xFF && b[1] == 0x0A) || (n >= 12 && std::memcmp(b, kJxlBox, 12) == 0)) return Format::Jxl;
    // An ISO base media file: which brands libheif decodes is its decoder's business.
    if (n >= 12 && std::memcmp(b + 4, "ftyp", 4) == 0) return Format::Heif;
    return Format::Unknown;
}

std::string lowerFirst(std::string text)
{
    // A capital in second place marks an abbreviation, which is left alone: "No such file" becomes
    // "no such file", while "JPEG error" stays.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
        text[0] = char(text[0] - 'A' + 'a');
    return text;
}

// Returns the bytes read, 0 at the end of the file or -1, after which failRead words the reason.
// Bytes are charged as they arrive, so reading the same part twice is charged twice; that bounds a
// library which keeps seeking back.
long long DecodeJob::readAt(void* dst, std::uint64_t bytes, std::uint64_t offset)
{
    if (readFailed()) return -1;
    if (bytes > inputLeft()) {
        // A read at the end of the file asks for more than there is: only what arrives counts.
        if (offset >= fileSize || std::min(bytes, fileSize - offset) > inputLeft()) {
            over_ = true;
            return -1;
        }
    }
    const long long done = file.readAt(dst, bytes, offset);
    if (done < 0) {
        // EIO stands in when the file gives no error number, so that a failed read does not leave
        // readError_ at zero.
        readError_ = file.error() ? file.error() : EIO;
        return -1;
    }
    inputRead_ += std::uint64_t(done);
    const std::uint64_t end = offset + std::uint64_t(done);
    // The hash needs the bytes in file order and once each. With 100 bytes hashed, a read of 60 to
    // 160 adds its last 60 bytes. A read starting at 200 would leave a gap and adds nothing;
    // finishHash later reads on from hashedTo_.
    if (hash_ && offset <= hashedTo_ && end > hashedTo_) {
        XXH3_128bits_update(hash_, static_cast<const unsigned char*>(dst) + (hashedTo_ - offset), end - hashedTo_);
        hashedTo_ = end;
    }
    return done;
}

long long DecodeJob::readNext(void* dst, std::uint64_t bytes)
{
    const long long got = readAt(dst, bytes, position_);
    // Only this method moves position_: a direct readAt leaves it, and so does a failed or empty
    // read.
    if (got > 0) position_ += std::uint64_t(got);
    return got;
}

// Replaces the header allowance by one that fits the picture: twice its raw pixel bytes and 1 MiB
// more, so 3000000 raw bytes allow 7048576. What was read before counts against it, so the call
// itself can fail; failRead then gives the reason.
bool DecodeJob::limitInput(std::uint64_t rawPixelBytes)
{
    // Capped before doubling, so that a huge claimed size cannot overflow 64 bits.
    const std::uint64_t cap = std::uint64_t(1) << 50;
    inputLimit_ = rawPixelBytes > cap ? 2 * cap : 2 * rawPixelBytes + (std::uint64_t(1) << 20);
    if (inputRead_ > inputLimit_) over_ = true;
    return !over_;
}

// Takes bytes out of the same allowance as readAt without reading anything, so one limit bounds
// both together.
bool DecodeJob::countDecoded(std::uint64_t bytes)
{
    if (bytes > inputLeft()) {
        over_ = true;
        return false;
    }
    inputRead_ += bytes;
    return true;
}

bool DecodeJob::failRead()
{
    // over_ is asked first: running past the allowance is a fault of the picture, not of the disk,
    // and readError_ may then hold nothing.
    if (over_) return fail(FailKind::Format, "more data than its pixels need");
    return fail(FailKind::Io, "read error: " + lowerFirst(platform::errorText(readError_)));
}

// Takes a row in RGB or RGBA order and passes it on as BGR, its alpha apart. The row is rowsWidth
// pixels long, which admit sets, so admit has to come first. channels is the step from pixel to
// pixel, 3 or 4.
void DecodeJob::addRgb(std::uint32_t v, const unsigned char* pixels, int channels)
{
    if (!limits.sums && !sink) return;
    const std::uint32_t width = rowsWidth;
    // One buffer for both parts: 3 bytes a pixel for BGR, then 1 a pixel for alpha, which stays
    // unused with three channels.
    scratch.resize(4 * std::size_t(width));
    unsigned char* bgr = scratch.data();
    unsigned char* alpha = bgr + 3 * std::size_t(width);
    for (std::uint32_t u = 0; u < width; ++u, pixels += channels) {
        bgr[3 * u] = pixels[2];
        bgr[3 * u + 1] = pixels[1];
        bgr[3 * u + 2] = pixels[0];
        if (channels == 4) alpha[u] = pixels[3];
    }
    addRow(v, bgr);
    if (channels == 4) addAlpha(v, alpha);
}

bool DecodeJob::fail(FailKind kind, const std::string& reason)
{
    // Returns false so that a decoder can leave with "return job.fail(...)". A later call replaces
    // the reason of an earlier one.
    result.status = DecodeStatus::Failed;
    result.kind = kind;
    // A library's text may hold line ends (libheif ends some with one): a reason is one line.
    std::string line = reason;
    for (char& c : line)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!line.empty() && line.back() == ' ') line.pop_back();
    result.reason = line;
    return false;
}

bool DecodeJob::skip(const std::string& reason)
{
    // False as with fail, so decodeFile stops in the same way; the status and a kind of None say
    // that the file has no fault.
    result.status = DecodeStatus::Skipped;
    result.kind = FailKind::None;
    result.reason = reason;
    return false;
}

bool DecodeJob::withinMaxPixels(std::uint32_t storedWidth, std::uint32_t storedHeight)
{
    // The product is taken in 64 bits: 65536 x 65536 would come to 0 in 32. Exactly maxPixels
    // still passes.
    if (std::uint64_t(storedWidth) * storedHeight <= limits.maxPixels) return true;
    return fail(FailKind::TooManyPixels, std::to_string(storedWidth) + " x " + std::to_string(storedHeight) +
                                             " pixels, over --max-pixels " + std::to_string(limits.maxPixels));
}

bool DecodeJob::admit(std::uint32_t storedWidth, std::uint32_t storedHeight, int orientation, std::uint64_t bufferBytes,
                      bool alpha)
{
    // The checks run from cheap to costly, and sums and sink begin only after the last, so a
    // refused picture has made no counters. Width and height are set before the size checks that
    // follow, so a skipped picture still reports them.
    if (!withinMaxPixels(storedWidth, storedHeight)) return false;
    const bool turned = orientation >= 5 && orientation <= 8;   // shown with its sides swapped
    result.width = turned ? storedHeight : storedWidth;
    result.height = turned ? storedWidth : storedHeight;
    // n is the number of pixels in one sub-block of an 80 x 80 grid: 4000 x 3000 gives 50 x 37 =
    // 1850. Rows and columns beyond a multiple of 80 are left out, here the 40 rows past 2960.
    const std::uint64_t n = std::uint64_t(result.width / 80) * (result.height / 80);
    if (n == 0) return skip("narrower or lower than 80 pixels");
    if (n > kMostSummedPixelsPerSubBlock)
        return fail(FailKind::TooManyPixels, std::to_string(storedWidth) + " x " + std::to_string(storedHeight) +
                                                 " pixels, more than a descriptor can sum");
    // The sums' own counters (32 bits for each byte of a kept row, and a mirrored row) come
    // out of the budget too, before they are made.
    const std::uint64_t keptRowBytes = 3 * std::uint64_t(result.width - result.width % 80);
    // A decoder that delivers rows in another size than the stored one sets rowsWidth and
    // rowsHeight before it calls admit; zero means the stored size.
    RowShape shape;
    shape.width = rowsWidth ? rowsWidth : storedWidth;
    shape.height = rowsHeight ? rowsHeight : storedHeight;
    shape.storedWidth = storedWidth;
    shape.storedHeight = storedHeight;
    shape.orientation = orientation;
    shape.alpha = alpha;
    // For an upright 4000 x 3000 picture without alpha or sink this is 1048576 + 60000 + 12000 =
    // 1120576 bytes, plus the decoder's own bufferBytes.
    const std::uint64_t need = kBaseBytes + bufferBytes + 5 * keptRowBytes + 3 * std::uint64_t(storedWidth) +
                               (alpha ? 8 * std::uint64_t(storedWidth) : 0) + (sink ? sink->bytesFor(shape) : 0);
    if (!lease.take(need)) {
        // The wording follows where the limit came from: a named budget, no --memory given, or a
        // --memory of which pictures get a part.
        if (limits.budgetName)
            return fail(FailKind::OverBudget, "needs " + mebibytes(need) + " to decode, more than " +
                                                  limits.budgetName + " (" +
                                                  console::memoryText(lease.budgetCapacity()) + ")");
        if (!limits.memory)
            return fail(FailKind::OverBudget, "needs " + mebibytes(need) + " to decode, more than --memory allows (" +
                                                  console::memoryText(lease.budgetCapacity()) + ")");
        return fail(FailKind::OverBudget, "needs " + mebibytes(need) + " to decode; --memory " +
                                              console::memoryText(limits.memory) + " leaves " +
                                              std::to_string(lease.budgetCapacity() >> 20) + " MiB for pictures");
    }
    if (limits.sums) sums.begin(storedWidth, storedHeight, orientation, alpha);
    // The cast loses nothing, as n was held to 2105376 above.
    result.n = int(n);
    result.hasAlpha = alpha;
    // Tells addRgb the row length where the decoder had left it at zero.
    rowsWidth = shape.width;
    if (sink) sink->begin(shape);
    return true;
}

ImageDecoder::ImageDecoder(MemoryBudget& budget, const DecodeLimits& limits)
    : state_(new DecoderState{budget, limits, nullptr})
{
}

// Defined here, where DecoderState is a complete type that can be deleted.
ImageDecoder::~ImageDecoder() = default;

namespace {

DecodeResult decodeFile(DecoderState& state, const std::string& path, int* sums, int* alphaSums, RowSink* sink,
                        std::uint32_t longSideHint)
{
    // Declared outside the try so that the handler below can still return what was learned of the
    // file, such as its size.
    DecodeResult result;
    try {
        platform::InputFile file;
        if (!file.open(path)) {
            // (A directory opens and is then refused as one: it is no regular file either.)
            const int e = file.error();
            if (e == 0 || e == EISDIR) {
                result.kind = FailKind::NotRegular;
                result.reason = "not a regular file";
                return result;
            }
            // A shortage of descriptors or the like is kept apart from faults of the file, as such
            // a file can be tried again with fewer workers.
            result.kind = platform::isResourceShortage(e) ? FailKind::Resource
                          : e == EIO                       ? FailKind::Io
                                                           : FailKind::Unreadable;
            result.reason = "cannot open: " + lowerFirst(platform::errorText(e));
            return result;
        }
        // The size as of opening is what finishHash later holds the file to.
        result.fileSize = file.size();
        result.mtimeNs = file.mtimeNs();

        // Read from the file directly, so these bytes are not charged to the job's allowance. A
        // small file fills only part of the array, hence got goes along to formatOf.
        unsigned char magic[kSignatureBytes] = {};
        const long long got = file.readAt(magic, sizeof magic, 0);
        if (got < 0) {
            result.kind = FailKind::Io;
            result.reason = "read error: " + lowerFirst(platform::errorText(file.error()));
            return result;
        }
        if (got == 0) {
            result.kind = FailKind::Format;
            result.reason = "empty file";
            return result;
        }

        BudgetLease lease(state.budget);
        if (!state.buffers) state.buffers = std::make_unique<DecoderBuffers>();
        DecoderBuffers& b = *state.buffers;
        DecodeJob job{file, result.fileSize, state.limits, lease, b.sums, b.input, b.rows, b.scratch, b.piece, result};
        // Holds until the decoder knows the pixel size and calls limitInput.
        job.inputLimit_ = kHeaderInputBytes;
        job.sink = sink;
        job.longSideHint = longSideHint;
        if (state.limits.sums) {
            // The hash of every byte, begun with those the format was told by; the decoder's
            // reads continue it, and what they leave is read for it after the decode.
            if (!b.hash) b.hash.reset(newHashState());
            // The state is reused from the last picture and has to be cleared before the first
            // bytes go in.
            XXH3_128bits_reset(b.hash.get());
            XXH3_128bits_update(b.hash.get(), magic, std::size_t(got));
            job.hash_ = b.hash.get();
            job.hashedTo_ = std::uint64_t(got);
        }
        // Rows of a very wide picture are not kept for the next one: the budget counts them
        // only while this picture holds its lease.
        struct Trim {
            DecoderState& state;
            const DecodeResult& result;
            ~Trim()
            {
                // trim is declared after lease and so destroyed before it: the big buffers are
                // gone before the budget gets their bytes back. The next picture makes new ones.
                if (std::max(result.width, result.height) > kKeptRowPixels) state.buffers.reset();
            }
        } trim{state, result};
        const Format format = formatOf(magic, std::size_t(got));
        bool decoded = false;
        switch (format) {
        case Format::Jpeg: decoded = decodeJpeg(job); break;
        case Format::Png: decoded = decodePng(job); break;
        // BMP also needs the path, as its reader opens the file by name.
        case Format::Bmp: decoded = decodeBmp(job, path); break;
        case Format::Webp: decoded = decodeWebp(job); break;
        case Format::Tiff: decoded = decodeTiff(job); break;
        case Format::Gif: decoded = decodeGif(job); break;
        case Format::Heif: decoded = decodeHeif(job); break;
        case Format::Jxl: decoded = decodeJxl(job); break;
        case Format::Unknown:
            decoded = job.fail(FailKind::Format, "not a picture this program reads: its first bytes are none of "
                                                 "JPEG, PNG, BMP, WebP, TIFF, GIF, HEIF, AVIF or JPEG XL");
        }
        if (!decoded) {
            // admit may have set n before the decoder failed; zero keeps a half-read picture from
            // passing for one with sums.
            result.n = 0;
            return result;
        }
        if (state.limits.sums) {
            // Also shows that the file still has its old length. If not, the finished decode is
            // thrown away, as hash and sums might belong to different contents.
            if (!finishHash(b.hash.get(), job.hashedTo_, file, result.fileSize, b.hashed, result.hash)) {
                result.n = 0;
                result.kind = FailKind::Io;
                result.reason = "changed while it was read";
                return result;
            }
            result.hashed = true;
        }
        // Reached only on success: a sink that saw begin but no end holds an incomplete picture.
        if (sink) sink->end();
        result.status = DecodeStatus::Decoded;
        result.kind = FailKind::None;
        const Format named = formatOfName(path);
        // A PNG named "a.jpg" is decoded and noted as "PNG content under a .jpg name, decoded as
        // PNG". Names without a known picture extension get no note.
        if (named != Format::Unknown && named != format)
            result.note = std::string(formatName(format)) + " content under a ." + lowerExtension(path) +
                          " name, decoded as " + formatName(format);
        if (state.limits.sums && sums) {
            std::memcpy(sums, b.sums.finish(), kSubBlockSumCount * sizeof(int));
            if (alphaSums) {
                // Without alpha each pixel counts as opaque, so each sub-block gets 255 n, or
                // 471750 for n = 1850: the same as an alpha channel full of 255 would sum to.
                if (result.hasAlpha)
                    std::memcpy(alphaSums, b.sums.alphaSums(), kSubBlocks * sizeof(int));
                else
                    std::fill(alphaSums, alphaSums + kSubBlocks, 255 * result.n);
            }
        }
        return result;
    } catch (const std::bad_alloc&) {
        // The status is set again, as memory can run out after it became Decoded, for instance
        // while the note is built. Other exceptions are not caught here.
        result.status = DecodeStatus::Failed;
        result.n = 0;
        result.kind = FailKind::Resource;
        result.reason = "out of memory";
        return result;
    }
}

}  // namespace

DecodeResult ImageDecoder::decode(const std::string& path, int* sums, int* alphaSums)
{
    // No sink and no size hint: the rows go into the sums alone, and either output pointer may be
    // null.
    return decodeFile(*state_, path, sums, alphaSums, nullptr, 0);
}

DecodeResult ImageDecoder::decodeRows(const std::string& path, RowSink& sink, std::uint32_t longSideHint)
{
    // No sums are copied out. The hint reaches the decoder as job.longSideHint.
    return decodeFile(*state_, path, nullptr, nullptr, &sink, longSideHint);
}
