// libFuzzer target for cedd-search's picture decoders (JPEG, PNG, BMP, WebP, TIFF, GIF,
// HEIF/AVIF, JPEG XL): arbitrary bytes as a file, decoded as the index run decodes it, with and without the sums, and checked against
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
    return 0;
}
