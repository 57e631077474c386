#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/workspace.h"
#include "image/bitmap_image.h"
#include "platform/platform.h"
#include "platform/worker_pool.h"

// Loads the images of the run ahead of it, in list order, while earlier ones are on the
// device. Each image in flight has a slot of its own, reused from image to image: with rows,
// the slot holds the image's kept rows, so a few slots bound the memory to a few images; with
// sums, the slot holds only a piece of the file and the sub-block sums taken while reading.
// Reader messages are kept with their image and printed by the run when its turn comes.
// Images change hands through the ring of slots of the worker pool the index run uses too
// (image i in slot i % slots). Readers that cannot start are done without (with none, the
// run reads each image itself).
// A load that fails for want of descriptors or memory is the machine's fault, not the file's:
// the other readers are let finish, the image is read again once with one reader at most
// running, and the run goes on with that one reader.
// Work that follows the load may be done on the reader's thread as well (describing the image
// on an engine of the reader's own); its result stays with the image until the run's turn.
class ImagePipeline {
public:
    enum class Mode { Rows, SubBlockSums };

    // What a reader made of its image beyond reading it.
    struct Described {
        bool done = false;   // false: the run describes the image itself
        DeviceOutcome outcome = DeviceOutcome::Done;
        int status = 0;                  // of the failing call, or of checkpoint 12 after Done
        int levels[kDescriptorBins];
        std::string messages;            // the engine's failure messages, for the run to print
    };

    struct Slot : bitmap_image::row_consumer {
        pixel_buffer buffer;
        SubBlockSums sums;
        Described described;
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
        HostImage hostImage() const { return ImagePipeline::hostImage(*image_, sums_); }
        // What the reader made of it, if anything.
        const Described& described() const { return owner_->slots_[std::size_t(slot_)]->described; }

    private:
        ImagePipeline* owner_;
        int slot_;
        std::unique_ptr<bitmap_image> image_;
        const int* sums_;
    };

    // Called on a reader's thread once it has loaded an image (sums: as Loaded::hostImage
    // gives them), with the reader's number; it may fill in described. Not called for an image
    // the run reads itself. It must not throw anything but std::bad_alloc (after which the
    // image is read again by the run).
    using AfterLoad = std::function<void(int reader, const bitmap_image& image, const int* sums, Described& described)>;

    // Starts up to readers threads (no more than there are images). With sums a slot keeps
    // only the sums, the pieces of the file pass through a buffer of the reader's own, so the
    // ring has kSumSlotFactor times the slots given: small images are handed over so fast that
    // a short ring would leave the readers waiting on whichever image is slowest.
    // With runHelps the run reads (and hands to afterLoad, as reader number readers()) images
    // ahead itself while the next one is not ready, instead of sleeping until it is: on C
    // cores C - 1 readers and the run.
    static constexpr int kSumSlotFactor = 4;
    ImagePipeline(std::vector<std::string> paths, bitmap_image::load_options options, Mode mode, int readers,
                  int slots, AfterLoad afterLoad = nullptr, bool runHelps = false);
    // The readers stop first; images read ahead are dropped unseen.

    // The next image of the list, waiting for it if need be. Its failure, if any, is still a
    // shortage of descriptors or memory only when it happened again on the retry.
    Loaded next();
    // Whether next() has its image without waiting (never when the run reads it itself).
    bool ready() const;
    // Whether next(), its image not ready, would read one ahead rather than sleep (as now seen).
    bool runCanHelp() const { return pool_.canHelp(); }
    // Reader threads running.
    int readers() const { return pool_.started(); }
    // What an executor is given of a loaded image.
    static HostImage hostImage(const bitmap_image& image, const int* sums);

private:
    // What a slot holds between its claim by a reader and its hand-over to the run. Kept with
    // the slots, so that handing an image over allocates nothing.
    struct InFlight {
        std::size_t index = 0;
        std::unique_ptr<bitmap_image> image;   // null when even the image could not be made
        const int* sums = nullptr;
    };
    // A reader's item (or the run's, helping): the load and what follows it; out of memory,
    // the run reads it again.
    void read(int reader, std::size_t index, int slot);
    // Reads image index into slot (reader -1: the run). Throws std::bad_alloc only on the
    // run's own thread.
    void load(std::size_t index, int slot, int reader);
    void giveBack(int slot);

    const std::vector<std::string> paths_;
    const bitmap_image::load_options options_;
    const Mode mode_;
    const AfterLoad afterLoad_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<InFlight> inFlight_;
    std::vector<pixel_buffer> readerBuffers_;   // with sums: each reader's pieces (and the run's, helping)
    platform::WorkerPool pool_;                 // last: its readers stop before the slots go
};
