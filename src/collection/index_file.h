#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

// The index file of cedd-search: the descriptors of a collection, read by memory map.
//
// Layout, little-endian, every section starting on a 64-byte boundary, in the order of the
// header's table, none overlapping another, zero bytes between them and nothing after the last:
//   header (headerBytes(version): 156 bytes in version 1, 252 in version 2):
//     0   magic "CEDDIDX1"
//     8   uint32 format version (kFormatVersion; version 1 is still read)
//     12  uint32 engine version (kEngineVersion: the descriptor chain that made the levels)
//     16  uint64 entry count N
//     24  uint32 shard index I, 28 uint32 shard count (0/1 unsharded)
//     32  S x {uint64 offset, uint64 length, uint32 CRC-32C, uint32 reserved, zero}, S = sectionCount(version)
//     32 + 24 S   uint32 CRC-32C of the header bytes before it
//   Levels:  N x 144 bytes, one level (0..7) a byte, in entry order
//   Norms:   N x uint16, the sum of the squared levels of each entry
//   Entries: N x {uint64 file size, int64 modification time ns, uint32 width, uint32 height}
//   Paths:   string table of N paths, in byte order, unique, non-empty, without NUL
//   Roots:   string table of the walked roots, unique, non-empty, without NUL
// Version 2 adds, each its own section so that a scan of the levels never pages them in:
//   FileIds: N x {uint64 device, uint64 inode}, refreshed from the walk on every run
//   Hashes:  N x 16 bytes, XXH3-128 of every byte of the file (canonical, big-endian)
//   Layouts: N x 256 bytes, the mean red, green, blue, alpha of an 8 x 8 grid, row by row
//   Marks:   N x uint8, which of the three an entry holds (EntryExtra::kFileId, kHash, kLayout);
//            the bytes of a part it lacks are zero
// A string table is uint64 count C, C + 1 uint64 offsets (from the first byte after the
// offsets, non-decreasing, the last one the byte length), then the bytes.
// An imported entry has size, time, width and height 0 and none of version 2's parts; a walk
// never removes it. An entry of a version-1 index has none of them until an index run.
namespace collection {

constexpr int kLevelBytes = 144;
constexpr std::uint32_t kFormatVersion = 2;
constexpr std::uint32_t kEngineVersion = 1;

// The entries section as stored, kEntryInfoBytes per entry: where each field lies, for readers
// that view them in place.
constexpr std::size_t kEntryInfoBytes = 24;
constexpr std::size_t kEntrySizeAt = 0, kEntryMtimeAt = 8, kEntryWidthAt = 16, kEntryHeightAt = 20;

enum Section : int { kLevels, kNorms, kEntries, kPaths, kRoots, kFileIds, kHashes, kLayouts, kMarks, kSectionCount };
// The sections of each format version (the first ones of the list) and its header's size.
constexpr int sectionCount(std::uint32_t version) { return version == 1 ? kRoots + 1 : kSectionCount; }
constexpr std::size_t headerBytes(std::uint32_t version) { return 32 + 24 * std::size_t(sectionCount(version)) + 4; }
constexpr std::size_t kHeaderBytes = headerBytes(kFormatVersion);
constexpr std::size_t kShortestHeader = headerBytes(1);
constexpr int kHashBytes = 16;
constexpr int kLayoutBytes = 256;
constexpr int kLayoutGrid = 8;

struct EntryInfo {
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::uint32_t width = 0, height = 0;
    bool imported() const { return size == 0 && mtimeNs == 0 && width == 0 && height == 0; }
};

// What format version 2 keeps of an entry's file beside EntryInfo. `has` says which parts it
// holds; the others are zero. Imported entries and those carried from version 1 have none.
struct EntryExtra {
    enum : std::uint8_t { kFileId = 1, kHash = 2, kLayout = 4, kAll = 7 };
    std::uint8_t has = 0;
    std::uint64_t device = 0, inode = 0;
    std::uint8_t hash[kHashBytes] = {};       // XXH3-128, canonical (big-endian) bytes
    std::uint8_t layout[kLayoutBytes] = {};   // cell (row y, column x): RGBA at 4 (8 y + x)
};

// The sum of the squared levels: the norm kept beside each entry's levels.
std::uint16_t levelNorm(const std::uint8_t* levels);

// A read-only mapped index. open() makes the cheap checks (header, its CRC, every section
// inside the file, table sizes matching N); it never reads the sections' contents, so opening
// costs the same for ten entries or ten million. verify() reads and checks everything.
class IndexFile {
public:
    IndexFile() = default;
    ~IndexFile();
    IndexFile(IndexFile&& other) noexcept;
    IndexFile& operator=(IndexFile&& other) noexcept;
    IndexFile(const IndexFile&) = delete;
    IndexFile& operator=(const IndexFile&) = delete;

