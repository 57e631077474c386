#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/runtime.h"
#include "engine/workspace.h"

namespace collection {

// The descriptor chain for many workers at once: the levels of a picture from its sub-block
// sums. On the host executor each worker has a runtime and workspace of its own; a GPU is one
// device that the workers take turns on, checked against the host executor at start-up.
class Describer {
public:
    Describer() = default;
    ~Describer();
    Describer(const Describer&) = delete;
    Describer& operator=(const Describer&) = delete;

    // Chooses the executor and prepares room for workers; false with the reason when the
    // workspaces cannot be had. A given device is used instead of choosing one (tests).
    bool start(int workers, std::string& error, std::unique_ptr<Runtime> device = nullptr);
    // Any number of workers at once, each with its own index below start's count. False with
    // the engine's messages when the executor fails.
    bool describe(int worker, const int* sums, int n, std::uint8_t (&levels)[kDescriptorBins], std::string& error);
    const char* executorName() const;

private:
    struct Lane {
        std::unique_ptr<Runtime> rt;
        Workspace ws;
    };
    std::vector<Lane> lanes_;   // one per worker on the host; a single one on a device
    bool shared_ = false;
    std::mutex deviceMutex_;
};

}  // namespace collection
