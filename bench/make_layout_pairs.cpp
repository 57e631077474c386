// Writes the layout check's benchmark set: from each source picture (the samples' photographs
// and some made ones) its near-copies, the kind a duplicate finder must keep together, and
// different pictures of the same colours and edges in other places, which it must tell apart.
//   make_layout_pairs DIR SAMPLE.bmp...
// Files are named SOURCE-VARIANT.EXT: a near-copy shares its source's name; each different
// picture has a source name of its own (SOURCE~KIND), so a pair is a near-copy pair exactly
// when both names share the part before the first '-'.
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image/bitmap_image.h"
#include "support/bmp_writer.h"
#include "support/picture_writer.h"

namespace {

struct Picture {
    unsigned w = 0, h = 0;
    std::vector<unsigned char> rgb;   // top row first
    unsigned char* at(unsigned x, unsigned y) { return &rgb[(std::size_t(y) * w + x) * 3]; }
    const unsigned char* at(unsigned x, unsigned y) const { return &rgb[(std::size_t(y) * w + x) * 3]; }
};

Picture blank(unsigned w, unsigned h) { return {w, h, std::vector<unsigned char>(std::size_t(w) * h * 3)}; }

// A made photograph: soft gradients, a few shapes, a little noise.
Picture made(unsigned w, unsigned h, unsigned seed)
{
    Picture p = blank(w, h);
    std::mt19937 rng(seed);
    const double fx = 1.0 + rng() % 4, fy = 1.0 + rng() % 3;
    struct Disc {
        double x, y, r;
        unsigned char c[3];
    } discs[6];
    for (Disc& d : discs) {
        d.x = rng() % w, d.y = rng() % h, d.r = 20 + rng() % (w / 4);
        for (unsigned char& c : d.c) c = (unsigned char)(rng() % 256);
    }
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const double u = double(x) / w, v = double(y) / h;
            unsigned char* q = p.at(x, y);
            q[0] = (unsigned char)(128 + 100 * std::sin(3.1 * u * fx + seed));
            q[1] = (unsigned char)(128 + 90 * std::cos(2.7 * v * fy));
            q[2] = (unsigned char)(255 * u * v);
            for (const Disc& d : discs)
                if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) < d.r * d.r) std::copy(d.c, d.c + 3, q);
            for (int c = 0; c < 3; ++c) q[c] = (unsigned char)std::clamp(int(q[c]) + int(rng() % 9) - 4, 0, 255);
        }
    return p;
}

Picture fromBmp(const std::string& path)
{
    bitmap_image image(path);
    Picture p;
    // The reader keeps the top-left area of whole multiples of 80: a picture that turns exactly.
    const std::uint64_t pixels = image.array_size() / 3;
    if (!image.pixel_data() || pixels == 0) std::fprintf(stderr, "%s: not read\n", path.c_str()), std::exit(1);
    p.w = image.width() / 80 * 80;
    p.h = unsigned(pixels / p.w);
    p.rgb.resize(std::size_t(p.w) * p.h * 3);
    for (unsigned y = 0; y < p.h; ++y)
        for (unsigned x = 0; x < p.w; ++x) {
            const unsigned char* s = image.row_pointer(y) + 3 * x;
            unsigned char* q = p.at(x, y);
            q[0] = s[2], q[1] = s[1], q[2] = s[0];
        }
    return p;
}

// Through the test support's writers, which take a pixel's colour from a function.
PixelFn pixels(const Picture& p)
{
    return [&p](unsigned x, unsigned y) {
        const unsigned char* q = p.at(x, y);
        return Bgr{q[2], q[1], q[0]};
    };
}

void writeJpeg(const std::string& path, const Picture& p, int quality)
{
    JpegOptions options;
    options.quality = quality;
    writeFile(path, makeJpeg(p.w, p.h, pixels(p), options));
}

void writePng(const std::string& path, const Picture& p) { writeFile(path, makePng(p.w, p.h, pixels(p))); }

// Box-filtered to w x h (a larger picture takes the nearest pixel).
Picture resized(const Picture& p, unsigned w, unsigned h)
{
    Picture r = blank(w, h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const unsigned x0 = x * p.w / w, x1 = std::max(x0 + 1, (x + 1) * p.w / w);
            const unsigned y0 = y * p.h / h, y1 = std::max(y0 + 1, (y + 1) * p.h / h);
            for (int c = 0; c < 3; ++c) {
                unsigned sum = 0;
                for (unsigned yy = y0; yy < y1; ++yy)
                    for (unsigned xx = x0; xx < x1; ++xx) sum += p.at(xx, yy)[c];
                r.at(x, y)[c] = (unsigned char)((sum + (x1 - x0) * (y1 - y0) / 2) / ((x1 - x0) * (y1 - y0)));
            }
        }
    return r;
}

