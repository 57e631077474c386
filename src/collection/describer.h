#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "engine/engine_pool.h"
#include "engine/workspace.h"

namespace collection {

// The descriptor chain for many workers at once: the levels of a picture from its sub-block
// sums. On the host executor each worker has an engine of its own (EnginePool); a GPU is one
// device that the workers take turns on, checked against the host executor at start-up.
class Describer {
public:
    Describer() = default;
    ~Describer();
    Describer(const Describer&) = delete;
    Describer& operator=(const Describer&) = delete;

    // Chooses the executor and makes room for workers; false with the reason when not even
    // one workspace can be had. A given device is used instead of choosing one (tests). A
    // device that fails its check, or disagrees with the host executor, leaves the work to the
    // host executor, and warning (when given) says so, as it says that the GPUs found cannot
    // run the device code.
    bool start(int workers, std::string& error, std::unique_ptr<Runtime> device = nullptr,
               std::string* warning = nullptr);
    // Any number of workers at once, each with its own index below start's count. False with
    // the engine's messages when the executor fails.
    bool describe(int worker, const int* sums, int n, std::uint8_t (&levels)[kDescriptorBins], std::string& error);
    const char* executorName() const;

private:
    // The run's own engine: the device, or the host engine of workers that have none.
    Engine shared_;
    std::mutex sharedMutex_;
    std::unique_ptr<EnginePool> pool_;   // host executor only
};

}  // namespace collection
