#pragma once
// cedd-search's files behind one interface: metadata, directory listings, read-only maps,
// locks and files replaced whole. Built for POSIX (src/platform/posix/files.cpp); nothing
// above this folder includes a system header for them.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The system's text for an errno value, safe on any thread (strerror is not).
std::string errorText(int error);

}  // namespace platform
