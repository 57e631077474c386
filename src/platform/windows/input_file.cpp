#include <windows.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/windows/system_error.h"

namespace platform {

bool InputFile::open(const std::string& name)
{
    const DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error_ = EISDIR;
        return false;
    }
    // Others may go on writing, renaming or deleting the file while it is read, as on POSIX.
    const HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = errnoOf(GetLastError());
        return false;
    }
    LARGE_INTEGER size;
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;   // not a device or pipe named like an image
    if (!disk || !GetFileSizeEx(h, &size)) {
        error_ = disk ? errnoOf(GetLastError()) : 0;
        CloseHandle(h);
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    size_ = std::uint64_t(size.QuadPart);
    return true;
}

long long InputFile::readAt(void* dst, std::uint64_t bytes, std::uint64_t offset)
{
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    std::uint64_t done = 0;
    while (done < bytes) {
        // The offset goes with each read, so no shared file position is involved.
        OVERLAPPED at = {};
        const std::uint64_t from = offset + done;
        at.Offset = DWORD(from);
        at.OffsetHigh = DWORD(from >> 32);
        const DWORD chunk = DWORD(bytes - done > 0x40000000 ? 0x40000000 : bytes - done);
        DWORD got = 0;
        if (!ReadFile(h, static_cast<char*>(dst) + done, chunk, &got, &at)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            error_ = errnoOf(error);
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return (long long)done;
}

InputFile::~InputFile()
{
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace platform
