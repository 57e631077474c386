#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "device/runtime.h"
#include "engine/workspace.h"

// An executor with its own workspace: what one thread needs to describe images.
struct Engine {
    std::unique_ptr<Runtime> rt;
    Workspace ws;
};

// Engines for the worker threads beside the run's own, so that the fixed stages of several
// images run at once, one image per worker. Each is made from twins of the run's executor on
// the first call from its worker; an executor without twins (the CUDA one, test doubles) gives
// none, and every image is then left to the run's own engine. Memory: about 1.4 MB of address
// space per engine, of which the host executor touches some 300 KB.
class EnginePool {
public:
    // Room for engines 0 .. workers - 1; imageBytes as for prepareWorkspace (0: sums only).
    EnginePool(const Runtime& model, int workers, std::size_t imageBytes = 0);
    ~EnginePool();
    EnginePool(const EnginePool&) = delete;
    EnginePool& operator=(const EnginePool&) = delete;

    // Worker w's engine, made and prepared on its first call (each worker calls with its own
    // w only, so no lock is needed); null when there is none: no twin, or its workspace could
    // not be had for want of memory, which is not an error: the caller leaves the image to the
    // run's engine. Never throws.
    Engine* engine(int w);

private:
    const Runtime& model_;
    const std::size_t imageBytes_;
    struct Entry {
        std::unique_ptr<Engine> engine;
        bool tried = false;
    };
    std::vector<Entry> entries_;
};
