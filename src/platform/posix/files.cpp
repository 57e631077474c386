/*
 * Wraps the POSIX file calls, with failures handed back as errno values or as text in error. To
 * replace a file, AtomicFile goes through create(), write() or writeAt(), finish() and install():
 * the data goes to a temporary beside the target, is synced, and is then renamed over it. The
 * temporary's name carries check digits and its descriptor holds a flock, and from these
 * removeLeftTemporaries() tells an abandoned temporary from one still being written. FileLock uses
 * the same kind of lock to keep two runs apart.
 */
#include "platform/files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace platform {

namespace {
// strerror_r comes in two forms: GNU's returns the text, POSIX's fills the buffer.
[[maybe_unused]] const char* pickText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* pickText(int status, const char* buffer) { return status == 0 ? buffer : "unknown error"; }

// A FIFO, a socket and a device all come out as Other.
FileType typeOf(mode_t mode)
{
    return S_ISREG(mode) ? FileType::Regular : S_ISDIR(mode) ? FileType::Directory : S_ISLNK(mode) ? FileType::Link
                                                                                                 : FileType::Other;
}

// A descriptor that is never a standard stream, so no console write can land in the file.
int aboveStandardStreams(int fd)
{
    // A failed open passes through unchanged, with errno still that of the open for the caller to
    // report.
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // close() may change errno, and the caller reads it when the move to a higher descriptor
    // failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// Writes all n bytes or returns false with the reason in error, which is left alone on success. A
// write of 0 bytes counts as EIO, since trying again could loop for ever.
bool writeAllAt(int fd, const char* p, std::size_t n, std::uint64_t at, int& error)
{
    while (n) {
        const ssize_t w = pwrite(fd, p, n, off_t(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return error = w < 0 ? errno : EIO, false;
        p += w, n -= std::size_t(w), at += std::uint64_t(w);
    }
    return true;
}

// The check digits of a temporary's stamp: tie the random part to the target's name.
unsigned stampCheck(const std::string& base, const std::string& random)
{
    // 32-bit FNV-1a, cut to its low 16 bits to fit the four hex digits of kCheckDigits. A file
    // name cannot contain '/', so it marks clearly where base ends and the random part starts.
    std::uint32_t h = 2166136261u;
    for (const char c : base + '/' + random) h = (h ^ std::uint8_t(c)) * 16777619u;
    return h & 0xffffu;
}

constexpr std::size_t kRandomDigits = 8, kCheckDigits = 4;

std::string hex(unsigned long long value, std::size_t digits)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text(digits, '0');
    // Fills from the right, one hex digit per 4 bits: 0x1a in four digits gives "001a". Bits
    // beyond the digits asked for are dropped.
    for (std::size_t i = digits; i-- > 0; value >>= 4) text[i] = kDigits[value & 15];
    return text;
}

// For base "a.db" the name must be "a.db", the marker, 8 random digits and 4 check digits, all in
// lower-case hex. The check is worked out again from base and the random part, so a user's file
// that merely looks similar is very unlikely to be taken for a temporary and deleted.
bool isTemporaryOf(const std::string& name, const std::string& base)
{
    const std::string stem = base + kTemporaryMarker;
    if (name.size() != stem.size() + kRandomDigits + kCheckDigits || name.compare(0, stem.size(), stem) != 0)
        return false;
    const std::string random = name.substr(stem.size(), kRandomDigits);
    for (const char c : name.substr(stem.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return name.substr(stem.size() + kRandomDigits) == hex(stampCheck(base, random), kCheckDigits);
}

}  // namespace

std::string errorText(int error)
{
    char buffer[128];
    buffer[0] = '\0';
    // The type that strerror_r returns picks the pickText overload at compile time, so this one
    // line builds with either form. GNU's may return a fixed text and leave buffer untouched.
    return pickText(strerror_r(error, buffer, sizeof buffer), buffer);
}

int fileStatus(const std::string& path, FileStatus& status, bool followLinks)
{
    // Cleared first, so a failed call leaves the defaults and not an earlier file's values.
    status = FileStatus{};
    struct stat st;
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
    status.type = typeOf(st.st_mode);
    status.size = std::uint64_t(st.st_size);
    status.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    status.device = std::uint64_t(st.st_dev);
    status.inode = std::uint64_t(st.st_ino);
    status.owner = unsigned(st.st_uid);
    status.mode = unsigned(st.st_mode & 07777);
    return 0;
}

int listDirectory(const std::string& dir, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    DIR* d = opendir(dir.c_str());
    if (!d) return errno;
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // is cleared before each call because the loop's own work may set it.
    errno = 0;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            // Other also covers DT_UNKNOWN, which some file systems give for their entries, so
            // Other here does not rule out a regular file.
            const FileType type = e->d_type == DT_REG   ? FileType::Regular
                                  : e->d_type == DT_DIR ? FileType::Directory
                                  : e->d_type == DT_LNK ? FileType::Link
                                                        : FileType::Other;
            entries.push_back({e->d_name, type});
        }
        errno = 0;
    }
    // Kept before closedir() can change errno. After a read error, entries still holds the names
    // read so far.
    const int readError = errno;
    closedir(d);
    return readError;
}

// With no flags set, "*" also matches a leading dot and a slash.
bool matchesGlob(const std::string& glob, const std::string& name) { return fnmatch(glob.c_str(), name.c_str(), 0) == 0; }

// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the result can always be opened as a
// directory name.
std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A path that ends in a slash gives an empty name.
std::string baseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {
// The target of the link at path joined to its directory; false when path is no link.
bool nextHop(const std::string& path, std::string& next, const struct stat& st)
{
    // One byte more than the length lstat() gave: a result that fills the buffer means the link
    // has grown since, and it is refused instead of used cut short. Links that report a length of
    // 0, as those in /proc do, get 4096 bytes.
    std::string target(st.st_size > 0 ? std::size_t(st.st_size) + 1 : std::size_t(4096), '\0');
    const ssize_t n = ::readlink(path.c_str(), &target[0], target.size());
    if (n <= 0 || std::size_t(n) >= target.size()) return false;
    target.resize(std::size_t(n));
    const std::size_t slash = path.rfind('/');
    // A relative target counts from the link's own directory: link "a/b" to "c" gives "a/c".
    // Callers pass the same string as path and next, which works because the new value is complete
    // before it is assigned.
    next = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    return true;
}
}  // namespace

// Follows only the last part of the path, and stops at the first name that is not a link or does
// not exist, so the result may name a file still to be created. The limit of 40 hops ends a loop
// of links.
std::string followLinks(const std::string& named)
{
    std::string path = named;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || !nextHop(path, path, st)) break;
    }
    return path;
}

