#include "search/duplicates.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>

#include "search/colour_tree.h"
#include "search/exchange.h"
#include "search/parallel.h"

namespace search {

std::vector<uint32_t> pathOrder(const EntrySet& set)
{
    std::vector<uint32_t> order(set.count);
    std::iota(order.begin(), order.end(), 0u);
    bool sorted = true;
    for (size_t i = 1; i < set.count && sorted; ++i) sorted = set.path(i - 1) <= set.path(i);
    if (!sorted)
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return set.path(a) < set.path(b); });
    return order;
}

bool parsePairPart(const std::string& text, PairPart& part)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() || slash > 7 || text.size() - slash > 8)
        return false;
    uint64_t values[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        const std::string digits = k == 0 ? text.substr(0, slash) : text.substr(slash + 1);
        for (const char c : digits) {
            if (c < '0' || c > '9') return false;
            values[k] = values[k] * 10 + uint64_t(c - '0');
        }
    }
    if (values[1] == 0 || values[1] > 1000000 || values[0] >= values[1]) return false;
    part = {uint32_t(values[0]), uint32_t(values[1])};
    return true;
}

namespace {

// Which partners can reach T >= t = p / q at all, from the squared norms alone.
//
// Let a = x·x <= b = y·y and d = x·y. Unless both are zero, the denominator a + b - d is
// positive, so T >= t  <=>  q d >= p (a + b - d)  <=>  d (p + q) >= p (a + b). Cauchy-Schwarz
// gives d <= sqrt(ab), hence T >= t implies sqrt(ab) (p + q) >= p (a + b), and, both sides
// being non-negative, (p + q)^2 ab >= p^2 (a + b)^2. Both zero (T = 1) satisfy it too (0 >= 0);
// a zero x beside a non-zero y (T = 0 < t) fails it (-p^2 b^2 < 0).
//
// For fixed a, h(b) = (p + q)^2 ab - p^2 (a + b)^2 is a quadratic in b with leading coefficient
// -p^2 < 0, and h(a) = a^2 (q - p)(q + 3p) >= 0 since p <= q: so h >= 0 on an interval [a, b*]
// and < 0 beyond it. Over entries sorted by norm, the partners of an entry are therefore all
// within a window that ends at the first entry failing the test. For a > 0 the test depends on
// b / a alone (it is homogeneous), so b* = a r* grows with a and the windows' ends never move
// back; the zero entries come first and end their window at the first non-zero one.
//
// An exchange of texture groups permutes y's bins: its norm stays, and Cauchy-Schwarz bounds
// x·e(y) alike, so the same window holds the pairs of every exchange.
//
// Any t' = p' / q' <= t gives a wider window that still holds every pair, so the threshold cut
// to six decimals is used for this test (keeping the products inside 128 bits); the score of
// every pair inside the window is then compared with the exact t.
struct NormWindow {
    uint64_t p, q;
    explicit NormWindow(const Threshold& t) : p(t.cutNum()), q(t.cutDen()) {}
    bool admits(uint32_t a, uint32_t b) const   // a <= b
    {
        using Wide = unsigned __int128;
        const Wide s = p + q, sum = uint64_t(a) + b;
        return s * s * a * b >= Wide(p) * p * sum * sum;
    }
    // 65536 (q - p) / (p + q) rounded up, the bound of nearSketches(): a pair at or above p / q
    // is never more than that far apart.
    uint32_t c16 = uint32_t(((q - p) << 16) / (p + q) + (((q - p) << 16) % (p + q) != 0));
};

constexpr size_t kLeaves = 16;     // leaves of the tree one worker searches at a time (a stretch)
constexpr size_t kRows = 256;      // entries compared at once against their windows (a stretch)
constexpr size_t kColumns = 1024;  // window sketches per call (32 KB, kept in L1 while the rows pass)
constexpr size_t kBatch = 1024;    // pairs a worker gathers before handing them on

// The bytes per entry the search holds at its peak, while the tree is made and searched: the
// norms in norm order, the unique entries, the identical sets and their members, the tree; and
// beside the search, the path order, its ranks and each entry's set. (The norms by entry and
// the norm order, of the first steps, are gone by then.)
constexpr uint64_t kBytesPerEntry = 2 + 4 + 4 + 4 + ColourTree::kEntryBytes + 4 + 4 + 4;

}  // namespace

uint64_t searchBytes(size_t entries, int threads)
{
    return uint64_t(entries) * kBytesPerEntry + uint64_t(std::max(1, threads)) * (64 << 10) + (256 << 10);
}

