// HEIF/HEIC and AVIF through libheif (HEVC by libde265, AV1 by libaom, as Debian builds
// them): the primary image with libheif's transformations (irot, imir, clap), so as a phone
// shows it, grid images whole, deeper samples by libheif's own 8-bit output, alpha to the
// alpha sums. libheif reads the file through this decoder's reader, only the boxes and the
// image data it needs; its decoding is strict, so a damaged image fails instead of giving
// what a lenient decoder would fill in.
// libheif is loaded when the first HEIF file is met (lazy_library.h says why).
#include <climits>
#include <cstring>
#include <memory>

#include <libheif/heif.h>

#include "collection/decoders/format_decoders.h"
#include "collection/decoders/lazy_library.h"

namespace {

// The functions of libheif this decoder calls.
#define CEDD_FUNCTIONS(X) X(heif_check_filetype) X(heif_main_brand) X(heif_context_alloc) X(heif_context_free) X(heif_context_get_primary_image_handle) X(heif_context_read_from_reader) X(heif_context_set_max_decoding_threads) X(heif_context_set_maximum_image_size_limit) X(heif_decode_image) X(heif_decoding_options_alloc) X(heif_decoding_options_free) X(heif_image_get_bits_per_pixel) X(heif_image_get_decoding_warnings) X(heif_image_get_height) X(heif_image_get_plane_readonly) X(heif_image_get_width) X(heif_image_handle_get_height) X(heif_image_handle_get_luma_bits_per_pixel) X(heif_image_handle_get_width) X(heif_image_handle_has_alpha_channel) X(heif_image_handle_release) X(heif_image_release)
CEDD_LAZY_LIBRARY("libheif.so.1", CEDD_FUNCTIONS)
#undef CEDD_FUNCTIONS

struct HeifInput {
    DecodeJob* job = nullptr;
    std::uint64_t position = 0;
};

std::int64_t heifPosition(void* user) { return std::int64_t(static_cast<HeifInput*>(user)->position); }

int heifRead(void* data, size_t size, void* user)
{
    auto& in = *static_cast<HeifInput*>(user);
    const long long got = in.job->readAt(data, size, in.position);
    if (got < 0 || std::uint64_t(got) != size) return 1;
    in.position += size;
    return 0;
}

int heifSeek(std::int64_t position, void* user)
{
    auto& in = *static_cast<HeifInput*>(user);
    if (position < 0 || std::uint64_t(position) > in.job->fileSize) return 1;
    in.position = std::uint64_t(position);
    return 0;
}

heif_reader_grow_status heifWait(std::int64_t target, void* user)
{
    const auto& in = *static_cast<HeifInput*>(user);
    return target >= 0 && std::uint64_t(target) <= in.job->fileSize ? heif_reader_grow_status_size_reached
                                                                        : heif_reader_grow_status_size_beyond_eof;
}

bool failHeif(DecodeJob& job, const heif_error& error)
{
    if (job.readFailed()) return job.failRead();
    if (error.code == heif_error_Memory_allocation_error) return job.fail(FailKind::Resource, "out of memory");
    const std::string text = lowerFirst(error.message ? error.message : "unknown error");
    if (error.code == heif_error_Unsupported_feature || error.code == heif_error_Unsupported_filetype)
        return job.fail(FailKind::ColourModel, "HEIF feature not supported: " + text);
    // libheif's words for boxes or data that the file ends before.
    if (std::strstr(text.c_str(), "nd of file") || std::strstr(text.c_str(), "eyond") ||
        std::strstr(text.c_str(), "EOF"))
        return job.fail(FailKind::Truncated, "truncated: " + text);
    return job.fail(FailKind::Format, "not a decodable HEIF: " + text);
}

}  // namespace

