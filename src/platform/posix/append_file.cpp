/*
 * Keeps one regular file open for reads at any offset and for writes at its end, with size_
 * marking the end of the last complete append. open() takes size_ from the file, append() moves it
 * only after the last byte is written, and truncate() sets it to the new length. A written record
 * is sure to be on the disk only after sync() succeeds.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/posix/read_at.h"

namespace platform {

bool AppendFile::open(const std::string& name)
{
    close();
    // Non-blocking, so that a FIFO of that name is refused at once instead of waited on.
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(name.c_str(), flags);
    bool created = false;
    // O_EXCL makes this second open fail when another process creates the name in between, so
    // created is true only for a file made here.
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(name.c_str(), flags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
    }
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error_ = S_ISREG(info.st_mode) ? errno : 0;
        ::close(fd);
        return false;
    }
    // A new name lasts through a crash only once its directory is synced: "a/log" syncs "a",
    // "/log" syncs "/" and "log" syncs ".".
    if (created) {
        const std::size_t slash = name.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            ::close(dfd);
        }
    }
    handle_ = fd;
    size_ = std::uint64_t(info.st_size);
    error_ = 0;
    return true;
}

long long AppendFile::readAt(void* dst, std::uint64_t bytes, std::uint64_t offset)
{
    return readFully(int(handle_), dst, bytes, offset, error_);
}

bool AppendFile::truncate(std::uint64_t bytes)
{
    if (ftruncate(int(handle_), off_t(bytes)) != 0) {
        error_ = errno;
        return false;
    }
    size_ = bytes;
    return true;
}

bool AppendFile::append(const void* data, std::size_t bytes)
{
    std::size_t done = 0;
    while (done < bytes) {
        // A short write carries on where it stopped: with size_ 100 and 40 of 60 bytes written,
        // the next call puts 20 bytes at 140.
        const ssize_t w = pwrite(int(handle_), static_cast<const char*>(data) + done, bytes - done,
                                 off_t(size_ + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error_ = w < 0 ? errno : EIO;
            // Should the cut fail too, a reader still stops at the torn record's checksum.
            if (ftruncate(int(handle_), off_t(size_)) != 0) return false;
            return false;
        }
        done += std::size_t(w);
    }
    size_ += bytes;
    return true;
}

bool AppendFile::sync()
{
    if (fsync(int(handle_)) == 0) return true;
    error_ = errno;
    return false;
}

void AppendFile::close()
{
    if (handle_ >= 0) ::close(int(handle_));
    handle_ = -1;
    size_ = 0;
}

}  // namespace platform
