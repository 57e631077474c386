#include "collection/decoders/decode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "image/bitmap_image.h"

bool MemoryBudget::acquire(std::uint64_t bytes)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (bytes > capacity_) return false;
    freed_.wait(lock, [&] { return held_ + bytes <= capacity_; });
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
}

void MemoryBudget::release(std::uint64_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= bytes;
    }
    freed_.notify_all();
}

std::uint64_t MemoryBudget::peak() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

struct ImageDecoder::State : bitmap_image::row_consumer {
    pixel_buffer buffer;
    SubBlockSums sums;
    bool wantSums = true;
    void begin(std::uint32_t w, std::uint32_t h) override { if (wantSums) sums.begin(int(w), int(h)); }
    void row(std::uint32_t y, const unsigned char* bytes) override { if (wantSums) sums.addRow(int(y), bytes); }
};

ImageDecoder::ImageDecoder(MemoryBudget&, const DecodeLimits& limits) : state_(new State), limits_(limits) {}
ImageDecoder::~ImageDecoder() { delete state_; }

DecodeResult ImageDecoder::decode(const std::string& path, int* sums)
{
    DecodeResult r;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        r.fileSize = std::uint64_t(st.st_size);
        r.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    bitmap_image::load_options load;
    load.pixel_limit = limits_.maxPixels;
    load.buffer = &state_->buffer;
    load.consumer = state_;
    load.defer_message = true;
    state_->wantSums = limits_.sums;
    const bitmap_image image(path, load);
    if (image.width() == 0) {
        static const char kPrefix[] = "bitmap_image::load_bitmap() ERROR: bitmap_image - ";
        r.kind = FailKind::Format;
        r.reason = image.message();
        if (r.reason.compare(0, sizeof kPrefix - 1, kPrefix) == 0) r.reason.erase(0, sizeof kPrefix - 1);
        while (!r.reason.empty() && r.reason.back() == '\n') r.reason.pop_back();
        return r;
    }
    r.width = image.width();
    r.height = image.height();
    if (std::uint64_t(r.width) * r.height > limits_.maxPixels) {
        r.kind = FailKind::TooManyPixels;
        r.reason = "more than " + std::to_string(limits_.maxPixels) + " pixels";
        return r;
    }
    if (r.width < 80 || r.height < 80) {
        r.status = DecodeStatus::Skipped;
        r.reason = "narrower or lower than 80 pixels";
        return r;
    }
    r.status = DecodeStatus::Decoded;
    r.n = int((r.width / 80) * (r.height / 80));
    if (limits_.sums) std::memcpy(sums, state_->sums.finish(), kSubBlockSumCount * sizeof(int));
    return r;
}
