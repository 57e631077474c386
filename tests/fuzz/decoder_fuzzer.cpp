// libFuzzer target for cedd-search's picture decoders (JPEG, PNG, BMP, WebP, TIFF, GIF,
// HEIF/AVIF, JPEG XL): arbitrary bytes as a file, decoded as the index run decodes it, with and
// without the sums, and to a row sink as a thumbnail is, and checked against
// what every result must satisfy. One decoder serves every input, as a worker's serves every
// file of a run.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "collection/decoders/decode.h"
#include "fuzz_check.h"

namespace {

// Small limits keep each input quick; the decoders' own checks are what is fuzzed.
constexpr std::uint64_t kMaxPixels = 1u << 22;
constexpr std::uint64_t kBudget = 256u << 20;

struct Fixture {
    int fd = memfd_create("picture", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    MemoryBudget budget{kBudget};
    ImageDecoder summing{budget, DecodeLimits{kMaxPixels, true}};
    ImageDecoder decodeOnly{budget, DecodeLimits{kMaxPixels, false}};
    std::vector<int> sums = std::vector<int>(kSubBlockSumCount);
    std::vector<int> alpha = std::vector<int>(kSubBlocks);
};

// A row sink that reads every byte it is given (so that a row shorter than its shape says is
// found) and checks the rows against the shape.
struct CheckingSink : RowSink {
    RowShape shape;
    int begun = 0, ended = 0;
    std::uint64_t rows = 0, alphaRows = 0;
    unsigned sum = 0;
    std::uint64_t bytesFor(const RowShape& s) const override { return 3 * std::uint64_t(s.width); }
    void begin(const RowShape& s) override
    {
        CHECK(s.width >= 1 && s.height >= 1 && s.width <= s.storedWidth && s.height <= s.storedHeight);
        CHECK(s.orientation >= 1 && s.orientation <= 8);
        shape = s;
        ++begun;
    }
    void row(std::uint32_t v, const unsigned char* bgr) override
    {
        CHECK(begun == 1 && !ended && v < shape.height);
        for (std::size_t i = 0; i < 3 * std::size_t(shape.width); ++i) sum += bgr[i];
        ++rows;
    }
    void alpha(std::uint32_t v, const unsigned char* a) override
    {
        CHECK(begun == 1 && !ended && shape.alpha && v < shape.height);
        for (std::size_t i = 0; i < shape.width; ++i) sum += a[i];
        ++alphaRows;
    }
    void end() override { ++ended; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture f;
    CHECK(f.fd >= 0);
    CHECK(ftruncate(f.fd, 0) == 0);
    CHECK(pwrite(f.fd, data, size, 0) == ssize_t(size));

    std::fill(f.sums.begin(), f.sums.end(), -1);
    std::fill(f.alpha.begin(), f.alpha.end(), -1);
    const DecodeResult r = f.summing.decode(f.path, f.sums.data(), f.alpha.data());
    CHECK(f.budget.held() == 0);
    CHECK(f.budget.peak() <= kBudget);
    CHECK(r.fileSize == size);
    switch (r.status) {
    case DecodeStatus::Decoded: {
        CHECK(r.reason.empty());
        CHECK(std::uint64_t(r.width) * r.height <= kMaxPixels);
        const int n = int((r.width / 80) * (r.height / 80));
        CHECK(r.n >= 1 && r.n == n);
        for (const int s : f.sums) CHECK(s >= 0 && s <= 255 * n);
        for (const int a : f.alpha) CHECK(a >= 0 && a <= 255 * n && (r.hasAlpha || a == 255 * n));
        break;
    }
    case DecodeStatus::Skipped:
        CHECK(r.width < 80 || r.height < 80);
        CHECK(!r.reason.empty());
        break;
    case DecodeStatus::Failed:
        CHECK(!r.reason.empty() && r.reason.find('\n') == std::string::npos);
        CHECK(r.n == 0);
        break;
    }

    // The baseline decodes the same way; only the sums are left out.
    std::fill(f.sums.begin(), f.sums.end(), -1);
    const DecodeResult d = f.decodeOnly.decode(f.path, f.sums.data());
    CHECK(d.status == r.status && d.kind == r.kind && d.reason == r.reason);
    CHECK(d.width == r.width && d.height == r.height && d.n == r.n);
    for (const int s : f.sums) CHECK(s == -1);

    // The rows to a sink, scaled where the decoder can (a thumbnail's hint, and one that any
    // JPEG meets in eighths, whose blocks' means are then decoded in pieces): each row whole,
    // every row once, and the end only after them.
    for (const std::uint32_t hint : {64u, 1u}) {
        CheckingSink sink;
        const DecodeResult t = f.decodeOnly.decodeRows(f.path, sink, hint);
        CHECK(f.budget.held() == 0);
        CHECK(sink.begun <= 1 && sink.ended <= 1);
        if (t.status == DecodeStatus::Decoded) {
            CHECK(sink.begun == 1 && sink.ended == 1);
            CHECK(sink.rows == sink.shape.height && (!sink.shape.alpha || sink.alphaRows == sink.shape.height));
            CHECK(t.width == r.width && t.height == r.height);
        } else {
            CHECK(!t.reason.empty() && sink.ended == 0);
        }
    }
    return 0;
}
