// The runtime's own declarations first: the harness's header defines blockDim and the like.
#include <cuda_runtime_api.h>

#include "support/cuda_standin.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <typeinfo>

#include "kernels/kernel_table.h"
#include "support/emulated_runtime.h"

namespace {

// What the registration calls told: filled during static initialisation, before any test
// (or main) runs, so it lives in a function-local static that is built on first use.
struct Registered {
    // The handle __cudaRegisterFatBinary gave out; __cudaUnregisterFatBinary finds a module's
    // functions by comparing it.
    void** module;
    std::string name;
};
std::map<const void*, Registered>& registry()
{
    static std::map<const void*, Registered> functions;
    return functions;
}

// Holds the size the caller asked for, which may be 0, and the device that was current at the
// time.
struct Allocation {
    std::size_t bytes;
    int device;
};

struct Failure {
    standin::Entry entry;
    int nth;
    cudaError_t status;
};

// Everything a test can change or observe, apart from the kernel registry; reset() replaces it as
// a whole, so a new field needs only a default value here.
struct State {
    int deviceCount = 1;
    int device = 0;
    // Indexed by Entry, so Count has to stay the last enumerator.
    std::array<int, int(standin::Entry::Count)> calls{};
    std::vector<Failure> failures;
    std::map<int, cudaError_t> refused;
    cudaError_t lastError = cudaSuccess;
    // A kernel that touched memory it does not own ends the context: every later call fails.
    cudaError_t sticky = cudaSuccess;
    // Keyed by start address; inAllocation relies on the ordering to find the block below a
    // pointer.
    std::map<std::uintptr_t, Allocation> allocations;
    std::vector<std::string> launched, misuses;
    emu::Order order = emu::Order::Decreasing;
    unsigned seed = 1;
    std::function<void(const Launch&)> hook;
};
State& state()
{
    static State s;
    return s;
}

// Counts the call; the status a test chose for it, cudaSuccess otherwise.
cudaError_t planned(standin::Entry e)
{
    State& s = state();
    // Counted before the failures are searched, so a call made to fail uses up its number too.
    // When two failures name the same call, the one added first wins.
    const int nth = ++s.calls[int(e)];
    for (const Failure& f : s.failures)
        if (f.entry == e && f.nth == nth) return s.lastError = f.status;
    return cudaSuccess;
}

cudaError_t failed(cudaError_t status) { return state().lastError = status; }

void misuse(const std::string& what) { state().misuses.push_back(what); }

// True when [p, p + bytes) lies inside one live allocation.
bool inAllocation(const void* p, std::size_t bytes)
{
    const auto& a = state().allocations;
    const std::uintptr_t u = reinterpret_cast<std::uintptr_t>(p);
    // upper_bound finds the first block that starts after p, so the block before it is the only
    // one that can hold p.
    auto it = a.upper_bound(u);
    if (it == a.begin()) return false;
    --it;
    // Compares offsets rather than p + bytes, which could wrap around. For a block of 100 bytes
    // and p 60 into it, 40 bytes pass (60 <= 100, 40 <= 40) and 41 do not.
    return u - it->first <= it->second.bytes && bytes <= it->second.bytes - (u - it->first);
}

// More threads than this in one launch are too slow to emulate thread by thread; only the
// calcSubBlocks launch of a large picture (the self-check's) gets there.
constexpr std::uint64_t kEmulatedThreads = 1u << 20;

// Returns only when the kernel's work is finished, so the launch hook sees complete output.
void run(const Launch& l)
{
    State& s = state();
    const auto kernel = [&] { callKernel(emu::kKernels, l); };
    if (std::uint64_t(l.grid.count()) * l.block.count() <= kEmulatedThreads) {
        emu::runGrid(l.grid, l.block, l.sharedBytes, kernel, s.order, s.seed);
        return;
    }
    // The whole grid by the host twin, then a sample of thread blocks (the corners, the middle
    // and every 97th sub-block, every channel) again from the CUDA source over poisoned output.
    callKernel(host::kKernels, l);
    // Each chosen block is listed once even if it meets several conditions: a grid.x of 6400 gives
    // 66 multiples of 97 and four others, 70 blocks for each channel.
    std::vector<emu::uint3> sample;
    // This branch depends on the launch's layout: argument 1 is the int output, with three ints
    // for each grid.x position and the channel as grid.y.
    int* out = l.ptr<int>(1);
    for (unsigned b = 0; b < l.grid.x; ++b)
        if (b % 97 == 0 || b == 79 || b == 3240 || b == 6320 || b + 1 == l.grid.x)
            for (unsigned k = 0; k < l.grid.y; ++k) {
                sample.push_back({b, k, 0});
                // Wipes the host twin's result, so this slot can only be right if the emulated
                // block writes it. The twin must therefore run first; slots outside the sample
                // keep its values.
                out[3 * b + k] = -1515870811;
            }
    emu::runGrid(l.grid, l.block, l.sharedBytes, kernel, s.order, s.seed, &sample);
}

const char* errorText(cudaError_t e)
{
    switch (int(e)) {
    case 0: return "no error";
    case 1: return "invalid argument";
    case 2: return "out of memory";
    case 9: return "invalid configuration argument";
    case 35: return "CUDA driver version is insufficient for CUDA runtime version";
    case 98: return "invalid device function";
    case 100: return "no CUDA-capable device is detected";
    case 101: return "invalid device ordinal";
    case 209: return "no kernel image is available for execution on the device";
    case 700: return "an illegal memory access was encountered";
    case 719: return "unspecified launch failure";
    default: return "unrecognized error code";
    }
}

}  // namespace