    // On failure error is one sentence saying why (without the path), and the object is empty.
    bool open(const std::string& path, std::string& error);
    // The same checks on bytes already in memory (they must outlive the object): the fuzz
    // target and tests use it.
    bool openBytes(const unsigned char* data, std::size_t size, std::string& error);
    void close();

    std::uint64_t count() const { return count_; }
    // 144 levels of entry i; all entries' levels are contiguous from levels(0).
    const std::uint8_t* levels(std::uint64_t i) const { return levels_ + i * kLevelBytes; }
    std::uint16_t norm(std::uint64_t i) const;
    EntryInfo entry(std::uint64_t i) const;
    std::uint32_t formatVersion() const { return formatVersion_; }
    // The parts of version 2 (zeros and has 0 in a version-1 index).
    EntryExtra extra(std::uint64_t i) const;
    std::uint8_t has(std::uint64_t i) const { return marks_ ? marks_[i] : 0; }
    // Device and inode (zeros where the entry has none), without the rest of extra().
    std::uint64_t device(std::uint64_t i) const;
    std::uint64_t inode(std::uint64_t i) const;
    // Null when the index has no such section (version 1).
    const std::uint8_t* hash(std::uint64_t i) const { return hashes_ ? hashes_ + i * kHashBytes : nullptr; }
    const std::uint8_t* layout(std::uint64_t i) const { return layouts_ ? layouts_ + i * kLayoutBytes : nullptr; }
    // The N entry records, kEntryInfoBytes each, little-endian, where they are mapped.
    const unsigned char* entryInfos() const { return entries_; }
    // Empty for an entry whose offsets are damaged (open() does not read them; verify() does).
    std::string_view path(std::uint64_t i) const { return tableString(paths_, i); }
    std::uint64_t rootCount() const { return roots_.count; }
    std::string_view root(std::uint64_t i) const { return tableString(roots_, i); }
    std::uint32_t shardIndex() const { return shardIndex_; }
    std::uint32_t shardCount() const { return shardCount_; }
    std::uint32_t engineVersion() const { return engineVersion_; }
    // True when the contents are a read-only mapping of the file (open()), false for bytes
    // given to openBytes().
    bool mapped() const { return mapping_ != nullptr; }

    // Every rule of the format: sections in the header's order without overlap, zero padding and
    // reserved fields, nothing after the last section, every section's CRC, string tables well
    // formed, levels 0..7, norms matching the levels, paths non-empty, without NUL, in byte
    // order and unique, roots non-empty, without NUL and unique. On failure error says what is
    // wrong: the first rule broken, in that order, and the first entry that breaks it. On up to
    // `threads` threads (0: every usable core), with the same answer on any number.
    bool verify(std::string& error, int threads = 0) const;

    // Section s as mapped, with the CRC-32C the header gives it and its name: for a reader that
    // checks the sections it copies while it copies them (export) instead of verify() first.
    struct SectionView {
        const unsigned char* data = nullptr;
        std::uint64_t length = 0;
        std::uint32_t crc = 0;
        const char* name = "";
    };
    SectionView section(Section s) const;

private:
    struct Table {
        std::uint64_t count = 0, bytes = 0;
        const unsigned char* offsets = nullptr;   // count + 1 little-endian uint64
        const unsigned char* data = nullptr;
    };
    static std::string_view tableString(const Table& t, std::uint64_t i);

