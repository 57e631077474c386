#pragma once
// What resolve tells the plan's index once its actions are made: the entries of trashed and
// moved members go, those of linked members take the link's size, time and file id (the
// bytes, levels and hash stay: a member is linked only to a keeper of its bytes).

#include <cstdint>
#include <string>
#include <vector>

namespace actions {

struct IndexChange {
    std::string path;              // absolute, as the plan names the member
    std::uint64_t device = 0, inode = 0;   // the member's when the plan was made
    bool removed = false;          // trashed or moved; else linked
    bool restored = false;         // put back by undo: said in unlisted when no entry names it
};

struct IndexUpdateOutcome {
    enum class Result { Done, Busy, Failed } result = Result::Done;
    std::size_t removed = 0, restated = 0;
    std::vector<std::string> unlisted;   // the restored paths no entry names (each once)
    std::string error;             // of Failed
    bool gone = false;             // Failed: there is no index at its path
};

// Under the index's lock: Busy (nothing changed) when another run holds it. An entry is the
// member's when it has the member's device and inode and names its path (an index of relative
// paths names it below the directory it was made from). Nothing is written when no entry
// changes.
IndexUpdateOutcome updateIndex(const std::string& index, const std::vector<IndexChange>& changes);

}  // namespace actions
