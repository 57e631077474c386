#include "engine/self_check.h"

#include <cstring>
#include <vector>

namespace {
// A colour from hue (0..359), saturation and value (0..255), in whole numbers.
void hsvPixel(unsigned h, unsigned s, unsigned v, unsigned char* bgr)
{
    const unsigned sector = h / 60, f = (h % 60) * 255 / 59;
    const unsigned p = v * (255 - s) / 255, q = v * (255 - s * f / 255) / 255,
                   t = v * (255 - s * (255 - f) / 255) / 255;
    const unsigned rgb[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    bgr[0] = (unsigned char)rgb[sector][2];
    bgr[1] = (unsigned char)rgb[sector][1];
    bgr[2] = (unsigned char)rgb[sector][0];
}
}  // namespace

const unsigned char* selfCheckImage()
{
    static const std::vector<unsigned char> pixels = [] {
        std::vector<unsigned char> p(std::size_t(kSelfCheckWidth) * kSelfCheckHeight * 3);
        for (unsigned y = 0; y < kSelfCheckHeight; ++y)
            for (unsigned x = 0; x < kSelfCheckWidth; ++x) {
                // Bands of 12 sub-blocks: flat, then edges across, along, a chequer and
                // both diagonals (a ramp over the four sub-blocks of each block), over every
                // hue at every saturation, with low bits that differ from pixel to pixel.
                const unsigned sx = x / 27, sy = y / 19, band = sx / 12;
                const unsigned noise = (x * 7 + y * 3) % 23;
                unsigned value;
                switch (band % 6) {
                case 1: value = sy % 2 ? 40 : 220; break;
                case 2: value = sx % 2 ? 40 : 220; break;
                case 3: value = (sx + sy) % 2 ? 40 : 220; break;
                case 4: value = 40 + 80 * (sx % 2 + sy % 2); break;
                case 5: value = 40 + 80 * (1 - sx % 2 + sy % 2); break;
                default: value = 30 + (y / 7 + x / 11) % 200; break;
                }
                value += noise;
                const unsigned hue = (x / 3 + y / 5) % 360;
                const unsigned saturation = (y * 255 / kSelfCheckHeight + sx * 13) % 256;
                hsvPixel(hue, saturation, value, &p[3 * (std::size_t(y) * kSelfCheckWidth + x)]);
            }
        return p;
    }();
    return pixels.data();
}

HostImage selfCheckHostImage()
{
    HostImage image;
    image.width = int(kSelfCheckWidth);
    image.height = int(kSelfCheckHeight);
    image.top = selfCheckImage();
    image.rowStep = 3 * std::ptrdiff_t(kSelfCheckWidth);
    return image;
}

namespace {
// The descriptor of the built-in image and the buffers compared on the way.
struct CheckResult {
    std::vector<int> subBlocks = std::vector<int>(kSubBlockSumCount);
    std::vector<float> histogram = std::vector<float>(kDescriptorBins);
    int levels[kDescriptorBins];
};

DeviceOutcome run(Runtime& rt, const Workspace& ws, CheckResult& r, int& status, std::string* messages)
{
    const DeviceOutcome outcome = computeDescriptor(rt, ws, selfCheckHostImage(),
                                                    imageGeometry(kSelfCheckWidth, kSelfCheckHeight), r.levels,
                                                    status, messages);
    if (outcome != DeviceOutcome::Done) return outcome;
    if ((status = rt.copyToHost(r.subBlocks.data(), ws.get(d_subBlocks), r.subBlocks.size() * sizeof(int))) ||
        (status = rt.copyToHost(r.histogram.data(), ws.get(d_histogram), r.histogram.size() * sizeof(float)))) {
        reportFailure(messages, "cudaMemcpy Device to Host failed!\n");
        return DeviceOutcome::Stopped;
    }
    return DeviceOutcome::Done;
}
}  // namespace

DeviceOutcome selfCheck(Runtime& device, const Workspace& ws, Runtime& reference, std::string& difference,
                        int& status, std::string* messages)
{
    difference.clear();
    CheckResult got;
    const DeviceOutcome outcome = run(device, ws, got, status, messages);
    if (outcome != DeviceOutcome::Done) return outcome;

    Workspace referenceWs;
    CheckResult expected;
    int referenceStatus = 0;
    const bool referenceDone = prepareWorkspace(reference, referenceWs, kImageCapacity, messages) == 0 &&
                               run(reference, referenceWs, expected, referenceStatus, messages) == DeviceOutcome::Done;
    releaseWorkspace(reference, referenceWs);
    // Without a reference result there is nothing to hold against the device. The buffers are
    // compared in the order the chain writes them, so the name points at the first kernel
    // that went wrong; floats by their bits.
    if (!referenceDone) return DeviceOutcome::Done;
    if (got.subBlocks != expected.subBlocks)
        difference = kBuffers[d_subBlocks].name;
    else if (std::memcmp(got.histogram.data(), expected.histogram.data(), got.histogram.size() * sizeof(float)))
        difference = kBuffers[d_histogram].name;
    else if (std::memcmp(got.levels, expected.levels, sizeof got.levels))
        difference = kBuffers[d_quanted].name;
    return DeviceOutcome::Done;
}
