#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/bitmap_image.h"

// Loads the images of the run ahead of it, in list order, while earlier ones are on the
// device. At most kSlots images exist at once (the one the run works on included), each in a
// pixel buffer of its own that is reused, so memory stays within kSlots times the largest
// image. Reader messages are kept with their image and printed by the run when its turn comes.
class ImagePipeline {
public:
    static constexpr int kSlots = 3;

    // An image lent to the run; its buffer goes back to the pipeline when this ends.
    class Loaded {
    public:
        Loaded(ImagePipeline* owner, int slot, std::unique_ptr<bitmap_image> image)
            : owner_(owner), slot_(slot), image_(std::move(image)) {}
        Loaded(Loaded&& other) noexcept : owner_(other.owner_), slot_(other.slot_), image_(std::move(other.image_))
        {
            other.owner_ = nullptr;
        }
        ~Loaded();
        const bitmap_image& operator*() const { return *image_; }
        const bitmap_image* operator->() const { return image_.get(); }

    private:
        ImagePipeline* owner_;
        int slot_;
        std::unique_ptr<bitmap_image> image_;
    };

    ImagePipeline(std::vector<std::string> paths, bitmap_image::load_options options, int readers);
    // Stops the readers; images read ahead are dropped unseen.
    ~ImagePipeline();

    // The next image of the list, waiting for it if need be.
    Loaded next();

private:
    void readLoop();
    void giveBack(int slot);

    const std::vector<std::string> paths_;
    const bitmap_image::load_options options_;
    pixel_buffer buffers_[kSlots];
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> freeSlots_;
    std::size_t nextToRead_ = 0, nextToHand_ = 0;
    std::map<std::size_t, std::pair<int, std::unique_ptr<bitmap_image>>> ready_;
    bool stopping_ = false;
    std::vector<std::thread> readers_;
};
