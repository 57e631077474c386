#include "driver/image_pipeline.h"

#include <algorithm>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PIPELINE_PAUSE() _mm_pause()
#else
#define PIPELINE_PAUSE() ((void)0)
#endif

namespace {

// The run waits for an image a reader is about to finish: a few microseconds of spinning
// save it a sleep and the reader a wake-up. A reader that waits for a slot waits for the run
// to write lines, and gives its core away while it spins.
constexpr int kRunSpins = 100;
constexpr int kReaderSpins = 64;

}  // namespace

// The sleeper counts itself before it looks, under the lock, and the notifier looks for
// sleepers after it changed what they wait for, both by a read-modify-write of the count:
// whichever comes second sees what the other did, so either the sleeper sees the change or
// the notifier sees the sleeper, who is then inside wait().
template <class Ready> void ImagePipeline::Wakeup::wait(Ready ready, int spins, bool yield)
{
    if (ready()) return;
    for (int k = 0; k < spins; ++k) {
        if (ready()) return;
        if (yield)
            std::this_thread::yield();
        else
            PIPELINE_PAUSE();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1);
    woken_.wait(lock, ready);
    sleepers_.fetch_sub(1);
}

template <class Worth> void ImagePipeline::Wakeup::notify(Worth worth)
{
    if (sleepers_.fetch_add(0) == 0 || !worth()) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    woken_.notify_all();
}

void ImagePipeline::Wakeup::notify()
{
    notify([] { return true; });
}

ImagePipeline::ImagePipeline(std::vector<std::string> paths, bitmap_image::load_options options, Mode mode,
                             int readers, int slots, AfterLoad afterLoad)
    : paths_(std::move(paths)), options_(options), mode_(mode), afterLoad_(std::move(afterLoad)),
      inFlight_(std::size_t(std::max(slots, 1) * (mode == Mode::SubBlockSums ? kSumSlotFactor : 1))),
      turns_(new Turn[inFlight_.size()])
{
    const int ring = int(inFlight_.size());
    wakeBatch_ = std::size_t(std::max(1, slots / 4));
    for (int s = 0; s < ring; ++s) {
        slots_.push_back(std::make_unique<Slot>());
        turns_[s].free.store(std::size_t(s));
    }
    // No more readers than images, nor than slots to read them into.
    const int wanted = int(std::min<std::size_t>(std::size_t(std::max(std::min(readers, slots), 0)), paths_.size()));
    activeReaders_.store(wanted);
    if (mode_ == Mode::SubBlockSums) readerBuffers_.resize(std::size_t(wanted));
    started_ = readers_.start(wanted, [this](int reader) { readLoop(reader); });
    // With no reader the run reads each image itself, and a ring of the slots given keeps the
    // few it cycles through in cache.
    if (started_ == 0 && slots_.size() > std::size_t(std::max(slots, 1))) {
        slots_.resize(std::size_t(std::max(slots, 1)));
        inFlight_.resize(slots_.size());
    }
}

ImagePipeline::~ImagePipeline()
{
    stopping_.store(true);
    readerWakeup_.notify();
    readers_.join();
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

// Readers claim images in list order, so the one the run waits for is always claimed first,
// and each waits for the slot its image goes through.
void ImagePipeline::readLoop(int reader)
{
    const std::size_t slotCount = slots_.size();
    for (;;) {
        readerWakeup_.wait([&] { return stopping_.load() || reader < activeReaders_.load(); }, 0, true);
        if (stopping_.load()) return;
        const std::size_t index = nextToRead_.fetch_add(1);
        if (index >= paths_.size()) return;
        const int slot = int(index % slotCount);
        Turn& turn = turns_[std::size_t(slot)];
        readerWakeup_.wait(
            [&] { return stopping_.load() || turn.free.load(std::memory_order_acquire) == index; }, kReaderSpins,
            true);
        if (stopping_.load()) return;
        // Into the load, unless the run has paused the readers to retry an image alone.
        for (;;) {
            loading_.fetch_add(1);
            if (!paused_.load()) break;
            if (loading_.fetch_sub(1) == 1) runWakeup_.notify();
            readerWakeup_.wait([&] { return stopping_.load() || !paused_.load(); }, 0, true);
            if (stopping_.load()) return;
        }

        try {
            load(index, slot, reader);
            InFlight& f = inFlight_[std::size_t(slot)];
            if (afterLoad_ && f.image) afterLoad_(reader, *f.image, f.sums, slots_[std::size_t(slot)]->described);
        } catch (const std::bad_alloc&) {
            inFlight_[std::size_t(slot)].image.reset();   // out of memory: the run reads it again
        }

        turn.ready.store(index + 1, std::memory_order_release);
        const bool last = loading_.fetch_sub(1) == 1;
        // The run sleeps for one image, or for the last load before a retry.
        runWakeup_.notify([&] { return index == awaited_.load() || (last && paused_.load()); });
    }
}

void ImagePipeline::pause()
{
    paused_.store(true);
    runWakeup_.wait([&] { return loading_.load() == 0; }, 0, false);
}

void ImagePipeline::resume(int readers)
{
    activeReaders_.store(readers);
    paused_.store(false);
    readerWakeup_.notify();
}

ImagePipeline::Loaded ImagePipeline::next()
{
    const std::size_t index = nextToHand_;
    const int slot = int(index % slots_.size());
    Turn& turn = turns_[std::size_t(slot)];
    if (started_ == 0) {   // no reader: the run reads each image itself
        load(index, slot, -1);
        turn.ready.store(index + 1, std::memory_order_release);
    } else {
        const auto ready = [&] { return turn.ready.load(std::memory_order_acquire) == index + 1; };
        if (!ready()) {
            // Readers left asleep until a batch of slots was free are woken before the run waits.
            readerWakeup_.notify();
            awaited_.store(index);
            runWakeup_.wait(ready, kRunSpins, false);
        }
    }
    InFlight& f = inFlight_[std::size_t(slot)];
    if (!f.image || platform::isResourceShortage(f.image->error_number())) {
        // Out of descriptors or memory: pause the readers, let those in a load finish, read
        // this image again, then go on with one reader.
        if (started_ > 0) pause();
        // The buffers kept for reuse go back too: one reader needs one. A slot holds an image
        // exactly when its image was loaded and not yet given back.
        for (std::size_t s = 0; s < slots_.size(); ++s)
            if (turns_[s].ready.load() != turns_[s].free.load() + 1) slots_[s]->buffer.release();
        slots_[std::size_t(slot)]->buffer.release();
        for (pixel_buffer& b : readerBuffers_) b.release();
        try {
            load(index, slot, -1);
        } catch (...) {
            if (started_ > 0) resume(1);
            throw;
        }
        if (started_ > 0) resume(1);
    }
    ++nextToHand_;
    return Loaded(this, slot, std::move(f.image), f.sums);
}

bool ImagePipeline::ready() const
{
    const std::size_t index = nextToHand_;
    return started_ > 0 && turns_[index % slots_.size()].ready.load(std::memory_order_acquire) == index + 1;
}

// Waking a reader costs the run more than handing over a small image does, so sleeping
// readers are woken a batch of slots at a time; next() wakes them before it waits.
void ImagePipeline::giveBack(int slot)
{
    const std::size_t index = inFlight_[std::size_t(slot)].index;
    turns_[std::size_t(slot)].free.store(index + slots_.size(), std::memory_order_release);
    if ((index + 1) % wakeBatch_ == 0) readerWakeup_.notify();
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
