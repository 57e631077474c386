// JPEG XL through libjxl: the first frame as displayed (composed, with its orientation
// applied by libjxl), deeper samples by libjxl's own 8-bit output (JXL_TYPE_UINT8), alpha
// to the alpha sums. The file is handed on a piece at a time and no more is read once the
// first frame is complete; libjxl's allocations go through a manager that holds them to the
// picture's share of the budget. libjxl is loaded when the first JPEG XL file is met
// (lazy_library.h says why).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jxl/decode.h>
#include <jxl/version.h>

#include "collection/decoders/format_decoders.h"
#include "collection/decoders/lazy_library.h"

namespace {

// libjxl's soname: its major and minor version while the major is 0.
#define CEDD_TEXT(x) #x
#define CEDD_VERSION_TEXT(x) CEDD_TEXT(x)
#if JPEGXL_MAJOR_VERSION == 0
constexpr const char* kSoname = "libjxl.so.0." CEDD_VERSION_TEXT(JPEGXL_MINOR_VERSION);
#else
constexpr const char* kSoname = "libjxl.so." CEDD_VERSION_TEXT(JPEGXL_MAJOR_VERSION);
#endif
#undef CEDD_VERSION_TEXT
#undef CEDD_TEXT

// The functions of libjxl this decoder calls.
#define CEDD_FUNCTIONS(X) X(JxlDecoderCreate) X(JxlDecoderDestroy) X(JxlDecoderGetBasicInfo) X(JxlDecoderImageOutBufferSize) X(JxlDecoderProcessInput) X(JxlDecoderReleaseInput) X(JxlDecoderSetImageOutBuffer) X(JxlDecoderSetInput) X(JxlDecoderSubscribeEvents)
CEDD_LAZY_LIBRARY(kSoname, CEDD_FUNCTIONS)
#undef CEDD_FUNCTIONS

constexpr std::size_t kInputBytes = 1u << 20;

// Counts what libjxl holds; refuses an allocation past the cap (libjxl then fails with an
// error, which is reported).
struct JxlMemory {
    std::uint64_t held = 0, cap = 0;
    bool refused = false;
};

struct alignas(std::max_align_t) AllocationHeader {
    std::size_t size;
};

void* jxlAlloc(void* opaque, size_t size)
{
    auto& m = *static_cast<JxlMemory*>(opaque);
    if (size > m.cap || m.held + size > m.cap) {
        m.refused = true;
        return nullptr;
    }
    auto* h = static_cast<AllocationHeader*>(std::malloc(sizeof(AllocationHeader) + size));
    if (!h) return nullptr;
    h->size = size;
    m.held += size;
    return h + 1;
}

void jxlFree(void* opaque, void* address)
{
    if (!address) return;
    auto& m = *static_cast<JxlMemory*>(opaque);
    auto* h = static_cast<AllocationHeader*>(address) - 1;
    m.held -= h->size;
    std::free(h);
}

bool roomFor(std::uint64_t bytes)
{
    if (bytes > SIZE_MAX) return false;
    void* room = std::malloc(std::size_t(bytes));
    std::free(room);
    return room != nullptr;
}

}  // namespace