bool decodeHeif(DecodeJob& job)
{
    if (!loadFunctions()) return job.fail(FailKind::Format, "HEIF and AVIF cannot be read: " + library.error());
    unsigned char head[64] = {};
    const long long got = job.readAt(head, sizeof head, 0);
    if (got < 0) return job.failRead();
    switch (lib.heif_check_filetype(head, int(got))) {
    case heif_filetype_no:
    case heif_filetype_maybe:
        return job.fail(FailKind::Format, "not a picture this program reads: an ISO media file that is no HEIF or AVIF");
    case heif_filetype_yes_unsupported:
        return job.fail(FailKind::ColourModel, "HEIF file of a kind libheif does not read");
    case heif_filetype_yes_supported: break;
    }
    const std::unique_ptr<heif_context, void (*)(heif_context*)> context(lib.heif_context_alloc(), lib.heif_context_free);
    if (!context) return job.fail(FailKind::Resource, "out of memory");
    // libheif's own bound on a side, from --max-pixels (no side is longer than the pixels).
    lib.heif_context_set_maximum_image_size_limit(context.get(), int(std::min<std::uint64_t>(job.limits.maxPixels, INT_MAX)));
    // The run has a worker per core already: a grid's tiles are decoded on this thread.
    lib.heif_context_set_max_decoding_threads(context.get(), 0);
    HeifInput input{&job, 0};
    heif_reader reader{};
    reader.reader_api_version = 1;
    reader.get_position = heifPosition;
    reader.read = heifRead;
    reader.seek = heifSeek;
    reader.wait_for_file_size = heifWait;
    heif_error error = lib.heif_context_read_from_reader(context.get(), &reader, &input, nullptr);
    if (error.code != heif_error_Ok) return failHeif(job, error);
    heif_image_handle* rawHandle = nullptr;
    error = lib.heif_context_get_primary_image_handle(context.get(), &rawHandle);
    if (error.code != heif_error_Ok) return failHeif(job, error);
    const std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(rawHandle,
                                                                                       lib.heif_image_handle_release);
    // The size after the transformations, as libheif gives it.
    const int width = lib.heif_image_handle_get_width(handle.get()), height = lib.heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0) return job.fail(FailKind::Format, "not a decodable HEIF: no picture size");
    if (!job.withinMaxPixels(std::uint32_t(width), std::uint32_t(height))) return false;
    const bool alpha = lib.heif_image_handle_has_alpha_channel(handle.get()) != 0;
    const int bits = std::max(lib.heif_image_handle_get_luma_bits_per_pixel(handle.get()), 8);
    const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
    const std::uint64_t sampleBytes = bits > 8 ? 2 : 1;
    if (!job.limitInput(pixels * (alpha ? 4 : 3) * sampleBytes)) return job.failRead();
    // The coded data, the decoded planes (a grid's tiles and the whole), the RGB(A) result.
    const std::uint64_t need = job.inputLeft() + pixels * (8 * sampleBytes + 8);
    if (!job.admit(std::uint32_t(width), std::uint32_t(height), 1, need, alpha)) return false;

    const std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(
        lib.heif_decoding_options_alloc(), lib.heif_decoding_options_free);
    if (!options) return job.fail(FailKind::Resource, "out of memory");
    options->ignore_transformations = 0;
    options->convert_hdr_to_8bit = 1;
    options->strict_decoding = 1;
    // AV1 through libaom rather than dav1d, whose messages on damaged data go to stderr.
    const heif_brand brand = lib.heif_main_brand(head, int(got));
    if (brand == heif_avif || brand == heif_avis) options->decoder_id = "aom";
    heif_image* rawImage = nullptr;
    error = lib.heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
    const std::unique_ptr<heif_image, void (*)(const heif_image*)> image(rawImage, lib.heif_image_release);
    if (error.code != heif_error_Ok) return failHeif(job, error);
    if (lib.heif_image_get_decoding_warnings(image.get(), 0, nullptr, 0) > 0) {
        heif_error warning{};
        lib.heif_image_get_decoding_warnings(image.get(), 0, &warning, 1);
        return failHeif(job, warning);
    }
    int stride = 0;
    const std::uint8_t* plane = lib.heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane || lib.heif_image_get_width(image.get(), heif_channel_interleaved) != width ||
        lib.heif_image_get_height(image.get(), heif_channel_interleaved) != height ||
        lib.heif_image_get_bits_per_pixel(image.get(), heif_channel_interleaved) != (alpha ? 32 : 24))
        return job.fail(FailKind::Format, "not a decodable HEIF: the decoded picture is not the size its header says");
    for (int v = 0; v < height; ++v) job.addRgb(std::uint32_t(v), plane + std::size_t(v) * std::size_t(stride), alpha ? 4 : 3);
    return true;
}
