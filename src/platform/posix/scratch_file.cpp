/*
 * Creates a nameless temporary file that lasts as long as it is open, and reads it at absolute
 * offsets.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix/read_at.h"

namespace platform {

std::FILE* openScratchFile(const std::string& dir, int& error)
{
    std::string name = (dir.empty() ? std::string("/tmp") : dir) + "/cedd-scratch-XXXXXX";
    const int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    // Gone from the directory at once: a killed run leaves no file.
    unlink(name.c_str());
    std::FILE* file = fdopen(fd, "w+b");
    if (!file) {
        error = errno;
        // On success the stream owns the descriptor, so it is closed here only on failure.
        close(fd);
    }
    return file;
}

long long readScratchAt(std::FILE* file, void* dst, std::uint64_t bytes, std::uint64_t offset, int& error)
{
    // Bypasses the stream's buffer: bytes not yet flushed are not seen.
    return readFully(fileno(file), dst, bytes, offset, error);
}

}  // namespace platform
