#pragma once
#include <cstdint>

namespace platform {

// Reads up to bytes at offset of the descriptor fd, through interruptions and short reads:
// how many arrived (fewer only at the end of the file), or -1 with the errno value in error.
long long readFully(int fd, void* dst, std::uint64_t bytes, std::uint64_t offset, int& error);

}  // namespace platform