PairStatus searchPairs(const EntrySet& set, const std::vector<uint32_t>& rank, const PairOptions& options,
                       PairConsumer& consumer)
{
    const size_t n = set.count;
    const int threads = std::max(1, options.threads);
    const Threshold& threshold = *options.threshold;
    const PairPart part = options.part.count ? options.part : PairPart{};

    // Norms of every entry, and the check that every level is at most 7.
    std::vector<uint16_t> norms(n);
    {
        std::vector<uint8_t> seen(threads, 0);
        ChunkCounter chunks(n, kEntryChunk);
        const QueryPack none;
        onThreads(threads, [&](int worker) {
            size_t begin, end;
            while (chunks.next(begin, end))
                seen[worker] |= dotBlock(options.kernel, set.entry(begin), end - begin, none, norms.data() + begin, nullptr);
        });
        for (const uint8_t bits : seen)
            if (bits > kMaxLevel) return PairStatus::LevelsInvalid;
    }

    // Entries by norm (a counting sort: norms are at most kMaxNorm), and within a norm by their
    // levels, so that identical ones lie together.
    std::vector<uint32_t> byNorm(n);
    std::vector<size_t> start(kMaxNorm + 2, 0);
    for (size_t e = 0; e < n; ++e) ++start[norms[e] + 1];
    for (size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
    {
        std::vector<size_t> at(start.begin(), start.end() - 1);
        for (size_t e = 0; e < n; ++e) byNorm[at[norms[e]]++] = uint32_t(e);
    }
    {
        ChunkCounter norm(kMaxNorm + 1, 16);
        onThreads(threads, [&](int) {
            size_t begin, end;
            while (norm.next(begin, end))
                for (size_t v = begin; v < end; ++v)
                    std::sort(byNorm.begin() + start[v], byNorm.begin() + start[v + 1], [&](uint32_t x, uint32_t y) {
                        const int c = std::memcmp(set.entry(x), set.entry(y), kLevels);
                        return c != 0 ? c < 0 : rank[x] < rank[y];
                    });
        });
    }

    // The identical sets, and the entries left to compare: one of each set (its first path) and
    // every entry alike to no other, in norm order.
    IdenticalSets identical;
    std::vector<uint32_t> unique;
    {
        // Whether each entry in norm order has the levels of the one before (equality goes
        // along a run, so that is the run's first), on every thread.
        std::vector<uint8_t> same(n, 0);
        {
            ChunkCounter chunks(n, kEntryChunk);
            onThreads(threads, [&](int) {
                size_t begin, end;
                while (chunks.next(begin, end))
                    for (size_t j = std::max<size_t>(begin, 1); j < end; ++j)
                        same[j] = norms[byNorm[j]] == norms[byNorm[j - 1]] &&
                                  std::memcmp(set.entry(byNorm[j - 1]), set.entry(byNorm[j]), kLevels) == 0;
            });
        }
        std::vector<std::pair<uint32_t, size_t>> firsts;   // (rank of the first member, position in byNorm)
        for (size_t i = 0; i < n;) {
            size_t j = i + 1;
            while (j < n && same[j]) ++j;
            unique.push_back(byNorm[i]);   // the first in path order: ties were sorted by rank
            if (j - i > 1) firsts.push_back({rank[byNorm[i]], i});
            i = j;
        }
        std::sort(firsts.begin(), firsts.end());
        size_t s = 0;
        for (const auto& [firstRank, at] : firsts) {
            (void)firstRank;
            if (s++ % part.count != part.index) continue;
            for (size_t k = at; k < n && std::memcmp(set.entry(byNorm[at]), set.entry(byNorm[k]), kLevels) == 0 &&
                                norms[byNorm[k]] == norms[byNorm[at]];
                 ++k)
                identical.members.push_back(byNorm[k]);
            identical.starts.push_back(identical.members.size());
        }
    }
    std::vector<uint32_t>().swap(byNorm);
    consumer.sets(identical);
    identical = IdenticalSets();

    const size_t u = unique.size();
    std::vector<uint16_t> sortedNorms(u);
    for (size_t i = 0; i < u; ++i) sortedNorms[i] = norms[unique[i]];
    std::vector<uint16_t>().swap(norms);

    const NormWindow window(threshold);
    // The norms each norm may pair with: the window admits an interval around each.
    std::vector<uint16_t> lowest(kMaxNorm + 1), highest(kMaxNorm + 1);
    for (uint32_t a = 0; a <= kMaxNorm; ++a) {
        uint32_t low = 0, high = a;   // the least b <= a that admits(b, a)
        while (low < high) {
            const uint32_t mid = (low + high) / 2;
            if (window.admits(mid, a))
                high = mid;
            else
                low = mid + 1;
        }
        lowest[a] = uint16_t(low);
        low = a;
        high = kMaxNorm;   // the greatest b >= a that admits(a, b)
        while (low < high) {
            const uint32_t mid = (low + high + 1) / 2;
            if (window.admits(a, mid))
                low = mid;
            else
                high = mid - 1;
        }
        highest[a] = uint16_t(low);
    }
    // The first position after i whose norm the window of i no longer admits.
    const auto windowEnd = [&](size_t i) {
        return size_t(std::partition_point(sortedNorms.begin() + i + 1, sortedNorms.end(),
                                           [&](uint16_t b) { return window.admits(sortedNorms[i], b); }) -
                      sortedNorms.begin());
    };

    // The tree of colour sums that finds each entry's candidates, with their sketches; unless
    // the levels are such that it would test about as many as the norm window holds (where
    // unrelated entries are all about equally far apart, as random levels make them), when
    // the window's tiles test them faster. Both from every kSampleStep-th leaf and row, the
    // same for every part of a search.
    auto tree = std::make_unique<ColourTree>();
    tree->build(set, unique.data(), sortedNorms.data(), u, window.p, window.q, lowest.data(), highest.data(), threads);
    bool byTree = options.method != PairMethod::NormWindow;
    if (options.method == PairMethod::Chosen) {
        uint64_t leafTests, entryTests, windowed = 0;
        tree->estimate(options.kernel, leafTests, entryTests, threads);
        for (size_t i = 0; i < u; i += ColourTree::kSampleStep) windowed += windowEnd(i) - i - 1;
        windowed *= ColourTree::kSampleStep;
        byTree = 3 * (entryTests + 4 * leafTests) < windowed;
    }
    std::vector<uint8_t> sketches;   // in norm order, for the window
    if (byTree) tree->makeSketches(options.turned, threads);
    if (!byTree) {
        tree.reset();
        sketches.resize(u * kSketchBytes);
        ChunkCounter chunks(u, kEntryChunk);
        onThreads(threads, [&](int) {
            size_t begin, end;
            while (chunks.next(begin, end))
                for (size_t i = begin; i < end; ++i)
                    searchSketch(set.entry(unique[i]), options.turned, sketches.data() + i * kSketchBytes);
        });
    }

    // Most candidates are told apart by their sketches alone; the few left get their exact
    // score. Each pair is found from one of its entries: by the tree, from the first of the
    // two leaves that hold them (part I of N takes the entries of every N-th stretch of
    // leaves, starting at the I-th); by the window, from the first in norm order (every N-th
    // stretch of rows).
    const size_t stretches = byTree ? (tree->leafCount() + kLeaves - 1) / kLeaves : (u + kRows - 1) / kRows;
    ChunkCounter rows(stretches, 1);
    std::atomic<bool> stop{false}, cancelled{false}, shortOfMemory{false};
    std::atomic<uint64_t> done{0};
    std::mutex progressLock;
    const uint64_t partStretches = stretches / part.count + (stretches % part.count > part.index);
    const auto findPairs = [&](int worker) {
        std::vector<Pair> batch;
        batch.reserve(kBatch);
        ColourTree::Scratch scratch;
        std::vector<uint32_t> near(byTree ? 0 : kColumns);
        const auto admits = [&](uint32_t a, uint32_t b) { return window.admits(a, b); };
        std::vector<const uint8_t*> others;   // the candidates' levels, for one call of dotsOf
        std::vector<uint32_t> dots;
        // The exact score of entry i (a position in norm order) against the positions at[0 .. count).
        const auto score = [&](size_t i, const uint32_t* at, size_t count) {
            const uint32_t a = sortedNorms[i];
            if (!options.turned) {
                others.resize(count);
                dots.resize(count);
                for (size_t f = 0; f < count; ++f) others[f] = set.entry(unique[at[f]]);
                dotsOf(options.kernel, set.entry(unique[i]), others.data(), count, dots.data());
            }
            for (size_t f = 0; f < count; ++f) {
                const size_t j = at[f];
                uint32_t x = unique[i], y = unique[j];
                Exchange exchange = Exchange::None;
                const uint32_t d = options.turned ? bestExchangeDot(set.entry(x), set.entry(y), exchange) : dots[f];
                const Score s = tanimoto(d, a, sortedNorms[j]);
                if (!threshold.reachedBy(s)) continue;
                if (rank[y] < rank[x]) std::swap(x, y);
                batch.push_back({s, x, y, exchange});
                if (batch.size() == kBatch) {
                    if (!consumer.take(worker, batch.data(), batch.size())) stop = true;
                    batch.clear();
                }
            }
        };
        // Rows first .. last against their windows, in tiles of kColumns sketches that stay in
        // L1 cache while the rows pass.
        const auto windowRows = [&](size_t first, size_t last) {
            size_t ends[kRows];
            for (size_t i = first; i < last; ++i) ends[i - first] = windowEnd(i);
            const size_t reach = ends[last - 1 - first];   // the largest: ends never move back
            for (size_t column = first + 1; column < reach; column += kColumns) {
                const size_t width = std::min(kColumns, reach - column);
                for (size_t i = first; i < last; ++i) {
                    const size_t from = std::max(column, i + 1), to = std::min(column + width, ends[i - first]);
                    if (to <= from) continue;
                    const size_t count =
                        nearSketches(options.kernel, sketches.data() + i * kSketchBytes, sketches.data() + from * kSketchBytes,
                                     sortedNorms.data() + from, to - from, sortedNorms[i], window.c16, near.data());
                    for (size_t f = 0; f < count; ++f) near[f] += uint32_t(from);
                    score(i, near.data(), count);
                }
            }
        };
        size_t stretch, unused;
        while (!stop && rows.next(stretch, unused)) {
            if (stretch % part.count != part.index) continue;
            if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
                cancelled = stop = true;
                break;
            }
            if (byTree)
                tree->searchLeaves(stretch * kLeaves, std::min(tree->leafCount(), (stretch + 1) * kLeaves), options.kernel,
                                   window.c16, admits, score, scratch);
            else
                windowRows(stretch * kRows, std::min(u, (stretch + 1) * kRows));
            const uint64_t now = ++done;
            if (options.progress && progressLock.try_lock()) {
                options.progress(now, partStretches);
                progressLock.unlock();
            }
        }
        if (!batch.empty() && !stop && !consumer.take(worker, batch.data(), batch.size())) stop = true;
        consumer.close(worker);
    };
    onThreads(threads, [&](int worker) {
        try {
            findPairs(worker);
        } catch (const std::bad_alloc&) {
            // Too little memory even for a batch: every thread stops at its next stretch.
            shortOfMemory = stop = true;
        }
    });
    if (shortOfMemory) return PairStatus::MemoryShort;
    if (cancelled) return PairStatus::Cancelled;
    return consumer.failed();
}

