#include "driver/image_pipeline.h"


ImagePipeline::ImagePipeline(std::vector<std::string> paths, bitmap_image::load_options options, Mode mode,
                             int readers, int slots)
    : paths_(std::move(paths)), options_(options), mode_(mode)
{
    for (int s = 0; s < slots; ++s) slots_.push_back(std::make_unique<Slot>());
    for (int s = slots - 1; s >= 0; --s) freeSlots_.push_back(s);
    for (int r = 0; r < readers; ++r) readers_.emplace_back([this] { readLoop(); });
}

ImagePipeline::~ImagePipeline()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    slotFree_.notify_all();
    for (std::thread& t : readers_) t.join();
}

// Readers claim images in list order, so the one the run waits for is always claimed first.
void ImagePipeline::readLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        slotFree_.wait(lock, [&] { return stopping_ || nextToRead_ == paths_.size() || !freeSlots_.empty(); });
        if (stopping_ || nextToRead_ == paths_.size()) return;
        const std::size_t index = nextToRead_++;
        const int slot = freeSlots_.back();
        freeSlots_.pop_back();
        lock.unlock();

        Slot& s = *slots_[slot];
        bitmap_image::load_options options = options_;
        options.buffer = &s.buffer;
        options.defer_message = true;
        if (mode_ == Mode::SubBlockSums) options.consumer = &s;
        auto image = std::make_unique<bitmap_image>(paths_[index], options);
        const bool summed = mode_ == Mode::SubBlockSums && image->width() != 0;
        const int* sums = summed ? s.sums.finish() : nullptr;

        lock.lock();
        ready_.emplace(index, Ready{slot, std::move(image), sums});
        if (index == nextToHand_) imageReady_.notify_one();   // only the run waits here
    }
}

ImagePipeline::Loaded ImagePipeline::next()
{
    std::unique_lock<std::mutex> lock(mutex_);
    imageReady_.wait(lock, [&] { return ready_.count(nextToHand_) != 0; });
    auto entry = ready_.find(nextToHand_++);
    Loaded loaded(this, entry->second.slot, std::move(entry->second.image), entry->second.sums);
    ready_.erase(entry);
    return loaded;
}

void ImagePipeline::giveBack(int slot)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        freeSlots_.push_back(slot);
    }
    slotFree_.notify_one();
}

HostImage ImagePipeline::Loaded::hostImage() const
{
    HostImage h;
    h.width = int(image_->width() - image_->width() % 80);
    h.height = int(image_->height() - image_->height() % 80);
    h.top = image_->pixel_data();
    h.rowStep = image_->row_step();
    h.subBlockSums = sums_;
    return h;
}

ImagePipeline::Loaded::~Loaded()
{
    if (!owner_) return;
    image_.reset();   // the image lets go of its pixels before the slot is reused
    owner_->giveBack(slot_);
}
