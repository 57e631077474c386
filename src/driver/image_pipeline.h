#pragma once
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/host_image.h"
#include "image/bitmap_image.h"

// Loads the images of the run ahead of it, in list order, while earlier ones are on the
// device. Each image in flight has a slot of its own, reused from image to image: with rows,
// the slot holds the image's kept rows, so a few slots bound the memory to a few images; with
// sums, the slot holds only a piece of the file and the sub-block sums taken while reading.
// Reader messages are kept with their image and printed by the run when its turn comes.
class ImagePipeline {
public:
    enum class Mode { Rows, SubBlockSums };

    struct Slot : bitmap_image::row_consumer {
        pixel_buffer buffer;
        SubBlockSums sums;
        void begin(std::uint32_t w, std::uint32_t h) override { sums.begin(int(w), int(h)); }
        void row(std::uint32_t y, const unsigned char* bytes) override { sums.addRow(int(y), bytes); }
    };

    // An image lent to the run; its slot goes back to the pipeline when this ends.
    class Loaded {
    public:
        Loaded(ImagePipeline* owner, int slot, std::unique_ptr<bitmap_image> image, const int* sums)
            : owner_(owner), slot_(slot), image_(std::move(image)), sums_(sums) {}
        Loaded(Loaded&& other) noexcept
            : owner_(other.owner_), slot_(other.slot_), image_(std::move(other.image_)), sums_(other.sums_)
        {
            other.owner_ = nullptr;
        }
        ~Loaded();
        const bitmap_image& operator*() const { return *image_; }
        // What an executor is given of this image (kept size from the header's).
        HostImage hostImage() const;

    private:
        ImagePipeline* owner_;
        int slot_;
        std::unique_ptr<bitmap_image> image_;
        const int* sums_;
    };

    ImagePipeline(std::vector<std::string> paths, bitmap_image::load_options options, Mode mode, int readers,
                  int slots);
    // Stops the readers; images read ahead are dropped unseen.
    ~ImagePipeline();

    // The next image of the list, waiting for it if need be.
    Loaded next();

private:
    void readLoop();
    void giveBack(int slot);

    const std::vector<std::string> paths_;
    const bitmap_image::load_options options_;
    const Mode mode_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex mutex_;
    // Separate waits, so that handing back a slot wakes one reader and not all of them.
    std::condition_variable slotFree_, imageReady_;
    std::vector<int> freeSlots_;
    std::size_t nextToRead_ = 0, nextToHand_ = 0;
    struct Ready {
        int slot;
        std::unique_ptr<bitmap_image> image;
        const int* sums;
    };
    std::map<std::size_t, Ready> ready_;
    bool stopping_ = false;
    std::vector<std::thread> readers_;
};
