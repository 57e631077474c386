#include <signal.h>
#include <unistd.h>

#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/platform.h"

namespace platform {

namespace {

const char* busMessage = nullptr;
int busStatus = 2;

extern "C" void onBusError(int)
{
    const ssize_t written = write(STDERR_FILENO, busMessage, std::strlen(busMessage));
    (void)written;
    _exit(busStatus);
}

}  // namespace

void exitOnBusError(const char* message, int status)
{
    busMessage = message;
    busStatus = status;
    struct sigaction bus {};
    bus.sa_handler = onBusError;
    sigemptyset(&bus.sa_mask);
    sigaction(SIGBUS, &bus, nullptr);
}

void returnLargeBuffers()
{
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
    // With the allocator's moving threshold freed whole-image buffers would stay in its heaps.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace platform
