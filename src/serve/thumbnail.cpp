#include "serve/thumbnail.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <jpeglib.h>

#include "collection/decoders/decode.h"
#include "platform/files.h"

namespace serve {

namespace {

constexpr int kQuality = 85;
// libjpeg's compression state and its few rows of work, for the budget.
constexpr std::uint64_t kEncoderBytes = std::uint64_t(1) << 20;

std::atomic<std::uint64_t> renders{0};
std::atomic<void (*)(const std::string&)> readHook{nullptr};

// One budget per memory value, shared by every render given it, as a run's workers share theirs.
MemoryBudget& budgetFor(std::uint64_t memory)
{
    static std::mutex mutex;
    static std::map<std::uint64_t, std::unique_ptr<MemoryBudget>> budgets;
    const std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<MemoryBudget>& budget = budgets[memory];
    if (!budget) budget = std::make_unique<MemoryBudget>(memory);
    return *budget;
}

// Source pixels n on one axis onto target pixels m: each piece of a source pixel that falls in
// a target pixel, with the share of that target pixel it covers. In units where a source
// pixel is m long and a target pixel n long, the axis is n m long.
struct Axis {
    struct Piece {
        std::uint32_t source, target;
        float weight;
    };
    std::vector<Piece> pieces;           // by source, then target
    std::vector<std::uint32_t> first;    // pieces of source i: first[i] .. first[i + 1] - 1

    void make(std::uint32_t n, std::uint32_t m)
    {
        pieces.clear();
        first.assign(std::size_t(n) + 1, 0);
        std::uint64_t at = 0;
        const std::uint64_t end = std::uint64_t(n) * m;
        std::uint32_t i = 0, j = 0;
        while (at < end) {
            const std::uint64_t sourceEnd = std::uint64_t(i + 1) * m, targetEnd = std::uint64_t(j + 1) * n;
            const std::uint64_t to = std::min(sourceEnd, targetEnd);
            pieces.push_back({i, j, float(to - at) / float(n)});
            at = to;
            if (to == sourceEnd) first[++i] = std::uint32_t(pieces.size());
            if (to == targetEnd) ++j;
        }
    }
    static std::uint64_t bytes(std::uint64_t n, std::uint64_t m) { return (n + m) * sizeof(Piece) + 4 * (n + 1); }
};

// Where orientation o (1..8) shows stored pixel (u, v) of a w x h picture.
void shownAt(int o, std::uint32_t u, std::uint32_t v, std::uint32_t w, std::uint32_t h, std::uint32_t& x,
             std::uint32_t& y)
{
    switch (o) {
    case 2: x = w - 1 - u, y = v; return;
    case 3: x = w - 1 - u, y = h - 1 - v; return;
    case 4: x = u, y = h - 1 - v; return;
    case 5: x = v, y = u; return;
    case 6: x = h - 1 - v, y = u; return;
    case 7: x = h - 1 - v, y = w - 1 - u; return;
    case 8: x = v, y = w - 1 - u; return;
    default: x = u, y = v; return;
    }
}

struct JpegError {
    jpeg_error_mgr err;
    std::jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
void jpegQuiet(j_common_ptr, int) {}

// Encodes width x height RGB pixels; false when the library fails (out of memory).
bool encodeJpeg(const unsigned char* rgb, std::uint32_t width, std::uint32_t height, std::string& out)
{
    struct State {
        JpegError error;
        jpeg_compress_struct cinfo;
        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        bool created = false;
        ~State()
        {
            if (created) jpeg_destroy_compress(&cinfo);
            std::free(buffer);
        }
    } s;
    // Nothing with a destructor lives between the setjmp and the end but in s.
    if (setjmp(s.error.jump)) return false;
    s.cinfo.err = jpeg_std_error(&s.error.err);
    s.error.err.error_exit = jpegErrorExit;
    s.error.err.emit_message = jpegQuiet;
    jpeg_create_compress(&s.cinfo);
    s.created = true;
    jpeg_mem_dest(&s.cinfo, &s.buffer, &s.size);
    s.cinfo.image_width = width;
    s.cinfo.image_height = height;
    s.cinfo.input_components = 3;
    s.cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, kQuality, TRUE);
    jpeg_start_compress(&s.cinfo, TRUE);
    while (s.cinfo.next_scanline < height) {
        JSAMPROW row = const_cast<unsigned char*>(rgb) + std::size_t(s.cinfo.next_scanline) * 3 * width;
        jpeg_write_scanlines(&s.cinfo, &row, 1);
    }
    jpeg_finish_compress(&s.cinfo);
    out.assign(reinterpret_cast<const char*>(s.buffer), s.size);
    return true;
}

// The rows of a picture averaged down to the thumbnail's pixels as they come (in any order),
// then turned as shown and encoded, all within the picture's bytes of the budget.
class Scaler : public RowSink {
public:
    explicit Scaler(std::uint32_t longSide) : longSide_(longSide) {}

