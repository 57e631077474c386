// libFuzzer target for the index loader: arbitrary bytes as an index file. Whatever open()
// accepts must be safe to read entry by entry without verify() (queries do just that), and
// whatever verify() accepts must hold every promise of the format. Each input is tried as it
// is and once more with its CRCs made right, so that mutations reach the checks behind them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collection/index_file.h"
#include "fuzz_check.h"

namespace {

std::uint64_t get64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | p[b];
    return v;
}
void set32(std::uint8_t* p, std::uint32_t v)
{
    for (int b = 0; b < 4; ++b) p[b] = std::uint8_t(v >> (8 * b));
}

// The header layout as the format states it: section records of {offset, length, CRC} from
// byte 32, 24 bytes each, as many as the version has; the header's CRC after them, over the
// bytes before it.
void fixCrcs(std::vector<std::uint8_t>& bytes)
{
    using namespace collection;
    if (bytes.size() < kShortestHeader) return;
    const std::uint32_t version = std::uint32_t(get64(&bytes[8]) & 0xffffffffu);
    if (version != 1 && version != 2) return;
    if (bytes.size() < headerBytes(version)) return;
    for (int s = 0; s < sectionCount(version); ++s) {
        std::uint8_t* record = &bytes[32 + 24 * s];
        const std::uint64_t offset = get64(record), length = get64(record + 8);
        if (offset <= bytes.size() && length <= bytes.size() - offset)
            set32(record + 16, crc32c(bytes.data() + offset, length));
    }
    const std::size_t crcAt = headerBytes(version) - 4;
    set32(&bytes[crcAt], crc32c(bytes.data(), crcAt));
}

int check(const std::uint8_t* data, std::size_t size)
{
    using namespace collection;
    IndexFile index;
    std::string error;
    if (!index.openBytes(data, size, error)) {
        CHECK(!error.empty());
        CHECK(index.count() == 0);
        return 0;
    }
    CHECK(index.shardIndex() < index.shardCount());
    // Every accessor stays inside the bytes, damaged sections or not.
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < index.count(); ++i) {
        const std::uint8_t* levels = index.levels(i);
        sum += levels[0] + levels[kLevelBytes - 1] + index.norm(i);
        const EntryInfo e = index.entry(i);
        sum += e.size + e.width;
        const EntryExtra x = index.extra(i);
        sum += x.has + x.device + x.hash[15] + x.layout[255];
        for (const char c : index.path(i)) sum += std::uint8_t(c);
    }
    for (std::uint64_t r = 0; r < index.rootCount(); ++r) sum += index.root(r).size();
    if (!index.verify(error)) {
        CHECK(!error.empty());
        return int(sum & 0);
    }
    for (std::uint64_t i = 0; i < index.count(); ++i) {
        for (int b = 0; b < kLevelBytes; ++b) CHECK(index.levels(i)[b] <= 7);
        CHECK(index.norm(i) == levelNorm(index.levels(i)));
        CHECK(!index.path(i).empty());
        CHECK(index.path(i).find('\0') == std::string_view::npos);
        if (i) CHECK(index.path(i - 1) < index.path(i));
    }
    // The layout: sections in the table's order, zeros in every gap and reserved field, and
    // nothing after the last section.
    std::uint64_t end = headerBytes(index.formatVersion());
    for (int s = 0; s < sectionCount(index.formatVersion()); ++s) {
        const std::uint8_t* record = data + 32 + 24 * s;
        CHECK(get64(record) >= end);
        for (std::uint64_t b = end; b < get64(record); ++b) CHECK(data[b] == 0);
        for (int b = 20; b < 24; ++b) CHECK(record[b] == 0);
        end = get64(record) + get64(record + 8);
    }
    CHECK(end == size);
    std::set<std::string_view> roots;
    for (std::uint64_t r = 0; r < index.rootCount(); ++r) {
        CHECK(!index.root(r).empty());
        CHECK(index.root(r).find('\0') == std::string_view::npos);
        CHECK(roots.insert(index.root(r)).second);
    }
    IndexContents contents;
    readContents(index, contents);
    CHECK(contents.entries.size() == index.count());
    // Whatever verify() accepts goes through a journal record and back unchanged.
    for (const IndexEntry& e : contents.entries) {
        std::string record;
        appendEntryRecord(record, e);
        IndexEntry back;
        CHECK(readEntryRecord(reinterpret_cast<const unsigned char*>(record.data()), record.size(), back));
        CHECK(back.path == e.path && back.extra.has == e.extra.has && back.extra.inode == e.extra.inode);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check(data, size);
    std::vector<std::uint8_t> fixed(data, data + size);
    fixCrcs(fixed);
    check(fixed.data(), fixed.size());
    return 0;
}
