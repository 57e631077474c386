#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.h"

namespace platform {

void releaseMappedPages(const void* begin, std::size_t bytes)
{
    static const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
    // Only the pages wholly inside the range: its neighbours may still be read by others.
    const std::uintptr_t first = (std::uintptr_t(begin) + page - 1) / page * page;
    const std::uintptr_t last = (std::uintptr_t(begin) + bytes) / page * page;
    // The file's pages stay in the page cache; only this process's page table lets go of them.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace platform
