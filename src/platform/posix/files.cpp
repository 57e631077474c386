#include "platform/files.h"

#include <cstring>

namespace platform {

namespace {
// strerror_r comes in two forms: GNU's returns the text, POSIX's fills the buffer.
[[maybe_unused]] const char* pickText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* pickText(int status, const char* buffer) { return status == 0 ? buffer : "unknown error"; }
}  // namespace

std::string errorText(int error)
{
    char buffer[128];
    buffer[0] = '\0';
    return pickText(strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace platform
