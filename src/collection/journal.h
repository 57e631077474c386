#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "collection/index_file.h"
#include "platform/files.h"

// INDEX.journal: the entries an index run has described so far, appended and synced every few
// seconds, so that a run that is interrupted (Ctrl-C, a reboot, a killed Slurm task) loses at
// most its last seconds of work. A later run over the same index and roots takes an entry from
// it for a file whose path, size and modification time are the record's instead of describing
// the file again. The index itself is still written only whole; the journal goes once the
// index holding its records is in place.
//
// Layout, little-endian: a header of kJournalHeaderBytes,
//   0   magic "CEDDJRN1"
//   8   uint32 journal version (kJournalVersion)
//   12  uint32 index format version, 16 uint32 engine version: what the records' fields and
//       levels are
//   20  uint32 shard index, 24 uint32 shard count
//   28  uint32 CRC-32C of the run's roots, each followed by a NUL byte, in the order given
//   32  uint32 CRC-32C of bytes 0..31
// then records, each uint32 payload length, uint32 CRC-32C of the payload, and the payload:
//   the entry record of index_file.h, every per-entry field of the index format in force (a
//   new format version makes the journals of the one before unused).
// A record whose length or checksum is wrong ends the reading: a run killed in the middle of
// an append leaves a torn last record, which the next run cuts off.
namespace collection {

constexpr std::uint32_t kJournalVersion = 1;
constexpr std::size_t kJournalHeaderBytes = 36;
// How often the entries described since are written and synced.
constexpr double kJournalSyncSeconds = 2.0;

// What a journal belongs to: records of a run over other roots or another shard are not used.
struct JournalKey {
    std::vector<std::string> roots;
    std::uint32_t shardIndex = 0, shardCount = 1;
};

class Journal {
public:
    // Beside the file the index's links lead to, as its lock.
    static std::string pathFor(const std::string& indexPath);

    // Opens or creates the journal of the index. Each record of a journal made for this key is
    // given to take, in file order. A journal of another key, version or engine, or with a
    // damaged header, is not used (a note says why) and is started afresh. False, with the
    // reason in error, when none can be kept: a file of that name that is not a journal (left
    // as it is), a link that may not be followed or leads nowhere, no room, no permission; the
    // run then goes on without one.
    bool open(const std::string& indexPath, const JournalKey& key, const std::function<void(IndexEntry&&)>& take,
              std::vector<std::string>& notes, std::string& error);
    bool isOpen() const { return isOpen_; }
    const std::string& path() const { return path_; }

    // From any thread: one more described entry, written at the next sync (nothing when no
    // journal is open).
    void add(const IndexEntry& entry);
    // Writes and syncs what was added once the last sync is kJournalSyncSeconds old; only the
    // run's thread calls these. False when the writing failed: error says why, and the journal
    // is closed (the records synced before stay good).
    bool syncIfDue(std::string& error);
    bool sync(std::string& error);
    // Entries added by this run, synced or not.
    std::uint64_t added() const;
    // Once the index holding every record is in place.
    void remove();

private:
    std::string path_;
    platform::AppendFile file_;
    std::atomic<bool> isOpen_{false};   // read by the workers that add
    bool owned_ = false;   // opened as this program's journal: removed at the end
    mutable std::mutex mutex_;
    std::string pending_;
    std::uint64_t added_ = 0;
    double syncedAt_ = 0;
};

}  // namespace collection
