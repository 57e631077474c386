#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/platform.h"

namespace platform {

namespace {
// One arena besides the main heap: each further one reserves 64 MB of address space, which a
// capped address space (ulimit -v) cannot give to a dozen threads.
constexpr int kMallocArenas = 2;
}  // namespace

void prepareProcess(ClosedOutput closedOutput)
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const bool readOnly = fd == 0 || (fd == 1 && closedOutput == ClosedOutput::Fail);
            // The lowest free descriptor, so this one (the lower ones are open by now).
            const int opened = open("/dev/null", readOnly ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) close(opened);
        }
    // The console is a report, the descriptor file the product: a reader that went away or a
    // file size limit is seen as a failed write and handled, never a killed process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

namespace {

int* watchedError = nullptr;

// Every byte to standard output, or the first failure kept.
ssize_t writeWatched(void*, const char* bytes, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (*watchedError == 0) *watchedError = n < 0 ? errno : EIO;
            return done > 0 ? ssize_t(done) : -1;
        }
        done += size_t(n);
    }
    return ssize_t(done);
}

}  // namespace

std::FILE* openWatchedOutput(int* error)
{
    watchedError = error;
    *error = 0;
    std::FILE* stream = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, writeWatched, nullptr, nullptr});
    // As stdio buffers standard output: by lines on a terminal, else in blocks.
    if (stream && isatty(STDOUT_FILENO)) setvbuf(stream, nullptr, _IOLBF, 0);
    return stream;
}

const char* const kPathSeparator = "/";

bool searchImages(const std::string& dir, std::vector<std::string>& names, std::string& reason)
{
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) {
        reason = std::strerror(errno);
        return false;
    }
    names.clear();
    errno = 0;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    const int error = errno;
    closedir(d);
    if (error) {
        reason = std::strerror(error);
        return false;
    }
    return true;
}

void sortImageNames(std::vector<std::string>& names)
{
    // Byte order, whatever the locale.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
}

int usableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

int spareDescriptors()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
        return INT_MAX;
    // A new descriptor takes the lowest free number below the limit: count the numbers in use
    // there (an inherited descriptor above the limit takes no room).
    const int max = int(limit.rlim_cur);
    int open = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const long fd = std::strtol(e->d_name, nullptr, 10);
            open += fd != own && fd < max;
        }
        closedir(d);
    } else {
        for (int fd = 0; fd < max && fd < 65536; ++fd) open += fcntl(fd, F_GETFD) >= 0;
    }
    return max > open ? max - open : 0;
}

namespace {
std::atomic<int>* stopRequest = nullptr;
void (*eraseScreen)() = nullptr;

extern "C" void onStopSignal(int sig)
{
    if (stopRequest && stopRequest->load() == 0) {
        stopRequest->store(128 + sig);
        return;
    }
    if (eraseScreen) eraseScreen();
    signal(sig, SIG_DFL);
    raise(sig);
}
}  // namespace

void handleStopSignals(std::atomic<int>* stop, void (*erase)())
{
    stopRequest = stop;
    eraseScreen = erase;
    for (const int sig : {SIGINT, SIGTERM}) {
        struct sigaction on = {};
        on.sa_handler = onStopSignal;
        sigemptyset(&on.sa_mask);
        sigaction(sig, &on, nullptr);
    }
}

void writeErrorNow(const char* text, std::size_t bytes)
{
    while (bytes > 0) {
        const ssize_t w = write(STDERR_FILENO, text, bytes);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w, bytes -= std::size_t(w);
    }
}

std::size_t pathLimit() { return std::size_t(PATH_MAX) - 1; }

bool isResourceShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

bool randomBytes(void* out, std::size_t bytes, std::string& reason)
{
    auto* p = static_cast<unsigned char*>(out);
    while (bytes > 0) {
        const ssize_t got = getrandom(p, bytes, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            reason = errorText(errno);
            return false;
        }
        p += got;
        bytes -= std::size_t(got);
    }
    return true;
}

}  // namespace platform
