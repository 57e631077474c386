#pragma once
#include <string>

namespace platform {

// The system's text for a Windows error code (GetLastError), one line without the final
// period and line end, so it reads like the POSIX build's "PATH: REASON" lines.
std::string systemErrorText(unsigned long code);

// The errno value closest to a Windows error code, for what the rest of the program judges
// by errno (a missing file, a shortage of handles or memory); EIO for anything else.
int errnoOf(unsigned long code);

}  // namespace platform
