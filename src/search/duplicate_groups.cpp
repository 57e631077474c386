/*
 * Turns matching pairs of entries into groups of duplicate files and picks the file to keep in
 * each. CheckedJoiner takes the sets of entries with equal levels first, then the scored pairs,
 * and passes on to its joiner only what checkPair accepts by class and layout; groups() reads the
 * result back. Within a set, entries sharing a picture form a run, and later pairs are tested once
 * per run, not per entry. buildGroup then takes one group in path order, merges the paths of one
 * file into a member, applies the keep rules and scores the other members against the keeper.
 */
#include "search/duplicate_groups.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "collection/walk.h"
#include "search/dot.h"
#include "search/exchange.h"

namespace search {

// Gives each entry the longest root that holds its path, or -1 when none does, so nested roots
// resolve to the inner one: with roots /a and /a/b, the entry /a/b/c gets /a/b in whichever order
// they are listed.
EntryPlaces placeEntries(const EntrySet& set, const std::vector<std::string>& roots,
                         const std::vector<std::string>& references)
{
    EntryPlaces places;
    places.roots = roots;
    places.rootOf.assign(set.count, -1);
    if (!references.empty()) places.reference.assign(set.count, 0);
    for (size_t e = 0; e < set.count; ++e) {
        const std::string path(set.path(e));
        size_t longest = 0;
        // The length is compared first, which spares the path test for roots that could not win.
        // With >= a root listed twice resolves to its later index.
        for (size_t r = 0; r < roots.size(); ++r)
            if (roots[r].size() >= longest && collection::isUnder(path, roots[r]))
                places.rootOf[e] = int32_t(r), longest = roots[r].size();
        for (const std::string& ref : references)
            if (collection::isUnder(path, ref)) places.reference[e] = 1, places.anyReference = true;
    }
    return places;
}

// The class settles most of it: layouts are compared only when the class is asked for,
// confirmation is on, the class is neither same file nor same bytes, and both entries have a
// layout. A pair lacking a layout passes, without layoutChecked being set.
bool checkPair(const EntrySet& set, const PairChecks& checks, const Pair& p, PairVerdict& verdict)
{
    verdict = PairVerdict{};
    verdict.cls = classify(set, p.a, p.b);
    if (!(checks.classes & classBit(verdict.cls))) return false;
    if (!checks.confirm || verdict.cls == PairClass::SameFile || verdict.cls == PairClass::SameBytes) return true;
    const EntryFacts x = set.facts(p.a), y = set.facts(p.b);
    if (!(x.has & y.has & kHasLayout)) return true;
    verdict.layoutChecked = true;
    verdict.layoutSum = bestLayoutDifference(x.layout, y.layout, p.exchange, verdict.transform);
    // The exchange the pair came with need not be the one whose layouts agree best, so each other
    // exchange that still reaches the threshold is tried. The smallest sum wins; on a tie the
    // transform found first stays.
    if (checks.turned && checks.threshold) {
        const uint8_t* lx = set.entry(p.a);
        const uint8_t* ly = set.entry(p.b);
        // ny serves for the exchanged levels too, which needs an exchange to do no more than move
        // levels about: that leaves the sum of squares unchanged.
        const uint32_t nx = dot(lx, lx), ny = dot(ly, ly);
        for (int e = 0; e < kExchanges; ++e) {
            uint8_t exchanged[kLevels];
            exchangeLevels(Exchange(e), ly, exchanged);
            if (Exchange(e) == p.exchange || !checks.threshold->reachedBy(tanimoto(dot(lx, exchanged), nx, ny))) continue;
            Transform t;
            const uint32_t sum = bestLayoutDifference(x.layout, y.layout, Exchange(e), t);
            if (sum < verdict.layoutSum) verdict.layoutSum = sum, verdict.transform = t;
        }
    }
    return verdict.layoutSum <= checks.layoutLimit;
}

namespace {

// What a pair's class and layout check depend on besides the levels, from the coarsest key to
// the finest: the picture (dimensions and layout; all without a layout share one), the
// content (size and hash; without a hash, the file), the file (device, inode, size and time;
// without them, the entry alone). Negative, zero or positive as x's key is below, equal to or
// above y's; read from the index each time, so that a large set costs no copies.
enum KeyLevel { kPictureKey, kContentKey, kFileKey };

// Entries lacking a key's data sort before those that have it. The result drives both the sort and
// the splitting into blocks in sets(), so zero has to mean the same key and the order has to be
// consistent.
int compareKey(const EntrySet& set, KeyLevel level, uint32_t x, uint32_t y)
{
    const EntryFacts a = set.facts(x), b = set.facts(y);
    const auto order = [](auto u, auto v) { return u < v ? -1 : u > v ? 1 : 0; };
    int c = 0;
    switch (level) {
    case kPictureKey:
        if ((c = order(a.has & kHasLayout, b.has & kHasLayout)) || !(a.has & kHasLayout)) return c;
        if ((c = order(a.width, b.width)) || (c = order(a.height, b.height))) return c;
        return std::memcmp(a.layout, b.layout, kLayoutSize);
    case kContentKey:
        if ((c = order(a.has & kHasHash, b.has & kHasHash))) return c;
        if (!(a.has & kHasHash)) return compareKey(set, kFileKey, x, y);
        if ((c = order(a.fileSize, b.fileSize))) return c;
        return std::memcmp(a.hash, b.hash, kHashSize);
    case kFileKey:
        if ((c = order(a.has & kHasFileId, b.has & kHasFileId))) return c;
        if (!(a.has & kHasFileId)) return order(x, y);
        if ((c = order(a.device, b.device)) || (c = order(a.inode, b.inode)) || (c = order(a.fileSize, b.fileSize)))
            return c;
        return order(a.mtimeNs, b.mtimeNs);
    }
    return 0;
}

}  // namespace

// UINT32_MAX in setOf_ means that the entry is in no set; take() then handles it on its own.
CheckedJoiner::CheckedJoiner(const EntrySet& set, const PairChecks& checks)
    : set_(set), checks_(checks), joiner_(set.count), setOf_(set.count, UINT32_MAX)
{
}

// The score 1/1 only fills the field: checkPair reads just the two entries and the exchange.
bool CheckedJoiner::passes(uint32_t a, uint32_t b, Exchange e) const
{
    PairVerdict verdict;
    return checkPair(set_, checks_, {{1, 1}, a, b, e}, verdict);
}

// Joining the first entry to each of the others is enough to connect them all: n entries take n -
// 1 pairs, and a single entry takes none.
void CheckedJoiner::joinAll(const uint32_t* begin, const uint32_t* end, std::vector<Pair>& joins)
{
    // In pieces: a set of many entries would otherwise hold a pair for each.
    for (const uint32_t* e = begin + 1; e < end; ++e) {
        joins.push_back({{1, 1}, *begin, *e, Exchange::None});
        if (joins.size() >= 4096) joiner_.take(0, joins.data(), joins.size()), joins.clear();
    }
}

// Has to finish before the first take(), which relies on setOf_ and setRuns_; outer_ is also
// written here without the lock. Meant for one call, as the sets are numbered from 0 and setRuns_
// is indexed by that number.
void CheckedJoiner::sets(const IdenticalSets& found)
{
    std::vector<Pair> joins;
    for (size_t s = 0; s < found.count(); ++s) {
        const size_t base = members_.size(), firstRun = runs_.size();
        for (const uint32_t* e = found.begin(s); e != found.end(s); ++e) {
            members_.push_back(*e);
            setOf_[*e] = uint32_t(s);
        }
        // Taken only after this set's entries are pushed, since growing members_ may move its
        // storage.
        uint32_t* const first = members_.data() + base;
        const size_t size = members_.size() - base;
        // Sorting by picture, then content, then file makes each block of equal keys contiguous at
        // every level of the nested walk below.
        std::sort(first, first + size, [&](uint32_t x, uint32_t y) {
            for (const KeyLevel level : {kPictureKey, kContentKey, kFileKey})
                if (const int c = compareKey(set_, level, x, y)) return c < 0;
            return false;
        });
        // Within a key every pair has one class and one layout distance (zero), so one pair
        // decides for all: the entries of one file, then the files of one content, then the
        // contents of one picture.
        const auto level = [&](size_t from, size_t to, KeyLevel key, auto&& inner) {
            for (size_t i = from; i < to;) {
                size_t j = i + 1;
                while (j < to && compareKey(set_, key, first[j], first[i]) == 0) ++j;
                inner(i, j);
                i = j;
            }
        };
        // second is where the second sub-block starts, or j when there is only one; then this
        // level has no pair of its own to test.
        const auto joinIfTwoPass = [&](size_t i, size_t j, size_t second) {
            if (second < j && passes(first[i], first[second], Exchange::None)) joinAll(first + i, first + j, joins);
        };
        // Say a picture has four entries: 0 and 1 are one file, 2 is another file of the same
        // content, 3 has other content. The file level tests 0 with 1, the content level 0 with 2,
        // the picture level 0 with 3. If only the last passes, all four are still joined.
        level(0, size, kPictureKey, [&](size_t pi, size_t pj) {
            runs_.push_back({uint32_t(base + pi), uint32_t(pj - pi)});
            size_t secondContent = pj;
            level(pi, pj, kContentKey, [&](size_t ci, size_t cj) {
                if (ci > pi && secondContent == pj) secondContent = ci;
                size_t secondFile = cj;
                level(ci, cj, kFileKey, [&](size_t fi, size_t fj) {
                    if (fi > ci && secondFile == cj) secondFile = fi;
                    joinIfTwoPass(fi, fj, fi + 1);
                });
                joinIfTwoPass(ci, cj, secondFile);
            });
            joinIfTwoPass(pi, pj, secondContent);
        });
        // take() reads the runs of set s as setRuns_[s] up to setRuns_[s + 1], so each set adds
        // exactly one end.
        setRuns_.push_back(runs_.size());
        outer_.resize(runs_.size(), 0);
        // Different pictures of one set: each couple of runs by their first entries.
        for (size_t r = firstRun; r < runs_.size(); ++r)
            for (size_t q = firstRun; q < r; ++q)
                if (passes(members_[runs_[q].first], members_[runs_[r].first], Exchange::None)) {
                    joins.push_back({{1, 1}, members_[runs_[q].first], members_[runs_[r].first], Exchange::None});
                    // Only the first entries are joined, so both runs are marked for groups() to
                    // bring in the rest, which stay unjoined among themselves when their own class
                    // is not asked for.
                    outer_[q] = outer_[r] = 1;
                }
        if (joins.size() >= 4096) joiner_.take(0, joins.data(), joins.size()), joins.clear();
    }
    joiner_.take(0, joins.data(), joins.size());
}

bool CheckedJoiner::take(int w, const Pair* pairs, size_t count)
{
    std::vector<Pair> joins;
    std::vector<uint32_t> outer;
    for (size_t k = 0; k < count; ++k) {
        const Pair& p = pairs[k];
        // An entry of a set stands for the whole set: each picture of one against each of the
        // other, and a picture that joins joins with all its entries.
        const uint32_t sa = setOf_[p.a], sb = setOf_[p.b];
        // SIZE_MAX in both bounds marks an entry without a set; each() then calls f once, with the
        // entry itself and no run to mark.
        const auto range = [&](uint32_t s, size_t& from, size_t& to) {
            if (s == UINT32_MAX) from = to = SIZE_MAX;
            else from = setRuns_[s], to = setRuns_[s + 1];
        };
        size_t aFrom, aTo, bFrom, bTo;
        range(sa, aFrom, aTo);
        range(sb, bFrom, bTo);
        const auto each = [&](size_t from, size_t to, uint32_t alone, auto&& f) {
            if (from == SIZE_MAX) return f(alone, SIZE_MAX);
            for (size_t r = from; r < to; ++r) f(members_[runs_[r].first], r);
        };
        // A pair between a set of 3 runs and one of 2 leads to 6 checks. Each join carries the
        // pair's own score, as the entries of a set share their levels.
        each(aFrom, aTo, p.a, [&](uint32_t x, size_t rx) {
            each(bFrom, bTo, p.b, [&](uint32_t y, size_t ry) {
                if (!passes(x, y, p.exchange)) return;
                joins.push_back({p.score, x, y, p.exchange});
                if (rx != SIZE_MAX) outer.push_back(uint32_t(rx));
                if (ry != SIZE_MAX) outer.push_back(uint32_t(ry));
            });
        });
    }
    // The marks are gathered locally and written under the lock once per batch, as calls on other
    // threads may be setting the same flags.
    if (!outer.empty()) {
        const std::lock_guard<std::mutex> hold(outerLock_);
        for (const uint32_t r : outer) outer_[r] = 1;
    }
    return joiner_.take(w, joins.data(), joins.size());
}

// To be called once all pairs are taken, as outer_ is read without the lock. Each group comes back
// sorted by path, the order buildGroup relies on.
std::vector<std::vector<uint32_t>> CheckedJoiner::groups(const std::vector<uint32_t>& order)
{
    std::vector<std::vector<uint32_t>> found = joiner_.groups(set_, order);
    // A run joined as a whole to something else brings all its entries along.
    bool attach = false;
    // The table below needs a number for each entry of the index, so it is built only if a marked
    // run has more than its first entry.
    for (size_t r = 0; r < runs_.size(); ++r) attach = attach || (outer_[r] && runs_[r].count > 1);
    if (attach) {
        std::vector<uint32_t> groupOf(set_.count, UINT32_MAX);
        for (size_t g = 0; g < found.size(); ++g)
            for (const uint32_t e : found[g]) groupOf[e] = uint32_t(g);
        for (size_t r = 0; r < runs_.size(); ++r) {
            if (!outer_[r]) continue;
            const uint32_t g = groupOf[members_[runs_[r].first]];
            // A run {5, 8, 9} whose entry 5 is in group 2 adds 8 and 9 to it, unless they already
            // have a group. If 5 ended in no group, nothing is attached.
            for (uint32_t m = 1; m < runs_[r].count && g != UINT32_MAX; ++m) {
                const uint32_t e = members_[runs_[r].first + m];
                if (groupOf[e] == UINT32_MAX) groupOf[e] = g, found[g].push_back(e);
            }
        }
    }
    for (std::vector<uint32_t>& g : found)
        std::sort(g.begin(), g.end(), [&](uint32_t x, uint32_t y) { return set_.path(x) < set_.path(y); });
    return found;
}

// Path comes last because it leaves no tie between different paths.
std::vector<KeepRule> defaultKeepRules()
{
    return {KeepRule::Reference, KeepRule::Pixels, KeepRule::Size, KeepRule::Path};
}

// Words must match exactly, without spaces. Empty text or a trailing comma yields an empty word
// and fails, with bad empty; rules then still holds the words read before it.
bool parseKeepRules(std::string_view text, std::vector<KeepRule>& rules, std::string& bad)
{
    static const char* const kNames[] = {"reference", "pixels", "size", "newest", "oldest", "shortest-path", "path"};
    rules.clear();
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view word = text.substr(0, comma);
        const auto* name = std::find(std::begin(kNames), std::end(kNames), word);
        if (name == std::end(kNames)) return bad = std::string(word), false;
        // The position in kNames becomes the rule's value, so the names have to stay in the order
        // of the enum.
        rules.push_back(KeepRule(name - std::begin(kNames)));
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

namespace {

// The order of the keeper rules: negative when x keeps before y, 0 on a tie.
int keepOrder(const EntrySet& set, KeepRule rule, const DuplicateGroup& g, const GroupMember& x, const GroupMember& y)
{
    const uint32_t ex = g.standing(x), ey = g.standing(y);
    const EntryFacts fx = set.facts(ex), fy = set.facts(ey);
    // Puts the larger value first; Oldest and ShortestPath negate it to put the smaller first.
    const auto more = [](auto a, auto b) { return a > b ? -1 : a < b ? 1 : 0; };
    using Wide = unsigned __int128;
    switch (rule) {
    case KeepRule::Reference: return more(x.reference, y.reference);
    case KeepRule::Pixels: return more(Wide(fx.width) * fx.height, Wide(fy.width) * fy.height);
    case KeepRule::Size: return more(fx.fileSize, fy.fileSize);
    case KeepRule::Newest: return more(fx.mtimeNs, fy.mtimeNs);
    case KeepRule::Oldest: return -more(fx.mtimeNs, fy.mtimeNs);
    case KeepRule::ShortestPath: return -more(set.path(ex).size(), set.path(ey).size());
    case KeepRule::Path: return set.path(ex).compare(set.path(ey));
    }
    return 0;
}

}  // namespace

// Expects entries in path order. Returns false, with the group only partly filled, when fewer than
// two files remain, when all are references, or when rules.across is set and the paths share one
// root.
bool buildGroup(const EntrySet& set, const EntryPlaces& places, const GroupRules& rules,
                const std::vector<uint32_t>& entries, DuplicateGroup& group)
{
    group.members.clear();
    // One member per file: entries of one device and inode (with the same size and time)
    // merge; an entry without a file identity is a file of its own. The sort is stable and
    // the entries come in path order, so each member's paths stay in path order.
    std::vector<uint32_t>& paths = group.paths;
    paths = entries;
    const auto sameFile = [&](uint32_t x, uint32_t y) {
        const EntryFacts a = set.facts(x), b = set.facts(y);
        return (a.has & b.has & kHasFileId) && a.device == b.device && a.inode == b.inode && a.fileSize == b.fileSize &&
               a.mtimeNs == b.mtimeNs;
    };
    const auto fileOrder = [&](uint32_t x, uint32_t y) {
        const EntryFacts a = set.facts(x), b = set.facts(y);
        const bool ia = a.has & kHasFileId, ib = b.has & kHasFileId;
        // Identified entries come first; two without an identity compare equal, so the stable sort
        // leaves them in path order.
        if (ia != ib || !ia) return ia > ib;
        return std::tie(a.device, a.inode, a.fileSize, a.mtimeNs) < std::tie(b.device, b.inode, b.fileSize, b.mtimeNs);
    };
    bool identified = false;
    for (const uint32_t e : paths) identified = identified || (set.facts(e).has & kHasFileId);
    if (identified) std::stable_sort(paths.begin(), paths.end(), fileOrder);
    for (uint32_t k = 0; k < paths.size(); ++k) {
        if (k == 0 || !sameFile(paths[k - 1], paths[k])) {
            group.members.emplace_back();
            // A member is a start and a count into group.paths, so the paths must not be reordered
            // from here on.
            group.members.back().first = k;
        }
        GroupMember& m = group.members.back();
        ++m.count;
        m.reference = m.reference || places.isReference(paths[k]);
    }
    std::vector<GroupMember>& members = group.members;
    if (members.size() < 2) return false;
    bool allReference = true;
    for (const GroupMember& m : members) allReference = allReference && m.reference;
    if (allReference) return false;
    if (rules.across) {
        bool two = false;
        // A path under no root has -1, which counts here as one more root.
        for (const uint32_t e : paths) two = two || places.rootOf[e] != places.rootOf[paths[0]];
        if (!two) return false;
    }

    // Members in path order of the path standing for each; the keeper to the front.
    std::sort(members.begin(), members.end(), [&](const GroupMember& x, const GroupMember& y) {
        return set.path(group.standing(x)) < set.path(group.standing(y));
    });
    size_t keeper = 0;
    for (size_t m = 1; m < members.size(); ++m) {
        // The first rule that tells the two apart decides. Only a strict win replaces the keeper,
        // so a tie on every rule leaves the earlier path in place.
        int order = 0;
        for (const KeepRule rule : rules.keep)
            if ((order = keepOrder(set, rule, group, members[m], members[keeper])) != 0) break;
        if (order < 0) keeper = m;
    }
    // The others stay in path order: with the keeper at 2, A B C D becomes C A B D.
    std::rotate(members.begin(), members.begin() + keeper, members.begin() + keeper + 1);
    const uint32_t k = group.standing(members[0]);
    const uint8_t* x = set.entry(k);
    const uint32_t normK = dot(x, x);
    members[0].keeper = members[0].keep = true;
    for (size_t m = 1; m < members.size(); ++m) {
        GroupMember& g = members[m];
        const uint8_t* y = set.entry(group.standing(g));
        Exchange e = Exchange::None;
        const uint32_t d = rules.turned ? bestExchangeDot(x, y, e) : dot(x, y);
        g.score = tanimoto(d, normK, dot(y, y));
        g.exchange = e;
        g.cls = classify(set, k, group.standing(g));
        // Besides the keeper, only references are kept.
        g.keep = g.reference;
    }
    return true;
}

// Two entries under no root both have -1, so they do not span roots when across is asked.
bool pairSpansAsAsked(const EntryPlaces& places, bool across, const Pair& p)
{
    if (places.isReference(p.a) && places.isReference(p.b)) return false;
    return !across || places.rootOf[p.a] != places.rootOf[p.b];
}

}  // namespace search