namespace standin {

// Pointers a test still holds from cudaMalloc are dead after this, since the blocks themselves are
// freed before their records go.
void reset(int deviceCount)
{
    State& s = state();
    for (const auto& [base, a] : s.allocations) std::free(reinterpret_cast<void*>(base));
    s = State{};
    s.deviceCount = deviceCount;
}

// Failures add up until reset(), and nth counts from that reset, not from this call: after two
// cudaMalloc calls, nth 3 hits the next one.
void failCall(Entry entry, int nth, int status) { state().failures.push_back({entry, nth, cudaError_t(status)}); }
void refuseDevice(int device, int status) { state().refused[device] = cudaError_t(status); }
void setOrder(emu::Order order, unsigned seed)
{
    state().order = order;
    state().seed = seed;
}
// Replaces an earlier hook; an empty function turns it off.
void afterLaunch(std::function<void(const Launch&)> hook) { state().hook = std::move(hook); }
int calls(Entry entry) { return state().calls[int(entry)]; }
int currentDevice() { return state().device; }

std::size_t liveBytes()
{
    std::size_t total = 0;
    for (const auto& [base, a] : state().allocations) total += a.bytes;
    return total;
}

// One entry per live allocation, in address order rather than the order of the cudaMalloc calls,
// so a device can appear several times.
std::vector<int> allocationDevices()
{
    std::vector<int> devices;
    for (const auto& [base, a] : state().allocations) devices.push_back(a.device);
    return devices;
}

const std::vector<std::string>& launchedKernels() { return state().launched; }
const std::vector<std::string>& misuses() { return state().misuses; }

// Uses find, because operator[] would add an entry for an unknown address and make it look
// registered to cudaFuncGetAttributes.
std::string registeredName(const void* hostEntry)
{
    const auto it = registry().find(hostEntry);
    return it == registry().end() ? "" : it->second.name;
}

namespace {
// The Itanium C++ name of a function name(params...) at namespace scope: _Z, the name's
// length and the name, then the parameters mangled as in the function's type (FvE).
template <class... P>
std::string mangled(const char* name, void (*)(P...))
{
    // For addKernel(int*, int) the type is "FvPiiE"; dropping two characters in front and one
    // behind leaves "Pii", and the result is _Z9addKernelPii. Without parameters "FvvE" leaves
    // "v".
    const std::string type = typeid(void(P...)).name();   // "Fv" parameters "E"
    return "_Z" + std::to_string(std::strlen(name)) + name + type.substr(2, type.size() - 3);
}
}  // namespace

// The null pointer cast to each kernel's signature only lets mangled deduce the parameter types;
// it is not called.
std::string expectedName(Kernel k)
{
    switch (k) {
#define CEDD_KERNEL(name, params) \
    case Kernel::name: return mangled(#name, static_cast<void(*) params>(nullptr));
#include "kernels/kernels.def"
#undef CEDD_KERNEL
    }
    return "";
}

}  // namespace standin

using standin::Entry;

// The registration calls of nvcc's generated host code.
extern "C" {

void** __cudaRegisterFatBinary(void* /*fatCubin*/)
{
    // The handle is the heap address inside the unique_ptr, so it stays the same when the vector
    // grows and moves its elements.
    static std::vector<std::unique_ptr<void*>> modules;   // handles stay valid until exit
    modules.push_back(std::make_unique<void*>(nullptr));
    return modules.back().get();
}

void __cudaRegisterFatBinaryEnd(void** /*module*/) {}

void __cudaUnregisterFatBinary(void** module)
{
    auto& r = registry();
    // erase returns the following element, which keeps the loop valid while entries are removed.
    for (auto it = r.begin(); it != r.end();)
        it = it->second.module == module ? r.erase(it) : std::next(it);
}

void __cudaRegisterFunction(void** module, const char* hostFun, char* /*deviceFun*/, const char* deviceName,
                            int /*threadLimit*/, uint3*, uint3*, dim3*, dim3*, int*)
{
    // The host stub's address is the key, the same address a launch passes later. Registering it
    // again replaces the entry.
    registry()[hostFun] = {module, deviceName};
}

char __cudaInitModule(void** /*module*/) { return 1; }

// The launch form of kernel<<<...>>>, which the executor does not use but the stubs link to.
cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* hostEntry)
{
    *kernel = reinterpret_cast<cudaKernel_t>(const_cast<void*>(hostEntry));
    // The handle is simply the host address, which __cudaLaunchKernel casts back.
    return cudaSuccess;
}

namespace {
// What kernel<<<...>>> sets before it calls the stub, kept until the stub pops it. The last one
// pushed is the first popped.
struct CallConfiguration {
    dim3 grid, block;
    std::size_t shared;
    void* stream;
};
std::vector<CallConfiguration>& configurations()
{
    static std::vector<CallConfiguration> c;
    return c;
}
}  // namespace

unsigned __cudaPushCallConfiguration(dim3 grid, dim3 block, std::size_t shared, struct CUstream_st* stream)
{
    configurations().push_back({grid, block, shared, stream});
    return 0;
}

cudaError_t __cudaPopCallConfiguration(dim3* grid, dim3* block, std::size_t* shared, void* stream)
{
    // With nothing pushed, the output arguments are left untouched.
    if (configurations().empty()) return failed(cudaErrorInvalidConfiguration);
    const CallConfiguration c = configurations().back();
    configurations().pop_back();
    *grid = c.grid;
    *block = c.block;
    *shared = c.shared;
    *static_cast<void**>(stream) = c.stream;
    return cudaSuccess;
}

cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 grid, dim3 block, void** args, std::size_t shared,
                               cudaStream_t stream)
{
    return cudaLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, args, shared, stream);
}

}  // extern "C"

