/*
 * Builds each worker's engine on demand in a vector sized once, so workers with different numbers
 * touch different entries.
 */
#include "engine/engine_pool.h"

#include <new>
#include <string>

EnginePool::EnginePool(const Runtime& model, int workers, std::size_t imageBytes)
    : model_(model), imageBytes_(imageBytes), entries_(std::size_t(workers > 0 ? workers : 0))
{
}

EnginePool::~EnginePool()
{
    for (Entry& e : entries_)
        if (e.engine) releaseWorkspace(*e.engine->rt, e.engine->ws);
}

Engine* EnginePool::engine(int w)
{
    if (w < 0 || std::size_t(w) >= entries_.size()) return nullptr;
    Entry& e = entries_[std::size_t(w)];
    if (e.tried) return e.engine.get();
    // Set before the attempt, so a worker that got no engine is answered null at once for later
    // images.
    e.tried = true;
    try {
        auto made = std::make_unique<Engine>();
        made->rt = model_.twin();
        if (!made->rt) return nullptr;
        std::string dropped;   // a worker's failed reservation is not the run's failure
        if (prepareWorkspace(*made->rt, made->ws, imageBytes_, &dropped)) {
            // A failed preparation keeps the buffers it had already reserved; they go back through
            // the twin that gave them.
            releaseWorkspace(*made->rt, made->ws);
            return nullptr;
        }
        e.engine = std::move(made);
    } catch (const std::bad_alloc&) {
        e.engine.reset();
    }
    return e.engine.get();
}