    std::uint64_t bytesFor(const RowShape& s) const override
    {
        std::uint32_t w, h;
        targetOf(s, w, h);
        const std::uint64_t pixels = std::uint64_t(w) * h;
        return 12 * pixels                                   // the sums
               + 3 * pixels + 3 * pixels + kEncoderBytes     // the shown pixels, the JPEG
               + Axis::bytes(s.width, w) + Axis::bytes(s.height, h)
               + 12 * std::uint64_t(w) + 3 * std::uint64_t(s.width);   // one row's sums, a row awaiting its alpha
    }

    void begin(const RowShape& s) override
    {
        shape_ = s;
        targetOf(s, width_, height_);
        columns_.make(s.width, width_);
        rows_.make(s.height, height_);
        sums_.assign(std::size_t(3) * width_ * height_, 0.0f);
        rowSums_.assign(std::size_t(3) * width_, 0.0f);
        if (s.alpha) pending_.resize(3 * std::size_t(s.width));
        began_ = true;
    }

    void row(std::uint32_t v, const unsigned char* bgr) override
    {
        if (!began_ || v >= shape_.height) return;
        if (!shape_.alpha) return add(v, bgr);
        flush();
        std::copy(bgr, bgr + pending_.size(), pending_.begin());
        pendingRow_ = v;
        hasPending_ = true;
    }

    // Over white: a transparent picture's hidden colours are no part of how it looks.
    void alpha(std::uint32_t v, const unsigned char* a) override
    {
        if (!hasPending_ || v != pendingRow_) return;
        for (std::uint32_t u = 0; u < shape_.width; ++u)
            for (int c = 0; c < 3; ++c) {
                unsigned char& p = pending_[3 * std::size_t(u) + c];
                p = static_cast<unsigned char>((p * a[u] + 255 * (255 - a[u]) + 127) / 255);
            }
        flush();
    }

    void end() override
    {
        flush();
        if (!began_) return;
        // The sums are in stored order; the JPEG is the shown picture.
        const bool turned = shape_.orientation >= 5 && shape_.orientation <= 8;
        const std::uint32_t shownW = turned ? height_ : width_, shownH = turned ? width_ : height_;
        std::vector<unsigned char> shown(std::size_t(3) * shownW * shownH);
        for (std::uint32_t v = 0; v < height_; ++v)
            for (std::uint32_t u = 0; u < width_; ++u) {
                std::uint32_t x, y;
                shownAt(shape_.orientation, u, v, width_, height_, x, y);
                const float* s = &sums_[3 * (std::size_t(v) * width_ + u)];
                unsigned char* d = &shown[3 * (std::size_t(y) * shownW + x)];
                for (int c = 0; c < 3; ++c) {   // blue, green, red in; red, green, blue out
                    const float value = s[2 - c] + 0.5f;
                    d[c] = static_cast<unsigned char>(value >= 255.0f ? 255 : value <= 0.0f ? 0 : int(value));
                }
            }
        std::vector<float>().swap(sums_);
        encoded_ = encodeJpeg(shown.data(), shownW, shownH, jpeg_);
        shownWidth_ = int(shownW);
        shownHeight_ = int(shownH);
    }

    bool encoded() const { return encoded_; }
    std::string& jpeg() { return jpeg_; }
    int width() const { return shownWidth_; }
    int height() const { return shownHeight_; }

private:
    // The target's size in stored order: the shown picture's long side brought to longSide_
    // (never enlarged), the other in proportion, rounded, at least 1.
    void targetOf(const RowShape& s, std::uint32_t& w, std::uint32_t& h) const
    {
        const std::uint64_t sw = s.storedWidth, sh = s.storedHeight;
        const std::uint64_t longSide = std::max(sw, sh), shortSide = std::min(sw, sh);
        std::uint64_t l = longSide, k = shortSide;
        if (longSide > longSide_) {
            l = longSide_;
            k = std::max<std::uint64_t>(1, (shortSide * longSide_ + longSide / 2) / longSide);
        }
        // The long side is the long side whichever way it is shown.
        w = std::uint32_t(sw >= sh ? l : k);
        h = std::uint32_t(sw >= sh ? k : l);
    }

