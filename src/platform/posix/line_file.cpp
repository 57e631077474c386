#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/platform.h"

namespace platform {

LineFile::Open LineFile::open(const char* name)
{
    close();
    // Another user's link would have this run write wherever that user chose.
    if (!mayFollowLink(name, reason_)) return Open::Failed;
    struct stat info;
    // Only a regular file is taken: a FIFO would hold the run or the lines, a device or a
    // directory cannot keep them. Checked again on the open file below.
    if (stat(name, &info) == 0 && !S_ISREG(info.st_mode)) {
        reason_ = S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return Open::Failed;
    }
    // Non-blocking, so that a FIFO without a reader fails at once instead of hanging; no
    // O_TRUNC, so that a run that cannot proceed leaves the file of an earlier run whole.
    int fd = ::open(name, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // A standard stream was closed and had no null device put in its place: the console
        // must not write into this file.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        fd = moved;
    }
    if (fd < 0) {
        reason_ = std::strerror(errno);
        return Open::Failed;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        reason_ = S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        ::close(fd);
        return Open::Failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
        // (A file system without locks is written unlocked, as it would be without them.)
        const bool busy = errno == EWOULDBLOCK;
        reason_ = busy ? "another run is writing it" : std::strerror(errno);
        ::close(fd);
        return busy ? Open::Busy : Open::Failed;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    handle_ = fd;
    size_ = std::uint64_t(info.st_size);
    return Open::Ok;
}

bool LineFile::truncate()
{
    if (ftruncate(int(handle_), 0) != 0) {
        reason_ = std::strerror(errno);
        return false;
    }
    size_ = 0;
    return true;
}

bool LineFile::write(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = pwrite(int(handle_), text.data() + done, text.size() - done, off_t(size_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reason_ = std::strerror(n < 0 ? errno : EIO);
            // Never leave part of a line behind (a full disk, a file size limit).
            if (done > 0 && ftruncate(int(handle_), off_t(size_)) != 0)
                reason_ += " (and the part of a line written could not be removed)";
            return false;
        }
        done += std::size_t(n);
    }
    size_ += done;
    return true;
}

void LineFile::close()
{
    if (handle_ >= 0) ::close(int(handle_));   // also releases the lock
    handle_ = -1;
}

}  // namespace platform
