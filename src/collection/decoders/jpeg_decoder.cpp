// JPEG through libjpeg-turbo: accurate integer IDCT and the library's default upsampling, so
// the pixels are its standard output, turned as the EXIF orientation says. Rows go straight
// into the sums; only a file with several scans (progressive) needs the library's
// whole-image coefficient buffer, which is taken from the budget first. A file decoded in
// eighths whose one scan jpeg_means.cpp reads is decoded there, on several threads.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

#include "collection/decoders/format_decoders.h"
#include "collection/decoders/jpeg_means.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kInputBytes = 64u << 10;
// A progressive file needs a handful of scans; thousands only make a decoder spin.
constexpr int kMaxScans = 500;   // the message in progressMonitor names it
// An APP1 segment holds at most this many bytes.
constexpr std::size_t kSegmentBytes = 65533;

std::atomic<bool> meansInParallel{true};

struct JpegContext {
    jpeg_error_mgr err;   // the callbacks find the rest through cinfo->client_data
    jpeg_decompress_struct cinfo;
    jpeg_source_mgr src;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    bool created = false;
    DecodeJob* job = nullptr;
    unsigned char* buffer = nullptr;
    unsigned char* segment = nullptr;   // kSegmentBytes, for the EXIF segment
    int orientation = 1;
    bool exifSeen = false;
    // The scan read whole for the means decoder: handed to the library first when it decodes
    // the file after all, in the pieces its own reads would have given it (what it held, then
    // kInputBytes at a time): its verdict on broken data depends on how much it has at hand.
    std::unique_ptr<unsigned char[]> scan;
    std::size_t scanBytes = 0;
    std::size_t scanHeld = 0;                  // the first piece
    std::size_t scanAt = ~std::size_t(0);     // handed on so far; past scanBytes: nothing to give
    // Why decoding stopped, once it has.
    FailKind kind = FailKind::Format;
    char message[JMSG_LENGTH_MAX] = {};
};

JpegContext& contextOf(j_common_ptr cinfo) { return *static_cast<JpegContext*>(cinfo->client_data); }

[[noreturn]] void stop(JpegContext& c, FailKind kind, const char* message)
{
    c.kind = kind;
    std::snprintf(c.message, sizeof c.message, "%s", message);
    std::longjmp(c.jump, 1);
}

// Errors never end the program: they come back to the decoder's setjmp.
[[noreturn]] void errorExit(j_common_ptr cinfo)
{
    JpegContext& c = contextOf(cinfo);
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    const int code = cinfo->err->msg_code;
    stop(c, code == JERR_OUT_OF_MEMORY ? FailKind::Resource : code == JERR_NO_BACKING_STORE ? FailKind::OverBudget
                                                                                            : FailKind::Format,
         text);
}

// A warning that the data ended early or is corrupt fails the picture: its pixels would be
// the library's grey fill, not the picture. Other warnings (extra bytes between markers,
// odd but usable files) are let through.
void emitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0) return;   // trace messages
    const int code = cinfo->err->msg_code;
    if (code != JWRN_JPEG_EOF && code != JWRN_HIT_MARKER && code != JWRN_HUFF_BAD_CODE) {
        ++cinfo->err->num_warnings;
        return;
    }
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    stop(contextOf(cinfo), code == JWRN_HUFF_BAD_CODE ? FailKind::Format : FailKind::Truncated, text);
}

