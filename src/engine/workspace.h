#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kernels/launch.h"
#include "device/runtime.h"

// The fifteen device buffers, in reservation order.
enum Buffer : int {
    d_image,
    d_subBlocks,
    d_blocks,
    d_Ys,
    d_vector10bin,
    d_vector3bin,
    d_masked,
    d_textureVector,
    d_vector24bin,
    d_cedd,
    d_out4vectors,
    d_histogram,
    d_quanted,
    d_thress,
    d_lims,
    kBufferCount
};

struct BufferInfo {
    const char* name;
    int allocationNumber;   // the number in its failure message; 5, 7 and 16 belong to none
    std::size_t bytes;
};
extern const BufferInfo kBuffers[kBufferCount];

constexpr std::size_t kImageCapacity = 19660800;   // 1024 pixels per sub-block x 6400 x 3 bytes
constexpr int kMaxPixelsPerSubBlock = 1024;
constexpr std::uint64_t kMaxKeptPixels = 6400 * kMaxPixelsPerSubBlock;   // 6,553,600

struct Workspace {
    std::array<void*, kBufferCount> buffers{};
    int reserved = 0;   // buffers reserved so far, in table order

    template <class T = void> T* get(Buffer b) const { return static_cast<T*>(buffers[b]); }
};

// Sizes of one image on the device, from the header's width and height.
struct ImageGeometry {
    int n, block_w, block_h, width;   // width: the kept row length in pixels
};
std::uint64_t pixelsPerSubBlock(std::uint32_t w, std::uint32_t h);
// For an image whose pixelsPerSubBlock is 1 to 1024.
ImageGeometry imageGeometry(std::uint32_t w, std::uint32_t h);

// Reserves the workspace, launches initThresholds and uploads the limits table, printing the
// numbered message of a failure (or appending it to messages). Returns the failing status, 0
// on success. A workspace that only ever starts from sub-block sums needs no room in d_image
// (imageBytes 0).
int prepareWorkspace(Runtime& rt, Workspace& ws, std::size_t imageBytes = kImageCapacity,
                     std::string* messages = nullptr);

// Frees every buffer reserved so far.
void releaseWorkspace(Runtime& rt, Workspace& ws);

// One step of the per-image launch plan: the launch and the checkpoints that follow it.
struct PlanStep {
    Launch launch;
    std::array<int, 3> checkpoints{};
    int checkpointCount = 0;
};
constexpr int kPlanSteps = 14;
using LaunchPlan = std::array<PlanStep, kPlanSteps>;

LaunchPlan launchPlan(const Workspace& ws, const ImageGeometry& g);

// The engine's failure messages go to standard error at once when messages is null, and are
// otherwise appended to it, for a caller that prints them in its own order.
void reportFailure(std::string* messages, const std::string& text);

// The numbered checkpoints of an image, in the order the chain passes them: each waits for the
// device after the kernel it is named for, and its number is in the failure message. applyMasks
// is waited for three times, the copy-back of the levels once more at the end.
enum Checkpoint : int {
    kAfterCalcSubBlocks = 1,
    kAfterCalcBlocks = 2,
    kAfterRGBtoYUV = 3,
    kAfterApplyMasks = 4,
    kAfterApplyMasksSecond = 5,
    kAfterApplyMasksThird = 6,
    kAfterCreate24BinColourVectors = 7,
    kAfterCreateCEDD144bins = 8,
    kAfterSum1600VectorsTO2 = 9,
    kAfterSum2VectorsTO1 = 10,
    kAfterSum144binsTO1 = 11,
    kAfterCopyBack = 12,
};

// Waits for the device at checkpoint k; reports its message on failure. Returns the status.
int checkpoint(Runtime& rt, int k, std::string* messages = nullptr);

// Runs the launch plan from step first (0: calcSubBlocks, 1: calcBlocks); returns the status
// of the first failing checkpoint, 0 otherwise.
int runLaunchPlan(Runtime& rt, const LaunchPlan& plan, int first = 0, std::string* messages = nullptr);

// The limits table, row g holding the nine limits of texture group g.
extern const float kLimits[6][9];

constexpr int kDescriptorBins = 144;

// What became of one image on the device.
enum class DeviceOutcome { Done, UploadFailed, Stopped };

// Upload, launch plan and copy-back of one image, printing the message of a failing call;
// status is that call's status.
DeviceOutcome computeDescriptor(Runtime& rt, const Workspace& ws, const HostImage& image, const ImageGeometry& g,
                                int (&levels)[kDescriptorBins], int& status, std::string* messages = nullptr);

// The descriptor of an image given by its sub-block sums (kSubBlockSumCount values, channel 0
// red, as calcSubBlocks leaves them) and its pixels per sub-block n, for any n >= 1: a picture
// of any size, summed by its own decoder. The sums are copied into d_subBlocks and the launch
// plan starts at calcBlocks (with 4n) and RGBtoYUV (with n); d_image is not used. Each sum is
// exact and at most 255 n; calcBlocks adds four of them in 32 bits, so n may be up to
// 2,105,376 (4 x 255 n below 2^31: pictures of up to 13 billion pixels). A failing copy is
// UploadFailed, reported as "cudaMemcpy host to device failed!".
DeviceOutcome descriptorFromSums(Runtime& rt, const Workspace& ws, const int* sums, int n,
                                 int (&levels)[kDescriptorBins], int& status, std::string* messages = nullptr);
