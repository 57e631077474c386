/*
 * Copies a block of bytes into an anonymous in-memory file and keeps its descriptor, with a
 * /proc/self/fd path that names the file while the descriptor stays open.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace platform {

int MemoryFile::hold(const void* bytes, std::size_t size)
{
    release();
    const int fd = memfd_create("cedd-bytes", MFD_CLOEXEC);
    if (fd < 0) return errno;
    const char* from = static_cast<const char*>(bytes);
    for (std::size_t at = 0; at < size;) {
        const ssize_t put = ::write(fd, from + at, size - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write that takes nothing sets no errno, hence the fixed code.
            const int error = put < 0 ? errno : ENOSPC;
            ::close(fd);
            return error;
        }
        at += std::size_t(put);
    }
    // Set only after the full copy, so a failed hold leaves the object empty.
    handle_ = fd;
    path_ = "/proc/self/fd/" + std::to_string(fd);
    return 0;
}

void MemoryFile::release()
{
    if (handle_ >= 0) ::close(int(handle_));
    handle_ = -1;
    path_.clear();
}

std::FILE* openMemoryStream(char** text, std::size_t* bytes) { return open_memstream(text, bytes); }

}  // namespace platform
