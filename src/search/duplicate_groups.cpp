#include "search/duplicate_groups.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "collection/walk.h"
#include "search/dot.h"
#include "search/exchange.h"

namespace search {

EntryPlaces placeEntries(const EntrySet& set, const std::vector<std::string>& roots,
                         const std::vector<std::string>& references)
{
    EntryPlaces places;
    places.roots = roots;
    places.rootOf.assign(set.count, -1);
    places.reference.assign(set.count, 0);
    for (size_t e = 0; e < set.count; ++e) {
        const std::string path(set.path(e));
        size_t longest = 0;
        for (size_t r = 0; r < roots.size(); ++r)
            if (roots[r].size() >= longest && collection::isUnder(path, roots[r]))
                places.rootOf[e] = int32_t(r), longest = roots[r].size();
        for (const std::string& ref : references)
            if (collection::isUnder(path, ref)) places.reference[e] = 1, places.anyReference = true;
    }
    return places;
}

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
    return verdict.layoutSum <= checks.layoutLimit;
}

namespace {

// What a pair's class and layout check depend on besides the levels, from the coarsest key to
// the finest: the picture (dimensions and layout), the content (size and hash), the file.
struct Keys {
    std::string picture, content, file;
    bool operator<(const Keys& o) const { return std::tie(picture, content, file) < std::tie(o.picture, o.content, o.file); }
};

Keys keysOf(const EntrySet& set, uint32_t e)
{
    const EntryFacts f = set.facts(e);
    const auto bytes = [](const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); };
    Keys k;
    k.file = bytes(&f.has, 1) + bytes(&f.device, 8) + bytes(&f.inode, 8) + bytes(&f.fileSize, 8) + bytes(&f.mtimeNs, 8);
    if (!(f.has & kHasFileId)) k.file += bytes(&e, 4);   // a file of its own
    k.content = (f.has & kHasHash) ? "h" + bytes(&f.fileSize, 8) + bytes(f.hash, kHashSize) : "f" + k.file;
    k.picture = (f.has & kHasLayout)
                    ? "l" + bytes(&f.width, 8) + bytes(&f.height, 8) + bytes(f.layout, kLayoutSize)
                    : "c" + k.content;
    return k;
}

}  // namespace

CheckedJoiner::CheckedJoiner(const EntrySet& set, const PairChecks& checks)
    : set_(set), checks_(checks), joiner_(set.count), setOf_(set.count, UINT32_MAX), runOf_(set.count, UINT32_MAX)
{
}

bool CheckedJoiner::passes(uint32_t a, uint32_t b, Exchange e) const
{
    PairVerdict verdict;
    return checkPair(set_, checks_, {{1, 1}, a, b, e}, verdict);
}

void CheckedJoiner::joinAll(const uint32_t* begin, const uint32_t* end, std::vector<Pair>& joins) const
{
    for (const uint32_t* e = begin + 1; e < end; ++e) joins.push_back({{1, 1}, *begin, *e, Exchange::None});
}

