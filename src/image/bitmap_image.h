#pragma once
#include <cstdint>
#include <memory>
#include <string>

// An uncompressed 24-bit BMP file, loaded by the constructor into the top-left part of the
// picture whose sides are whole multiples of 80 pixels, top row first, bytes blue, green, red.
// A file that cannot be used is reported on standard error and leaves an empty image
// (width and height 0, no pixels).
class bitmap_image {
public:
    static constexpr std::uint64_t kNoPixelLimit = ~std::uint64_t(0);

    // Pixels are read only when the kept area has at most pixel_limit pixels; a larger image
    // is still checked completely and keeps its width and height, but no pixel array.
    explicit bitmap_image(const std::string& file_name, std::uint64_t pixel_limit = kNoPixelLimit);

    bitmap_image(const bitmap_image&) = delete;
    bitmap_image& operator=(const bitmap_image&) = delete;

    // The picture's size as the header gives it (not the kept size); 0 after a failed load.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t bytes_per_pixel() const { return bytes_per_pixel_; }
    std::uint64_t array_size() const { return array_size_; }
    std::uint64_t row_stride() const { return row_stride_; }
    const unsigned char* pixel_data() const { return pixels_.get(); }
    const unsigned char* row_pointer(std::uint32_t y) const { return pixels_.get() + y * row_stride_; }

private:
    void load_bitmap(std::uint64_t pixel_limit);
    void refuse(const std::string& reason);

    std::string file_name_;
    std::unique_ptr<unsigned char[]> pixels_;
    std::uint32_t bytes_per_pixel_ = 0;
    std::uint64_t array_size_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint64_t row_stride_ = 0;
};