// Checks every hop of the chain: each link must belong to the effective user or to the owner of
// the directory it is in. In a /tmp owned by root, user 1001 may follow root's links but not those
// of user 1000. A path that is no link, or is missing, gives true, and the caller's own open then
// deals with it.
bool mayFollowLink(const std::string& named, std::string& reason)
{
    std::string path = named;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st, dir;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        if (st.st_uid != geteuid() && (::stat(directoryOf(path).c_str(), &dir) != 0 || dir.st_uid != st.st_uid)) {
            reason = "a symbolic link owned by user " + std::to_string(st.st_uid) +
                     ", who is neither you nor the owner of its directory: not followed";
            // Names the link at fault when it is a later one in the chain, not the one the caller
            // asked about.
            if (path != named) reason = path + " is " + reason;
            return false;
        }
        if (!nextHop(path, path, st)) return true;
    }
    return true;
}

// Returns 0, an errno value, or -1 for anything but a regular file. O_NONBLOCK keeps the open of a
// FIFO from waiting for a writer before its type can be checked.
int MappedFile::open(const std::string& path)
{
    close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    const std::size_t size = std::size_t(st.st_size);
    // mmap() refuses a length of 0, so an empty file opens successfully with data_ null and size_
    // 0. The mapping stays valid after its descriptor is closed.
    if (size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        const int e = errno;
        ::close(fd);
        if (map == MAP_FAILED) return e;
        data_ = map;
    } else {
        ::close(fd);
    }
    size_ = size;
    return 0;
}

// Hands the mapping to the caller, who must pass it to unmapFile() with its size. That size has to
// be read before this call, which sets size_ to 0.
void* MappedFile::release()
{
    void* data = data_;
    data_ = nullptr;
    size_ = 0;
    return data;
}

