#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/read_at.h"

namespace platform {

bool InputFile::open(const std::string& name)
{
    // Non-blocking, so that opening a FIFO named like an image returns at once; it is then
    // refused with everything else that is not a regular file.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        // Opening a socket fails as if a device were missing: it is simply not a file.
        struct stat named;
        if (error_ == ENXIO && stat(name.c_str(), &named) == 0 && S_ISSOCK(named.st_mode)) error_ = 0;
        return false;
    }
    struct stat info;
    const bool measured = fstat(fd, &info) == 0;
    if (!measured || !S_ISREG(info.st_mode)) {
        error_ = !measured ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
        ::close(fd);
        return false;
    }
    handle_ = fd;
    size_ = std::uint64_t(info.st_size);
    mtimeNs_ = std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

long long readFully(int fd, void* dst, std::uint64_t bytes, std::uint64_t offset, int& error)
{
    std::uint64_t done = 0;
    while (done < bytes) {
        const ssize_t got = pread(fd, static_cast<char*>(dst) + done, bytes - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            return -1;
        }
        if (got == 0) break;
        done += std::uint64_t(got);
    }
    return (long long)done;
}

long long InputFile::readAt(void* dst, std::uint64_t bytes, std::uint64_t offset)
{
    return readFully(int(handle_), dst, bytes, offset, error_);
}

InputFile::~InputFile()
{
    if (handle_ >= 0) ::close(int(handle_));
}

}  // namespace platform
