#pragma once
#include <array>
#include <functional>
#include <memory>
#include <set>

#include "device/runtime_host.h"

// Which runtime operation a FailingRuntime makes fail.
enum class Call { DeviceCount, Malloc, CopyToDevice, CopyToHost, Launch, Synchronize, None };

// The host executor with one chosen call failing: the nth call of that kind returns status
// (a failing launch is refused, so the next checkpoint or copy reports it). It also tracks the
// reserved buffers, so tests can check that the stop sequence released every one.
class FailingRuntime : public HostRuntime {
public:
    FailingRuntime(Call call = Call::None, int nth = 0, int status = 0, int deviceCount = 1)
        : call_(call), nth_(nth), status_(status), deviceCount_(deviceCount) {}
    // A run that ended without its stop sequence (a failed image upload) left these.
    ~FailingRuntime() override
    {
        for (void* p : live) HostRuntime::free(p);
    }

    int getDeviceCount(int* count) override
    {
        *count = deviceCount_;
        return fails(Call::DeviceCount) ? status_ : 0;
    }
    int malloc(void** p, std::size_t bytes) override
    {
        if (fails(Call::Malloc)) return status_;
        const int s = HostRuntime::malloc(p, bytes);
        if (!s) live.insert(*p);
        return s;
    }
    int copyToDevice(void* dst, const void* src, std::size_t bytes) override
    {
        return fails(Call::CopyToDevice) ? status_ : HostRuntime::copyToDevice(dst, src, bytes);
    }
    int uploadImage(void* d_image, const HostImage& image) override
    {
        return fails(Call::CopyToDevice) ? status_ : HostRuntime::uploadImage(d_image, image);
    }
    int copyToHost(void* dst, const void* src, std::size_t bytes) override
    {
        return fails(Call::CopyToHost) ? status_ : HostRuntime::copyToHost(dst, src, bytes);
    }
    void launch(const Launch& l) override
    {
        if (!fails(Call::Launch)) return HostRuntime::launch(l);
        Launch refused = l;
        refused.block.x = 1024;   // more threads than any block may have
        HostRuntime::launch(refused);
    }
    // Launches and checkpoints one by one while either is the failing call, so it can fail.
    bool launchChain(const Launch* launches, int count) override
    {
        return call_ != Call::Launch && call_ != Call::Synchronize && HostRuntime::launchChain(launches, count);
    }
    int synchronize() override
    {
        const int s = HostRuntime::synchronize();
        return fails(Call::Synchronize) ? status_ : s;
    }
    void free(void* p) override
    {
        live.erase(p);
        ++frees;
        HostRuntime::free(p);
    }
    const char* name() const override { return "fake"; }
    bool isReference() const override { return false; }
    // The run's images are described here, one at a time, so that the nth call is the nth of
    // the run; a test that wants readers to describe them gives twins.
    std::unique_ptr<Runtime> twin() const override { return twins ? twins() : nullptr; }
    std::function<std::unique_ptr<Runtime>()> twins;

    int calls(Call c) const { return counts_[int(c)]; }
    std::set<void*> live;   // reserved and not yet freed
    int frees = 0;

private:
    bool fails(Call c) { return ++counts_[int(c)] == nth_ && c == call_; }
    Call call_;
    int nth_, status_, deviceCount_;
    std::array<int, 7> counts_{};
};