void progressMonitor(j_common_ptr cinfo)
{
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) stop(contextOf(cinfo), FailKind::Format, "more than 500 scans");
}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo)
{
    JpegContext& c = contextOf(reinterpret_cast<j_common_ptr>(cinfo));
    if (c.scanAt < c.scanBytes) {
        const std::size_t n = std::min(c.scanBytes - c.scanAt, c.scanAt == 0 && c.scanHeld ? c.scanHeld : kInputBytes);
        cinfo->src->next_input_byte = c.scan.get() + c.scanAt;
        cinfo->src->bytes_in_buffer = n;
        c.scanAt += n;
        return TRUE;
    }
    long long got = c.job->readNext(c.buffer, kInputBytes);
    if (got < 0) stop(c, FailKind::Io, "");   // the job knows why
    if (got == 0) {
        // The library's own answer to an early end: a warning (which fails the picture
        // here) and an end marker so that it could go on.
        c.buffer[0] = 0xFF;
        c.buffer[1] = JPEG_EOI;
        got = 2;
        WARNMS(cinfo, JWRN_JPEG_EOF);
    }
    cinfo->src->next_input_byte = c.buffer;
    cinfo->src->bytes_in_buffer = std::size_t(got);
    return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long bytes)
{
    if (bytes <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    while (bytes > long(src->bytes_in_buffer)) {
        bytes -= long(src->bytes_in_buffer);
        fillInput(cinfo);
    }
    src->next_input_byte += bytes;
    src->bytes_in_buffer -= std::size_t(bytes);
}

// The coefficient buffer of a file with several scans: every block of every component.
std::uint64_t coefficientBytes(const jpeg_decompress_struct& cinfo)
{
    if (!cinfo.progressive_mode && cinfo.comps_in_scan >= cinfo.num_components) return 0;
    std::uint64_t bytes = 0;
    for (int i = 0; i < cinfo.num_components; ++i) {
        const jpeg_component_info& comp = cinfo.comp_info[i];
        const auto roundUp = [](std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; };
        bytes += roundUp(comp.width_in_blocks, std::uint64_t(comp.h_samp_factor)) *
                 roundUp(comp.height_in_blocks, std::uint64_t(comp.v_samp_factor)) * sizeof(JBLOCK);
    }
    return bytes;
}

unsigned nextByte(j_decompress_ptr cinfo)
{
    jpeg_source_mgr* src = cinfo->src;
    if (src->bytes_in_buffer == 0) src->fill_input_buffer(cinfo);   // ours always delivers
    --src->bytes_in_buffer;
    return *src->next_input_byte++;
}

// APP1 segments as they go by: the first EXIF one gives the orientation, and none is kept
// (saving them would let a file full of them take memory outside the budget).
boolean readApp1(j_decompress_ptr cinfo)
{
    JpegContext& c = contextOf(reinterpret_cast<j_common_ptr>(cinfo));
    long length = long(nextByte(cinfo) << 8);
    length += long(nextByte(cinfo));
    length -= 2;
    if (length > 0 && !c.exifSeen) {
        const std::size_t n = std::min<std::size_t>(std::size_t(length), kSegmentBytes);
        for (std::size_t i = 0; i < n; ++i) c.segment[i] = static_cast<unsigned char>(nextByte(cinfo));
        length -= long(n);
        if (n >= 6 && std::memcmp(c.segment, "Exif\0\0", 6) == 0) {
            c.exifSeen = true;
            c.orientation = exifOrientation(c.segment, n);
        }
    }
    if (length > 0) cinfo->src->skip_input_data(cinfo, length);
    return TRUE;
}

// R = (255 - C)(255 - K) / 255 rounded half up (a tie cannot occur: 255 is odd), G and B
// likewise from M and Y, in place: the BGR row takes the first three quarters of the CMYK one.
void cmykToBgr(unsigned char* row, JDIMENSION width, bool inverted)
{
    for (JDIMENSION u = 0; u < width; ++u) {
        const unsigned char* s = row + 4 * std::size_t(u);
        const unsigned flip = inverted ? 255 : 0;
        const unsigned c = s[0] ^ flip, m = s[1] ^ flip, y = s[2] ^ flip, k = s[3] ^ flip;
        const unsigned white = 255 - k;
        unsigned char* d = row + 3 * std::size_t(u);
        const unsigned char red = static_cast<unsigned char>(((255 - c) * white + 127) / 255);
        const unsigned char green = static_cast<unsigned char>(((255 - m) * white + 127) / 255);
        const unsigned char blue = static_cast<unsigned char>(((255 - y) * white + 127) / 255);
        d[0] = blue;
        d[1] = green;
        d[2] = red;
    }
}

// Everything between setjmp and the end lives outside this frame (in c and job), so a jump
// back skips no destructor.
bool runJpeg(JpegContext& c, DecodeJob& job)
{
    jpeg_decompress_struct& cinfo = c.cinfo;
    if (setjmp(c.jump)) {
        // A frame header read before the file ended or broke: too many pixels is its reason.
        if (c.created && !job.withinMaxPixels(cinfo.image_width, cinfo.image_height)) return false;
        if (job.readFailed()) return job.failRead();
        const char* prefix = c.kind == FailKind::Truncated ? "truncated: "
                             : c.kind == FailKind::Io      ? "read error: "
                                                           : "not a decodable JPEG: ";
        if (c.kind == FailKind::Resource) return job.fail(c.kind, "out of memory");
        if (c.kind == FailKind::OverBudget)
            return job.fail(c.kind, "needs more memory to decode than --memory allows");
        return job.fail(c.kind, prefix + lowerFirst(c.message));
    }
    cinfo.err = jpeg_std_error(&c.err);
    c.err.error_exit = errorExit;
    c.err.emit_message = emitMessage;
    cinfo.client_data = &c;
    jpeg_create_decompress(&cinfo);
    c.created = true;
    c.src.init_source = initSource;
    c.src.fill_input_buffer = fillInput;
    c.src.skip_input_data = skipInput;
    c.src.resync_to_restart = jpeg_resync_to_restart;
    c.src.term_source = termSource;
    c.src.bytes_in_buffer = 0;
    c.src.next_input_byte = nullptr;
    cinfo.src = &c.src;
    c.progress.progress_monitor = progressMonitor;
    cinfo.progress = &c.progress;
    jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 1, readApp1);

    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return job.fail(FailKind::Format, "no picture in the JPEG file");
    c.exifSeen = true;   // segments between later scans are only passed over: the buffer goes to the rows
    // CMYK and YCCK come out as the library's CMYK samples, turned into RGB below.
    bool cmyk = false;
    switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB: break;
    case JCS_CMYK:
    case JCS_YCCK: cmyk = true; break;
    default:
        return job.fail(FailKind::ColourModel,
                        "JPEG colour model " + std::to_string(int(cinfo.jpeg_color_space)) + " not handled");
    }
    if (!job.limitInput(std::uint64_t(cinfo.image_width) * cinfo.image_height * std::uint64_t(cinfo.num_components))) return job.failRead();
    const std::uint64_t coefficients = coefficientBytes(cinfo);
    bool means = false;
    std::uint64_t scanBytes = 0, meansBytes = 0;
    if (job.longSideHint) {
        // The fewest eighths that keep the long side at the hint: the library then skips most
        // of the inverse transform (1/8 takes only each block's mean).
        const std::uint64_t longSide = std::max(cinfo.image_width, cinfo.image_height);
        unsigned eighths = 1;
        while (eighths < 8 && (longSide * eighths + 7) / 8 < job.longSideHint) ++eighths;
        cinfo.scale_num = eighths;
        cinfo.scale_denom = 8;
        jpeg_calc_output_dimensions(&cinfo);
        job.rowsWidth = cinfo.output_width;
        job.rowsHeight = cinfo.output_height;
        // In eighths a block is its mean alone: the scans of a progressive file that give every
        // component's means, to within their last bit (half a quantisation step, a level or
        // two), are all that is needed, and the rest is never read.
        if (eighths == 1 && cinfo.progressive_mode) {
            cinfo.buffered_image = TRUE;
            cinfo.do_block_smoothing = FALSE;
        }
        means = eighths == 1 && meansInParallel.load() && jpegmeans::eligible(cinfo);
        if (means) {
            // The rest of the file as far as the input bound lets it be read, with what the
            // library holds of it.
            // Where the input bound stops the library, it stops at a whole read of kInputBytes.
            const std::uint64_t rest = job.fileSize > job.position_ ? job.fileSize - job.position_ : 0;
            const std::uint64_t left = job.inputLeft();
            scanBytes = cinfo.src->bytes_in_buffer + (rest <= left ? rest : left / kInputBytes * kInputBytes);
            meansBytes = scanBytes + jpegmeans::bytesFor(cinfo, scanBytes);
            // Worth it only where it leaves the budget room: under a small one the library's
            // few rows at a time still decode the file.
            if (meansBytes > job.lease.budgetCapacity() / 4) {
                means = false;
                meansBytes = 0;
            }
        }
    }
    // The library's few rows of samples and the output rows.
    const std::uint64_t rowBytes = (cmyk ? 4 : 3) * std::uint64_t(cinfo.image_width);
    if (!job.admit(cinfo.image_width, cinfo.image_height, c.orientation, coefficients + 64 * rowBytes + meansBytes))
        return false;
    if (means) {
        c.scan.reset(new unsigned char[scanBytes]);
        const std::size_t held = cinfo.src->bytes_in_buffer;
        std::memcpy(c.scan.get(), cinfo.src->next_input_byte, held);
        std::size_t got = held;
        while (got < scanBytes) {
            const long long n = job.readNext(c.scan.get() + got, scanBytes - got);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        c.scanBytes = got;
        c.scanHeld = held;
        if (!job.readFailed() &&
            jpegmeans::decode(cinfo, c.scan.get(), c.scanBytes,
                              [&job](std::uint32_t v, const unsigned char* bgr) { job.addRow(v, bgr); }))
            return true;
        // Anything amiss is the library's to judge, from the same bytes.
        cinfo.src->bytes_in_buffer = 0;
        c.scanAt = 0;
    }
    // A safety net under the estimate: a larger whole-image buffer is refused by the library.
    cinfo.mem->max_memory_to_use = long(job.lease.bytes());

    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    if (cinfo.buffered_image) {
        const auto meansComplete = [&cinfo] {
            for (int i = 0; i < cinfo.num_components; ++i)
                if (cinfo.coef_bits[i][0] < 0 || cinfo.coef_bits[i][0] > 1) return false;   // -1: none yet, else bits to come
            return true;
        };
        for (int status = JPEG_REACHED_SOS; status != JPEG_REACHED_EOI && status != JPEG_SUSPENDED;) {
            status = jpeg_consume_input(&cinfo);
            if (status == JPEG_SCAN_COMPLETED && meansComplete()) break;
        }
        jpeg_start_output(&cinfo, cinfo.input_scan_number);
    }
    const int rowsAtOnce = cinfo.rec_outbuf_height > 0 ? cinfo.rec_outbuf_height : 1;
    const std::size_t outRowBytes = std::size_t(cinfo.output_width) * std::size_t(cinfo.output_components);
    const int batch = rowsAtOnce < 16 ? rowsAtOnce : 16;
    job.rows.resize(batch * outRowBytes);
    JSAMPROW rows[16];
    for (int i = 0; i < batch; ++i) rows[i] = job.rows.data() + i * outRowBytes;
    // Ink from the samples: an Adobe marker means inverted samples (as Photoshop writes them).
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION first = cinfo.output_scanline;
        const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, JDIMENSION(batch));
        for (JDIMENSION i = 0; i < got; ++i) {
            if (cmyk) cmykToBgr(rows[i], cinfo.output_width, inverted);
            job.addRow(first + i, rows[i]);
        }
    }
    if (cinfo.buffered_image) {
        jpeg_abort_decompress(&cinfo);   // the scans left are not read
        return true;
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

}  // namespace

void ImageDecoder::setJpegMeansInParallel(bool on) { meansInParallel.store(on); }

bool decodeJpeg(DecodeJob& job)
{
    struct Guard {
        JpegContext c;
        ~Guard()
        {
            if (c.created) jpeg_destroy_decompress(&c.cinfo);
        }
    } g;
    g.c.job = &job;
    job.input.resize(kInputBytes);
    g.c.buffer = job.input.data();
    job.rows.resize(kSegmentBytes);   // the output rows take its place once the header is read
    g.c.segment = job.rows.data();
    return runJpeg(g.c, job);
}
