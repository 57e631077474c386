#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Storage for pixel arrays that outlives one image: it grows to the largest image and is then
// reused, so a run over many files allocates (and faults in) its pixel memory once.
class pixel_buffer {
public:
    unsigned char* reserve(std::size_t bytes);
    // Gives the memory back (when the machine runs short); the next reserve allocates again.
    void release();
    ~pixel_buffer();

private:
    unsigned char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// An uncompressed 24-bit BMP file, loaded by the constructor. Only the top-left part of the
// picture whose sides are whole multiples of 80 pixels is kept: by default packed top row
// first, bytes blue, green, red. A file that cannot be used is reported on standard error and
// leaves an empty image (width and height 0, no pixels).
class bitmap_image {
public:
    static constexpr std::uint64_t kNoPixelLimit = ~std::uint64_t(0);

    // Takes the kept rows of a file as they are read, instead of a pixel array.
    class row_consumer {
    public:
        virtual ~row_consumer() = default;
        // Called with the header's width and height once the header is accepted and the file
        // is known to hold the kept rows; false ends the load there, with no rows and no
        // refusal (the consumer keeps its own reason).
        virtual bool accept(std::uint32_t /*width*/, std::uint32_t /*height*/) { return true; }
        // Called once the header is accepted, before the first row.
        virtual void begin(std::uint32_t kept_width, std::uint32_t kept_height) = 0;
        // Picture row y (0 = top), kept width x 3 bytes, in the order the file stores the rows.
        virtual void row(std::uint32_t y, const unsigned char* bytes) = 0;
        // With editor_depths, for a 32-bit file whose header declares an alpha channel (a
        // non-zero alpha mask: with bit fields, or in a version 4 or 5 header): told before
        // accept, and then each row's alpha (kept width bytes, 0 transparent) follows the row.
        virtual void has_alpha() {}
        virtual void alpha_row(std::uint32_t /*y*/, const unsigned char* /*alpha*/) {}
    };

    struct load_options {
        // Pixels are read only when the kept area has at most this many pixels; a larger
        // image is still checked completely and keeps its width and height, but no pixels.
        std::uint64_t pixel_limit = kNoPixelLimit;
        // Keep the kept rows as the file stores them (padded rows, bottom-up unless the file
        // is top-down) instead of packing them: one read, no copy. row_pointer and row_step
        // still address the picture top-down.
        bool rows_as_stored = false;
        // Where the pixels go; it must outlive the image. Null: the image owns its array.
        pixel_buffer* buffer = nullptr;
        // When set, the rows go to the consumer, a piece at a time through buffer, and the
        // image keeps no pixels (the file is still checked as for an array).
        row_consumer* consumer = nullptr;
        // Keep the failure message (see message()) instead of writing it to standard error.
        bool defer_message = false;
        // With a consumer only: also take the depths that editors write (8-bit palette, 32-bit
        // uncompressed or bit fields); the consumer still gets 24-bit rows, blue, green, red,
        // and a declared alpha channel as rows of its own.
        bool editor_depths = false;
        // Every row and column is kept, not only the area of whole 80 x 80 sub-blocks (a
        // picture shown rather than described).
        bool whole = false;
    };

    explicit bitmap_image(const std::string& file_name);
    bitmap_image(const std::string& file_name, const load_options& options);

    bitmap_image(const bitmap_image&) = delete;
    bitmap_image& operator=(const bitmap_image&) = delete;

    // The picture's size as the header gives it (not the kept size); 0 after a failed load.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t bytes_per_pixel() const { return bytes_per_pixel_; }
    // Bytes held: kept width x kept height x 3 when packed.
    std::uint64_t array_size() const { return array_size_; }
    // Bytes from one stored row to the next in memory order.
    std::uint64_t row_stride() const { return row_stride_; }
    // Top-left kept pixel (its blue byte); null after a failed load or without pixels.
    const unsigned char* pixel_data() const { return top_; }
    // Picture row y (0 = top), and the distance from row y to row y + 1 (negative when the
    // rows are kept bottom-up).
    const unsigned char* row_pointer(std::uint32_t y) const { return top_ + std::ptrdiff_t(y) * row_step_; }
    std::ptrdiff_t row_step() const { return row_step_; }
    // The failure report of a deferred load, one line with its line end; empty if none.
    const std::string& message() const { return message_; }
    // Why a load failed: the system's error number where the system refused (opening,
    // reading, memory), otherwise 0 and a fixed reason ("not a BMP file", ...); after a
    // successful load 0 and null.
    int error_number() const { return error_number_; }
    const char* refusal() const { return refusal_; }
    // The reason as text: the system's for an error number, else the fixed reason; empty
    // after a successful load.
    std::string refusal_reason() const;

private:
    // One load in progress: the open file, its header and what the steps find in it.
    struct Load;
    // The steps of a load, in order; each returns false once it has refused the file.
    void load_bitmap(const load_options& options);
    bool read_header(Load& load);
    bool check_header(Load& load);
    bool check_size(Load& load);
    bool read_pixel_format(Load& load);
    bool stream_rows(Load& load);
    bool read_rows(Load& load);
    bool read_packed_rows(Load& load, unsigned char* array);
    bool refused(const Load& load, const std::string& message, const char* refusal, int error = 0);
    bool read_failed(const Load& load, long long n);
    void refuse(const std::string& message, const char* refusal, int error_number, bool defer);

    std::string file_name_;
    std::unique_ptr<unsigned char[]> owned_;
    const unsigned char* top_ = nullptr;
    std::ptrdiff_t row_step_ = 0;
    std::uint32_t bytes_per_pixel_ = 0;
    std::uint64_t array_size_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint64_t row_stride_ = 0;
    std::string message_;
    const char* refusal_ = nullptr;
    int error_number_ = 0;
};