Picture cropped(const Picture& p, unsigned left, unsigned top, unsigned w, unsigned h)
{
    Picture r = blank(w, h);
    for (unsigned y = 0; y < h; ++y) std::copy_n(p.at(left, top + y), 3 * w, r.at(0, y));
    return r;
}

Picture brightened(const Picture& p, double factor)
{
    Picture r = p;
    for (unsigned char& v : r.rgb) v = (unsigned char)std::clamp(int(std::lround(v * factor)), 0, 255);
    return r;
}

// Turned clockwise by 90 degrees (times, 1 or 3), or mirrored left to right.
Picture turned(const Picture& p, int times)
{
    Picture r = p;
    for (int t = 0; t < times; ++t) {
        Picture n = blank(r.h, r.w);
        for (unsigned y = 0; y < r.h; ++y)
            for (unsigned x = 0; x < r.w; ++x) std::copy_n(r.at(x, y), 3, n.at(r.h - 1 - y, x));
        r = std::move(n);
    }
    return r;
}

Picture mirrored(const Picture& p)
{
    Picture r = p;
    for (unsigned y = 0; y < p.h; ++y)
        for (unsigned x = 0; x < p.w; ++x) std::copy_n(p.at(p.w - 1 - x, y), 3, r.at(x, y));
    return r;
}

// The picture cut into n x n tiles laid out again in the order given: the same colours and
// nearly the same edges, elsewhere.
Picture shuffled(const Picture& p, unsigned n, const std::vector<unsigned>& order)
{
    Picture r = p;
    const unsigned tw = p.w / n, th = p.h / n;
    for (unsigned t = 0; t < n * n; ++t) {
        const unsigned from = order[t];
        for (unsigned y = 0; y < th; ++y)
            std::copy_n(p.at(from % n * tw, from / n * th + y), 3 * tw, r.at(t % n * tw, t / n * th + y));
    }
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_layout_pairs DIR [SAMPLE.bmp...]\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    std::vector<std::pair<std::string, Picture>> sources;
    // Photo sizes (5 MP), sides multiples of 160 so that a half still has no margin outside the
    // kept area: on a small picture the margin of up to 79 pixels that the descriptor leaves
    // out would itself be a crop of several per cent.
    for (int a = 2; a < argc; ++a) {
        const Picture photo = fromBmp(argv[a]);
        const unsigned w = 2560, h = std::max(1u, unsigned(std::lround(2560.0 * photo.h / photo.w / 160))) * 160;
        sources.emplace_back("photo" + std::to_string(a - 1), resized(photo, w, h));
    }
    const unsigned kMade[][2] = {{2560, 1920}, {1920, 2560}, {2400, 1600}, {2240, 2240}, {2560, 1760}, {1760, 2400}};
    for (unsigned s = 0; s < 6; ++s)
        sources.emplace_back("made" + std::to_string(s + 1), made(kMade[s][0], kMade[s][1], 17 + s));
    std::mt19937 rng(5);
    for (const auto& [name, p] : sources) {
        const std::string base = (dir / name).string();
        writePng(base + "-original.png", p);
        for (const int q : {90, 70, 50}) writeJpeg(base + "-q" + std::to_string(q) + ".jpg", p, q);
        writeJpeg(base + "-half.jpg", resized(p, p.w / 2, p.h / 2), 85);
        writeJpeg(base + "-larger.jpg", resized(p, p.w * 3 / 2, p.h * 3 / 2), 85);
        // Up to 5 per cent: 2 per cent off each side, and 5 per cent off one.
        writeJpeg(base + "-crop-sides.jpg",
                  cropped(p, p.w / 50, p.h / 50, p.w - 2 * (p.w / 50), p.h - 2 * (p.h / 50)), 85);
        writeJpeg(base + "-crop-top.jpg", cropped(p, 0, p.h / 20, p.w, p.h - p.h / 20), 85);
        writeJpeg(base + "-brighter.jpg", brightened(p, 1.05), 85);
        writeJpeg(base + "-darker.jpg", brightened(p, 0.95), 85);
        writeJpeg(base + "-turned90.jpg", turned(p, 1), 85);
        writeJpeg(base + "-turned270.jpg", turned(p, 3), 85);
        writeJpeg(base + "-turned180.jpg", turned(p, 2), 85);
        writeJpeg(base + "-mirrored.jpg", mirrored(p), 85);
        // Different pictures: halves swapped, quarters exchanged, tiles shuffled.
        writeJpeg(base + "~halves-x.jpg", shuffled(p, 2, {1, 0, 3, 2}), 85);
        writeJpeg(base + "~quarters-x.jpg", shuffled(p, 2, {3, 2, 1, 0}), 85);
        for (const unsigned n : {3u, 4u}) {
            std::vector<unsigned> order(n * n);
            for (unsigned t = 0; t < order.size(); ++t) order[t] = t;
            std::shuffle(order.begin(), order.end(), rng);
            writeJpeg(base + "~tiles" + std::to_string(n) + "-x.jpg", shuffled(p, n, order), 85);
        }
    }
    return 0;
}
