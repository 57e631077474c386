#include "collection/describer.h"

namespace collection {

Describer::~Describer()
{
    pool_.reset();
    if (shared_.rt) releaseWorkspace(*shared_.rt, shared_.ws);
}

bool Describer::start(int workers, std::string& error, std::unique_ptr<Runtime> device, std::string* warning)
{
    // A missing GPU is not news for an index run; GPUs too old for the device code are.
    std::string notice;
    if (!device) device = chooseRuntime(false, notice);
    if (warning) *warning = notice;
    // A device is checked against the host executor; only sums reach it afterwards, so its
    // workspace keeps no room for rows. Any failure of the check leaves the run to the host.
    std::unique_ptr<Runtime> reference = selfCheckReference(*device);
    Runtime* rt = device.get();
    std::string messages, difference;
    int status = 0;
    const CheckEnd end = checkExecutor(rt, shared_.ws, reference.get(), 0, true, difference, status, &messages);
    if (end == CheckEnd::FellBackOnFailure || end == CheckEnd::FellBackOnDifference) {
        const std::string text =
            end == CheckEnd::FellBackOnFailure
                ? "Warning: the " + std::string(::executorName(*device)) +
                      " executor failed on a test image; indexing on the host executor."
                : "Warning: the " + std::string(::executorName(*device)) +
                      " executor's descriptor of a test image differs from the host executor's (first in " +
                      difference + "); indexing on the host executor.";
        if (warning) *warning = text;
    }
    shared_.rt = rt == device.get() ? std::move(device) : std::move(reference);
    if (end == CheckEnd::Stopped || status != 0) {
        releaseWorkspace(*shared_.rt, shared_.ws);
        error = "out of memory for the descriptor workspace";
        return false;
    }
    // Engines of their own for the workers where the executor allows (the host executor);
    // otherwise every worker takes its turn on the one device.
    if (describesOnTwins(*shared_.rt)) pool_ = std::make_unique<EnginePool>(*shared_.rt, workers);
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

const char* Describer::executorName() const { return shared_.rt ? ::executorName(*shared_.rt) : "none"; }

}  // namespace collection
