#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "device/host_image.h"

// One budget for the whole run, shared by the workers (thread-safe).
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t bytes) : capacity_(bytes) {}
    // Blocks until bytes are free; false at once when bytes > capacity().
    bool acquire(std::uint64_t bytes);
    void release(std::uint64_t bytes);
    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t peak() const;

private:
    const std::uint64_t capacity_;
    std::uint64_t held_ = 0, peak_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
};

struct DecodeLimits {
    std::uint64_t maxPixels = 400000000;   // header width x height
    bool sums = true;                      // false: decode only
};

enum class DecodeStatus { Decoded, Skipped, Failed };
enum class FailKind { None, Unreadable, Io, Format, Truncated, ColourModel, TooManyPixels, OverBudget, Resource };

struct DecodeResult {
    DecodeStatus status = DecodeStatus::Failed;
    FailKind kind = FailKind::None;
    std::string reason;
    std::uint32_t width = 0, height = 0;
    int n = 0;
    std::uint64_t fileSize = 0;
    std::int64_t mtimeNs = 0;
};

// Interim: 24-bit BMP only, through bitmap_image.
class ImageDecoder {
public:
    ImageDecoder(MemoryBudget& budget, const DecodeLimits& limits);
    ~ImageDecoder();
    DecodeResult decode(const std::string& path, int* sums);

private:
    struct State;
    State* state_;
    DecodeLimits limits_;
};