PairList::PairList(const std::vector<uint32_t>& order, const std::vector<uint32_t>& rank, int workers,
                   uint64_t budget, const std::string& tempDir, bool implied)
    : order_(order), rank_(rank), setOf_(rank.size(), UINT32_MAX),
      spool_(rank.data(), workers, budget, tempDir), impliedPairs_(implied)
{
}

void PairList::sets(const IdenticalSets& found)
{
    sets_ = found;
    for (size_t s = 0; s < sets_.count(); ++s)
        for (const uint32_t* e = sets_.begin(s); e != sets_.end(s); ++e) setOf_[*e] = uint32_t(s);
}

bool PairList::take(int w, const Pair* pairs, size_t count)
{
    // Each entry stands for its set: every member of one against every member of the other.
    for (size_t k = 0; k < count; ++k) {
        const Pair& p = pairs[k];
        const uint32_t one[2] = {p.a, p.b};
        const uint32_t sa = setOf_[p.a], sb = setOf_[p.b];
        const uint32_t* aBegin = sa == UINT32_MAX ? one : sets_.begin(sa);
        const uint32_t* aEnd = sa == UINT32_MAX ? one + 1 : sets_.end(sa);
        const uint32_t* bBegin = sb == UINT32_MAX ? one + 1 : sets_.begin(sb);
        const uint32_t* bEnd = sb == UINT32_MAX ? one + 2 : sets_.end(sb);
        for (const uint32_t* x = aBegin; x != aEnd; ++x)
            for (const uint32_t* y = bBegin; y != bEnd; ++y) {
                Pair q = p;
                q.a = *x;
                q.b = *y;
                if (rank_[q.b] < rank_[q.a]) std::swap(q.a, q.b);   // an exchange reads the same both ways
                if (!spool_.add(w, q)) return false;
            }
    }
    return true;
}

