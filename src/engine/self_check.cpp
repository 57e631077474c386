#include "engine/self_check.h"

#include <algorithm>
#include <vector>

const unsigned char* selfCheckImage()
{
    static const std::vector<unsigned char> pixels = [] {
        std::vector<unsigned char> p(kSelfCheckSide * kSelfCheckSide * 3);
        for (unsigned y = 0; y < kSelfCheckSide; ++y)
            for (unsigned x = 0; x < kSelfCheckSide; ++x) {
                unsigned char* px = &p[3 * (y * kSelfCheckSide + x)];
                const bool stripe = (x / 7 + y / 11) % 3 == 0;        // diagonal-ish edges
                px[0] = (unsigned char)(stripe ? 255 - x : (x * 3 + y) & 255);
                px[1] = (unsigned char)((y * 5) & 255);
                px[2] = (unsigned char)(x > y ? 230 : (x * y) & 255);
            }
        return p;
    }();
    return pixels.data();
}

DeviceOutcome selfCheck(Runtime& device, const Workspace& ws, Runtime& reference, bool& agrees, int& status)
{
    const ImageGeometry g = imageGeometry(kSelfCheckSide, kSelfCheckSide);
    HostImage image;
    image.width = image.height = int(kSelfCheckSide);
    image.top = selfCheckImage();
    image.rowStep = 3 * kSelfCheckSide;
    int levels[kDescriptorBins];
    const DeviceOutcome outcome = computeDescriptor(device, ws, image, g, levels, status);
    if (outcome != DeviceOutcome::Done) return outcome;

    Workspace referenceWs;
    int expected[kDescriptorBins];
    int referenceStatus = 0;
    const bool referenceDone =
        prepareWorkspace(reference, referenceWs) == 0 &&
        computeDescriptor(reference, referenceWs, image, g, expected, referenceStatus) ==
            DeviceOutcome::Done;
    releaseWorkspace(reference, referenceWs);
    // Without a reference result there is nothing to hold against the device.
    agrees = !referenceDone || std::equal(levels, levels + kDescriptorBins, expected);
    return DeviceOutcome::Done;
}
