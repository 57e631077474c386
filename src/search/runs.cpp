#include "search/runs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "collection/index_file.h"
#include "collection/walk.h"
#include "console/console.h"
#include "platform/platform.h"
#include "platform/files.h"
#include "search/duplicate_groups.h"
#include "search/duplicate_output.h"
#include "search/duplicates.h"
#include "search/entry_set.h"
#include "search/exchange.h"
#include "search/export_pair.h"
#include "search/image_query.h"
#include "search/pair_parts.h"
#include "search/parallel.h"
#include "search/record_format.h"
#include "search/scan.h"

namespace search {

namespace {

using collection::kExitOk;
using collection::kRunInterrupted;
constexpr int kExitDone = collection::kExitOk;
constexpr int kExitQueryFailed = collection::kExitFilesFailed;
constexpr int kExitBadRun = collection::kExitRunError;
// Pairs whose lines one thread makes at a time (some 160 KB of text lines), and the bytes
// a block's pair takes while it is made and written, its line included.
constexpr size_t kBlockPairs = 2048;
constexpr size_t kBlockPairBytes = 200;
// Groups whose lines one thread makes at a time.
constexpr size_t kBlockGroups = 256;

std::string_view indexPath(const void* source, size_t i)
{
    return static_cast<const collection::IndexFile*>(source)->path(i);
}

EntryFacts indexFacts(const void* source, size_t i)
{
    const auto* index = static_cast<const collection::IndexFile*>(source);
    const collection::EntryInfo info = index->entry(i);
    EntryFacts facts{info.width, info.height, info.size, info.mtimeNs};
    facts.has = index->has(i);
    static_assert(kHasFileId == collection::EntryExtra::kFileId && kHasHash == collection::EntryExtra::kHash &&
                      kHasLayout == collection::EntryExtra::kLayout,
                  "the search reads the index's marks as they are");
    if (facts.has & kHasFileId) facts.device = index->device(i), facts.inode = index->inode(i);
    if (facts.has & kHasHash) facts.hash = index->hash(i);
    if (facts.has & kHasLayout) facts.layout = index->layout(i);
    return facts;
}

EntrySet entriesOf(const collection::IndexFile& index)
{
    EntrySet set;
    set.count = size_t(index.count());
    set.levels = set.count ? index.levels(0) : nullptr;
    set.levelsMapped = index.mapped();
    set.source = &index;
    set.pathOf = indexPath;
    set.factsOf = indexFacts;
    return set;
}

// A descriptor as a descriptor line gives it: exactly 144 digits 0..7.
bool parseDescriptor(const std::string& text, uint8_t (&levels)[kLevels])
{
    if (text.size() != size_t(kLevels)) return false;
    for (int i = 0; i < kLevels; ++i) {
        if (text[i] < '0' || text[i] > '0' + kMaxLevel) return false;
        levels[i] = uint8_t(text[i] - '0');
    }
    return true;
}

// The entry with this path: by bisection, as an index keeps its paths in byte order, and when
// that finds none by a look at every path (query does not verify the index, whose paths may
// then be out of order); false when none has it.
bool findPath(const collection::IndexFile& index, std::string_view path, uint64_t& entry)
{
    uint64_t lo = 0, hi = index.count();
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (index.path(mid) < path)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < index.count() && index.path(lo) == path) return entry = lo, true;
    for (uint64_t i = 0; i < index.count(); ++i)
        if (index.path(i) == path) return entry = i, true;
    return false;
}

// One failure line: "cedd-search: WHAT: WHY".
void report(collection::Reporter& reporter, const std::string& what, const std::string& why)
{
    reporter.line("cedd-search: " + console::escapeName(what) + ": " + why);
}

int threadsOf(const SearchControl& c) { return c.threads > 0 ? c.threads : platform::usableCores(); }

// Opens an index for a command that compares its stored levels with each other: levels of
// another engine version are still alike among themselves, so it only says so, once.
bool openIndex(collection::Reporter& reporter, const std::string& path, collection::IndexFile& index)
{
    std::string error;
    if (!index.open(path, error)) {
        report(reporter, path, error);
        return false;
    }
    const std::string other = collection::otherEngine(index);
    if (!other.empty()) reporter.about(path, other);
    return true;
}

// openIndex, then the whole index checked: for a command that reads every entry anyway.
bool openVerifiedIndex(collection::Reporter& reporter, const std::string& path, collection::IndexFile& index)
{
    if (!openIndex(reporter, path, index)) return false;
    std::string error;
    if (index.verify(error)) return true;
    report(reporter, path, error);
    return false;
}

std::vector<std::string> rootsOf(const collection::IndexFile& index)
{
    std::vector<std::string> roots;
    for (uint64_t r = 0; r < index.rootCount(); ++r) roots.emplace_back(index.root(r));
    return roots;
}

// What relative entry paths are relative to: the caller's directory, else where this runs.
std::string workingDirectoryOf(const SearchControl& c)
{
    if (!c.workingDirectory.empty()) return c.workingDirectory;
    std::string dir, reason;
    return platform::workingDirectory(dir, reason) ? dir : std::string(".");
}

int queryBody(const QueryOptions& given, Output& out, collection::Reporter& reporter)
{
    // The words of the command line: the index, then the queries.
    std::vector<std::string> words{given.index};
    words.insert(words.end(), given.queries.begin(), given.queries.end());
    size_t k = given.k;
    const bool kGiven = given.kGiven, turned = given.turned, leastGiven = given.leastGiven;
    const Threshold& least = given.least;
    const Format format = given.format;

    // A picture described now has this engine's levels, which another engine's cannot be
    // compared with: such an index is refused as index refuses to add to it.
    collection::IndexFile own;
    const collection::IndexFile& index = given.opened ? *given.opened : own;
    std::string error;
    const bool describes = std::any_of(words.begin() + 1, words.end(), [](const std::string& q) {
        uint8_t one[kLevels];
        return q[0] != '@' && !parseDescriptor(q, one);
    });
    if (describes && (given.opened || own.open(words[0], error)) && !collection::otherEngine(index).empty()) {
        report(reporter, words[0],
               collection::otherEngine(index) + ": a picture cannot be compared with them; index the pictures " +
                   "again into a new index");
        return kExitBadRun;
    }
    if (!given.opened && !openIndex(reporter, words[0], own)) return kExitBadRun;
    const EntrySet set = entriesOf(index);

    // --memory holds the hits each thread keeps for every query, then the merged ones; what is
    // left decodes the pictures, one at a time. --min alone keeps whatever reaches it.
    const int threads = threadsOf(given);
    const uint64_t kept = kGiven || !leastGiven ? std::min<uint64_t>(k, set.count) : 0;
    const uint64_t held = kept * sizeof(Hit) * (uint64_t(threads) + 1) * (words.size() - 1);
    if (held > given.memory) {
        reporter.line("cedd-search: --memory " + console::memoryText(given.memory) + " is too little for the hits of " +
                      std::to_string(words.size() - 1) + (words.size() == 2 ? " query" : " queries") + " (" +
                      console::memoryText(held) + ": " + std::to_string(kept) + (kept == 1 ? " hit" : " hits") +
                      " a query on each of " + std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
                      " and merged); give more, or a smaller -k");
        return kExitBadRun;
    }
    const uint64_t pictureMemory = given.memory - held;

    // Every query's levels first, so that one scan answers all of them.
    int status = kExitDone;
    std::vector<size_t> asked;   // word of each answered query
    std::vector<uint8_t> levels;
    const ImageDescriber describe = given.describe ? given.describe : describeImageFile;
    for (size_t w = 1; w < words.size(); ++w) {
        const std::string& q = words[w];
        uint8_t one[kLevels];
        std::string error;
        uint64_t entry = 0;
        bool ok = parseDescriptor(q, one);
        if (!ok && q[0] == '@') {
            // PATH made absolute as a root is; the escapes of printed lines stay. An index of
            // relative paths (made before they were absolute) is asked for the path as written.
            ok = findPath(index, collection::absolutePath(workingDirectoryOf(given), q.substr(1)), entry) ||
                 findPath(index, collection::normalisePath(q.substr(1)), entry);
            if (ok)
                std::copy_n(index.levels(entry), kLevels, one);
            else
                error = "no entry of the index has this path";
        } else if (!ok) {
            ok = describe(q, one, pictureMemory, error);
        }
        if (!ok) {
            report(reporter, q, error);
            status = kExitQueryFailed;
            continue;
        }
        asked.push_back(w);
        levels.insert(levels.end(), one, one + kLevels);
    }
    if (asked.empty()) return status;

    // --min alone: every entry that reaches it, however many.
    if (leastGiven && !kGiven) k = std::max<size_t>(set.count, 1);
    Matches matches = turned ? bestExchangedMatches(set, levels.data(), asked.size(), k, {given.kernel, threads})
                             : bestMatches(set, QueryPack(levels.data(), asked.size()), k, {given.kernel, threads});
    if (leastGiven)
        for (std::vector<Hit>& hits : matches.best)
            hits.erase(std::find_if(hits.begin(), hits.end(), [&](const Hit& h) { return !least.reachedBy(h.score); }),
                       hits.end());
    bool pathsValid = true;
    for (const std::vector<Hit>& hits : matches.best)
        for (const Hit& hit : hits) pathsValid = pathsValid && !set.path(hit.entry).empty();
    if (!matches.levelsValid || !pathsValid) {
        report(reporter, words[0], matches.levelsValid ? "the index is damaged: an entry has no path"
                                                 : "the index is damaged: an entry has a level above 7");
        return kExitBadRun;
    }

    if (format != Format::Text) {
        const EntryPlaces places = placeEntries(set, rootsOf(index), {});
        RecordWriter record(format, set, workingDirectoryOf(given), places.roots);
        record.memberTail = given.memberTail;
        const auto hit = [&](const std::string& query, size_t rank, const Hit& h) {
            record.begin(out.text());
            record.text("query", query);
            record.raw("rank", std::to_string(rank));
            record.raw("score", formatScore(h.score));
            record.text("fraction", scoreFraction(h.score));
            record.text("exchange", exchangeName(h.exchange));
            const uint32_t entry = uint32_t(h.entry);
            record.member(&entry, 1, places.rootOf[h.entry]);
            record.end();
        };
        if (format != Format::Jsonl) {
            record.headerOnly = true;
            hit("", 0, Hit{});
            record.headerOnly = false;
        }
        for (size_t q = 0; q < asked.size(); ++q)
            for (size_t r = 0; r < matches.best[q].size(); ++r) {
                hit(words[asked[q]], r + 1, matches.best[q][r]);
                if (!out.flushIfFull()) return status;
            }
        return status;
    }
    for (size_t q = 0; q < asked.size(); ++q) {
        std::string& text = out.text();
        text += "# ";
        appendEscaped(text, words[asked[q]]);
        text += '\n';
        for (const Hit& hit : matches.best[q]) {
            text += formatScore(hit.score);
            text += '\t';
            appendEscaped(text, set.path(hit.entry));
            if (turned) {
                text += '\t';
                text += exchangeName(hit.exchange);
            }
            text += '\n';
        }
        if (!out.flushIfFull()) break;
    }
    return status;
}


std::string absolutePath(const std::string& cwd, const std::string& path)
{
    return collection::absolutePath(cwd, path);
}

std::vector<std::string> absolutePaths(const std::string& cwd, const std::vector<std::string>& paths)
{
    std::vector<std::string> out;
    for (const std::string& p : paths) out.push_back(absolutePath(cwd, p));
    return out;
}

// What a plan's first line records of the run that made it.
struct PlanHeader {
    std::string index;
    std::vector<std::string> references;
    std::string min, classes;
    bool turned, confirm;
    std::string keep;
};

void appendJsonWords(std::string& out, const std::string& commaList)
{
    out += '[';
    size_t at = 0;
    for (bool first = true;; first = false) {
        const size_t comma = commaList.find(',', at);
        if (!first) out += ", ";
        appendJsonString(out, commaList.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    out += ']';
}

// The plan file: its header line, then a JSON line per group (what --format jsonl writes, each
// member with "act"), written whole or not at all; with no path, to out.
// "" when the plan may be written at path now, else why not.
std::string planRefused(const DuplicatesOptions& given)
{
    if (given.planReplaceable) return given.planReplaceable(given.plan);
    platform::FileStatus st;
    const int e = platform::fileStatus(given.plan, st, false);
    return e == ENOENT ? std::string() : e ? platform::errorText(e) : "exists, and nothing is replaced by a plan here";
}

template <class Groups>
int writePlan(collection::Reporter& reporter, Output& out, const DuplicatesOptions& given, const PlanHeader& h,
              Groups&& groups)
{
    const std::string& path = given.plan;
    std::string text = "{\"plan\": 1, \"index\": ";
    appendJsonString(text, h.index);
    text += ", \"reference\": [";
    for (size_t k = 0; k < h.references.size(); ++k) {
        if (k) text += ", ";
        appendJsonString(text, h.references[k]);
    }
    text += "], \"min\": " + h.min + ", \"class\": ";
    appendJsonWords(text, h.classes);
    text += std::string(", \"turned\": ") + (h.turned ? "true" : "false") + ", \"confirm\": " +
            (h.confirm ? "true" : "false") + ", \"keep\": ";
    appendJsonWords(text, h.keep);
    text += "}\n";
    size_t acted = 0;
    const size_t count = groups(text, acted);
    if (path.empty()) {   // the caller takes the plan itself
        out.text() += text;
        return kExitDone;
    }
    platform::AtomicFile file;
    std::string error = planRefused(given);
    if (!error.empty()) {
        report(reporter, path, error + "; the plan was not written");
        return kExitBadRun;
    }
    // A write that fails (a full disk) is said by finish, which has its reason.
    if (!file.create(path, error) || (!file.write(text.data(), text.size()) && (file.finish(error), true)) ||
        !file.commit(error)) {
        const std::string said = "cannot write it: ";
        if (error.compare(0, said.size(), said) == 0) error.erase(0, said.size());
        report(reporter, path, "cannot write the plan: " + (error.empty() ? std::string("write failed") : error));
        return kExitBadRun;
    }
    out.text() += "Plan " + console::escapeName(path) + ": " + console::counted(count, "group", "groups") + ", " +
                  console::counted(acted, "member", "members") + " to act on\n";
    return kExitDone;
}

int duplicatesBody(const DuplicatesOptions& given, Output& out, collection::Reporter& reporter)
{
    const std::vector<std::string> words{given.index};
    const Threshold& threshold = given.min;
    const std::string& minText = given.minText;
    const bool minGiven = given.minGiven, groups = given.groups, turned = given.turned, partGiven = given.writePart;
    const PairPart part = given.part;
    const uint64_t memory = given.memory;
    const std::string& temp = given.temp;
    PairChecks checks = given.checks;
    GroupRules rules = given.rules;
    const int confirm = given.confirm;
    const std::vector<std::string>& references = given.references;
    const Format format = given.format;
    const std::vector<std::string>& parts = given.from;
    // A join's threshold is its parts'; one given beside them must be theirs.
    const auto sameMin = [&](const PartHeader& header) {
        if (!minGiven || header.min == minText) return true;
        report(reporter, words[0], "the parts were made with --min " + header.min + ", not " + minText);
        return false;
    };

    collection::IndexFile own;
    const collection::IndexFile& index = given.opened ? *given.opened : own;
    if (!given.opened && !openVerifiedIndex(reporter, words[0], own)) return kExitBadRun;
    if (index.count() > UINT32_MAX) {
        report(reporter, words[0], "more entries than duplicates can compare (at most 4294967295)");
        return kExitBadRun;
    }
    const EntrySet set = entriesOf(index);
    const int threads = threadsOf(given);
    const uint64_t held = searchBytes(set.count, threads);
    if (memory < held) {
        report(reporter, words[0], "--memory " + console::memoryText(memory) + " is too little for " +
                                 console::counted(set.count, "entry", "entries") + ": the search itself holds about " +
                                 std::to_string((held >> 20) + 1) + " MiB besides the pairs; give more");
        return kExitBadRun;
    }
    const std::vector<uint32_t> order = pathOrder(set);
    std::vector<uint32_t> rank(set.count);
    for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = uint32_t(r);
    checks.confirm = confirm < 0 ? groups : confirm == 1;
    checks.turned = turned;
    checks.threshold = &threshold;
    const std::string cwd = workingDirectoryOf(given);
    // A reference folder holds the entries below it made absolute as a root is, and in an
    // index of relative paths (made before they were absolute) those below it as written.
    std::vector<std::string> folders = absolutePaths(cwd, references);
    folders.insert(folders.end(), references.begin(), references.end());
    const EntryPlaces places = placeEntries(set, rootsOf(index), folders);
    const bool plan = !given.plan.empty() || given.planOnOutput;
    // Refused before the search too: a file in the plan's place that it may not replace.
    if (!given.plan.empty())
        if (const std::string refused = planRefused(given); !refused.empty()) {
            report(reporter, given.plan, refused + "; nothing was done");
            return kExitBadRun;
        }
    RecordWriter record(plan ? Format::Jsonl : format, set, cwd, places.roots);
    if (!plan) record.memberTail = given.memberTail;
    const DuplicateShape shape{plan ? Format::Jsonl : format, checks.confirm, plan};

    PairOptions options;
    options.threshold = &threshold;
    options.turned = turned;
    options.part = part;
    options.memory = memory;
    options.tempDir = temp;
    options.kernel = given.kernel;
    options.threads = threads;
    options.cancel = given.cancel;
    const std::string scratchDir = temp.empty() ? "the system's temporary directory" : console::escapeName(temp);
    const auto failed = [&](PairStatus status, int scratchError) {
        if (status == PairStatus::Cancelled) return collection::kRunInterrupted;
        if (status == PairStatus::LevelsInvalid)
            report(reporter, words[0], "the index is damaged: an entry has a level above 7");
        else if (status == PairStatus::ScratchFailed)
            report(reporter, words[0], "cannot keep the pairs beyond --memory in " + scratchDir + ": " +
                                     std::strerror(scratchError) +
                                     " (give --temp a directory with room, or more --memory)");
        else
            report(reporter, words[0], "not enough memory for the search: give a --memory below the free memory, "
                                 "so that the pairs beyond it go to scratch files, or a higher --min");
        return kExitBadRun;
    };

    if (partGiven) {
        PartWriter writer(out, {set.count, pathsFingerprint(set), minText, turned, part});
        const PairStatus status = searchPairs(set, rank, options, writer);
        if (status != PairStatus::Done) return failed(status, 0);
        writer.finish();
        return kExitDone;
    }

    // The pairs of a join come from its parts; the search's own bytes are not held then.
    const uint64_t budget = memory - (parts.empty() ? held : set.count * uint64_t(8));
    // Blocks of lines in flight: a few a thread, within what the search held (a join's parts
    // hold less).
    const size_t ahead = std::clamp<size_t>(held / (kBlockPairs * kBlockPairBytes), 2, size_t(threads) + 2);
    if (groups) {
        // The joiner goes before the groups are written: only the groups are held then.
        auto joiner = std::make_unique<CheckedJoiner>(set, checks);
        rules.turned = turned;
        if (!parts.empty()) {
            PartHeader header;
            std::string error;
            if (!joinParts(set, parts, *joiner, header, error)) {
                report(reporter, words[0], error);
                return kExitBadRun;
            }
            if (!sameMin(header)) return kExitBadRun;
            rules.turned = header.turned;
        } else if (const PairStatus status = searchPairs(set, rank, options, *joiner); status != PairStatus::Done) {
            return failed(status, 0);
        }
        const std::vector<std::vector<uint32_t>> found = joiner->groups(order);
        joiner.reset();
        if (plan) {
            const PlanHeader header{absolutePath(cwd, words[0]), absolutePaths(cwd, references), minText,
                                    given.classText, rules.turned, checks.confirm, given.keepText};
            return writePlan(reporter, out, given, header, [&](std::string& text, size_t& acted) {
                DuplicateGroup group;
                size_t number = 0;
                for (const std::vector<uint32_t>& g : found) {
                    if (!buildGroup(set, places, rules, g, group)) continue;
                    appendGroup(text, record, shape, set, places, ++number, group);
                    for (const GroupMember& m : group.members) acted += m.keep ? 0 : 1;
                }
                return number;
            });
        }
        appendGroupHeader(out.text(), record, shape);
        // The groups listed decide the numbers: they are found first, then the lines of
        // consecutive blocks of groups are made on every core and written in order.
        std::vector<uint8_t> listed(found.size());
        {
            ChunkCounter chunks(found.size(), kBlockGroups);
            onThreads(threads, [&](int) {
                DuplicateGroup group;
                size_t begin, end;
                while (chunks.next(begin, end))
                    for (size_t g = begin; g < end; ++g) listed[g] = buildGroup(set, places, rules, found[g], group);
            });
        }
        std::vector<size_t> numbered((found.size() + kBlockGroups - 1) / kBlockGroups + 1, 0);   // listed before each block
        for (size_t g = 0; g < found.size(); ++g) numbered[g / kBlockGroups + 1] += listed[g];
        for (size_t b = 1; b < numbered.size(); ++b) numbered[b] += numbered[b - 1];
        std::vector<RecordWriter> records(size_t(threads), record);
        const bool fit = inOrder(
            threads, ahead,
            [&](int worker, size_t k, std::string& text) {
                const size_t begin = k * kBlockGroups, end = std::min(found.size(), begin + kBlockGroups);
                if (begin >= found.size()) return Made::None;
                DuplicateGroup group;
                size_t number = numbered[k];
                for (size_t g = begin; g < end; ++g)
                    if (listed[g] && buildGroup(set, places, rules, found[g], group))
                        appendGroup(text, records[size_t(worker)], shape, set, places, ++number, group);
                return end == found.size() ? Made::Last : Made::More;
            },
            [&](size_t, const std::string& text) { return out.put(text); });
        if (!fit) {
            out.flush();
            return failed(PairStatus::MemoryShort, 0);
        }
        return kExitDone;
    }

    PairList pairs(order, rank, parts.empty() ? threads : 1, budget, temp);
    bool exchanges = turned;
    if (!parts.empty()) {
        PartHeader header;
        std::string error;
        if (!joinParts(set, parts, pairs, header, error)) {
            if (error.empty()) return failed(PairStatus::ScratchFailed, pairs.scratchError());
            report(reporter, words[0], error);
            return kExitBadRun;
        }
        if (!sameMin(header)) return kExitBadRun;
        exchanges = header.turned;
        checks.turned = header.turned;
    } else if (const PairStatus status = searchPairs(set, rank, options, pairs); status != PairStatus::Done) {
        return failed(status, pairs.scratchError());
    }
    (void)exchanges;   // every pair line carries its exchange
    appendPairHeader(out.text(), record, shape);
    if (!pairs.startBlocks(kBlockPairs, threads)) {
        out.flush();
        return failed(PairStatus::ScratchFailed, pairs.scratchError());
    }
    // The lines of consecutive blocks of pairs are made on every core and written in order.
    struct Hand {
        std::vector<Pair> pairs;
        RecordWriter record;
    };
    std::vector<Hand> hands(size_t(threads), Hand{{}, record});
    std::atomic<size_t> repeatedAt{SIZE_MAX};   // the first block that ends at a pair given twice
    size_t lastPut = SIZE_MAX;
    const bool fit = inOrder(
        threads, ahead,
        [&](int worker, size_t k, std::string& text) {
            Hand& hand = hands[size_t(worker)];
            const PairList::Block read = pairs.block(k, hand.pairs);
            if (read == PairList::Block::None) return Made::None;
            for (const Pair& p : hand.pairs) {
                PairVerdict verdict;
                if (!checkPair(set, checks, p, verdict) || !pairSpansAsAsked(places, rules.across, p)) continue;
                appendPair(text, hand.record, shape, set, places, p, verdict);
            }
            if (read == PairList::Block::Repeated)
                for (size_t at = repeatedAt.load(); k < at && !repeatedAt.compare_exchange_weak(at, k);) {
                }
            return read == PairList::Block::More ? Made::More : Made::Last;
        },
        [&](size_t k, const std::string& text) {
            lastPut = k;
            return out.put(text);
        });
    if (!fit) {
        out.flush();
        return failed(PairStatus::MemoryShort, 0);
    }
    if (lastPut != SIZE_MAX && lastPut == repeatedAt.load()) {
        out.flush();
        report(reporter, words[0], "the parts hold a pair twice: one of them is damaged or made by another search");
        return kExitBadRun;
    }
    if (pairs.failed() != PairStatus::Done) {
        out.flush();
        return failed(PairStatus::ScratchFailed, pairs.scratchError());
    }
    return kExitDone;
}

}  // namespace

QueryOutcome runQuery(const QueryOptions& options, Output& out)
{
    collection::RunReporter run(options);
    return {queryBody(options, out, *run)};
}

DuplicatesOutcome runDuplicates(const DuplicatesOptions& options, Output& out)
{
    collection::RunReporter run(options);
    return {duplicatesBody(options, out, *run)};
}

namespace {

// NumPy's format 1.0: magic, version, header length, then a dict padded with spaces to a
// line end so that the array starts on a 64-byte boundary.
std::string npyHeader(uint64_t rows)
{
    std::string dict = "{'descr': '|u1', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                       std::to_string(kLevels) + "), }";
    const size_t prefix = 10;
    size_t total = prefix + dict.size() + 1;
    total = (total + 63) / 64 * 64;
    dict.append(total - prefix - dict.size() - 1, ' ');
    dict += '\n';
    std::string header("\x93NUMPY\x01\x00", 8);
    header += char(dict.size() & 0xff);
    header += char(dict.size() >> 8);
    return header + dict;
}

}  // namespace

