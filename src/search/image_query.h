#pragma once
// The descriptor of a query picture, made on the spot by the engine that made the index.

#include <cstdint>
#include <string>

#include "search/score.h"

namespace search {

// Describes the image file at path into levels; on failure error says why (without the path).
bool describeImageFile(const std::string& path, uint8_t (&levels)[kLevels], std::string& error);
// The same within a heap budget and a most number of pixels (a server's --memory, --max-pixels).
bool describeImageFileWithin(const std::string& path, uint8_t (&levels)[kLevels], std::string& error, uint64_t memory,
                             uint64_t maxPixels);

}  // namespace search