    const unsigned char* base_ = nullptr;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;   // non-null when this object owns a mapping of size_ bytes
    std::uint64_t count_ = 0;
    std::uint32_t shardIndex_ = 0, shardCount_ = 1, engineVersion_ = 0, formatVersion_ = 0;
    std::uint64_t sectionOffset_[kSectionCount] = {}, sectionLength_[kSectionCount] = {};
    std::uint32_t sectionCrc_[kSectionCount] = {};
    const std::uint8_t* levels_ = nullptr;
    const unsigned char* norms_ = nullptr;
    const unsigned char* entries_ = nullptr;
    const unsigned char* fileIds_ = nullptr;
    const std::uint8_t* hashes_ = nullptr;
    const std::uint8_t* layouts_ = nullptr;
    const std::uint8_t* marks_ = nullptr;
    Table paths_, roots_;
};

// One entry as a writer holds it.
struct IndexEntry {
    std::string path;
    std::uint8_t levels[kLevelBytes] = {};
    EntryInfo info;
    EntryExtra extra;
};

// Every per-entry field of the format in force (path, levels, EntryInfo, EntryExtra), in one
// record: what a journal of described entries keeps, written and read here so that it follows
// every change of the format. kEntryRecordBytes fixed bytes, then the path's bytes.
constexpr std::size_t kEntryRecordBytes = 8 + kLevelBytes + 24 + 1 + 16 + kHashBytes + kLayoutBytes;
void appendEntryRecord(std::string& out, const IndexEntry& entry);
// False when the bytes are not one whole record (too short, unknown marks, nonzero bytes of a
// part the marks say is absent, a level above 7); entry is then unspecified.
bool readEntryRecord(const unsigned char* data, std::size_t size, IndexEntry& entry);

struct IndexContents {
    std::vector<IndexEntry> entries;   // any order: the writer sorts them by path
    std::vector<std::string> roots;
    std::uint32_t shardIndex = 0, shardCount = 1;
};

// False, with the reason in error, when another version of the descriptor chain made the
// index's levels: a run of this one must not add its levels to them, nor stamp them as its own.
bool sameEngine(const IndexFile& index, std::string& error);

// Empty when this program's descriptor chain made the index's levels, else "levels made by
// engine version V, this program makes W": commands that compare stored levels with each
// other say it once and go on; one that describes a picture to compare with them refuses.
std::string otherEngine(const IndexFile& index);

// Copies every entry and the metadata of an open index into contents (entries in index order).
void readContents(const IndexFile& index, IndexContents& contents);

// Reads the whole index at path into contents, after verify(): a command that rewrites an
// index never carries damage over. A path that does not exist gives empty contents and sets
// missing. On failure error says why (without the path).
bool loadIndex(const std::string& path, IndexContents& contents, bool& missing, std::string& error);

// Writes contents to path atomically: a temporary file in the same directory, written whole,
// fsync'ed, renamed over path, and the directory fsync'ed; an interrupted or failed write leaves
// whatever was at path before. Sorts the entries by path; two entries with one path are refused.
// On failure error says why. A path that is a symbolic link stays one: the file it leads to is
// replaced (and IndexLock locks beside that file), unless the link is another user's (see
// platform::mayFollowLink), which is refused. note, when given, receives what could not be
// done beyond the rename (a directory that could not be synced), "" when nothing.
bool writeIndex(const std::string& path, IndexContents& contents, std::string& error, std::string* note = nullptr);

// Where the streaming writeIndex takes entry k from, for writers that do not hold their entries
// (merge reads them from mapped inputs). Entries must come in byte order of their paths, unique.
class EntrySource {
public:
    virtual ~EntrySource() = default;
    virtual std::uint64_t count() const = 0;
    virtual std::string_view path(std::uint64_t k) const = 0;
    virtual const std::uint8_t* levels(std::uint64_t k) const = 0;
    virtual EntryInfo info(std::uint64_t k) const = 0;
    virtual EntryExtra extra(std::uint64_t) const { return {}; }
};

// writeIndex with the entries taken from a source, written the same way (entries out of order
// or repeated are refused).
bool writeIndex(const std::string& path, const EntrySource& entries, const std::vector<std::string>& roots,
                std::uint32_t shardIndex, std::uint32_t shardCount, std::string& error, std::string* note = nullptr);

// What the sorted runs an import spills beside the index start with. They are temporaries of
// the index (its AtomicFile names), gone as soon as they are mapped back.
constexpr char kSpillMagic[8] = {'C', 'E', 'D', 'D', 'R', 'U', 'N', '1'};

// Removes what writeIndex and an import's spill leave of a run that was killed while writing:
// only their own temporaries (INDEX.cedd-partial-STAMP, no live writer, the index magic or
// kSpillMagic first). Returns why the directory could not be searched for them ("" when it
// could).
std::string removeStaleTemporaries(const std::string& path);

// Before the work: false with the reason when writeIndex could not replace path (a directory
// where no file can be made, a link it may not follow), checked by making and removing one of
// its temporaries.
bool checkCanReplace(const std::string& path, std::string& error);


// CRC-32C (Castagnoli), as kept for the header and each section.
std::uint32_t crc32c(const void* data, std::size_t bytes, std::uint32_t crc = 0);
// The CRC-32C of bytes A then B from crcA = crc32c(A), crcB = crc32c(B) and B's length.
std::uint32_t crc32cCombine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t bytesB);

// An exclusive advisory lock on INDEX + ".lock", held while the object lives, so that two runs
// that write one index never overlap. The lock file stays behind (removing it would race);
// the lock itself ends with the process however it ends.
class IndexLock {
public:
    enum class Result { Locked, Busy, Failed };
    Result acquire(const std::string& indexPath, std::string& error);

private:
    platform::FileLock lock_;
};

}  // namespace collection
