// The thumbnails' benchmark: a 12 MP JPEG made into a thumbnail (its blocks' means decoded in
// pieces at once, and by the library alone) and a large view, the same picture's progressive
// file into a thumbnail, and the thumbnail from the memory and the disk cache, beside the
// index's own decode of that file (its descriptor's sums) in the same process.
//   thumbnail_bench DIR [REPEAT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "collection/decoders/decode.h"
#include "engine/engine.h"
#include "platform/files.h"
#include "serve/thumbnail_cache.h"
#include "support/picture_writer.h"

namespace {

constexpr std::uint64_t kMemory = std::uint64_t(2) << 30;
constexpr std::uint64_t kMaxPixels = 400000000;

// Milliseconds, the median of repeat runs.
double medianMs(int repeat, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A photograph's detail for the entropy decoder: smooth shapes and a fine grain.
Bgr photoLike(unsigned x, unsigned y)
{
    const unsigned grain = (x * 2654435761u ^ y * 40503u) >> 27;
    return {static_cast<unsigned char>((x / 16 + grain) & 255), static_cast<unsigned char>((y / 12 + 3 * grain) & 255),
            static_cast<unsigned char>(((x + y) / 24 + 2 * grain) & 255)};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: thumbnail_bench DIR [REPEAT]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    const std::string path = dir + "/12mp.jpg";
    platform::FileStatus st;
    if (platform::fileStatus(path, st) != 0) writeFile(path, makeJpeg(4000, 3000, photoLike));
    if (platform::fileStatus(path, st) != 0) {
        std::fprintf(stderr, "thumbnail_bench: cannot write %s\n", path.c_str());
        return 2;
    }
    const serve::PictureExpectation e{path, st.size, st.mtimeNs};
    const std::string progressivePath = dir + "/12mp-progressive.jpg";
    platform::FileStatus pst;
    if (platform::fileStatus(progressivePath, pst) != 0) {
        JpegOptions o;
        o.progressive = true;
        writeFile(progressivePath, makeJpeg(4000, 3000, photoLike, o));
    }
    if (platform::fileStatus(progressivePath, pst) != 0) {
        std::fprintf(stderr, "thumbnail_bench: cannot write %s\n", progressivePath.c_str());
        return 2;
    }
    const serve::PictureExpectation p{progressivePath, pst.size, pst.mtimeNs};

    MemoryBudget budget(kMemory);
    ImageDecoder decoder(budget, DecodeLimits{});
    std::vector<int> sums(kSubBlockSumCount);
    bool ok = true;
    const double indexed = medianMs(repeat, [&] { ok &= decoder.decode(path, sums.data()).status == DecodeStatus::Decoded; });
    // The thumbnail with the blocks' means decoded in pieces at once, alternated with the same
    // made by the library alone on one thread (as before that), so that both meet the same load.
    std::vector<double> inPieces, libraryAlone;
    for (int i = 0; i < repeat; ++i)
        for (const bool pieces : {true, false}) {
            ImageDecoder::setJpegMeansInParallel(pieces);
            (pieces ? inPieces : libraryAlone).push_back(medianMs(1, [&] {
                ok &= serve::renderPicture(e, serve::kThumbnailSide, kMemory, kMaxPixels).status == serve::PictureStatus::Ok;
            }));
        }
    ImageDecoder::setJpegMeansInParallel(true);
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double thumb = median(inPieces), thumbAlone = median(libraryAlone);
    const double thumbMin = *std::min_element(inPieces.begin(), inPieces.end());
    const double progressive = medianMs(repeat, [&] { ok &= serve::renderPicture(p, serve::kThumbnailSide, kMemory, kMaxPixels).status == serve::PictureStatus::Ok; });
    const double large = medianMs(repeat, [&] { ok &= serve::renderPicture(e, serve::kLargeSide, kMemory, kMaxPixels).status == serve::PictureStatus::Ok; });
    serve::ThumbnailCache memory(std::uint64_t(64) << 20, "");
    std::string etag;
    memory.get(e, serve::kThumbnailSide, kMemory, kMaxPixels, etag);
    const double fromMemory = medianMs(repeat * 100, [&] { ok &= memory.get(e, serve::kThumbnailSide, kMemory, kMaxPixels, etag).status == serve::PictureStatus::Ok; }) ;
    const std::string cacheDir = dir + "/thumbnail-cache";
    serve::ThumbnailCache(std::uint64_t(64) << 20, cacheDir).get(e, serve::kThumbnailSide, kMemory, kMaxPixels, etag);
    const double fromDisk = medianMs(repeat * 10, [&] {
        serve::ThumbnailCache fresh(std::uint64_t(64) << 20, cacheDir);
        ok &= fresh.get(e, serve::kThumbnailSide, kMemory, kMaxPixels, etag).status == serve::PictureStatus::Ok;
    });
    if (!ok) {
        std::fprintf(stderr, "thumbnail_bench: a picture was not made\n");
        return 1;
    }
    std::printf("12 MP JPEG (%.1f MB), median of %d:\n", double(st.size) / 1e6, repeat);
    std::printf("  index's decode (descriptor sums)   %8.2f ms   (baseline)\n", indexed);
    std::printf("  thumbnail 256 made                 %8.2f ms   (goal: at most 30 ms; %.2f x the index's decode; min %.2f ms)\n", thumb, thumb / indexed, thumbMin);
    std::printf("  the same, the library alone        %8.2f ms   (%.2f x; made in pieces: %.2f x this)\n", thumbAlone, thumbAlone / indexed, thumb / thumbAlone);
    std::printf("  thumbnail 256 of it progressive    %8.2f ms   (%.2f x; %.1f MB)\n", progressive, progressive / indexed, double(pst.size) / 1e6);
    std::printf("  large view 2048 made               %8.2f ms   (%.2f x)\n", large, large / indexed);
    std::printf("  thumbnail from the memory cache    %8.3f ms   (goal: at most 1 ms)\n", fromMemory);
    std::printf("  thumbnail from the disk cache      %8.3f ms\n", fromDisk);
    return 0;
}
