#pragma once
// The failures of each device call of a run over two 80 x 80 images, written once and run on
// both executors: the host executor through FailingRuntime (extraction_test.cpp) and the CUDA
// executor through the stand-in CUDA runtime (cuda_executor_test.cpp), each failing the call
// its own way. The messages, exit statuses and lines written must not depend on which.
#include <string>
#include <vector>

enum class DeviceCall { Reserve, Upload, Download, Checkpoint };

struct DeviceFailure {
    DeviceCall call;
    int nth;            // the nth call of its kind (uploads: the limits, then each image's pixels)
    int status;         // what that call returns
    std::string err;    // what the program says
    int exitStatus;     // -1: the run ends at once, without the stop sequence
    int lines;          // descriptor lines written before the run ended
};

inline std::vector<DeviceFailure> deviceFailures()
{
    std::vector<DeviceFailure> table;
    // The allocation numbers of the reservations, in their order.
    const int kNumbers[] = {1, 2, 3, 4, 6, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18};
    for (int i = 0; i < 15; ++i)
        table.push_back({DeviceCall::Reserve, i + 1, 2, "cudaMalloc " + std::to_string(kNumbers[i]) + " failed!", 2, 0});
    table.push_back({DeviceCall::Upload, 1, 700, "cudaMemcpy host to device 1 failed!\n", 700, 0});   // the limits
    table.push_back({DeviceCall::Upload, 2, 700, "cudaMemcpy host to device failed!\n", -1, 0});      // the first image
    table.push_back({DeviceCall::Download, 1, 719, "cudaMemcpy Device to Host failed!\n", 719, 0});   // its levels
    table.push_back({DeviceCall::Upload, 3, 700, "cudaMemcpy host to device failed!\n", -1, 1});      // the second image
    for (int k = 1; k <= 12; ++k)   // checkpoint 12 follows the first image's line
        table.push_back({DeviceCall::Checkpoint, k, 719,
                         "cudaDeviceSynchronize " + std::to_string(k) +
                             " returned error code 719 after launching addKernel!\n",
                         719, k == 12 ? 1 : 0});
    // The second image's first checkpoint.
    table.push_back({DeviceCall::Checkpoint, 13, 4,
                     "cudaDeviceSynchronize 1 returned error code 4 after launching addKernel!\n", 4, 1});
    return table;
}

// What a failure is called in a test's trace.
inline std::string traceOf(const DeviceFailure& f)
{
    const char* const kNames[] = {"reservation", "upload", "download", "checkpoint"};
    return std::string(kNames[int(f.call)]) + " " + std::to_string(f.nth);
}
