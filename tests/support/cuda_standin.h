#pragma once
// A stand-in for the CUDA runtime library on the CPU, linked in place of cudart_static into a
// test build of the CUDA executor: the objects nvcc made for the product (the kernels'
// registration and host stubs, src/device/runtime_cuda.cu) run against it unchanged. Device
// memory is host memory; a launch is checked as a device checks it, found by the name its
// kernel was registered under, and run by the emulation harness's copy of that kernel.
#include <functional>
#include <string>
#include <vector>

#include "kernels/launch.h"
#include "support/cuda_emulation.h"

namespace standin {

// The runtime entry points a test can make fail.
enum class Entry {
    GetDeviceCount,
    SetDevice,
    FuncGetAttributes,
    Malloc,
    Memcpy,
    LaunchKernel,
    DeviceSynchronize,
    Free,
    Count
};

// Forgets the calls, failures, allocations' bookkeeping and hooks of an earlier test (the
// kernels' registration stays) and sets the number of devices.
void reset(int deviceCount = 1);

// The nth call (from 1) of entry returns status; the call does nothing else.
void failCall(Entry entry, int nth, int status);

// While device d is current, cudaFuncGetAttributes answers status: the build's device code
// cannot run there (cudaErrorNoKernelImageForDevice is 209).
void refuseDevice(int device, int status);

// The schedule of the harness's thread blocks.
void setOrder(emu::Order order, unsigned seed = 1);

// Called after every launch that ran, with the launch as the kernel got it: a test plants a
// device fault here (a wrong value in a kernel's output).
void afterLaunch(std::function<void(const Launch&)> hook);

int calls(Entry entry);
int currentDevice();
// Bytes reserved by cudaMalloc and not freed, and the devices that reservations went to.
std::size_t liveBytes();
std::vector<int> allocationDevices();
// The registered names of the kernels that ran, in launch order.
const std::vector<std::string>& launchedKernels();
// Uses of the runtime that a device would not survive (a copy outside an allocation, a free
// of a pointer it never gave out, a kernel handed host memory), one line each.
const std::vector<std::string>& misuses();

// The name a kernel's device entry was registered under ("" for an address the runtime was
// never told of), and the name the kernel of the list must have: its mangled C++ name.
std::string registeredName(const void* hostEntry);
std::string expectedName(Kernel k);

}  // namespace standin
