/*
 * Wraps one C stream and keeps the system's reason for a failure; write needs a successful open
 * first.
 */
#include "driver/descriptor_file.h"

#include <cerrno>
#include <cstring>

bool DescriptorFile::open()
{
    file_ = std::fopen(kName, "w");
    if (!file_) reason_ = std::strerror(errno);
    return file_ != nullptr;
}

bool DescriptorFile::write(const std::string& text)
{
    // Cleared so that a stale error is not reported; EIO stands in when the failing call sets
    // none.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
        reason_ = std::strerror(errno ? errno : EIO);
        return false;
    }
    return true;
}

void DescriptorFile::close()
{
    if (file_) std::fclose(file_);
    // Makes a second close, such as the destructor's, do nothing.
    file_ = nullptr;
}
