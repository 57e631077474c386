#include "driver/image_pipeline.h"

#include <algorithm>


ImagePipeline::ImagePipeline(std::vector<std::string> paths, bitmap_image::load_options options, Mode mode,
                             int readers, int slots, AfterLoad afterLoad)
    : paths_(std::move(paths)), options_(options), mode_(mode), afterLoad_(std::move(afterLoad)),
      inFlight_(std::size_t(slots))
{
    wakeBatch_ = std::size_t(std::max(1, slots / 4));
    for (int s = 0; s < slots; ++s) slots_.push_back(std::make_unique<Slot>());
    for (int s = slots - 1; s >= 0; --s) freeSlots_.push_back(s);
    // No more readers than images, nor than slots to read them into.
    const int wanted = int(std::min<std::size_t>(std::size_t(std::max(std::min(readers, slots), 0)), paths_.size()));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        activeReaders_ = wanted;
    }
    started_ = readers_.start(wanted, [this](int reader) { readLoop(reader); });
}

ImagePipeline::~ImagePipeline()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    slotFree_.notify_all();
    readers_.join();
}

int ImagePipeline::claim()
{
    const int slot = freeSlots_.back();
    freeSlots_.pop_back();
    inFlight_[slot].index = nextToRead_++;
    inFlight_[slot].done = false;
    return slot;
}

void ImagePipeline::load(std::size_t index, int slot)
{
    Slot& s = *slots_[slot];
    InFlight& f = inFlight_[slot];
    bitmap_image::load_options options = options_;
    options.buffer = &s.buffer;
    options.defer_message = true;
    if (mode_ == Mode::SubBlockSums) options.consumer = &s;
    f.image.reset();
    f.sums = nullptr;
    s.described.done = false;
    f.image = std::make_unique<bitmap_image>(paths_[index], options);
    const bool summed = mode_ == Mode::SubBlockSums && f.image->width() != 0;
    f.sums = summed ? s.sums.finish() : nullptr;
}

// Readers claim images in list order, so the one the run waits for is always claimed first.
void ImagePipeline::readLoop(int reader)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        slotFree_.wait(lock, [&] {
            return stopping_ || nextToRead_ == paths_.size() || (reader < activeReaders_ && !freeSlots_.empty());
        });
        if (stopping_ || nextToRead_ == paths_.size()) return;
        const int slot = claim();
        const std::size_t index = inFlight_[slot].index;
        ++loading_;
        lock.unlock();

        try {
            load(index, slot);
            InFlight& f = inFlight_[slot];
            if (afterLoad_ && f.image) afterLoad_(reader, *f.image, f.sums, slots_[slot]->described);
        } catch (const std::bad_alloc&) {
            inFlight_[slot].image.reset();   // out of memory: the run reads it again
        }

        lock.lock();
        inFlight_[slot].done = true;
        // Only the run waits here: for its image, or for the readers to pause before a retry.
        if (--loading_ == 0 || index == nextToHand_) imageReady_.notify_one();
    }
}

ImagePipeline::Loaded ImagePipeline::next()
{
    std::unique_lock<std::mutex> lock(mutex_);
    int slot = -1;
    for (;;) {
        for (std::size_t s = 0; s < inFlight_.size() && slot < 0; ++s)
            if (inFlight_[s].done && inFlight_[s].index == nextToHand_) slot = int(s);
        if (slot >= 0) break;
        // No reader to claim it (none started, or all paused): the run reads it itself.
        if (std::min(activeReaders_, started_) == 0 && nextToRead_ == nextToHand_ && !freeSlots_.empty()) {
            slot = claim();
            lock.unlock();
            load(nextToHand_, slot);
            lock.lock();
            inFlight_[slot].done = true;
            break;
        }
        if (!freeSlots_.empty()) slotFree_.notify_all();   // readers asleep until a batch was free
        imageReady_.wait(lock);
    }
    InFlight& f = inFlight_[slot];
    if (!f.image || platform::isResourceShortage(f.image->error_number())) {
        // Out of descriptors or memory: pause the readers, let those in a load finish and give
        // back what they hold, read this image again, then go on with one reader.
        activeReaders_ = 0;
        imageReady_.wait(lock, [&] { return loading_ == 0; });
        // The buffers kept for reuse go back too: one reader needs one.
        for (const int free : freeSlots_) slots_[free]->buffer.release();
        slots_[slot]->buffer.release();
        lock.unlock();
        load(nextToHand_, slot);
        lock.lock();
        activeReaders_ = 1;
        slotFree_.notify_all();
    }
    ++nextToHand_;
    f.done = false;
    return Loaded(this, slot, std::move(f.image), f.sums);
}

// Waking a reader costs the run more than handing over a small image does, so with many
// slots the readers are woken a batch of slots at a time; next() wakes them before it waits.
void ImagePipeline::giveBack(int slot)
{
    std::size_t wake = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        freeSlots_.push_back(slot);
        if (freeSlots_.size() == wakeBatch_) wake = wakeBatch_;   // one reader per free slot
    }
    for (std::size_t k = 0; k < wake; ++k) slotFree_.notify_one();
}

HostImage ImagePipeline::hostImage(const bitmap_image& image, const int* sums)
{
    HostImage h;
    h.width = int(image.width() - image.width() % 80);
    h.height = int(image.height() - image.height() % 80);
    h.top = image.pixel_data();
    h.rowStep = image.row_step();
    h.subBlockSums = sums;
    return h;
}

ImagePipeline::Loaded::~Loaded()
{
    if (!owner_) return;
    image_.reset();   // the image lets go of its pixels before the slot is reused
    owner_->giveBack(slot_);
}