void CheckedJoiner::sets(const IdenticalSets& found)
{
    std::vector<Pair> joins;
    for (size_t s = 0; s < found.count(); ++s) {
        std::vector<std::pair<Keys, uint32_t>> keyed;
        for (const uint32_t* e = found.begin(s); e != found.end(s); ++e) {
            keyed.emplace_back(keysOf(set_, *e), *e);
            setOf_[*e] = uint32_t(s);
        }
        std::sort(keyed.begin(), keyed.end());
        const size_t base = members_.size(), firstRun = runs_.size();
        for (const auto& k : keyed) members_.push_back(k.second);
        // Within a key every pair has one class and one layout distance (zero), so one pair
        // decides for all: the entries of one file, then the files of one content, then the
        // contents of one picture.
        const auto level = [&](size_t from, size_t to, auto key, auto&& inner) {
            for (size_t i = from; i < to;) {
                size_t j = i + 1;
                while (j < to && key(keyed[j].first) == key(keyed[i].first)) ++j;
                inner(i, j);
                i = j;
            }
        };
        const auto file = [](const Keys& k) { return k.file; };
        const auto content = [](const Keys& k) { return k.content; };
        const auto picture = [](const Keys& k) { return k.picture; };
        const auto joinIfTwoPass = [&](size_t i, size_t j, size_t second) {
            if (second < j && passes(members_[base + i], members_[base + second], Exchange::None))
                joinAll(members_.data() + base + i, members_.data() + base + j, joins);
        };
        level(0, keyed.size(), picture, [&](size_t pi, size_t pj) {
            runs_.push_back({uint32_t(base + pi), uint32_t(pj - pi)});
            for (size_t k = pi; k < pj; ++k) runOf_[keyed[k].second] = uint32_t(runs_.size() - 1);
            size_t secondContent = pj;
            level(pi, pj, content, [&](size_t ci, size_t cj) {
                if (ci > pi && secondContent == pj) secondContent = ci;
                size_t secondFile = cj;
                level(ci, cj, file, [&](size_t fi, size_t fj) {
                    if (fi > ci && secondFile == cj) secondFile = fi;
                    joinIfTwoPass(fi, fj, fi + 1);
                });
                joinIfTwoPass(ci, cj, secondFile);
            });
            joinIfTwoPass(pi, pj, secondContent);
        });
        setRuns_.push_back(runs_.size());
        outer_.resize(runs_.size(), 0);
        // Different pictures of one set: each couple of runs by their first entries.
        for (size_t r = firstRun; r < runs_.size(); ++r)
            for (size_t q = firstRun; q < r; ++q)
                if (passes(members_[runs_[q].first], members_[runs_[r].first], Exchange::None)) {
                    joins.push_back({{1, 1}, members_[runs_[q].first], members_[runs_[r].first], Exchange::None});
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
        each(aFrom, aTo, p.a, [&](uint32_t x, size_t rx) {
            each(bFrom, bTo, p.b, [&](uint32_t y, size_t ry) {
                if (!passes(x, y, p.exchange)) return;
                joins.push_back({p.score, x, y, p.exchange});
                if (rx != SIZE_MAX) outer.push_back(uint32_t(rx));
                if (ry != SIZE_MAX) outer.push_back(uint32_t(ry));
            });
        });
    }
    if (!outer.empty()) {
        const std::lock_guard<std::mutex> hold(outerLock_);
        for (const uint32_t r : outer) outer_[r] = 1;
    }
    return joiner_.take(w, joins.data(), joins.size());
}

std::vector<std::vector<uint32_t>> CheckedJoiner::groups(const std::vector<uint32_t>& order)
{
    std::vector<std::vector<uint32_t>> found = joiner_.groups(set_, order);
    std::vector<uint32_t> groupOf(set_.count, UINT32_MAX);
    for (size_t g = 0; g < found.size(); ++g)
        for (const uint32_t e : found[g]) groupOf[e] = uint32_t(g);
    for (size_t r = 0; r < runs_.size(); ++r) {
        if (!outer_[r]) continue;
        const uint32_t g = groupOf[members_[runs_[r].first]];
        for (uint32_t m = 1; m < runs_[r].count && g != UINT32_MAX; ++m) {
            const uint32_t e = members_[runs_[r].first + m];
            if (groupOf[e] == UINT32_MAX) groupOf[e] = g, found[g].push_back(e);
        }
    }
    std::vector<uint32_t> rank(set_.count);
    for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = uint32_t(r);
    for (std::vector<uint32_t>& g : found)
        std::sort(g.begin(), g.end(), [&](uint32_t x, uint32_t y) { return rank[x] < rank[y]; });
    return found;
}

std::vector<KeepRule> defaultKeepRules()
{
    return {KeepRule::Reference, KeepRule::Pixels, KeepRule::Size, KeepRule::Path};
}

bool parseKeepRules(std::string_view text, std::vector<KeepRule>& rules, std::string& bad)
{
    static const char* const kNames[] = {"reference", "pixels", "size", "newest", "oldest", "shortest-path", "path"};
    rules.clear();
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view word = text.substr(0, comma);
        const auto* name = std::find(std::begin(kNames), std::end(kNames), word);
        if (name == std::end(kNames)) return bad = std::string(word), false;
        rules.push_back(KeepRule(name - std::begin(kNames)));
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

namespace {

// The order of the keeper rules: negative when x keeps before y, 0 on a tie.
int keepOrder(const EntrySet& set, KeepRule rule, const GroupMember& x, const GroupMember& y)
{
    const EntryFacts fx = set.facts(x.entries[0]), fy = set.facts(y.entries[0]);
    const auto more = [](auto a, auto b) { return a > b ? -1 : a < b ? 1 : 0; };
    using Wide = unsigned __int128;
    switch (rule) {
    case KeepRule::Reference: return more(x.reference, y.reference);
    case KeepRule::Pixels: return more(Wide(fx.width) * fx.height, Wide(fy.width) * fy.height);
    case KeepRule::Size: return more(fx.fileSize, fy.fileSize);
    case KeepRule::Newest: return more(fx.mtimeNs, fy.mtimeNs);
    case KeepRule::Oldest: return -more(fx.mtimeNs, fy.mtimeNs);
    case KeepRule::ShortestPath: return -more(set.path(x.entries[0]).size(), set.path(y.entries[0]).size());
    case KeepRule::Path: return set.path(x.entries[0]).compare(set.path(y.entries[0]));
    }
    return 0;
}

}  // namespace

bool buildGroup(const EntrySet& set, const EntryPlaces& places, const GroupRules& rules,
                const std::vector<uint32_t>& entries, std::vector<GroupMember>& members)
{
    members.clear();
    // One member per file: entries of one device and inode (with the same size and time) merge.
    std::vector<uint32_t> byFile(entries);
    const auto fileKey = [&](uint32_t e) {
        const EntryFacts f = set.facts(e);
        // An entry without a file identity is a file of its own.
        return (f.has & kHasFileId) ? std::make_tuple(0u, f.device, f.inode, f.fileSize, f.mtimeNs)
                                    : std::make_tuple(1u, uint64_t(e), uint64_t(0), uint64_t(0), int64_t(0));
    };
    std::stable_sort(byFile.begin(), byFile.end(), [&](uint32_t x, uint32_t y) { return fileKey(x) < fileKey(y); });
    for (size_t k = 0; k < byFile.size(); ++k) {
        if (k == 0 || fileKey(byFile[k]) != fileKey(byFile[k - 1])) members.emplace_back();
        members.back().entries.push_back(byFile[k]);
        members.back().reference = members.back().reference || places.reference[byFile[k]];
    }
    if (members.size() < 2) return false;
    bool allReference = true;
    std::vector<int32_t> roots;
    for (GroupMember& m : members) {
        // entries came in path order and the sort is stable: the first path stands for the file.
        allReference = allReference && m.reference;
        for (const uint32_t e : m.entries) roots.push_back(places.rootOf[e]);
    }
    if (allReference) return false;
    std::sort(roots.begin(), roots.end());
    if (rules.across && std::unique(roots.begin(), roots.end()) - roots.begin() < 2) return false;

    // Members in path order of the path standing for each; the keeper to the front.
    std::sort(members.begin(), members.end(), [&](const GroupMember& x, const GroupMember& y) {
        return set.path(x.entries[0]) < set.path(y.entries[0]);
    });
    size_t keeper = 0;
    for (size_t m = 1; m < members.size(); ++m) {
        int order = 0;
        for (const KeepRule rule : rules.keep)
            if ((order = keepOrder(set, rule, members[m], members[keeper])) != 0) break;
        if (order < 0) keeper = m;
    }
    std::rotate(members.begin(), members.begin() + keeper, members.begin() + keeper + 1);
    const uint32_t k = members[0].entries[0];
    const uint8_t* x = set.entry(k);
    const uint32_t normK = dot(x, x);
    members[0].keeper = members[0].keep = true;
    for (size_t m = 1; m < members.size(); ++m) {
        GroupMember& g = members[m];
        const uint8_t* y = set.entry(g.entries[0]);
        Exchange e = Exchange::None;
        const uint32_t d = rules.turned ? bestExchangeDot(x, y, e) : dot(x, y);
        g.score = tanimoto(d, normK, dot(y, y));
        g.exchange = e;
        g.cls = classify(set, k, g.entries[0]);
        g.keep = g.reference;
    }
    return true;
}

bool pairSpansAsAsked(const EntryPlaces& places, bool across, const Pair& p)
{
    if (places.reference[p.a] && places.reference[p.b]) return false;
    return !across || places.rootOf[p.a] != places.rootOf[p.b];
}

}  // namespace search
