// The process on Windows: standard handles, the directory search, cores and resources.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/windows/system_error.h"

// Last: it marks the unbounded string functions deprecated.
#include <strsafe.h>

namespace platform {

const char* const kPathSeparator = "\\";

void prepareProcess(ClosedOutput)
{
    // A program started without a standard handle gets the null device there, so console text
    // is dropped instead of failing (the descriptor file is a handle of its own and cannot take
    // the place of the console here). The C runtime has already marked such a stream as having
    // no descriptor (-2), and its freopen refuses that stream: the null device goes onto the
    // stream's own descriptor number instead, and the stream is pointed back at it.
    const struct { DWORD id; int fd; FILE* stream; int mode; } kStreams[] = {
        {STD_INPUT_HANDLE, 0, stdin, _O_RDONLY}, {STD_OUTPUT_HANDLE, 1, stdout, _O_WRONLY},
        {STD_ERROR_HANDLE, 2, stderr, _O_WRONLY}};
    for (const auto& s : kStreams) {
        const HANDLE h = GetStdHandle(s.id);
        if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
        const int nul = _open("NUL", s.mode | _O_BINARY);
        if (nul < 0) continue;
        if (nul != s.fd) {
            _dup2(nul, s.fd);
            _close(nul);
        }
        SetStdHandle(s.id, reinterpret_cast<HANDLE>(_get_osfhandle(s.fd)));
        s.stream->_file = s.fd;   // msvcrt's FILE, as MinGW-w64 builds against it
        std::clearerr(s.stream);
    }
    // An image on a drive without a medium fails like any unreadable file instead of waiting
    // for somebody to answer a dialog box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

bool searchImages(const std::string& dir, std::vector<std::string>& names, std::string& reason)
{
    // The pattern in the classic fixed buffer: the directory as typed, a backslash, *.bmp.
    char pattern[MAX_PATH];
    HRESULT built = dir.empty() ? StringCchCopyA(pattern, MAX_PATH, "*.bmp") : StringCchCopyA(pattern, MAX_PATH, dir.c_str());
    if (SUCCEEDED(built) && !dir.empty()) built = StringCchCatA(pattern, MAX_PATH, "\\*.bmp");
    if (FAILED(built)) {
        reason = "the search pattern (the path and \\*.bmp) is longer than " + std::to_string(MAX_PATH - 1) + " bytes";
        return false;
    }
    names.clear();
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return true;   // no match in dir
        reason = systemErrorText(error);
        return false;
    }
    do {
        names.emplace_back(found.cFileName);
    } while (FindNextFileA(search, &found));
    const DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        reason = systemErrorText(error);
        return false;
    }
    return true;
}

void sortImageNames(std::vector<std::string>& names)
{
    // NTFS keeps names in the order of their upper-cased UTF-16 code units; names the same but
    // for case (possible under Wine on a case-sensitive file system) keep byte order.
    struct Keyed {
        std::wstring wide;
        std::string name;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(names.size());
    for (std::string& name : names) {
        std::wstring wide(name.size(), L'\0');
        const int n = MultiByteToWideChar(CP_ACP, 0, name.data(), int(name.size()), wide.data(), int(wide.size()));
        wide.resize(std::size_t(n > 0 ? n : 0));
        keyed.push_back({std::move(wide), std::move(name)});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        const int c = CompareStringOrdinal(a.wide.c_str(), int(a.wide.size()), b.wide.c_str(), int(b.wide.size()), TRUE);
        if (c != CSTR_EQUAL) return c == CSTR_LESS_THAN;
        return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].name);
}

int usableCores()
{
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
    int n = 0;
    for (; process; process &= process - 1) ++n;
    return n > 0 ? n : 1;
}

// Files are opened as handles, of which a process may have millions: no limit to plan for.
int spareDescriptors() { return INT_MAX; }

namespace {
std::atomic<int>* stopRequest = nullptr;
void (*eraseScreen)() = nullptr;

extern "C" void onStopSignal(int sig)
{
    if (stopRequest && stopRequest->load() == 0) {
        stopRequest->store(128 + sig);
        std::signal(sig, onStopSignal);   // the C runtime resets a handler before calling it
        return;
    }
    if (eraseScreen) eraseScreen();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}
}  // namespace

void handleStopSignals(std::atomic<int>* stop, void (*erase)())
{
    stopRequest = stop;
    eraseScreen = erase;
    for (const int sig : {SIGINT, SIGTERM, SIGBREAK}) std::signal(sig, onStopSignal);
}

void writeErrorNow(const char* text, std::size_t bytes)
{
    while (bytes > 0) {
        const int w = _write(2, text, unsigned(bytes));
        if (w <= 0) return;
        text += w, bytes -= std::size_t(w);
    }
}

std::size_t pathLimit() { return std::size_t(MAX_PATH) - 1; }

bool isResourceShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace platform
