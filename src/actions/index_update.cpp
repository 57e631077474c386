/*
 * Rewrites an index after its files were removed or replaced by links. The index is checked,
 * locked and verified first; then each entry is matched to a change by file id and path, and is
 * dropped, restated from the file system or kept. The survivors are listed in kept, and
 * UpdatedEntries presents that list to writeIndex, reading everything but the restated fields
 * straight from the old index. The old index must therefore stay open until the write returns.
 */
#include "actions/index_update.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "collection/index_file.h"
#include "collection/walk.h"
#include "platform/files.h"

namespace actions {

namespace {

using collection::EntryExtra;
using collection::EntryInfo;
using collection::IndexFile;

// The old index less its removed entries, the linked ones as they are now.
class UpdatedEntries : public collection::EntrySource {
public:
    // One surviving entry: old is its position in the old index, which differs from its new
    // position once an earlier entry is removed. The status in now counts only when restated is
    // set.
    struct Kept {
        std::uint64_t old;
        bool restated = false;
        platform::FileStatus now;
    };
    // Both arguments are held by reference, so the index and the list must outlive this object,
    // and kept must not change during the write.
    UpdatedEntries(const IndexFile& old, const std::vector<Kept>& kept) : old_(old), kept_(kept) {}
    std::uint64_t count() const override { return kept_.size(); }
    std::string_view path(std::uint64_t k) const override { return old_.path(kept_[k].old); }
    const std::uint8_t* levels(std::uint64_t k) const override { return old_.levels(kept_[k].old); }
    EntryInfo info(std::uint64_t k) const override
    {
        // Size and time are replaced here and the file id in extra(), under the same flag, so that
        // an entry never mixes the old file's id with the new file's size.
        EntryInfo info = old_.entry(kept_[k].old);
        if (kept_[k].restated) info.size = kept_[k].now.size, info.mtimeNs = kept_[k].now.mtimeNs;
        return info;
    }
    EntryExtra extra(std::uint64_t k) const override
    {
        EntryExtra x = old_.extra(kept_[k].old);
        if (kept_[k].restated) x.device = kept_[k].now.device, x.inode = kept_[k].now.inode;
        return x;
    }

private:
    const IndexFile& old_;
    const std::vector<Kept>& kept_;
};

// A relative entry path must be the tail of the member's path and begin just after a slash:
// "b/c.jpg" names "/a/b/c.jpg" but not "/a/xb/c.jpg". The strict size test comes first, so the
// index of the character before the tail cannot go below 0.
bool namesMember(std::string_view entryPath, const std::string& member)
{
    const std::string p = collection::normalisePath(std::string(entryPath));
    if (!p.empty() && p[0] == '/') return p == member;
    return member.size() > p.size() && member.compare(member.size() - p.size(), p.size(), p) == 0 &&
           member[member.size() - p.size() - 1] == '/';
}

}  // namespace

IndexUpdateOutcome updateIndex(const std::string& path, const std::vector<IndexChange>& changes)
{
    IndexUpdateOutcome out;
    const auto failed = [&](const std::string& why) {
        out.result = IndexUpdateOutcome::Result::Failed;
        out.error = why;
        return out;
    };
    std::string error;
    // No lock is made beside an index that is gone.
    platform::FileStatus status;
    if (const int e = platform::fileStatus(path, status)) {
        out.gone = e == ENOENT || e == ENOTDIR;
        return failed(platform::errorText(e));
    }
    if (!collection::checkCanReplace(path, error)) return failed(error);
    collection::IndexLock lock;
    switch (lock.acquire(path, error)) {
    case collection::IndexLock::Result::Locked: break;
    case collection::IndexLock::Result::Busy: out.result = IndexUpdateOutcome::Result::Busy; return out;
    case collection::IndexLock::Result::Failed: return failed(error);
    }
    // Comes after the lock is taken, when no other holder of it can be writing this index.
    collection::removeStaleTemporaries(path);
    IndexFile index;
    // Verified before anything is copied, so damaged content is not carried into a new index.
    if (!index.open(path, error) || !index.verify(error)) return failed(error);

    // A multimap, since hard links share one device and inode and each may have its own change;
    // the path then tells them apart. The pointers lead into changes, which is not altered here.
    std::multimap<std::pair<std::uint64_t, std::uint64_t>, const IndexChange*> byFile;
    for (const IndexChange& c : changes) byFile.emplace(std::make_pair(c.device, c.inode), &c);
    std::set<std::string> named;   // the changes' paths an entry names
    std::vector<UpdatedEntries::Kept> kept;
    kept.reserve(index.count());
    for (std::uint64_t i = 0; i < index.count(); ++i) {
        const IndexChange* change = nullptr;
        // Without a recorded file id an entry matches no change and is kept as it is.
        if (index.has(i) & EntryExtra::kFileId) {
            const auto range = byFile.equal_range({index.device(i), index.inode(i)});
            for (auto it = range.first; it != range.second && !change; ++it)
                if (namesMember(index.path(i), it->second->path)) change = it->second;
        }
        // Noted before the removal test, so a path counts as named whatever becomes of its entry.
        if (change) named.insert(change->path);
        if (change && change->removed) {
            ++out.removed;
            continue;
        }
        kept.push_back({i, false, {}});
        // A link leads to its keeper: the file a walk would find there now (a resumed run
        // finds the entries of an earlier one as they are already).
        UpdatedEntries::Kept& k = kept.back();
        const EntryInfo info = index.entry(i);
        // When the file cannot be examined, is not a regular one or shows no difference, the entry
        // keeps its old values and does not count as restated.
        if (change && platform::fileStatus(change->path, k.now) == 0 && k.now.type == platform::FileType::Regular &&
            (k.now.size != info.size || k.now.mtimeNs != info.mtimeNs || k.now.device != index.device(i) ||
             k.now.inode != index.inode(i))) {
            k.restated = true;
            ++out.restated;
        }
    }
    for (const IndexChange& c : changes)
        if (c.restored && !named.count(c.path) &&
            std::find(out.unlisted.begin(), out.unlisted.end(), c.path) == out.unlisted.end())
            out.unlisted.push_back(c.path);
    // The result is still Done here, with unlisted already filled, so a caller learns of unnamed
    // paths even when nothing is written.
    if (out.removed == 0 && out.restated == 0) return out;
    std::vector<std::string> roots;
    for (std::uint64_t r = 0; r < index.rootCount(); ++r) roots.emplace_back(index.root(r));
    if (!collection::writeIndex(path, UpdatedEntries(index, kept), roots, index.shardIndex(), index.shardCount(), error))
        return failed(error);
    return out;
}

}  // namespace actions