// The pairs within identical sets, in output order: all score 1, so by a's path, then b's.
bool PairList::nextImplied(Pair& p)
{
    while (impliedNext_ == impliedEnd_) {
        if (impliedRank_ == order_.size()) return false;
        const uint32_t e = order_[impliedRank_++];
        const uint32_t s = setOf_[e];
        if (s == UINT32_MAX) continue;
        impliedNext_ = std::find(sets_.begin(s), sets_.end(s), e) + 1;
        impliedEnd_ = sets_.end(s);
        p.a = e;
    }
    p.score = {1, 1};
    p.b = *impliedNext_++;
    p.exchange = Exchange::None;
    return true;
}

bool PairList::next(Pair& p)
{
    if (!started_) {
        started_ = true;
        if (!spool_.finish()) return false;
        haveSpooled_ = spool_.next(spooled_);
        haveImplied_ = impliedPairs_ && nextImplied(implied_);
    }
    if (spool_.failed()) return false;
    const PairOrder before{rank_.data()};
    if (haveImplied_ && (!haveSpooled_ || !before(spooled_, implied_))) {
        p = implied_;
        haveImplied_ = nextImplied(implied_);   // keeps implied_.a while the same entry goes on
        return true;
    }
    if (!haveSpooled_) return false;
    p = spooled_;
    // A search gives each pair once, so equal pairs lie side by side only when parts given to
    // a join hold one twice.
    if (haveLast_ && last_.a == p.a && last_.b == p.b) {
        repeated_ = true;
        return false;
    }
    last_ = p;
    haveLast_ = true;
    haveSpooled_ = spool_.next(spooled_);
    return !spool_.failed();
}

