#include "collection/describer.h"

#include <cstdio>

#include "engine/self_check.h"

namespace collection {

Describer::~Describer()
{
    pool_.reset();
    if (shared_.rt) releaseWorkspace(*shared_.rt, shared_.ws);
}

bool Describer::start(int workers, std::string& error, std::unique_ptr<Runtime> device)
{
    if (!device) device = chooseRuntime(false);   // a missing GPU is not news for an index run
    if (std::string(device->name()) != "host") {
        // Only sums reach the device: no room for rows, but the check needs some.
        std::string messages, difference;
        int status = 0;
        Workspace check;
        const bool ran = prepareWorkspace(*device, check, kImageCapacity, &messages) == 0 &&
                         selfCheck(*device, check, *makeHostRuntime(), difference, status) == DeviceOutcome::Done;
        releaseWorkspace(*device, check);
        if (ran && difference.empty() && prepareWorkspace(*device, shared_.ws, 0, &messages) == 0) {
            shared_.rt = std::move(device);
            return true;
        }
        releaseWorkspace(*device, shared_.ws);
        if (!ran || difference.empty())
            std::fprintf(stderr, "Warning: the %s executor failed on a test image; indexing on the host executor.\n",
                         device->name());
        else
            std::fprintf(stderr, "Warning: the %s executor's descriptor of a test image differs from the host "
                                 "executor's (first in %s); indexing on the host executor.\n",
                         device->name(), difference.c_str());
        std::fflush(stderr);
        device = makeHostRuntime();
    }
    std::string messages;
    if (prepareWorkspace(*device, shared_.ws, 0, &messages) != 0) {
        releaseWorkspace(*device, shared_.ws);
        error = "out of memory for the descriptor workspace";
        return false;
    }
    shared_.rt = std::move(device);
    pool_ = std::make_unique<EnginePool>(*shared_.rt, workers);
    return true;
}

bool Describer::describe(int worker, const int* sums, int n, std::uint8_t (&levels)[kDescriptorBins],
                         std::string& error)
{
    int out[kDescriptorBins];
    int status = 0;
    std::string messages;
    DeviceOutcome outcome;
    if (Engine* own = pool_ ? pool_->engine(worker) : nullptr) {
        outcome = descriptorFromSums(*own->rt, own->ws, sums, n, out, status, &messages);
    } else {
        std::lock_guard<std::mutex> lock(sharedMutex_);
        outcome = descriptorFromSums(*shared_.rt, shared_.ws, sums, n, out, status, &messages);
    }
    if (outcome != DeviceOutcome::Done) {
        while (!messages.empty() && messages.back() == '\n') messages.pop_back();
        error = messages.empty() ? "the executor failed with status " + std::to_string(status) : messages;
        return false;
    }
    for (int i = 0; i < kDescriptorBins; ++i) levels[i] = std::uint8_t(out[i]);
    return true;
}

const char* Describer::executorName() const { return shared_.rt ? shared_.rt->name() : "none"; }

}  // namespace collection