    void add(std::uint32_t v, const unsigned char* bgr)
    {
        std::fill(rowSums_.begin(), rowSums_.end(), 0.0f);
        for (const Axis::Piece& p : columns_.pieces) {
            const unsigned char* s = bgr + 3 * std::size_t(p.source);
            float* d = &rowSums_[3 * std::size_t(p.target)];
            d[0] += p.weight * float(s[0]);
            d[1] += p.weight * float(s[1]);
            d[2] += p.weight * float(s[2]);
        }
        for (std::uint32_t k = rows_.first[v]; k < rows_.first[v + 1]; ++k) {
            const Axis::Piece& p = rows_.pieces[k];
            float* d = &sums_[3 * std::size_t(p.target) * width_];
            for (std::size_t i = 0; i < rowSums_.size(); ++i) d[i] += p.weight * rowSums_[i];
        }
    }

    void flush()
    {
        if (!hasPending_) return;
        hasPending_ = false;
        add(pendingRow_, pending_.data());
    }

    const std::uint32_t longSide_;
    RowShape shape_;
    bool began_ = false, encoded_ = false, hasPending_ = false;
    std::uint32_t width_ = 0, height_ = 0, pendingRow_ = 0;   // the target, in stored order
    Axis columns_, rows_;
    std::vector<float> sums_, rowSums_;
    std::vector<unsigned char> pending_;   // a row awaiting its alpha
    std::string jpeg_;
    int shownWidth_ = 0, shownHeight_ = 0;
};

PictureResult failed(PictureStatus status, std::string reason)
{
    PictureResult r;
    r.status = status;
    r.reason = std::move(reason);
    return r;
}

bool matches(const PictureExpectation& e, std::uint64_t size, std::int64_t mtimeNs)
{
    return size == e.size && mtimeNs == e.mtimeNs;
}

}  // namespace

std::uint64_t renderCount() { return renders.load(); }
void setReadHook(void (*hook)(const std::string& path)) { readHook.store(hook); }

bool stillAsIndexed(const PictureExpectation& e, PictureResult& r)
{
    platform::FileStatus st;
    if (const int error = platform::fileStatus(e.path, st)) {
        if (st.type == platform::FileType::Missing) {
            r = failed(PictureStatus::Changed, "changed since indexed: no longer there");
            return false;
        }
        std::string text = platform::errorText(error);
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
        r = failed(PictureStatus::Unreadable, "cannot open: " + text);
        return false;
    }
    if (st.type != platform::FileType::Regular) {
        r = failed(PictureStatus::Unreadable, "not a regular file");
        return false;
    }
    if (!matches(e, st.size, st.mtimeNs)) {
        r = failed(PictureStatus::Changed, "changed since indexed");
        return false;
    }
    return true;
}

PictureResult renderPicture(const PictureExpectation& expected, int longSide, std::uint64_t memory,
                            std::uint64_t maxPixels)
{
    PictureResult result;
    if (!stillAsIndexed(expected, result)) return result;
    const std::uint32_t side = std::uint32_t(std::clamp(longSide, 1, kLargeSide));
    DecodeLimits limits;
    limits.maxPixels = maxPixels;
    limits.sums = false;
    limits.budgetName = "the eighth of --memory for making pictures";
    ImageDecoder decoder(budgetFor(memory), limits);
    Scaler scaler(side);
    renders.fetch_add(1);
    const DecodeResult decoded = decoder.decodeRows(expected.path, scaler, side);
    if (decoded.status != DecodeStatus::Decoded) {
        const bool tooLarge = decoded.kind == FailKind::TooManyPixels || decoded.kind == FailKind::OverBudget;
        return failed(tooLarge ? PictureStatus::TooLarge : PictureStatus::Unreadable,
                      decoded.reason.empty() ? "not a picture the decoders read" : decoded.reason);
    }
    if (void (*hook)(const std::string&) = readHook.load()) hook(expected.path);
    // As opened, and after it was read: a file rewritten meanwhile is not the entry's.
    if (!matches(expected, decoded.fileSize, decoded.mtimeNs)) return failed(PictureStatus::Changed, "changed since indexed");
    if (!stillAsIndexed(expected, result)) return result;
    if (!scaler.encoded()) return failed(PictureStatus::Unreadable, "out of memory");
    result.status = PictureStatus::Ok;
    result.jpeg.swap(scaler.jpeg());
    result.width = scaler.width();
    result.height = scaler.height();
    return result;
}

}  // namespace serve
