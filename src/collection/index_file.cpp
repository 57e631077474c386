/*
 * Reads, checks and writes the little-endian index file: a checksummed header with a section
 * table, then aligned sections holding each entry's data in path order, the paths and the walked
 * roots. Opening maps the file, checks the header and section bounds, and keeps pointers into the
 * mapped bytes that the accessors decode on demand. The full pass over checksums, paths, levels
 * and marks is a separate step, which loading runs before it copies entries out. Writing streams
 * the sections to a temporary file, fills in the header last and then commits, so the old index
 * stays until the new one is complete. The entry records near the end are a second, unaligned
 * encoding of the same entry data, which carries its path with it.
 */
#include "collection/index_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/platform.h"

namespace collection {

namespace {

// These bytes are tested in three places: when an index is opened, before a file is replaced by an
// index, and when left temporaries are recognised. The writer therefore puts them down before
// anything else.
constexpr char kMagic[8] = {'C', 'E', 'D', 'D', 'I', 'D', 'X', '1'};
// The header holds the magic at 0, format version at 8, engine version at 12, entry count at 16,
// shard index at 24 and shard count at 28. From 32 on comes one 24-byte record per section:
// offset, length, CRC and a reserved field of four zero bytes.
constexpr std::size_t kSectionTable = 32, kSectionRecord = 24;
constexpr std::size_t kEntryBytes = kEntryInfoBytes, kFileIdBytes = 16;
// Sections start at multiples of this; SectionWriter::pad makes it so and openBytes refuses
// anything else.
constexpr std::size_t kAlign = 64;
// Indexed by Section, as is the size table below, so both must keep the order of that enumeration.
// The names show up in the messages for damaged sections.
constexpr char kSectionName[kSectionCount][8] = {"levels", "norms",  "entries", "paths", "roots",
                                                 "fileids", "hashes", "layouts", "marks"};
// Bytes per entry of each fixed-size section (0: a string table).
constexpr std::size_t kRecordBytes[kSectionCount] = {kLevelBytes, 2, kEntryBytes, 0, 0,
                                                     kFileIdBytes, kHashBytes, kLayoutBytes, 1};
// The header's checksum is its last four bytes and covers all the header bytes before them.
constexpr std::size_t headerCrcAt(std::uint32_t version) { return headerBytes(version) - 4; }

// Numbers are put together byte by byte, low byte first, so the host's byte order and the
// alignment of p do not matter.
std::uint16_t get16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t get32(const unsigned char* p)
{
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t get64(const unsigned char* p) { return get32(p) | std::uint64_t(get32(p + 4)) << 32; }

// Low byte first, to match get16: 0x1234 is appended as 34 12. The wider writers are built from
// this one and so keep the same order.
void put16(std::string& out, std::uint16_t v) { out.push_back(char(v)), out.push_back(char(v >> 8)); }
void put32(std::string& out, std::uint32_t v) { put16(out, std::uint16_t(v)), put16(out, std::uint16_t(v >> 16)); }
void put64(std::string& out, std::uint64_t v) { put32(out, std::uint32_t(v)), put32(out, std::uint32_t(v >> 32)); }
// Overwrites four bytes in place and does not grow the string, so out must already reach at + 4.
void set32(std::string& out, std::size_t at, std::uint32_t v)
{
    for (int b = 0; b < 4; ++b) out[at + b] = char(v >> (8 * b));
}
void set64(std::string& out, std::size_t at, std::uint64_t v)
{
    set32(out, at, std::uint32_t(v)), set32(out, at + 4, std::uint32_t(v >> 32));
}

// Tables for taking eight bytes per step. t[0] is the usual one-byte table; t[s][i] is what byte i
// contributes once s zero bytes have followed it, built by pushing t[s - 1][i] through one more
// zero byte.
struct CrcTable {
    std::uint32_t t[8][256];
    CrcTable()
    {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
};
const CrcTable& crcTable()
{
    // A function-local static is initialised once even when several threads arrive together, which
    // matters because verify computes CRCs on several threads.
    static const CrcTable table;
    return table;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The attribute allows SSE4.2 in this function alone, so the rest of the program still runs on
// processors without it. Call it only after hasCrcInstruction() has said yes. c is the inverted
// running state, as in crcSoftware; crc32c does the inverting.
__attribute__((target("sse4.2"))) std::uint32_t crcHardware(const unsigned char* p, std::size_t n, std::uint32_t c)
{
    std::uint64_t c64 = c;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t v;
        // memcpy because p may be unaligned. Loading in host order is right here, since x86-64 is
        // little-endian.
        std::memcpy(&v, p, 8);
        c64 = __builtin_ia32_crc32di(c64, v);
    }
    c = std::uint32_t(c64);
    for (; n; ++p, --n) c = __builtin_ia32_crc32qi(c, *p);
    return c;
}
bool hasCrcInstruction()
{
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}
#endif

// Gives the same result as crcHardware for the same state, so a file written on one machine
// verifies on another.
std::uint32_t crcSoftware(const unsigned char* p, std::size_t n, std::uint32_t c)
{
    const auto& t = crcTable().t;
    for (; n >= 8; p += 8, n -= 8) {
        // The state is folded into the first four bytes only. The first byte still has seven
        // behind it in this step and so uses t[7]; the eighth has none and uses t[0].
        const std::uint32_t lo = c ^ get32(p), hi = get32(p + 4);
        c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
            t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    }
    for (; n; ++p, --n) c = (c >> 8) ^ t[0][(c ^ *p) & 0xff];
    return c;
}

}  // namespace

// Calls can be chained: the inversion on entry undoes the one on the previous return, so crc32c(B,
// n, crc32c(A, m, 0)) is the CRC of A followed by B. SectionWriter::add depends on this to
// checksum a section piece by piece.
std::uint32_t crc32c(const void* data, std::size_t bytes, std::uint32_t crc)
{
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (hasCrcInstruction()) return ~crcHardware(p, bytes, crc);
#endif
    return ~crcSoftware(p, bytes, crc);
}

namespace {

constexpr std::uint32_t kCrcPolynomial = 0x82F63B78u;   // reflected, as the table above

// a times b modulo the polynomial, both reflected (x^0 the top bit); a is not zero.
std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b)
{
    // Walks a's bits from x^0 upwards, multiplying b by x at each step and adding it in where a
    // has the bit. The exit is reached at a's last set bit, which is why a zero a is not allowed.
    std::uint32_t m = 1u << 31, product = 0;
    for (;;) {
        if (a & m) {
            product ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = b & 1 ? (b >> 1) ^ kCrcPolynomial : b >> 1;
    }
    return product;
}

}  // namespace

// Joins two finished CRCs without reading the data again. The inversions inside crc32c cancel out,
// so the returned values can be used as they are. With bytesB 0 and crcB 0 the result is crcA.
std::uint32_t crc32cCombine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t bytesB)
{
    // The CRC of A then B is A's moved on by B's 8 * bytesB bits of zeros, plus B's own: x^(8
    // bytesB) from the squares x^(2^k), one factor per set bit of 8 bytesB.
    static const auto powers = [] {
        std::array<std::uint32_t, 64> p{};
        p[0] = 1u << 30;   // x^1
        // Squaring x^(2^(k-1)) gives x^(2^k), so each entry follows from the one before.
        for (std::size_t k = 1; k < p.size(); ++k) p[k] = multiplyModP(p[k - 1], p[k - 1]);
        return p;
    }();
    std::uint32_t shift = 1u << 31;   // x^0
    // k starts at 3 because a byte is 2^3 bits. For bytesB = 5, binary 101, the factors are
    // powers[3] and powers[5]: x^8 times x^32 is x^40, the forty zero bits of five bytes.
    for (unsigned k = 3; bytesB; bytesB >>= 1, ++k)
        if (bytesB & 1) shift = multiplyModP(powers[k % 64], shift);
    return multiplyModP(shift, crcA) ^ crcB;
}

// The sum of the squared levels. A level is at most 7, so a square is at most 49 and the sum fits
// 16 bits for up to 1337 levels. Larger levels could wrap, which is why verify tests the levels
// before it compares norms.
std::uint16_t levelNorm(const std::uint8_t* levels)
{
    unsigned sum = 0;
    for (int i = 0; i < kLevelBytes; ++i) sum += unsigned(levels[i]) * levels[i];
    return std::uint16_t(sum);
}

IndexFile::~IndexFile() { close(); }

// The assignment closes this object before it copies, so the member initialisers must leave a
// state that close() can take.
IndexFile::IndexFile(IndexFile&& other) noexcept { *this = std::move(other); }

IndexFile& IndexFile::operator=(IndexFile&& other) noexcept
{
    if (this != &other) {
        close();
        // The pointers lead into the mapping, which does not move, so they stay valid in the new
        // owner. A member that owns something or points into the object itself would break this
        // copy.
        std::memcpy(static_cast<void*>(this), &other, sizeof *this);   // plain fields only
        // Cleared before other.close(), which would otherwise unmap the bytes this object has just
        // taken over.
        other.mapping_ = nullptr;
        other.close();
    }
    return *this;
}

// Puts back the empty state, from which opening starts and to which a refused file returns.
// mapping_ is null when the bytes were handed to openBytes directly, since that method leaves them
// to the caller.
void IndexFile::close()
{
    platform::unmapFile(mapping_, size_);
    mapping_ = nullptr;
    base_ = nullptr;
    size_ = 0;
    count_ = 0;
    shardIndex_ = 0, shardCount_ = 1, engineVersion_ = 0;
    formatVersion_ = 0;
    levels_ = nullptr, norms_ = entries_ = fileIds_ = nullptr;
    hashes_ = layouts_ = marks_ = nullptr;
    paths_ = roots_ = Table{};
}

bool IndexFile::open(const std::string& path, std::string& error)
{
    close();
    platform::MappedFile file;
    // A negative result means the file is of the wrong kind; a positive one is a system error
    // number.
    if (const int e = file.open(path)) return error = e < 0 ? "not a regular file" : platform::errorText(e), false;
    if (file.size() < kShortestHeader) return error = "not a cedd-search index (too short)", false;
    if (!openBytes(file.data(), file.size(), error)) return false;
    // Taken over last, because openBytes begins with close(), which would clear mapping_. Until
    // then the local file object holds the mapping through every early return.
    mapping_ = file.release();
    return true;
}

// Checks what the accessors need to stay within the data: header, section bounds, record counts
// and the heads of the string tables. Section contents are left to verify. The bytes are borrowed
// and must outlive their use here; after a refusal the index is closed.
bool IndexFile::openBytes(const unsigned char* data, std::size_t size, std::string& error)
{
    close();
    const auto refuse = [&](const std::string& why) {
        close();
        error = why;
        return false;
    };
    if (size < kShortestHeader || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return refuse("not a cedd-search index");
    const std::uint32_t version = get32(data + 8);
    // The header length of an unknown version is not known, so the checksum is tried where version
    // 1 keeps it. If it matches, the version number is reported as unsupported; if not, the header
    // is reported as damaged.
    if (version < 1 || version > kFormatVersion) {
        if (crc32c(data, headerCrcAt(1)) != get32(data + headerCrcAt(1)))
            return refuse("damaged index (header checksum)");
        return refuse("index format version " + std::to_string(version) + " is not supported (this program reads 1 to " +
                      std::to_string(kFormatVersion) + ")");
    }
    const std::size_t header = headerBytes(version);
    if (size < header) return refuse("not a cedd-search index (too short)");
    // Checked before the count, the shard and the section table are used.
    if (crc32c(data, headerCrcAt(version)) != get32(data + headerCrcAt(version)))
        return refuse("damaged index (header checksum)");
    const int sections = sectionCount(version);
    const std::uint64_t n = get64(data + 16);
    const std::uint32_t shardIndex = get32(data + 24), shardCount = get32(data + 28);
    // Shards count from 0, so an index that is not split is shard 0 of 1.
    if (shardCount == 0 || shardIndex >= shardCount) return refuse("damaged index (shard)");
    for (int s = 0; s < sections; ++s) {
        const unsigned char* rec = data + kSectionTable + s * kSectionRecord;
        const std::uint64_t off = get64(rec), len = get64(rec + 8);
        // The order of the tests matters: off > size comes before size - off, so the subtraction
        // cannot wrap. Adding off and len instead could overflow for a damaged record.
        if (off < header || off % kAlign != 0 || off > size || len > size - off)
            return refuse(std::string("damaged or truncated index (") + kSectionName[s] + " section outside the file)");
        sectionOffset_[s] = off, sectionLength_[s] = len, sectionCrc_[s] = get32(rec + 16);
    }
    // Every fixed-size section must hold exactly N records.
    if (n > size / kLevelBytes) return refuse("damaged index (section sizes do not match the entry count)");
    // n was held against the file size first, so a huge count cannot make the product wrap round
    // to a length that happens to match. String tables have record size 0 and are skipped; their
    // length depends on their text.
    for (int s = 0; s < sections; ++s)
        if (kRecordBytes[s] && sectionLength_[s] != n * kRecordBytes[s])
            return refuse("damaged index (section sizes do not match the entry count)");
    // A string table is a count, count + 1 offsets and then the text without separators. For "ab"
    // and "c" the count is 2, the offsets are 0, 2, 3 and the length is 8 + 24 + 3 = 35: the head
    // is 32 bytes, and the last offset, 3, equals the text that remains. Only the first and last
    // offsets are checked here.
    const auto table = [&](Section s, Table& t) {
        const std::uint64_t len = sectionLength_[s];
        const unsigned char* p = data + sectionOffset_[s];
        if (len < 16) return false;
        t.count = get64(p);
        // 16 bytes are the count and the one offset that even an empty table has. Dividing the
        // rest, rather than multiplying the count, keeps a huge count from overflowing.
        if (t.count > (len - 16) / 8) return false;
        t.offsets = p + 8;
        const std::uint64_t head = 8 + (t.count + 1) * 8;
        t.data = p + head;
        t.bytes = get64(t.offsets + 8 * t.count);
        return get64(t.offsets) == 0 && t.bytes == len - head;
    };
    base_ = data, size_ = size;
    if (!table(kPaths, paths_) || paths_.count != n) return refuse("damaged index (paths section)");
    if (!table(kRoots, roots_)) return refuse("damaged index (roots section)");
    count_ = n;
    shardIndex_ = shardIndex, shardCount_ = shardCount;
    engineVersion_ = get32(data + 12);
    formatVersion_ = version;
    levels_ = data + sectionOffset_[kLevels];
    norms_ = data + sectionOffset_[kNorms];
    entries_ = data + sectionOffset_[kEntries];
    // Older indexes lack these sections and leave the pointers null from close(). device, inode
    // and extra take a null marks_ as the sign of that.
    if (sections > kMarks) {
        fileIds_ = data + sectionOffset_[kFileIds];
        hashes_ = data + sectionOffset_[kHashes];
        layouts_ = data + sectionOffset_[kLayouts];
        marks_ = data + sectionOffset_[kMarks];
    }
    return true;
}

// Like the other fixed-size accessors it does not check i, which must be below the entry count.
std::uint16_t IndexFile::norm(std::uint64_t i) const { return get16(norms_ + 2 * i); }

EntryInfo IndexFile::entry(std::uint64_t i) const
{
    const unsigned char* p = entries_ + i * kEntryBytes;
    return {get64(p + kEntrySizeAt), std::int64_t(get64(p + kEntryMtimeAt)), get32(p + kEntryWidthAt),
            get32(p + kEntryHeightAt)};
}

// A file id is sixteen bytes, the device first and the inode after it. An index without marks
// answers 0, so 0 by itself does not tell an absent id from a stored one; extra().has does.
std::uint64_t IndexFile::device(std::uint64_t i) const { return marks_ ? get64(fileIds_ + i * kFileIdBytes) : 0; }
std::uint64_t IndexFile::inode(std::uint64_t i) const { return marks_ ? get64(fileIds_ + i * kFileIdBytes + 8) : 0; }

EntryExtra IndexFile::extra(std::uint64_t i) const
{
    EntryExtra x;
    // An index without the added sections gives the default extra.
    if (!marks_) return x;
    x.has = marks_[i];
    x.device = get64(fileIds_ + i * kFileIdBytes);
    x.inode = get64(fileIds_ + i * kFileIdBytes + 8);
    std::memcpy(x.hash, hash(i), kHashBytes);
    std::memcpy(x.layout, layout(i), kLayoutBytes);
    return x;
}

namespace {

bool allZero(const std::uint8_t* p, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        if (p[k]) return false;
    return true;
}

// The rule of the marks: only known bits, and the bytes of a part an entry lacks are zero.
bool extraWellFormed(const EntryExtra& x)
{
    // Requiring zeros leaves one encoding for an absent part. writeIndex clears such bytes itself,
    // while verify and readEntryRecord refuse data that breaks the rule.
    if (x.has & ~EntryExtra::kAll) return false;
    if (!(x.has & EntryExtra::kFileId) && (x.device || x.inode)) return false;
    if (!(x.has & EntryExtra::kHash) && !allZero(x.hash, kHashBytes)) return false;
    return (x.has & EntryExtra::kLayout) || allZero(x.layout, kLayoutBytes);
}

}  // namespace

// Returns a view into the index bytes, usable while they stay mapped. With offsets 0, 2, 3, string
// 1 is the byte from 2 up to 3. An index out of range or offsets that run backwards or past the
// text give an empty view, so a damaged table that was not verified is not read outside its text.
std::string_view IndexFile::tableString(const Table& t, std::uint64_t i)
{
    if (i >= t.count) return {};
    const std::uint64_t a = get64(t.offsets + 8 * i), b = get64(t.offsets + 8 * (i + 1));
    if (a > b || b > t.bytes) return {};
    return {reinterpret_cast<const char*>(t.data + a), std::size_t(b - a)};
}

IndexFile::SectionView IndexFile::section(Section s) const
{
    SectionView v;
    if (!base_) return v;
    v.data = base_ + sectionOffset_[s], v.length = sectionLength_[s], v.crc = sectionCrc_[s], v.name = kSectionName[s];
    return v;
}

namespace {

// Runs work(task) for every task of 0 .. count - 1 on up to `threads` threads, this one among
// them, each task taken by whichever thread asks next; a thread that cannot start only leaves
// its share to the others. work must not throw.
template <class Work> void eachTask(std::size_t count, int threads, Work work)
{
    std::atomic<std::size_t> next{0};
    const auto body = [&](int) {
        // Relaxed order is enough, as the counter only hands out task numbers; what the tasks
        // wrote becomes visible to the caller through the join.
        for (std::size_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(t);
    };
    platform::ThreadGroup others;
    // This thread works too, so one fewer is started, and no more than there are tasks: 8 threads
    // for 3 tasks start 2 others.
    if (threads > 1 && count > 1) others.start(int(std::min<std::size_t>(std::size_t(threads), count)) - 1, body);
    body(0);
    // The others use next and work from this frame, so they must have ended before it returns.
    others.join();
}

}  // namespace

// Needs an index that openBytes accepted. It goes from layout to checksums to string offsets to
// entries to roots, since the later steps read through what the earlier ones have checked. With
// threads at 0 or below it uses the cores available.
bool IndexFile::verify(std::string& error, int threads) const
{
    if (!base_) return error = "no index open", false;
    const int sections = sectionCount(formatVersion_);
    // The layout itself: sections in the header's order, none overlapping the one before, zero
    // bytes in every gap and reserved field, and the file ending where the last section does.
    std::uint64_t end = headerBytes(formatVersion_);
    for (int s = 0; s < sections; ++s) {
        if (sectionOffset_[s] < end)
            return error = std::string("damaged index (") + kSectionName[s] +
                           " section out of order or overlapping the one before)",
                   false;
        end = sectionOffset_[s] + sectionLength_[s];
    }
    end = headerBytes(formatVersion_);
    for (int s = 0; s < sections; ++s) {
        for (std::uint64_t b = end; b < sectionOffset_[s]; ++b)
            if (base_[b] != 0)
                return error = std::string("damaged index (non-zero padding before the ") + kSectionName[s] +
                               " section)",
                       false;
        if (get32(base_ + kSectionTable + s * kSectionRecord + 20) != 0)
            return error = std::string("damaged index (reserved field of the ") + kSectionName[s] +
                           " section is not zero)",
                   false;
        end = sectionOffset_[s] + sectionLength_[s];
    }
    // Each section was held inside the file when it was opened, so end cannot exceed size_ and the
    // subtraction does not wrap.
    if (end != size_)
        return error = "damaged index (" + std::to_string(size_ - end) + " bytes after the last section)", false;
    const int workers = threads > 0 ? threads : platform::usableCores();
    // Every section's CRC from blocks checked side by side and joined in order: the same CRC
    // as one pass over it, so the same sections fail.
    {
        constexpr std::uint64_t kBlock = std::uint64_t(1) << 20;
        // firstBlock[s] is the number of section s's first block, counted over all sections. An
        // empty section still gets one block, so that it has a CRC to compare. Sections of 2.5
        // MiB, 0 and 1 MiB give 0, 3, 4, 5.
        std::uint64_t firstBlock[kSectionCount + 1] = {};
        for (int s = 0; s < sections; ++s)
            firstBlock[s + 1] = firstBlock[s] + std::max<std::uint64_t>(1, (sectionLength_[s] + kBlock - 1) / kBlock);
        std::vector<std::uint32_t> blockCrc(firstBlock[sections]);
        // A thread for each whole block of the file at most: a small index is read at once.
        const int crcWorkers = int(std::min<std::uint64_t>(std::uint64_t(workers), size_ / kBlock + 1));
        eachTask(blockCrc.size(), crcWorkers, [&](std::size_t b) {
            // Finds the section that block b belongs to: the last one starting at or before it.
            // With starts 0, 3, 4, 5, block 3 belongs to section 1. As each section has at least
            // one block, no two starts are equal.
            const int s = int(std::upper_bound(firstBlock, firstBlock + sections + 1, b) - firstBlock) - 1;
            const std::uint64_t at = (b - firstBlock[s]) * kBlock;
            // The last block of a section may be short, and the block of an empty one has no
            // bytes.
            const std::uint64_t bytes = std::min(kBlock, sectionLength_[s] - std::min(at, sectionLength_[s]));
            blockCrc[b] = crc32c(base_ + sectionOffset_[s] + at, std::size_t(bytes));
        });
        for (int s = 0; s < sections; ++s) {
            // The joining must follow block order, and each step needs the length of the block
            // being added, which differs for the last one.
            std::uint32_t crc = blockCrc[firstBlock[s]];
            for (std::uint64_t b = firstBlock[s] + 1; b < firstBlock[s + 1]; ++b)
                crc = crc32cCombine(crc, blockCrc[b],
                                    std::min(kBlock, sectionLength_[s] - (b - firstBlock[s]) * kBlock));
            if (crc != sectionCrc_[s])
                return error = std::string("damaged index (") + kSectionName[s] + " section checksum)", false;
        }
    }
    for (const Table* t : {&paths_, &roots_}) {
        std::uint64_t last = 0;
        // There is one more offset than there are strings, hence <=. Offsets that fell or left the
        // text would come back from tableString as empty strings and be reported as empty paths
        // instead of a damaged table.
        for (std::uint64_t i = 0; i <= t->count; ++i) {
            const std::uint64_t o = get64(t->offsets + 8 * i);
            if (o < last || o > t->bytes)
                return error = std::string("damaged index (") + (t == &paths_ ? "paths" : "roots") + " offsets)", false;
            last = o;
        }
    }
    // Each entry's rules, in stretches side by side; the first entry that breaks one is said,
    // with the first rule it breaks, as a pass in entry order would say it.
    enum Broken : std::uint8_t { kNone, kLevel, kNorm, kEmptyPath, kNulInPath, kOrder, kMarks };
    // Returns the first rule that entry i breaks. It looks back at entry i - 1 itself, so the
    // order is also checked across the border between two stretches.
    const auto broken = [&](std::uint64_t i) {
        const std::uint8_t* l = levels(i);
        for (int b = 0; b < kLevelBytes; ++b)
            if (l[b] > 7) return kLevel;
        if (levelNorm(l) != norm(i)) return kNorm;
        if (path(i).empty()) return kEmptyPath;
        if (path(i).find('\0') != std::string_view::npos) return kNulInPath;
        // Strictly ascending, so this also rules out the same path twice.
        if (i > 0 && !(path(i - 1) < path(i))) return kOrder;
        if (marks_ && !extraWellFormed(extra(i))) return kMarks;
        return kNone;
    };
    constexpr std::uint64_t kStretch = 8192;
    std::atomic<std::uint64_t> first{count_};   // the first entry found broken
    // One slot per stretch, each written by the one task that has it, so no lock is needed. The
    // count is rounded up: 8193 entries make 2 stretches.
    std::vector<Broken> why((count_ + kStretch - 1) / kStretch, kNone);
    eachTask(why.size(), workers, [&](std::size_t k) {
        const std::uint64_t end = std::min(count_, (k + 1) * kStretch);
        // Entries after one already found broken need no look. Entries before it are still
        // examined, so the lowest broken one wins whatever the timing; an outdated value of first
        // costs only some extra work.
        for (std::uint64_t i = k * kStretch; i < end && i < first.load(std::memory_order_relaxed); ++i)
            if (const Broken b = broken(i); b != kNone) {
                why[k] = b;
                // Lowers first to i unless another thread has put a smaller number there. A failed
                // exchange reloads seen, so the comparison is made again with the current value.
                for (std::uint64_t seen = first.load(); i < seen && !first.compare_exchange_weak(seen, i);) {
                }
                break;
            }
    });
    // The reason in why belongs to this very entry, as a task stops at the first broken entry of
    // its stretch.
    if (const std::uint64_t i = first.load(); i < count_) {
        static const char* const kWhat[] = {"", "a level above 7 in entry ", "norm of entry ",
                                            "empty path in entry ", "a NUL byte in the path of entry ",
                                            "paths out of order at entry ", "marks of entry "};
        return error = std::string("damaged index (") + kWhat[why[i / kStretch]] + std::to_string(i) + ")", false;
    }
    std::vector<std::string_view> roots;
    for (std::uint64_t r = 0; r < roots_.count; ++r) {
        const std::string_view root = this->root(r);
        if (root.empty()) return error = "damaged index (root " + std::to_string(r) + " is empty)", false;
        if (root.find('\0') != std::string_view::npos)
            return error = "damaged index (a NUL byte in root " + std::to_string(r) + ")", false;
        roots.push_back(root);
    }
    // Roots are kept in the order they were given, so a separate list of views is sorted to bring
    // duplicates side by side.
    std::sort(roots.begin(), roots.end());
    if (std::adjacent_find(roots.begin(), roots.end()) != roots.end())
        return error = "damaged index (a root is listed twice)", false;
    return true;
}

// Copies everything, so the contents stay valid after the index is closed. Entries come out in
// path order, as a verified index holds them.
void readContents(const IndexFile& index, IndexContents& contents)
{
    contents.entries.resize(index.count());
    for (std::uint64_t i = 0; i < index.count(); ++i) {
        IndexEntry& e = contents.entries[i];
        e.path = std::string(index.path(i));
        std::memcpy(e.levels, index.levels(i), kLevelBytes);
        e.info = index.entry(i);
        e.extra = index.extra(i);
    }
    contents.roots.clear();
    for (std::uint64_t r = 0; r < index.rootCount(); ++r) contents.roots.emplace_back(index.root(r));
    contents.shardIndex = index.shardIndex();
    contents.shardCount = index.shardCount();
}

std::string removeStaleTemporaries(const std::string& named)
{
    // Only the temporaries writeIndex and an import's spill make: their name, no live writer,
    // and the magic each puts first; a user's INDEX.tmp.backup is never one.
    return platform::removeLeftTemporaries(
        platform::followLinks(named),
        std::vector<std::string>{std::string(kMagic, sizeof kMagic), std::string(kSpillMagic, sizeof kSpillMagic)});
}

namespace {
// What an index may replace, checked the moment before: nothing, or a regular file that starts
// as an index does. A device, a FIFO or a picture named as OUT is never turned into an index.
bool replaceableAsIndex(const std::string& target, std::string& error)
{
    platform::FileStatus st;
    const int e = platform::fileStatus(target, st, false);
    if (e == ENOENT) return true;
    if (e) return error = platform::errorText(e), false;
    // A directory or a picture is most likely an operand in the index's place.
    if (st.type == platform::FileType::Directory)
        return error = "a directory, not an index (the index comes first among the operands)", false;
    if (st.type != platform::FileType::Regular) return error = "not a regular file, which no index replaces", false;
    // A file shorter than the magic, an empty one included, fails the read and is refused as well.
    platform::InputFile file;
    char head[sizeof kMagic];
    if (!file.open(target) || file.readAt(head, sizeof head, 0) != (long long)sizeof head ||
        std::memcmp(head, kMagic, sizeof kMagic) != 0)
        return error = "exists and is not an index, which no index replaces (the index comes first among the "
                       "operands)",
               false;
    return true;
}
}  // namespace

// Lets a caller learn before long work whether the index could be written. The probe is not
// committed, so the target keeps its contents. writeIndex makes the same checks again, since the
// target may have changed meanwhile.
bool checkCanReplace(const std::string& named, std::string& error)
{
    std::string reason;
    if (!platform::mayFollowLink(named, reason)) return error = reason, false;
    const std::string target = platform::followLinks(named);
    if (!replaceableAsIndex(target, error)) return false;
    platform::AtomicFile probe;
    return probe.create(target, error);
}

// For callers that would add to the index: levels from two engine versions must not end up side by
// side. otherEngine describes the same difference without refusing.
bool sameEngine(const IndexFile& index, std::string& error)
{
    if (index.engineVersion() == kEngineVersion) return true;
    error = "made by another version of the descriptor engine (" + std::to_string(index.engineVersion()) +
            ", this one is " + std::to_string(kEngineVersion) + "): index the pictures again into a new index; " +
            "nothing was changed";
    return false;
}

std::string otherEngine(const IndexFile& index)
{
    if (index.engineVersion() == kEngineVersion) return {};
    return "levels made by engine version " + std::to_string(index.engineVersion()) + ", this program makes " +
           std::to_string(kEngineVersion);
}

// A file that does not exist counts as success, with missing set and empty contents, so a caller
// can begin a new index. Other status errors are left for open to report. Contents are filled
// last, so after a failure they are empty.
bool loadIndex(const std::string& path, IndexContents& contents, bool& missing, std::string& error)
{
    contents = IndexContents{};
    missing = false;
    platform::FileStatus st;
    if (platform::fileStatus(path, st) == ENOENT) {
        missing = true;
        return true;
    }
    IndexFile index;
    if (!index.open(path, error) || !index.verify(error) || !sameEngine(index, error)) return false;
    readContents(index, contents);
    return true;
}

namespace {

// Streams the file through a buffer, keeping the CRC of the section being written.
struct SectionWriter {
    platform::AtomicFile& file;
    std::string buffer;
    // Counts the bytes still in the buffer too, so it is the file offset of the next byte added.
    std::uint64_t position = 0;
    std::uint32_t crc = 0;

    void flush()
    {
        file.write(buffer.data(), buffer.size());
        buffer.clear();
    }
    void add(const void* p, std::size_t n)
    {
        // Computed when the bytes are added, not when they are flushed, so the CRC covers exactly
        // one section however the writes fall.
        crc = crc32c(p, n, crc);
        position += n;
        buffer.append(static_cast<const char*>(p), n);
        if (buffer.size() >= (1u << 20)) flush();
    }
    void add(const std::string& s) { add(s.data(), s.size()); }
    // Starts a new section: fills up to the next multiple of kAlign with zeros, which verify
    // expects in gaps, and restarts the CRC. The zeros go straight to the buffer, so they belong
    // to no section's CRC. At position 250 it adds 6 bytes to reach 256; at 256 it adds none.
    void pad()
    {
        static const char zeros[kAlign] = {};
        buffer.append(zeros, std::size_t((kAlign - position % kAlign) % kAlign));
        position = (position + kAlign - 1) / kAlign * kAlign;
        crc = 0;
    }
};

}  // namespace

namespace {
// Presents entries in memory through the interface that writeIndex reads from. It keeps a
// reference, so the vector must outlive it and stay unchanged during the write.
struct ContentsSource : EntrySource {
    const std::vector<IndexEntry>& entries;
    explicit ContentsSource(const std::vector<IndexEntry>& e) : entries(e) {}
    std::uint64_t count() const override { return entries.size(); }
    std::string_view path(std::uint64_t k) const override { return entries[k].path; }
    const std::uint8_t* levels(std::uint64_t k) const override { return entries[k].levels; }
    EntryInfo info(std::uint64_t k) const override { return entries[k].info; }
    EntryExtra extra(std::uint64_t k) const override { return entries[k].extra; }
};
}  // namespace

// Sorts the caller's entries in place, which is why contents is not const. Equal paths are left
// for the other overload to refuse.
bool writeIndex(const std::string& path, IndexContents& contents, std::string& error, std::string* note)
{
    auto& entries = contents.entries;
    const auto byPath = [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; };
    if (!std::is_sorted(entries.begin(), entries.end(), byPath)) std::sort(entries.begin(), entries.end(), byPath);
    return writeIndex(path, ContentsSource(entries), contents.roots, contents.shardIndex, contents.shardCount, error,
                      note);
}

// Checks the arguments before a file is created, then writes the sections in the order of Section,
// which verify requires of the file. The source is read several times over and must answer the
// same each time.
bool writeIndex(const std::string& named, const EntrySource& entries, const std::vector<std::string>& roots,
                std::uint32_t shardIndex, std::uint32_t shardCount, std::string& error, std::string* note)
{
    std::string reason;
    if (!platform::mayFollowLink(named, reason)) return error = reason, false;
    const std::string path = platform::followLinks(named);
    if (!replaceableAsIndex(path, error)) return false;
    const std::uint64_t count = entries.count();
    // An entry names a file: an empty path could never be queried or walked again.
    if (count > 0 && entries.path(0).empty()) return error = "an entry has an empty path", false;
    // Comparing neighbours is enough: if each path is greater than the one before, the whole list
    // is in order and free of duplicates.
    for (std::uint64_t k = 1; k < count; ++k) {
        const int order = entries.path(k - 1).compare(entries.path(k));
        if (order == 0) return error = "two entries have the path " + std::string(entries.path(k)), false;
        if (order > 0) return error = "entries out of order at " + std::string(entries.path(k)), false;
    }
    for (std::uint64_t k = 0; k < count; ++k)
        if (entries.path(k).find('\0') != std::string_view::npos)
            return error = "an entry's path holds a NUL byte", false;
    for (std::size_t r = 0; r < roots.size(); ++r) {
        if (roots[r].empty() || roots[r].find('\0') != std::string::npos)
            return error = "a walked root is empty or holds a NUL byte", false;
        if (std::find(roots.begin(), roots.begin() + std::ptrdiff_t(r), roots[r]) != roots.begin() + std::ptrdiff_t(r))
            return error = "the walked root " + roots[r] + " is listed twice", false;
    }
    if (shardCount == 0 || shardIndex >= shardCount)
        return error = "invalid shard " + std::to_string(shardIndex) + "/" + std::to_string(shardCount), false;

    platform::AtomicFile file;
    if (!file.create(path, error)) return false;
    SectionWriter w{file, {}};
    // The magic goes first, the rest of the header once the sections are known: what a killed
    // run leaves is then recognisably this writer's.
    std::string header(kHeaderBytes, '\0');
    std::memcpy(&header[0], kMagic, sizeof kMagic);
    // Reserves the header's place, so that the positions recorded below are already offsets from
    // the start of the file. The CRC gathered over it is dropped by the first pad().
    w.add(header);
    std::uint64_t offset[kSectionCount], length[kSectionCount];
    std::uint32_t crc[kSectionCount];
    std::string scratch;
    const auto section = [&](Section s, auto&& fill) {
        w.pad();
        offset[s] = w.position;
        fill();
        // Taken before the next pad(), so neither length nor CRC includes the gap that follows.
        length[s] = w.position - offset[s];
        crc[s] = w.crc;
    };
    // Writes the form that openBytes reads: the count, a leading 0, the end of each string, then
    // the text. "ab" and "c" give 2, 0, 2, 3 and "abc". The strings are gone through twice because
    // all the offsets come before the text.
    const auto table = [&](auto count, auto&& string) {
        scratch.clear();
        put64(scratch, count);
        put64(scratch, 0);
        std::uint64_t at = 0;
        for (std::uint64_t k = 0; k < count; ++k) {
            put64(scratch, at += string(k).size());
            // Offsets are passed on in pieces, so a table with many strings does not gather them
            // all in memory.
            if (scratch.size() >= (1u << 16)) w.add(scratch), scratch.clear();
        }
        w.add(scratch);
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::string_view text = string(k);
            w.add(text.data(), text.size());
        }
    };
    section(kLevels, [&] {
        for (std::uint64_t k = 0; k < count; ++k) w.add(entries.levels(k), kLevelBytes);
    });
    section(kNorms, [&] {
        for (std::uint64_t k = 0; k < count; ++k)
            scratch.clear(), put16(scratch, levelNorm(entries.levels(k))), w.add(scratch);
    });
    section(kEntries, [&] {
        for (std::uint64_t k = 0; k < count; ++k) {
            const EntryInfo info = entries.info(k);
            scratch.clear();
            put64(scratch, info.size), put64(scratch, std::uint64_t(info.mtimeNs));
            put32(scratch, info.width), put32(scratch, info.height);
            w.add(scratch);
        }
    });
    section(kPaths, [&] { table(count, [&](std::uint64_t k) { return entries.path(k); }); });
    section(kRoots, [&] { table(roots.size(), [&](std::uint64_t k) { return std::string_view(roots[k]); }); });
    // The parts of version 2: each pass takes one of them from every entry's extra.
    const auto extras = [&](Section s, auto&& part) {
        section(s, [&] {
            for (std::uint64_t k = 0; k < count; ++k) {
                EntryExtra x = entries.extra(k);
                // What an entry lacks is written as zeros, whatever the source left there.
                if (!(x.has & EntryExtra::kFileId)) x.device = x.inode = 0;
                if (!(x.has & EntryExtra::kHash)) std::memset(x.hash, 0, kHashBytes);
                if (!(x.has & EntryExtra::kLayout)) std::memset(x.layout, 0, kLayoutBytes);
                // Bits this format does not know are dropped; verify would otherwise refuse the
                // finished index.
                x.has &= EntryExtra::kAll;
                scratch.clear();
                part(x);
                w.add(scratch);
            }
        });
    };
    extras(kFileIds, [&](const EntryExtra& x) { put64(scratch, x.device), put64(scratch, x.inode); });
    extras(kHashes, [&](const EntryExtra& x) { scratch.append(reinterpret_cast<const char*>(x.hash), kHashBytes); });
    extras(kLayouts, [&](const EntryExtra& x) { scratch.append(reinterpret_cast<const char*>(x.layout), kLayoutBytes); });
    extras(kMarks, [&](const EntryExtra& x) { scratch.push_back(char(x.has)); });
    // Must come before the header is written in place: in a small index the blank header is itself
    // still in the buffer and would overwrite the real one.
    w.flush();

    std::memcpy(&header[0], kMagic, sizeof kMagic);
    set32(header, 8, kFormatVersion);
    set32(header, 12, kEngineVersion);
    set64(header, 16, count);
    set32(header, 24, shardIndex);
    set32(header, 28, shardCount);
    // The last four bytes of each record are not set and keep the zeros the header was filled
    // with, as verify demands.
    for (int s = 0; s < kSectionCount; ++s) {
        const std::size_t rec = kSectionTable + s * kSectionRecord;
        set64(header, rec, offset[s]);
        set64(header, rec + 8, length[s]);
        set32(header, rec + 16, crc[s]);
    }
    // Set last, since it covers the fields filled in above.
    set32(header, headerCrcAt(kFormatVersion), crc32c(header.data(), headerCrcAt(kFormatVersion)));
    file.writeAt(header.data(), header.size(), 0);
    // Until this succeeds the target has not been replaced; every earlier return leaves the file
    // uncommitted.
    if (!file.commit(error)) return false;
    if (note) *note = file.note();
    return true;
}

// The path's length comes first and the path itself last, with fixed-size fields between them.
// readEntryRecord takes the fields by position, so a change in order or width must be made in
// both, and in kEntryRecordBytes.
void appendEntryRecord(std::string& out, const IndexEntry& e)
{
    put64(out, e.path.size());
    out.append(reinterpret_cast<const char*>(e.levels), kLevelBytes);
    put64(out, e.info.size), put64(out, std::uint64_t(e.info.mtimeNs));
    put32(out, e.info.width), put32(out, e.info.height);
    out.push_back(char(e.extra.has));
    put64(out, e.extra.device), put64(out, e.extra.inode);
    out.append(reinterpret_cast<const char*>(e.extra.hash), kHashBytes);
    out.append(reinterpret_cast<const char*>(e.extra.layout), kLayoutBytes);
    out += e.path;
}

// size must be that of exactly one record: the stored path length has to equal what remains after
// the fixed part. The size is tested first so the subtraction cannot wrap. Levels and marks are
// checked, but an empty path or a NUL in it is left for writeIndex to refuse. On false, e may be
// partly filled.
bool readEntryRecord(const unsigned char* p, std::size_t size, IndexEntry& e)
{
    if (size < kEntryRecordBytes || get64(p) != size - kEntryRecordBytes) return false;
    p += 8;
    std::memcpy(e.levels, p, kLevelBytes);
    for (const std::uint8_t l : e.levels)
        if (l > 7) return false;
    p += kLevelBytes;
    e.info = {get64(p), std::int64_t(get64(p + 8)), get32(p + 16), get32(p + 20)};
    p += 24;
    e.extra.has = *p++;
    e.extra.device = get64(p), e.extra.inode = get64(p + 8);
    p += 16;
    std::memcpy(e.extra.hash, p, kHashBytes);
    std::memcpy(e.extra.layout, p + kHashBytes, kLayoutBytes);
    p += kHashBytes + kLayoutBytes;
    e.path.assign(reinterpret_cast<const char*>(p), size - kEntryRecordBytes);
    return extraWellFormed(e.extra);
}

IndexLock::Result IndexLock::acquire(const std::string& indexPath, std::string& error)
{
    // The lock's name is built from the path with links followed, so runs that reach the same
    // index through different links meet at one lock file. Busy is kept apart from Failed so a
    // caller can tell a held lock from an error.
    switch (lock_.acquire(platform::followLinks(indexPath) + ".lock", error)) {
    case platform::FileLock::Result::Locked: return Result::Locked;
    case platform::FileLock::Result::Busy: return Result::Busy;
    default: return Result::Failed;
    }
}

}  // namespace collection