void MappedFile::close()
{
    unmapFile(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

void unmapFile(void* data, std::size_t size)
{
    if (data) munmap(data, size);
}

// Creates the file when it is missing. Any lock this object already holds is given up first, even
// if the new one then fails.
FileLock::Result FileLock::acquire(const std::string& path, std::string& error)
{
    release();
    struct stat st;
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link is followed only to a file that is there, never into a new one.
        if (::stat(path.c_str(), &st) != 0)
            return error = "cannot lock " + path + ": a symbolic link to nothing", Result::Failed;
        std::string reason;
        if (!mayFollowLink(path, reason)) return error = "cannot lock " + path + ": " + reason, Result::Failed;
        // O_NOFOLLOW is dropped only for a link that passed the ownership check. Otherwise it
        // stays, so a link put there after the lstat() makes the open fail.
        flags &= ~O_NOFOLLOW;
    } else {
        flags |= O_CREAT;
    }
    fd_ = aboveStandardStreams(::open(path.c_str(), flags | O_NONBLOCK, 0644));
    if (fd_ < 0) return error = "cannot create " + path + ": " + errorText(errno), Result::Failed;
    return lockOpened(path, error);
}

// Creates nothing and needs only read permission, because flock() does not ask for a writable
// descriptor.
FileLock::Result FileLock::acquireExisting(const std::string& path, std::string& error)
{
    release();
    fd_ = aboveStandardStreams(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd_ < 0) return error = "cannot lock " + path + ": " + errorText(errno), Result::Failed;
    return lockOpened(path, error);
}

FileLock::Result FileLock::lockOpened(const std::string& path, std::string& error)
{
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        release();
        return error = "cannot lock " + path + ": not a regular file", Result::Failed;
    }
    // LOCK_NB turns a lock held elsewhere into EWOULDBLOCK, reported as Busy, instead of waiting
    // for it. The text is built before release(), whose close() may change errno.
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const bool busy = errno == EWOULDBLOCK;
        error = busy ? "locked by another run" : "cannot lock " + path + ": " + errorText(errno);
        release();
        return busy ? Result::Busy : Result::Failed;
    }
    return Result::Locked;
}

// Closing the descriptor gives up the lock; the lock file itself stays in place.
void FileLock::release()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

const char* const kTemporaryMarker = ".cedd-partial-";

bool AtomicFile::create(const std::string& target, std::string& error)
{
    discard();
    target_ = target;
    note_.clear();
    error_ = 0;
    end_ = 0;
    finished_ = false;
    // Each thread has its own generator, so no locking is needed, and the process id in the seed
    // helps keep the names of different runs apart.
    static thread_local std::mt19937_64 random{std::random_device{}() ^ (std::uint64_t(getpid()) << 32)};
    const std::string base = baseName(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string stamp = hex(random() & 0xffffffffu, kRandomDigits);
        const std::string temp = target + kTemporaryMarker + stamp + hex(stampCheck(base, stamp), kCheckDigits);
        const int fd = aboveStandardStreams(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        // Only a name already taken is worth another stamp; any other error would come back on
        // each of the 100 attempts.
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return error = "cannot create a temporary file beside it: " + errorText(errno), false;
        // Held while it is written: a later run's clean-up passes over a live writer's file.
        flock(fd, LOCK_EX | LOCK_NB);
        fd_ = fd;
        temp_ = temp;
        // Made private: give it the old file's permissions, or a new file's.
        struct stat old;
        // Follows links, so the permissions copied are those of the file that target leads to.
        if (::stat(target.c_str(), &old) == 0) {
            fchmod(fd, old.st_mode & 07777);
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            // With a umask of 022 this gives 0644, the same as an ordinary newly created file.
            fchmod(fd, 0666 & ~mask);
        }
        return true;
    }
    return error = "cannot create a temporary file beside it: " + errorText(EEXIST), false;
}

bool AtomicFile::write(const void* data, std::size_t bytes)
{
    // end_ is the furthest byte written so far, so going back with writeAt() to fill in a header
    // does not move where the next write() lands.
    if (!writeAt(data, bytes, end_)) return false;
    return true;
}

bool AtomicFile::writeAt(const void* data, std::size_t bytes, std::uint64_t offset)
{
    // The first failure sticks: later writes are refused, and finish() reports that first reason,
    // so a caller may check only at the end.
    if (fd_ < 0 || error_) return false;
    if (!writeAllAt(fd_, static_cast<const char*>(data), bytes, offset, error_)) return false;
    if (offset + bytes > end_) end_ = offset + bytes;
    return true;
}

// Must succeed before install(). A write error may show only at fsync() or close(), so both are
// checked while the old target is still untouched. On failure the temporary is deleted; a second
// call after success does nothing and returns true.
bool AtomicFile::finish(std::string& error)
{
    if (fd_ < 0 && !finished_) return error = "cannot write it: " + errorText(error_ ? error_ : EBADF), false;
    if (finished_) return true;
    if (!error_ && fsync(fd_) != 0) error_ = errno;
    if (::close(fd_) != 0 && !error_) error_ = errno;
    fd_ = -1;
    if (error_) {
        error = "cannot write it: " + errorText(error_);
        discard();
        return false;
    }
    finished_ = true;
    return true;
}

// rename() within one directory swaps the name in a single step, so another process opening target
// gets either the whole old file or the whole new one. If it fails, the temporary is deleted and
// the old file stays.
bool AtomicFile::install(std::string& error, bool sync)
{
    if (!finished_) return error = "cannot replace it: not written", false;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        error = "cannot replace it: " + errorText(errno);
        discard();
        return false;
    }
    // The temporary's name is gone now; forgetting it keeps a later discard() from unlinking a
    // path this object no longer owns. A directory that cannot be synced leaves only a note, since
    // the replacement has already happened.
    temp_.clear();
    finished_ = false;
    // The rename itself is durable only once the directory is.
    if (sync)
        if (const int e = syncDirectory(directoryOf(target_)))
            note_ = "the directory could not be synced (" + errorText(e) + "): the new file may not last a crash";
    return true;
}