GroupJoiner::GroupJoiner(size_t entries) : parent_(entries), size_(entries, 1), paired_(entries, 0)
{
    std::iota(parent_.begin(), parent_.end(), 0u);
}

uint32_t GroupJoiner::root(uint32_t e)
{
    while (parent_[e] != e) e = parent_[e] = parent_[parent_[e]];
    return e;
}

void GroupJoiner::join(uint32_t a, uint32_t b)
{
    // The smaller tree under the larger: a long chain of joins stays shallow.
    uint32_t ra = root(a), rb = root(b);
    if (ra != rb) {
        if (size_[ra] < size_[rb]) std::swap(ra, rb);
        parent_[rb] = ra;
        size_[ra] += size_[rb];
    }
    paired_[a] = paired_[b] = 1;
}

void GroupJoiner::sets(const IdenticalSets& found)
{
    for (size_t s = 0; s < found.count(); ++s)
        for (const uint32_t* e = found.begin(s) + 1; e != found.end(s); ++e) join(*found.begin(s), *e);
}

bool GroupJoiner::take(int, const Pair* pairs, size_t count)
{
    const std::lock_guard<std::mutex> hold(lock_);
    for (size_t k = 0; k < count; ++k) join(pairs[k].a, pairs[k].b);
    return true;
}

std::vector<std::vector<uint32_t>> GroupJoiner::groups(const EntrySet& set, const std::vector<uint32_t>& order)
{
    // Members in path order; a group is numbered when its first path comes up.
    std::vector<std::vector<uint32_t>> groups;
    std::vector<uint32_t> groupOf(parent_.size(), UINT32_MAX);
    for (const uint32_t e : order) {
        if (!paired_[e]) continue;
        uint32_t& g = groupOf[root(e)];
        if (g == UINT32_MAX) {
            g = uint32_t(groups.size());
            groups.emplace_back();
        }
        groups[g].push_back(e);
    }
    for (std::vector<uint32_t>& members : groups) {
        // The first member with the most pixels, then the largest file, goes to the front.
        const auto keeps = [&](uint32_t x, uint32_t y) {   // x is a better keeper than y
            const EntryFacts fx = set.facts(x), fy = set.facts(y);
            using Wide = unsigned __int128;
            const Wide px = Wide(fx.width) * fx.height, py = Wide(fy.width) * fy.height;
            if (px != py) return px > py;
            return fx.fileSize > fy.fileSize;
        };
        size_t keeper = 0;
        for (size_t m = 1; m < members.size(); ++m)
            if (keeps(members[m], members[keeper])) keeper = m;
        std::rotate(members.begin(), members.begin() + keeper, members.begin() + keeper + 1);
    }
    return groups;
}

}  // namespace search