// The runtime API the executor calls.

cudaError_t cudaGetDeviceCount(int* count)
{
    *count = 0;
    // cudaSuccess is zero, so the condition holds only for a planned failure; *count is already 0
    // by then.
    if (const cudaError_t s = planned(Entry::GetDeviceCount)) return s;
    if (state().deviceCount == 0) return failed(cudaErrorNoDevice);
    *count = state().deviceCount;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device)
{
    if (const cudaError_t s = planned(Entry::SetDevice)) return s;
    // A refused ordinal leaves the current device as it was. With two devices, 0 and 1 are
    // accepted.
    if (device < 0 || device >= state().deviceCount) return failed(cudaErrorInvalidDevice);
    state().device = device;
    return cudaSuccess;
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* func)
{
    if (const cudaError_t s = planned(Entry::FuncGetAttributes)) return s;
    // Checked before the device's refusal, so an unregistered function gives the same error on
    // every device.
    if (registry().find(func) == registry().end()) return failed(cudaErrorInvalidDeviceFunction);
    const auto refusal = state().refused.find(state().device);
    if (refusal != state().refused.end()) return failed(refusal->second);
    std::memset(attributes, 0, sizeof *attributes);
    attributes->maxThreadsPerBlock = 1024;
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** p, std::size_t bytes)
{
    if (const cudaError_t s = planned(Entry::Malloc)) return s;
    void* memory = nullptr;
    // A request for 0 bytes still reserves one, so it has an address of its own to record and
    // free.
    if (posix_memalign(&memory, 256, bytes ? bytes : 1) != 0) return failed(cudaErrorMemoryAllocation);
    std::memset(memory, 0xcd, bytes);   // device memory comes uncleared
    // Records the requested size, so a block of 0 bytes fails the one-byte check on kernel
    // arguments.
    state().allocations[reinterpret_cast<std::uintptr_t>(memory)] = {bytes, state().device};
    *p = memory;
    return cudaSuccess;
}

