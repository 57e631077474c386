// The read-ahead pipeline when the machine runs short: threads that do not start, and
// descriptors that run out while images are read.
#include "driver/image_pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <set>

#include "platform/platform.h"
#include "support/bmp_writer.h"
#include "support/descriptor_limit.h"

namespace {

// 40 names for one small image (hard links), and a pixel that differs per image would add
// nothing here: what matters is that each one is read.
struct Images {
    TempDir dir;
    std::vector<std::string> paths;
    explicit Images(int count)
    {
        writeFile(dir.file("0.bmp"), makeBmp(160, 80, positionPixel));
        paths.push_back(dir.file("0.bmp"));
        for (int i = 1; i < count; ++i) {
            paths.push_back(dir.file(std::to_string(i) + ".bmp"));
            EXPECT_EQ(link(paths[0].c_str(), paths.back().c_str()), 0);
        }
    }
};

// Runs the pipeline over every image; returns the error number of each (0 when read).
std::vector<int> readAll(const std::vector<std::string>& paths, ImagePipeline::Mode mode, int readers, int slots,
                         int* started = nullptr)
{
    bitmap_image::load_options options;
    options.rows_as_stored = true;
    ImagePipeline pipeline(paths, options, mode, readers, slots);
    if (started) *started = pipeline.readers();
    std::vector<int> errors;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const ImagePipeline::Loaded loaded = pipeline.next();
        errors.push_back((*loaded).width() == 160 ? 0 : (*loaded).error_number());
        if ((*loaded).width() == 160 && mode == ImagePipeline::Mode::SubBlockSums) {
            EXPECT_NE(loaded.hostImage().subBlockSums, nullptr);
        }
    }
    return errors;
}

TEST(ImagePipeline, EveryImageIsReadWhateverThreadsStarted)
{
    const Images images(12);
    const std::vector<int> allRead(12, 0);
    for (const auto mode : {ImagePipeline::Mode::Rows, ImagePipeline::Mode::SubBlockSums}) {
        // None: the run reads each image itself. More readers than images start only as many
        // as there are images.
        for (const int readers : {0, 1, 3, 40}) {
            SCOPED_TRACE(readers);
            int started = -1;
            EXPECT_EQ(readAll(images.paths, mode, readers, 3, &started), allRead);
            EXPECT_EQ(started, std::min(readers, 3));
        }
    }
}

TEST(ImagePipeline, OutOfDescriptorsIsRetriedWithOneReader)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (a pipe) to work";
#endif
    const Images images(40);
    // Room for one open file and eight readers racing for it: without the retry, most images
    // would come back "Too many open files".
    {
        const DescriptorLimit limit(1);
        EXPECT_EQ(platform::spareDescriptors(), 1);
        EXPECT_EQ(readAll(images.paths, ImagePipeline::Mode::SubBlockSums, 8, 10), std::vector<int>(40, 0));
    }
    // No room at all: the retry fails too, and the image says why.
    {
        const DescriptorLimit limit(0);
        EXPECT_EQ(platform::spareDescriptors(), 0);
        bitmap_image::load_options options;
        ImagePipeline pipeline(images.paths, options, ImagePipeline::Mode::Rows, 2, 3);
        const ImagePipeline::Loaded loaded = pipeline.next();
        EXPECT_EQ((*loaded).error_number(), EMFILE);
        EXPECT_TRUE(platform::isResourceShortage((*loaded).error_number()));
    }
}

TEST(ThreadGroup, ThreadsThatCannotStartAreDoneWithout)
{
    // A stack no machine can give: nothing starts, and nothing throws.
    platform::ThreadGroup none;
    std::atomic<int> ran{0};
    EXPECT_EQ(none.start(4, [&](int) { ++ran; }, std::size_t(1) << 50), 0);
    none.join();
    EXPECT_EQ(ran.load(), 0);

    // Those that start run once each, numbered on from the group's earlier threads.
    platform::ThreadGroup group;
    std::mutex m;
    std::multiset<int> seen;
    EXPECT_EQ(group.start(3, [&](int i) { std::lock_guard<std::mutex> l(m); seen.insert(i); }), 3);
    EXPECT_EQ(group.start(2, [&](int i) { std::lock_guard<std::mutex> l(m); seen.insert(i + 100); }), 2);
    group.join();
    EXPECT_EQ(seen, (std::multiset<int>{0, 1, 2, 103, 104}));
}

}  // namespace