// May be called in any state: after install() temp_ is empty, so the new target is left alone.
void AtomicFile::discard()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    finished_ = false;
}

int syncDirectory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // EINVAL is the answer of a file system that cannot sync a directory, and it counts as
    // success.
    const int e = fsync(fd) != 0 && errno != EINVAL ? errno : 0;
    ::close(fd);
    return e;
}

int renameFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) != 0 ? errno : 0; }

int removeFile(const std::string& path) { return ::unlink(path.c_str()) != 0 ? errno : 0; }

int renameNoReplace(const std::string& from, const std::string& to)
{
#if defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two mean that the kernel or the file system lacks the flag, so the link() way is
    // tried. Any other error, EEXIST among them, is the answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // link() never replaces; between it and the unlink both names hold the file, which a
    // resumed run settles.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // When the old name cannot be removed, the new one is taken back, so that a failure leaves the
    // file under its old name alone.
    if (::unlink(from.c_str()) != 0) {
        const int e = errno;
        ::unlink(to.c_str());
        return e;
    }
    return 0;
}

int makeHardLink(const std::string& existing, const std::string& link)
{
    return ::link(existing.c_str(), link.c_str()) != 0 ? errno : 0;
}

// The target is stored as given and need not exist; a relative one counts from the directory of
// link, not from the working directory.
int makeSymbolicLink(const std::string& target, const std::string& link)
{
    return ::symlink(target.c_str(), link.c_str()) != 0 ? errno : 0;
}

int makeDirectory(const std::string& path, unsigned mode) { return ::mkdir(path.c_str(), mode_t(mode)) != 0 ? errno : 0; }

int createNewFile(const std::string& path, const std::string& text)
{
    // O_EXCL refuses a name that exists, so the unlink() after a failed write can remove only a
    // file made by this call.
    const int fd = aboveStandardStreams(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd < 0) return errno;
    int error = 0;
    if (writeAllAt(fd, text.data(), text.size(), 0, error) && fsync(fd) != 0) error = errno;
    ::close(fd);
    if (error) ::unlink(path.c_str());
    return error;
}

