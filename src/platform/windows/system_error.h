#pragma once
#include <string>

namespace platform {

// The system's text for a Windows error code (GetLastError), one line without the final
// period and line end, so it reads like the POSIX build's "PATH: REASON" lines.
std::string systemErrorText(unsigned long code);

}  // namespace platform
