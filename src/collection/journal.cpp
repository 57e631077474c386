#include "collection/journal.h"

#include <chrono>
#include <cstring>

#include "platform/files.h"
#include "platform/platform.h"

namespace collection {

namespace {

constexpr char kMagic[8] = {'C', 'E', 'D', 'D', 'J', 'R', 'N', '1'};
constexpr std::size_t kHeaderCrcAt = 32;

std::uint32_t get32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void put32(std::string& out, std::uint32_t v)
{
    for (int b = 0; b < 4; ++b) out.push_back(char(v >> (8 * b)));
}

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string headerFor(const JournalKey& key)
{
    std::string roots;
    for (const std::string& root : key.roots) roots += root, roots.push_back('\0');
    std::string h(kMagic, sizeof kMagic);
    put32(h, kJournalVersion);
    put32(h, kFormatVersion);
    put32(h, kEngineVersion);
    put32(h, key.shardIndex);
    put32(h, key.shardCount);
    put32(h, crc32c(roots.data(), roots.size()));
    put32(h, crc32c(h.data(), kHeaderCrcAt));
    return h;
}

// Reads a file front to back through one block, so that a journal of a million records costs
// a few hundred reads, not two a record.
class BlockReader {
public:
    explicit BlockReader(platform::AppendFile& file) : file_(file) {}
    // The n bytes at offset, or null when the file ends before them or cannot be read.
    const unsigned char* at(std::uint64_t offset, std::size_t n)
    {
        if (offset < start_ || offset + n > start_ + block_.size()) {
            block_.resize(std::max<std::size_t>(n, std::size_t(1) << 20));
            const long long got = file_.readAt(&block_[0], block_.size(), offset);
            if (got < 0) return failed_ = true, nullptr;
            block_.resize(std::size_t(got));
            start_ = offset;
            if (block_.size() < n) return nullptr;
        }
        return reinterpret_cast<const unsigned char*>(block_.data()) + (offset - start_);
    }
    bool failed() const { return failed_; }

private:
    platform::AppendFile& file_;
    std::string block_;
    std::uint64_t start_ = 0;
    bool failed_ = false;
};

}  // namespace

std::string Journal::pathFor(const std::string& indexPath) { return platform::followLinks(indexPath) + ".journal"; }

bool Journal::open(const std::string& indexPath, const JournalKey& key,
                   const std::function<void(IndexEntry&&)>& take, std::vector<std::string>& notes,
                   std::string& error)
{
    path_ = pathFor(indexPath);
    // A link is written through as the index's own are: one of the user's to a file; never one
    // that leads nowhere, which would make a file wherever it points.
    platform::FileStatus link, target;
    platform::fileStatus(path_, link, false);
    if (link.type == platform::FileType::Link) {
        if (!platform::mayFollowLink(path_, error)) return false;
        platform::fileStatus(path_, target);
        if (target.type == platform::FileType::Missing) return error = "a symbolic link to nothing", false;
    }
    if (!file_.open(platform::followLinks(path_))) {
        error = file_.error() == 0 ? std::string("not a regular file") : platform::errorText(file_.error());
        return false;
    }
    const std::string header = headerFor(key);
    BlockReader reader(file_);
    std::uint64_t whole = 0;   // bytes up to the end of the last good record
    if (file_.size() > 0) {
        const unsigned char* h = reader.at(0, std::min<std::uint64_t>(file_.size(), kJournalHeaderBytes));
        if (!h && reader.failed()) return error = platform::errorText(file_.error()), file_.close(), false;
        // Only a file that starts as a journal of this program is ever rewritten.
        if (std::memcmp(h, kMagic, std::min<std::size_t>(sizeof kMagic, file_.size())) != 0) {
            file_.close();
            return error = "not a journal of cedd-search; left as it is", false;
        }
        const auto unused = [&](const std::string& why) { notes.push_back(why + "; not used"); };
        if (file_.size() < kJournalHeaderBytes || crc32c(h, kHeaderCrcAt) != get32(h + kHeaderCrcAt)) {
            unused("damaged journal (header)");
        } else if (get32(h + 8) != kJournalVersion) {
            unused("journal version " + std::to_string(get32(h + 8)) + ", this program keeps " +
                   std::to_string(kJournalVersion));
        } else if (get32(h + 12) != kFormatVersion || get32(h + 16) != kEngineVersion) {
            unused("entries of index format " + std::to_string(get32(h + 12)) + " and engine version " +
                   std::to_string(get32(h + 16)) + ", this program makes " + std::to_string(kFormatVersion) +
                   " and " + std::to_string(kEngineVersion));
        } else if (std::memcmp(h, header.data(), kJournalHeaderBytes) != 0) {
            unused("a journal of a run over other paths or another shard");
        } else {
            whole = kJournalHeaderBytes;
            const std::size_t longest = kEntryRecordBytes + platform::pathLimit();
            while (const unsigned char* r = reader.at(whole, 8)) {
                const std::uint32_t length = get32(r), crc = get32(r + 4);
                if (length <= kEntryRecordBytes || length > longest) break;
                const unsigned char* p = reader.at(whole + 8, length);
                if (!p || crc32c(p, length) != crc) break;
                // A checksum that matches by chance still does not make a record well formed.
                IndexEntry e;
                if (!readEntryRecord(p, length, e)) break;
                take(std::move(e));
                whole += 8 + length;
            }
            if (reader.failed()) return error = platform::errorText(file_.error()), file_.close(), false;
            if (whole < file_.size())
                notes.push_back(std::to_string(file_.size() - whole) +
                                " bytes after its last whole record (a run that ended while writing it) not used");
        }
    }
    // Appends go on after the last good record; a journal not used starts again.
    if (whole == 0 && !(file_.truncate(0) && file_.append(header.data(), header.size()) && file_.sync()))
        return error = platform::errorText(file_.error()), file_.close(), false;
    if (whole != 0 && whole < file_.size() && !file_.truncate(whole))
        return error = platform::errorText(file_.error()), file_.close(), false;
    isOpen_ = true;
    owned_ = true;
    syncedAt_ = steadySeconds();
    return true;
}

void Journal::add(const IndexEntry& entry)
{
    if (!isOpen_) return;
    // The record is made whole first and pending_ grown before anything is put in it: a
    // shortage of memory (thrown to the caller) leaves pending_ as it was, never a torn record
    // that would end the reading of every record after it.
    std::string record(8, '\0');
    record.reserve(8 + kEntryRecordBytes + entry.path.size());
    appendEntryRecord(record, entry);
    const std::size_t payload = record.size() - 8;
    std::string head;
    put32(head, std::uint32_t(payload));
    put32(head, crc32c(record.data() + 8, payload));
    record.replace(0, 8, head);
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.reserve(pending_.size() + record.size());
    pending_ += record;
    ++added_;
}

std::uint64_t Journal::added() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return added_;
}

bool Journal::syncIfDue(std::string& error)
{
    if (!isOpen_ || steadySeconds() - syncedAt_ < kJournalSyncSeconds) return true;
    return sync(error);
}

bool Journal::sync(std::string& error)
{
    if (!isOpen_) return true;
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes.swap(pending_);
    }
    syncedAt_ = steadySeconds();
    if (bytes.empty()) return true;
    if (file_.append(bytes.data(), bytes.size()) && file_.sync()) return true;
    error = platform::errorText(file_.error());
    file_.close();
    isOpen_ = false;
    return false;
}

void Journal::remove()
{
    file_.close();
    isOpen_ = false;
    if (owned_) platform::removeFile(platform::followLinks(path_));
    owned_ = false;
}

}  // namespace collection