cudaError_t cudaFree(void* p)
{
    // A planned failure returns before anything is released, so the block still counts in
    // liveBytes.
    if (const cudaError_t s = planned(Entry::Free)) return s;
    if (!p) return cudaSuccess;
    auto& a = state().allocations;
    // Only the exact start address matches; a pointer into the middle of a block is a misuse.
    const auto it = a.find(reinterpret_cast<std::uintptr_t>(p));
    if (it == a.end()) {
        misuse("cudaFree of a pointer cudaMalloc did not return");
        return failed(cudaErrorInvalidValue);
    }
    a.erase(it);
    std::free(p);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    // Comes before planned, so calls after a memory fault are not counted and do not use up a
    // planned failure.
    if (state().sticky) return state().sticky;
    if (const cudaError_t s = planned(Entry::Memcpy)) return s;
    const bool toDevice = kind == cudaMemcpyHostToDevice;
    if (!toDevice && kind != cudaMemcpyDeviceToHost) {
        misuse("cudaMemcpy in a direction the executor never copies");
        return failed(cudaErrorInvalidMemcpyDirection);
    }
    // Only the device side is checked; the host pointer is taken as given.
    if (!inAllocation(toDevice ? dst : src, bytes)) {
        misuse(std::string("cudaMemcpy ") + (toDevice ? "to" : "from") + " device memory outside an allocation");
        return failed(cudaErrorInvalidValue);
    }
    // memcpy must not be given null pointers even for a size of 0, so an empty copy skips it.
    if (bytes) std::memcpy(dst, src, bytes);
    return cudaSuccess;
}

cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args, std::size_t shared,
                             cudaStream_t stream)
{
    State& s = state();
    if (s.sticky) return s.sticky;
    if (const cudaError_t p = planned(Entry::LaunchKernel)) return p;
    const std::string name = standin::registeredName(func);
    int found = -1;
    // An empty name skips the loop, so an unregistered address can never match a kernel.
    for (int k = 0; k < kKernelCount && !name.empty(); ++k)
        if (standin::expectedName(Kernel(k)) == name) found = k;
    if (found < 0) {
        misuse("launch of " + (name.empty() ? std::string("an address no kernel was registered at") : name));
        return failed(cudaErrorInvalidDeviceFunction);
    }
    // The limits of every device this build's code runs on.
    const std::uint64_t threads = std::uint64_t(block.x) * block.y * block.z;
    if (threads == 0 || threads > 1024 || block.z > 64 || grid.x == 0 || grid.y == 0 || grid.z == 0 ||
        grid.y > 65535 || grid.z > 65535)
        return failed(cudaErrorInvalidConfiguration);
    if (shared > 48 * 1024) return failed(cudaErrorInvalidValue);
    if (stream) misuse("launch on a stream other than the default one");

    Launch l;
    unpackArguments(Kernel(found), args, l);
    l.grid = {grid.x, grid.y, grid.z};
    l.block = {block.x, block.y, block.z};
    l.sharedBytes = unsigned(shared);
    // Tests one byte at each pointer, so it proves where the pointer starts but not how far the
    // kernel reaches. A null pointer fails too.
    for (int i = 0; i < l.argCount; ++i)
        if (l.args[i].kind == KernelArg::Kind::Pointer && !inAllocation(l.args[i].pointer, 1)) {
            misuse(name + " handed a pointer outside device memory as argument " + std::to_string(i));
            // The launch itself reports success, but the kernel does not run, is not listed in
            // launched and does not reach the hook.
            s.sticky = cudaErrorIllegalAddress;   // reported by the next synchronize or copy
            return cudaSuccess;
        }
    run(l);
    s.launched.push_back(name);
    if (s.hook) s.hook(l);
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize()
{
    // A planned failure here is returned once and does not become sticky, unlike a memory fault.
    if (const cudaError_t s = planned(Entry::DeviceSynchronize)) return s;
    return state().sticky;
}

cudaError_t cudaGetLastError()
{
    State& s = state();
    // The sticky error hides the last one and survives this call, while lastError is cleared by
    // reading it.
    const cudaError_t e = s.sticky ? s.sticky : s.lastError;
    s.lastError = cudaSuccess;
    return e;
}

const char* cudaGetErrorString(cudaError_t e) { return errorText(e); }