int copyFileNew(const std::string& from, const std::string& to)
{
    const int in = aboveStandardStreams(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in < 0) return errno;
    struct stat st;
    // fstat() leaves errno alone when it succeeds, so 0 here means the file was read but is not a
    // regular one, which is reported as EINVAL.
    errno = 0;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = errno ? errno : EINVAL;
        ::close(in);
        return e;
    }
    const int out = aboveStandardStreams(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return e;
    }
    int error = 0;
    std::vector<char> block(std::size_t(1) << 20);
    // Copies until a read returns 0 bytes and not up to st_size, so a file that grew in the
    // meantime is copied to its present end.
    for (std::uint64_t at = 0; !error;) {
        const ssize_t got = pread(in, block.data(), block.size(), off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        if (writeAllAt(out, block.data(), std::size_t(got), at, error)) at += std::uint64_t(got);
    }
    // The owner first: giving a file away clears its set-id bits, which the mode then restores.
    if (!error && fchown(out, st.st_uid, st.st_gid) != 0 && errno != EPERM) error = errno;
    if (!error && fchmod(out, st.st_mode & 07777) != 0) error = errno;
    // Set after the last write, because each write would move the modification time to now.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!error && futimens(out, times) != 0) error = errno;
    if (!error && fsync(out) != 0) error = errno;
    if (::close(out) != 0 && !error) error = errno;
    ::close(in);
    if (error) ::unlink(to.c_str());
    return error;
}

int setModeAndTime(const std::string& path, unsigned mode, std::int64_t mtimeNs)
{
    if (::chmod(path.c_str(), mode_t(mode)) != 0) return errno;
    struct timespec times[2];
    // UTIME_OMIT leaves the access time as it is.
    times[0].tv_sec = 0, times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(mtimeNs / 1000000000), times[1].tv_nsec = long(mtimeNs % 1000000000);
    // Division rounds towards zero, but tv_nsec must not be negative: for -1 ns it gives 0 s and
    // -1 ns, which becomes -1 s and 999999999 ns.
    if (times[1].tv_nsec < 0) times[1].tv_sec -= 1, times[1].tv_nsec += 1000000000;
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 ? errno : 0;
}

int resolvedPath(const std::string& path, std::string& resolved)
{
    // realpath() allocates the result, which is freed after the copy. It fails when any part of
    // the path does not exist.
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return errno;
    resolved = r;
    std::free(r);
    return 0;
}

unsigned userId() { return unsigned(::getuid()); }

bool isSticky(const FileStatus& status) { return (status.mode & S_ISVTX) != 0; }

int removeEmptyDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

// Creating or removing an entry needs both write and search permission on the directory. access()
// checks them for the real user, not the effective one.
int mayWriteIn(const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno; }

std::string removeLeftTemporaries(const std::string& target, const std::string& magic, int* removed)
{
    // An empty magic becomes an empty list, which turns the check of the content off.
    return removeLeftTemporaries(target, magic.empty() ? std::vector<std::string>() : std::vector<std::string>{magic},
                                 removed);
}

// Deletes temporaries that earlier runs left for this target. One goes only when its name passes
// the check digits, nobody holds its lock and, if magics are given, it is empty or starts with one
// of them. Text comes back only when the directory cannot be listed; a file that cannot be opened
// or removed is passed over and not counted.
std::string removeLeftTemporaries(const std::string& target, const std::vector<std::string>& magics, int* removed)
{
    if (removed) *removed = 0;
    const std::string dir = directoryOf(target), base = baseName(target);
    std::vector<DirectoryEntry> entries;
    if (const int e = listDirectory(dir, entries)) return errorText(e);
    for (const DirectoryEntry& entry : entries) {
        if (!isTemporaryOf(entry.name, base)) continue;
        const std::string path = dir + "/" + entry.name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // create() locks its temporary for as long as it is open, so getting the lock here means
        // that no writer has it open. It is kept until the close below, after the unlink.
        bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0;
        // Empty, it was killed before its first write and holds nothing of anyone's.
        if (ours && !magics.empty() && st.st_size > 0) {
            ours = false;
            for (const std::string& magic : magics) {
                std::string head(magic.size(), '\0');
                // A file shorter than the magic gives a short read and does not match.
                ours = ours || (pread(fd, &head[0], head.size(), 0) == ssize_t(head.size()) && head == magic);
            }
        }
        if (ours && ::unlink(path.c_str()) == 0 && removed) ++*removed;
        ::close(fd);
    }
    return {};
}

void* loadLibrary(const char* soname, std::string& error)
{
    // RTLD_NOW resolves the library's functions at once, so a missing one is an error here and not
    // a crash at its first call. RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        error = text ? text : std::string(soname) + ": cannot be loaded";
    }
    return handle;
}

// Null when the library has no such symbol, so the result needs a check before it is called.
void* librarySymbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace platform
