#include "collection/describer.h"

#include "engine/self_check.h"

namespace collection {

Describer::~Describer()
{
    for (Lane& lane : lanes_) releaseWorkspace(*lane.rt, lane.ws);
}

bool Describer::start(int workers, std::string& error, std::unique_ptr<Runtime> device)
{
    if (!device) device = chooseRuntime(false);   // a missing GPU is not news for an index run
    if (std::string(device->name()) != "host") {
        Lane lane{std::move(device), {}};
        // Only sums reach the device: no room for rows.
        if (prepareWorkspace(*lane.rt, lane.ws, 0) == 0) {
            const auto reference = makeHostRuntime();
            std::string difference;
            int status = 0;
            Workspace checkWs;
            const bool checked = prepareWorkspace(*lane.rt, checkWs) == 0 &&
                                 selfCheck(*lane.rt, checkWs, *reference, difference, status) == DeviceOutcome::Done;
            releaseWorkspace(*lane.rt, checkWs);
            if (checked && difference.empty()) {
                lanes_.push_back(std::move(lane));
                shared_ = true;
                return true;
            }
            std::fprintf(stderr, "Warning: the %s executor does not give the host executor's descriptors; "
                                 "indexing on the host executor.\n", lane.rt->name());
        }
        releaseWorkspace(*lane.rt, lane.ws);
    }
    for (int w = 0; w < workers; ++w) {
        Lane lane{makeHostRuntime(), {}};
        if (prepareWorkspace(*lane.rt, lane.ws, 0) != 0) {
            releaseWorkspace(*lane.rt, lane.ws);
            if (w == 0) {
                error = "out of memory for the descriptor workspace";
                return false;
            }
            break;   // fewer workspaces than workers: describe() shares them
        }
        lanes_.push_back(std::move(lane));
    }
    shared_ = int(lanes_.size()) < workers;
    return true;
}

bool Describer::describe(int worker, const int* sums, int n, std::uint8_t (&levels)[kDescriptorBins],
                         std::string& error)
{
    int out[kDescriptorBins];
    int status = 0;
    std::string messages;
    DeviceOutcome outcome;
    if (shared_) {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        Lane& lane = lanes_[std::size_t(worker) % lanes_.size()];
        outcome = descriptorFromSums(*lane.rt, lane.ws, sums, n, out, status, &messages);
    } else {
        Lane& lane = lanes_[std::size_t(worker)];
        outcome = descriptorFromSums(*lane.rt, lane.ws, sums, n, out, status, &messages);
    }
    if (outcome != DeviceOutcome::Done) {
        while (!messages.empty() && messages.back() == '\n') messages.pop_back();
        error = messages.empty() ? "the executor failed with status " + std::to_string(status) : messages;
        return false;
    }
    for (int i = 0; i < kDescriptorBins; ++i) levels[i] = std::uint8_t(out[i]);
    return true;
}

const char* Describer::executorName() const { return lanes_.empty() ? "none" : lanes_[0].rt->name(); }

}  // namespace collection
