// The image hand-over between the readers and the run, built on its own with the thread
// sanitizer (scripts/sanitize.sh): images of different sizes, a run that keeps up and one
// that falls behind, a run that reads images ahead itself, a pipeline dropped half-way, and
// the retry with readers paused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "driver/image_pipeline.h"
#include "support/bmp_writer.h"
#include "support/descriptor_limit.h"
#include "support/within_seconds.h"

namespace {

// Image k of the list is 80 + 8 (k % 5) pixels wide, so its place in the list shows in its size.
struct Images {
    TempDir dir;
    std::vector<std::string> paths;
    explicit Images(int count)
    {
        for (int w = 0; w < 5; ++w) writeFile(dir.file(std::to_string(w) + ".bmp"), makeBmp(80 + 8 * w, 80, positionPixel));
        for (int k = 0; k < count; ++k) {
            paths.push_back(dir.file("n" + std::to_string(k) + ".bmp"));
            EXPECT_EQ(link(dir.file(std::to_string(k % 5) + ".bmp").c_str(), paths.back().c_str()), 0);
        }
    }
};

unsigned expectedWidth(std::size_t k) { return unsigned(80 + 8 * (k % 5)); }

// Sum of the first sub-block sums: what a reader leaves in `described` for the run to check.
int checksum(const int* sums)
{
    int total = 0;
    for (int i = 0; i < 64; ++i) total += sums[i];
    return total;
}

struct Outcome {
    std::vector<unsigned> widths;
    std::vector<int> sums;
};

// Hands over `take` images (all when 0), the run pausing every `lagEvery`-th image so that
// the readers fill the ring and wait for slots.
Outcome run(const std::vector<std::string>& paths, ImagePipeline::Mode mode, int readers, int slots,
            std::size_t take = 0, int lagEvery = 0, bool runHelps = false)
{
    bitmap_image::load_options options;
    options.rows_as_stored = true;
    ImagePipeline::AfterLoad after = [](int, const bitmap_image&, const int* sums, ImagePipeline::Described& d) {
        if (!sums) return;
        d.levels[0] = checksum(sums);
        d.done = true;
    };
    Outcome out;
    withinSeconds(60, [&] {   // the readers' stop at the pipeline's end too
        ImagePipeline pipeline(paths, options, mode, readers, slots,
                               mode == ImagePipeline::Mode::SubBlockSums ? after : nullptr, runHelps);
        for (std::size_t k = 0; k < (take ? take : paths.size()); ++k) {
            if (lagEvery && k % std::size_t(lagEvery) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const ImagePipeline::Loaded loaded = pipeline.next();
            out.widths.push_back((*loaded).width());
            const HostImage h = loaded.hostImage();
            const ImagePipeline::Described& d = loaded.described();
            if (mode == ImagePipeline::Mode::SubBlockSums)
                out.sums.push_back(d.done ? d.levels[0] : h.subBlockSums ? -checksum(h.subBlockSums) : -1);
        }
    });
    return out;
}

TEST(ImageHandOver, ImagesArriveInListOrderWithTheirOwnSums)
{
    const Images images(600);
    std::vector<unsigned> widths;
    for (std::size_t k = 0; k < images.paths.size(); ++k) widths.push_back(expectedWidth(k));
    // The sums of each size, as one reader alone takes them.
    const Outcome alone = run(images.paths, ImagePipeline::Mode::SubBlockSums, 1, 1);
    ASSERT_EQ(alone.widths, widths);
    // The run helping as cedd runs it (one reader fewer than the cores), and beside many.
    for (const auto& [readers, slots, lag, helps] :
         {std::tuple{8, 3, 0, false}, {8, 3, 25, false}, {3, 1, 0, false}, {16, 34, 0, false}, {16, 34, 40, false},
          {1, 6, 0, true}, {1, 6, 25, true}, {14, 32, 0, true}, {14, 32, 40, true}}) {
        SCOPED_TRACE(testing::Message() << readers << " readers, " << slots << " slots, lag " << lag
                                        << (helps ? ", the run helping" : ""));
        const Outcome sums = run(images.paths, ImagePipeline::Mode::SubBlockSums, readers, slots, 0, lag, helps);
        EXPECT_EQ(sums.widths, widths);
        EXPECT_EQ(sums.sums, alone.sums);
        EXPECT_EQ(run(images.paths, ImagePipeline::Mode::Rows, readers, slots, 0, lag, helps).widths, widths);
    }
}

TEST(ImageHandOver, APipelineDroppedHalfWayStopsItsReaders)
{
    const Images images(400);
    for (const bool helps : {false, true})
        for (const std::size_t take : {std::size_t(0), std::size_t(1), std::size_t(150)}) {
            const Outcome part = run(images.paths, ImagePipeline::Mode::SubBlockSums, 8, 3, take ? take : 1, 7, helps);
            EXPECT_EQ(part.widths.size(), take ? take : 1);
        }
}

TEST(ImageHandOver, ARetryPausesTheReadersAndGoesOnWithOne)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (a pipe) to work";
#endif
    const Images images(120);
    std::vector<unsigned> widths;
    for (std::size_t k = 0; k < images.paths.size(); ++k) widths.push_back(expectedWidth(k));
    const DescriptorLimit limit(1);   // readers race for one descriptor: most loads fail first
    for (const bool helps : {false, true})
        EXPECT_EQ(run(images.paths, ImagePipeline::Mode::SubBlockSums, 8, 3, 0, 0, helps).widths, widths) << helps;
}

}  // namespace