void exportNames(const std::string& out, std::string& npy, std::string& txt)
{
    const auto endsWith = [&](const char* tail) {
        const size_t n = std::strlen(tail);
        return out.size() > n && out.compare(out.size() - n, n, tail) == 0;
    };
    const std::string base = endsWith(".npy") || endsWith(".txt") ? out.substr(0, out.size() - 4) : out;
    npy = base + ".npy";
    txt = base + ".txt";
}

ExportOutcome runExport(const ExportOptions& options)
{
    collection::RunReporter run(options);
    collection::Reporter& reporter = *run;
    ExportOutcome outcome;
    collection::IndexFile index;
    // Only the cheap checks first: the two sections copied are checked while they are copied,
    // and damage found there drops the temporaries, leaving OUT as it was.
    if (!openIndex(reporter, options.index, index)) return outcome;

    exportNames(options.out, outcome.npy, outcome.txt);
    ExportPair pair;
    std::string path, error, note;
    if (!pair.begin(outcome.npy, outcome.txt, path, error)) {
        report(reporter, path, error + "; nothing was changed");
        return outcome;
    }
    const auto damaged = [&](const std::string& what) {
        report(reporter, options.index, "damaged index (" + what + "); nothing was changed");
        return outcome;
    };
    platform::AtomicFile &npy = pair.npy(), &txt = pair.txt();
    const std::string header = npyHeader(index.count());
    npy.write(header.data(), header.size());
    // The levels straight from the mapping, a piece at a time, each piece added to the
    // section's CRC and checked for levels above 7 before it is written.
    const collection::IndexFile::SectionView levels = index.section(collection::kLevels);
    constexpr uint64_t kPiece = uint64_t(1) << 22;
    uint32_t crc = 0;
    uint64_t at = 0;
    for (; at < levels.length; at += kPiece) {
        const unsigned char* piece = levels.data + at;
        const size_t bytes = size_t(std::min(kPiece, levels.length - at));
        crc = collection::crc32c(piece, bytes, crc);
        unsigned char high = 0;
        for (size_t b = 0; b < bytes; ++b) high |= piece[b];
        if (high > 7) {
            const size_t b = size_t(std::find_if(piece, piece + bytes, [](unsigned char l) { return l > 7; }) - piece);
            return damaged("a level above 7 in entry " + std::to_string((at + b) / kLevels));
        }
        if (!npy.write(piece, bytes)) break;
    }
    // (A write that failed is said by the commit below.)
    if (at >= levels.length && crc != levels.crc) return damaged(std::string(levels.name) + " section checksum");

    // The paths in entry order, which is the order of their bytes in the section: the CRC takes
    // the count and offsets first, then the bytes of each block of paths as it is written.
    const collection::IndexFile::SectionView paths = index.section(collection::kPaths);
    const uint64_t head = 8 * (index.count() + 2);
    crc = collection::crc32c(paths.data, size_t(head));
    const unsigned char* checked = paths.data + head;
    std::string lines;
    std::string_view last;
    for (uint64_t i = 0; i < index.count(); ++i) {
        const std::string_view p = index.path(i);
        if (p.empty()) return damaged("empty path in entry " + std::to_string(i));
        if (p.find('\0') != std::string_view::npos) return damaged("a NUL byte in the path of entry " + std::to_string(i));
        if (i > 0 && !(last < p)) return damaged("paths out of order at entry " + std::to_string(i));
        last = p;
        appendEscaped(lines, p);
        lines += '\n';
        if (lines.size() >= (1u << 20) || i + 1 == index.count()) {
            const auto* end = reinterpret_cast<const unsigned char*>(p.data() + p.size());
            crc = collection::crc32c(checked, size_t(end - checked), crc);
            checked = end;
            if (i + 1 == index.count() && crc != paths.crc) return damaged(std::string(paths.name) + " section checksum");
            if (!txt.write(lines.data(), lines.size())) break;
            lines.clear();
            if (options.cancelled()) return outcome.status = kRunInterrupted, outcome;
        }
    }
    if (index.count() == 0 && crc != paths.crc) return damaged(std::string(paths.name) + " section checksum");
    if (!pair.commit(path, error, note)) {
        report(reporter, path, error);
        return outcome;
    }
    if (!note.empty()) report(reporter, outcome.npy, note);
    outcome.entries = index.count();
    outcome.status = kExitOk;
    return outcome;
}

}  // namespace search
