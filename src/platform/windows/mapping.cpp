#include "platform/platform.h"

namespace platform {

// Unmapping a view costs Windows no per-page work worth moving: nothing to do.
void releaseMappedPages(const void*, std::size_t) {}

}  // namespace platform
