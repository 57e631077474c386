#include "driver/image_pipeline.h"

ImagePipeline::ImagePipeline(std::vector<std::string> paths, bitmap_image::load_options options, int readers)
    : paths_(std::move(paths)), options_(options)
{
    for (int s = kSlots - 1; s >= 0; --s) freeSlots_.push_back(s);
    for (int r = 0; r < readers; ++r) readers_.emplace_back([this] { readLoop(); });
}

ImagePipeline::~ImagePipeline()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : readers_) t.join();
}

// Readers claim images in list order, so the one the run waits for is always claimed first.
void ImagePipeline::readLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || nextToRead_ == paths_.size() || !freeSlots_.empty(); });
        if (stopping_ || nextToRead_ == paths_.size()) return;
        const std::size_t index = nextToRead_++;
        const int slot = freeSlots_.back();
        freeSlots_.pop_back();
        lock.unlock();
        bitmap_image::load_options options = options_;
        options.buffer = &buffers_[slot];
        options.defer_message = true;
        auto image = std::make_unique<bitmap_image>(paths_[index], options);
        lock.lock();
        ready_.emplace(index, std::make_pair(slot, std::move(image)));
        changed_.notify_all();
    }
}

ImagePipeline::Loaded ImagePipeline::next()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ready_.count(nextToHand_) != 0; });
    auto entry = ready_.find(nextToHand_++);
    Loaded loaded(this, entry->second.first, std::move(entry->second.second));
    ready_.erase(entry);
    return loaded;
}

void ImagePipeline::giveBack(int slot)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        freeSlots_.push_back(slot);
    }
    changed_.notify_all();
}

ImagePipeline::Loaded::~Loaded()
{
    if (!owner_) return;
    image_.reset();   // the image lets go of its pixels before the buffer is reused
    owner_->giveBack(slot_);
}
