#pragma once
// The descriptor of a query picture, made on the spot by the engine that made the index.

#include <cstdint>
#include <string>

#include "search/score.h"

namespace search {

// Describes the image file at path into levels, its decoding held to memory bytes; on failure
// error says why (without the path).
bool describeImageFile(const std::string& path, uint8_t (&levels)[kLevels], uint64_t memory, std::string& error);
// The same with a most number of pixels too (a server's --max-pixels); memory is the share of
// --memory that budgetName names, for a refusal.
bool describeImageFileWithin(const std::string& path, uint8_t (&levels)[kLevels], std::string& error, uint64_t memory,
                             uint64_t maxPixels, const char* budgetName);

}  // namespace search
