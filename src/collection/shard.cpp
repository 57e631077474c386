/*
 * Hashes entry paths and reads the "I/N" text that says which share of them a machine takes.
 */
#include "collection/shard.h"

namespace collection {

std::uint64_t fnv1a64(std::string_view text)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    // Unsigned, so that byte 0xE9 enters as 233 where char is signed too; otherwise machines could
    // disagree on a file's shard.
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3u;
    }
    return hash;
}

namespace {
bool parseCount(std::string_view digits, std::uint64_t& value)
{
    // Ten digits make at most 9999999999, so value cannot wrap before the 32-bit check at the end.
    if (digits.empty() || digits.size() > 10) return false;
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + std::uint64_t(c - '0');
    }
    return value <= 0xffffffffu;
}
}  // namespace

bool parseShard(std::string_view text, Shard& shard)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    std::uint64_t index = 0, count = 0;
    if (!parseCount(text.substr(0, slash), index) || !parseCount(text.substr(slash + 1), count))
        return false;
    // Refuses "0/0" and "3/3"; shard is written only after this.
    if (count == 0 || index >= count) return false;
    shard.index = std::uint32_t(index);
    shard.count = std::uint32_t(count);
    return true;
}

}  // namespace collection
