#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/system_error.h"

namespace platform {

namespace {

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool seek(HANDLE h, std::uint64_t offset)
{
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
}

bool cutAt(HANDLE h, std::uint64_t offset) { return seek(h, offset) && SetEndOfFile(h) != 0; }

}  // namespace

LineFile::Open LineFile::open(const char* name)
{
    close();
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        reason_ = "Is a directory";
        return Open::Failed;
    }
    // Readers may look at the file while the run writes it; a second writer is refused by the
    // share mode, which holds until the handle is closed. OPEN_ALWAYS: created when missing,
    // never emptied here, so a run that cannot proceed leaves an earlier run's file whole.
    const HANDLE h = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
        reason_ = busy ? "another run is writing it" : systemErrorText(error);
        return busy ? Open::Busy : Open::Failed;
    }
    LARGE_INTEGER size;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) {
        reason_ = "not a regular file";
        CloseHandle(h);
        return Open::Failed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    size_ = std::uint64_t(size.QuadPart);
    return Open::Ok;
}

bool LineFile::truncate()
{
    if (!cutAt(asHandle(handle_), 0)) {
        reason_ = systemErrorText(GetLastError());
        return false;
    }
    size_ = 0;
    return true;
}

bool LineFile::write(const std::string& text)
{
    // A text file of this platform: every line end is CR LF.
    std::string bytes;
    bytes.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    const HANDLE h = asHandle(handle_);
    std::size_t done = 0;
    bool ok = seek(h, size_);
    while (ok && done < bytes.size()) {
        const DWORD chunk = DWORD(bytes.size() - done > 0x40000000 ? 0x40000000 : bytes.size() - done);
        DWORD n = 0;
        ok = WriteFile(h, bytes.data() + done, chunk, &n, nullptr) != 0 && n > 0;
        done += n;
    }
    if (!ok) {
        const DWORD error = GetLastError();
        reason_ = systemErrorText(error ? error : ERROR_WRITE_FAULT);
        // Never leave part of a line behind (a full disk, a quota).
        if (done > 0 && !cutAt(h, size_)) reason_ += " (and the part of a line written could not be removed)";
        return false;
    }
    size_ += done;
    return true;
}

void LineFile::close()
{
    if (handle_ != -1) CloseHandle(asHandle(handle_));   // also ends the share-mode lock
    handle_ = -1;
}

}  // namespace platform
