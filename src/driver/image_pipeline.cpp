#include "driver/image_pipeline.h"

#include <algorithm>

// Readers that ran a whole ring ahead sleep until the run has given back half of it: woken a
// few slots at a time, they would cost the run a wake-up of every sleeper per few images, more
// than the images themselves, and a run that fell behind once (its core lent to another
// process) would stay behind to the end.
ImagePipeline::ImagePipeline(std::vector<std::string> paths, bitmap_image::load_options options, Mode mode,
                             int readers, int slots, AfterLoad afterLoad, bool runHelps)
    : paths_(std::move(paths)), options_(options), mode_(mode), afterLoad_(std::move(afterLoad)),
      inFlight_(std::size_t(std::max(slots, 1) * (mode == Mode::SubBlockSums ? kSumSlotFactor : 1))),
      pool_(paths_.size(), int(inFlight_.size()), std::max<std::size_t>(1, inFlight_.size() / 2))
{
    for (std::size_t s = 0; s < inFlight_.size(); ++s) slots_.push_back(std::make_unique<Slot>());
    // No more readers than images, nor than slots to read them into.
    const int wanted = int(std::min<std::size_t>(std::size_t(std::max(std::min(readers, slots), 0)), paths_.size()));
    if (mode_ == Mode::SubBlockSums) readerBuffers_.resize(std::size_t(wanted + (runHelps ? 1 : 0)));
    pool_.start(wanted, [this](int reader, std::size_t index, int slot) { read(reader, index, slot); },
                platform::ThreadGroup::kStackBytes, nullptr, runHelps);
    // With no reader the run reads each image itself, and a ring of the slots given keeps the
    // few it cycles through in cache.
    if (pool_.started() == 0 && slots_.size() > std::size_t(std::max(slots, 1))) {
        pool_.shrinkRing(std::max(slots, 1));
        slots_.resize(std::size_t(pool_.ring()));
        inFlight_.resize(slots_.size());
    }
}

void ImagePipeline::load(std::size_t index, int slot, int reader)
{
    Slot& s = *slots_[slot];
    InFlight& f = inFlight_[slot];
    bitmap_image::load_options options = options_;
    const bool own = mode_ == Mode::SubBlockSums && reader >= 0;
    options.buffer = own ? &readerBuffers_[std::size_t(reader)] : &s.buffer;
    options.defer_message = true;
    if (mode_ == Mode::SubBlockSums) options.consumer = &s;
    f.index = index;
    f.image.reset();
    f.sums = nullptr;
    s.described.done = false;
    f.image = std::make_unique<bitmap_image>(paths_[index], options);
    const bool summed = mode_ == Mode::SubBlockSums && f.image->width() != 0;
    f.sums = summed ? s.sums.finish() : nullptr;
}

void ImagePipeline::read(int reader, std::size_t index, int slot)
{
    if (reader < 0) return load(index, slot, -1);   // the run's own: a shortage is thrown to it
    try {
        load(index, slot, reader);
        InFlight& f = inFlight_[std::size_t(slot)];
        if (afterLoad_ && f.image) afterLoad_(reader, *f.image, f.sums, slots_[std::size_t(slot)]->described);
    } catch (const std::bad_alloc&) {
        inFlight_[std::size_t(slot)].image.reset();   // out of memory: the run reads it again
    }
}

ImagePipeline::Loaded ImagePipeline::next()
{
    const std::size_t index = pool_.next();
    const int slot = pool_.take();
    InFlight& f = inFlight_[std::size_t(slot)];
    if (!f.image || platform::isResourceShortage(f.image->error_number())) {
        // Out of descriptors or memory: pause the readers, let those in a load finish, read
        // this image again, then go on with one reader.
        const bool readers = pool_.started() > 0;
        if (readers) pool_.pause();
        // The buffers kept for reuse go back too: one reader needs one.
        for (std::size_t s = 0; s < slots_.size(); ++s)
            if (!pool_.holds(int(s))) slots_[s]->buffer.release();
        slots_[std::size_t(slot)]->buffer.release();
        for (pixel_buffer& b : readerBuffers_) b.release();
        try {
            load(index, slot, -1);
        } catch (...) {
            if (readers) pool_.resume(1);
            throw;
        }
        if (readers) pool_.resume(1);
    }
    return Loaded(this, slot, std::move(f.image), f.sums);
}

bool ImagePipeline::ready() const { return pool_.ready(); }

void ImagePipeline::giveBack(int slot) { pool_.giveBack(slot); }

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
