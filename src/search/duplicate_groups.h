#pragma once
// What duplicates makes of the search's pairs: each pair's class and layout check, the filters
// of the command (--class, --confirm, --across, --reference), and groups whose members are
// files (one file under several paths is one member), with a keeper chosen by rules.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "search/duplicates.h"
#include "search/entry_set.h"
#include "search/pair.h"
#include "search/pair_class.h"

namespace search {

// Where each entry lies: under which walked root (the longest that holds it), and whether
// under a root given with --reference.
struct EntryPlaces {
    std::vector<std::string> roots;
    std::vector<int32_t> rootOf;      // entry -> index into roots, -1 for none
    std::vector<uint8_t> reference;   // entry -> 1 under a reference root (empty: no reference roots)
    bool anyReference = false;
    bool isReference(uint32_t e) const { return !reference.empty() && reference[e]; }
};
EntryPlaces placeEntries(const EntrySet& set, const std::vector<std::string>& roots,
                         const std::vector<std::string>& references);

struct PairChecks {
    unsigned classes = kEveryClass;   // classBit()s kept
    bool confirm = false;             // layouts must agree within layoutLimit
    uint32_t layoutLimit = kDefaultLayoutLimitSum;
    // With turned, the layouts may agree under any exchange whose score reaches the threshold:
    // the descriptor of a mirrored copy often scores best as it is, so the best exchange alone
    // would lay the mirrored layout over the other unmirrored.
    bool turned = false;
    const Threshold* threshold = nullptr;   // required with turned
};

// A pair's class and, when checked, its layout distance and transform. Pairs of one file or
// one content need no check (they are one picture); nor can a pair be checked where an entry
// lacks its layout (imported): it is kept, unchecked.
struct PairVerdict {
    PairClass cls = PairClass::Similar;
    bool layoutChecked = false;
    Transform transform = Transform::None;
    uint32_t layoutSum = 0;
};
// True when the pair passes the checks.
bool checkPair(const EntrySet& set, const PairChecks& checks, const Pair& p, PairVerdict& verdict);

// The groups of the pairs that pass the checks, joined as the search gives them. The pairs an
// identical set implies are checked by the keys they depend on (file, content, dimensions and
// layout): a set of a hundred thousand copies of one picture costs about as much as one.
class CheckedJoiner : public PairConsumer {
public:
    CheckedJoiner(const EntrySet& set, const PairChecks& checks);
    void sets(const IdenticalSets& found) override;
    bool take(int w, const Pair* pairs, size_t count) override;
    // Each group's entries in path order; groups in the order of their first paths.
    std::vector<std::vector<uint32_t>> groups(const std::vector<uint32_t>& order);

private:
    // The entries of a set with one picture key (dimensions and layout, or, lacking them, the
    // content, or the file): members_[first .. first + count), the first standing for all.
    struct PictureRun {
        uint32_t first, count;
    };
    bool passes(uint32_t a, uint32_t b, Exchange e) const;
    void joinAll(const uint32_t* begin, const uint32_t* end, std::vector<Pair>& joins);
    const EntrySet& set_;
    const PairChecks checks_;
    GroupJoiner joiner_;
    std::vector<uint32_t> members_;         // set members by picture key, set by set
    std::vector<PictureRun> runs_;          // set by set
    std::vector<size_t> setRuns_{0};        // set s has runs_[setRuns_[s] .. setRuns_[s + 1])
    std::vector<uint32_t> setOf_;           // entry -> its set, UINT32_MAX for none
    std::mutex outerLock_;
    // Runs joined as a whole to something outside them: every member joins the same.
    std::vector<uint8_t> outer_;
};

enum class KeepRule : uint8_t { Reference, Pixels, Size, Newest, Oldest, ShortestPath, Path };
// "reference,pixels,size,path": the default.
std::vector<KeepRule> defaultKeepRules();
// A comma-separated list of rule names; false with the first unknown word in bad.
bool parseKeepRules(std::string_view text, std::vector<KeepRule>& rules, std::string& bad);

// One file of a group: its entries (paths) in path order, the first one standing for it, at
// DuplicateGroup::paths[first .. first + count).
struct GroupMember {
    uint32_t first = 0, count = 0;
    bool reference = false;   // some path under a reference root: never removable
    bool keeper = false;
    bool keep = false;        // the keeper, or a reference member
    Score score{1, 1};        // against the keeper (the keeper's own: 1)
    PairClass cls = PairClass::SameFile;
    Exchange exchange = Exchange::None;
};

struct DuplicateGroup {
    std::vector<uint32_t> paths;   // the members' entries, member by member
    std::vector<GroupMember> members;
    const uint32_t* entries(const GroupMember& m) const { return paths.data() + m.first; }
    uint32_t standing(const GroupMember& m) const { return paths[m.first]; }
};

struct GroupRules {
    std::vector<KeepRule> keep = defaultKeepRules();
    bool turned = false;   // members scored against the keeper over the four exchanges
    bool across = false;   // only groups with paths under two walked roots or more
};

// The members of one group (entries in path order), keeper first and the others in path
// order; false when the group is not reported: one file only, every member under a reference
// root, or (across) all under one walked root.
bool buildGroup(const EntrySet& set, const EntryPlaces& places, const GroupRules& rules,
                const std::vector<uint32_t>& entries, DuplicateGroup& group);

// Pairs under --across and --reference: false for a pair under one walked root (across), or
// with both entries under reference roots.
bool pairSpansAsAsked(const EntryPlaces& places, bool across, const Pair& p);

}  // namespace search