bool decodeJxl(DecodeJob& job)
{
    if (!loadFunctions()) return job.fail(FailKind::Format, "JPEG XL cannot be read: " + library.error());
    JxlMemory memory;
    // Before the header: what the header and its tables can need.
    memory.cap = std::uint64_t(64) << 20;
    const JxlMemoryManager manager{&memory, jxlAlloc, jxlFree};
    const std::unique_ptr<JxlDecoder, void (*)(JxlDecoder*)> decoder(lib.JxlDecoderCreate(&manager), lib.JxlDecoderDestroy);
    if (!decoder) return job.fail(FailKind::Resource, "out of memory");
    JxlDecoder* d = decoder.get();
    if (lib.JxlDecoderSubscribeEvents(d, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS)
        return job.fail(FailKind::Format, "libjxl refused its events");

    std::vector<unsigned char> input(kInputBytes);
    std::size_t have = 0;
    JxlBasicInfo info{};
    JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    std::vector<unsigned char> pixels;
    std::uint32_t width = 0, height = 0;
    const auto failJxl = [&](const char* what) {
        if (job.readFailed()) return job.failRead();
        if (memory.refused) return job.fail(FailKind::OverBudget, "needs more memory to decode than --memory allows");
        return job.fail(FailKind::Format, std::string("not a decodable JPEG XL: ") + what);
    };
    for (;;) {
        const JxlDecoderStatus status = lib.JxlDecoderProcessInput(d);
        switch (status) {
        case JXL_DEC_ERROR: return failJxl("libjxl found an error in it");
        case JXL_DEC_NEED_MORE_INPUT: {
            const std::size_t kept = lib.JxlDecoderReleaseInput(d);
            // The bytes libjxl has not used yet go first, then as many new ones as fit.
            std::memmove(input.data(), input.data() + (have - kept), kept);
            if (kept == input.size()) input.resize(2 * input.size());
            const long long got = job.readNext(input.data() + kept, input.size() - kept);
            if (got < 0) return job.failRead();
            // At the end of the file: cut short. (Told so with its input closed, libjxl would
            // also print a line of its own on stderr.)
            if (got == 0) return job.fail(FailKind::Truncated, "truncated: the file ends before its first frame does");
            have = kept + std::size_t(got);
            if (lib.JxlDecoderSetInput(d, input.data(), have) != JXL_DEC_SUCCESS) return failJxl("libjxl refused input");
            break;
        }
        case JXL_DEC_BASIC_INFO: {
            if (lib.JxlDecoderGetBasicInfo(d, &info) != JXL_DEC_SUCCESS) return failJxl("no basic information");
            // libjxl turns the picture: orientations 5 to 8 swap its sides.
            const bool turned = info.orientation >= JXL_ORIENT_TRANSPOSE;
            width = turned ? info.ysize : info.xsize;
            height = turned ? info.xsize : info.ysize;
            if (!job.withinMaxPixels(width, height)) return false;
            const bool alpha = info.alpha_bits > 0;
            format.num_channels = alpha ? 4 : 3;
            const std::uint64_t count = std::uint64_t(width) * height;
            const std::uint64_t sampleBytes = info.bits_per_sample > 8 ? 2 : 1;
            if (!job.limitInput(count * format.num_channels * sampleBytes)) return job.failRead();
            // The output, and libjxl's own: a frame of float planes and its groups' buffers.
            const std::uint64_t own = count * (4 * std::uint64_t(format.num_channels) + 8) + (std::uint64_t(32) << 20);
            if (!job.admit(width, height, 1, count * format.num_channels + own, alpha)) return false;
            // libjxl takes its frame's planes from the allocator, not the manager, and ends the
            // process when it cannot have them: the room is asked for first, so that a machine
            // short of memory (ulimit -v) sees a shortage, which the run retries and reports.
            if (!roomFor(own)) return job.fail(FailKind::Resource, "out of memory");
            memory.cap = own;
            break;
        }
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
            std::size_t bytes = 0;
            if (lib.JxlDecoderImageOutBufferSize(d, &format, &bytes) != JXL_DEC_SUCCESS ||
                bytes != std::size_t(width) * height * format.num_channels)
                return failJxl("its frame is not the size of its header");
            pixels.resize(bytes);
            if (lib.JxlDecoderSetImageOutBuffer(d, &format, pixels.data(), bytes) != JXL_DEC_SUCCESS)
                return failJxl("libjxl refused the output buffer");
            break;
        }
        case JXL_DEC_FULL_IMAGE: {
            // The first frame is complete: nothing more is read.
            const std::size_t stride = std::size_t(width) * format.num_channels;
            for (std::uint32_t v = 0; v < height; ++v) job.addRgb(v, pixels.data() + v * stride, int(format.num_channels));
            return true;
        }
        case JXL_DEC_SUCCESS: return failJxl("no frame");
        default: return failJxl("an event it was not asked for");
        }
    }
}
