/*
 * Carries out three commands over an index of picture descriptors: ranking its entries against
 * queries, listing or grouping its near-duplicates, and exporting its levels as a NumPy array with
 * a list of paths. Each command reads its arguments before it opens the index, and returns an exit
 * status after putting any message on the error stream. The query and duplicates commands look at
 * the index through an EntrySet that borrows from it, so the IndexFile has to stay open and in
 * place as long as the set is used. Their results pass through an Output, whose buffer is handed
 * on when full and settled once by finish(), which decides between a reader that left and a failed
 * write. The public functions at the end wrap the bodies so that running out of memory becomes an
 * ordinary failed run.
 */
#include "search/commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <unistd.h>

#include "collection/index_file.h"
#include "collection/walk.h"
#include "console/console.h"
#include "platform/platform.h"
#include "search/duplicate_groups.h"
#include "search/duplicate_output.h"
#include "search/duplicates.h"
#include "search/exchange.h"
#include "search/pair_parts.h"
#include "search/entry_set.h"
#include "search/export_pair.h"
#include "search/image_query.h"
#include "search/output.h"
#include "search/record_format.h"
#include "search/scan.h"

namespace search {

namespace {

constexpr int kExitDone = 0;

// Serves as the pathOf callback of an EntrySet. The untyped source has to be the IndexFile that
// entriesOf stored, since the cast checks nothing.
std::string_view indexPath(const void* source, size_t i)
{
    return static_cast<const collection::IndexFile*>(source)->path(i);
}

// Serves as the factsOf callback of an EntrySet, under the same rule on source as indexPath. The
// optional facts are asked of the index only where its mark says the entry has them, and a reader
// of the result has to look at facts.has before using them.
EntryFacts indexFacts(const void* source, size_t i)
{
    const auto* index = static_cast<const collection::IndexFile*>(source);
    const collection::EntryInfo info = index->entry(i);
    EntryFacts facts{info.width, info.height, info.size, info.mtimeNs};
    facts.has = index->has(i);
    static_assert(kHasFileId == collection::EntryExtra::kFileId && kHasHash == collection::EntryExtra::kHash &&
                      kHasLayout == collection::EntryExtra::kLayout,
                  "the search reads the index's marks as they are");
    // One mark covers both numbers, because an inode identifies a file only together with its
    // device.
    if (facts.has & kHasFileId) facts.device = index->device(i), facts.inode = index->inode(i);
    if (facts.has & kHasHash) facts.hash = index->hash(i);
    if (facts.has & kHasLayout) facts.layout = index->layout(i);
    return facts;
}

// The set keeps a pointer to the index and into its levels and owns neither, so the index must
// outlive it and must not be reopened meanwhile.
EntrySet entriesOf(const collection::IndexFile& index)
{
    EntrySet set;
    set.count = size_t(index.count());
    // An empty index has no entry 0 to ask for, hence the null pointer. Otherwise this one pointer
    // stands for the levels of all entries, which lie one after another from it.
    set.levels = set.count ? index.levels(0) : nullptr;
    set.levelsMapped = index.mapped();
    set.source = &index;
    set.pathOf = indexPath;
    set.factsOf = indexFacts;
    return set;
}

// One failure line on the error stream: "cedd-search: WHAT: WHY".
void report(const CommandContext& cx, const std::string& what, const std::string& why)
{
    std::fprintf(cx.err, "cedd-search: %s: %s\n", console::escapeName(what).c_str(), why.c_str());
    std::fflush(cx.err);
}

// Returns the bad-run status so that a caller can report wrong arguments and leave in one
// statement.
int usage(const CommandContext& cx, const char* line, const std::string& why)
{
    std::fprintf(cx.err, "cedd-search: %s\nusage: %s\n", why.c_str(), line);
    std::fflush(cx.err);
    return kExitBadRun;
}

// A thread count of zero or less means that the caller left the choice to the platform.
int threadsOf(const CommandContext& cx) { return cx.threads > 0 ? cx.threads : platform::usableCores(); }

// Opens an index for a command that compares its stored levels with each other: levels of
// another engine version are still alike among themselves, so it only says so, once.
bool openIndex(const CommandContext& cx, const std::string& path, collection::IndexFile& index)
{
    std::string error;
    if (!index.open(path, error)) {
        report(cx, path, error);
        return false;
    }
    // Said as a notice without the command's name in front, and without changing the result: the
    // index still opens.
    const std::string other = collection::otherEngine(index);
    if (!other.empty()) {
        std::fprintf(cx.err, "%s: %s\n", console::escapeName(path).c_str(), other.c_str());
        std::fflush(cx.err);
    }
    return true;
}

// openIndex, then the whole index checked: for a command that reads every entry anyway.
bool openVerifiedIndex(const CommandContext& cx, const std::string& path, collection::IndexFile& index)
{
    if (!openIndex(cx, path, index)) return false;
    std::string error;
    if (index.verify(error)) return true;
    report(cx, path, error);
    return false;
}

// The end of a command's output: a reader that went away ends it quietly; any other failed
// write is a failure of the run.
int finish(const CommandContext& cx, Output& out, int status)
{
    // The flush comes first, because its failure is what shows whether the reader has gone. In
    // both accepted cases the caller's status is passed through, so a query that failed earlier is
    // still reported by the exit status.
    if (out.flush() || out.readerGone()) return status;
    report(cx, "standard output", std::string("cannot be written: ") + std::strerror(out.error()));
    return kExitBadRun;
}

// Reads plain decimal digits, with no sign or space, and leaves out untouched when it refuses.
bool parseCount(const std::string& text, size_t& out)
{
    // Eighteen digits keep the value below 10^18, which a 64-bit size_t holds, so the loop needs
    // no overflow check.
    if (text.empty() || text.size() > 18) return false;
    size_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + size_t(c - '0');
    }
    out = v;
    return true;
}

// A descriptor as a descriptor line gives it: exactly 144 digits 0..7.
bool parseDescriptor(const std::string& text, uint8_t (&levels)[kLevels])
{
    // The length is checked first, so the loop can index text freely. A bad digit further on
    // leaves the levels before it already written, so a caller must not use levels after a false.
    if (text.size() != size_t(kLevels)) return false;
    for (int i = 0; i < kLevels; ++i) {
        if (text[i] < '0' || text[i] > '0' + kMaxLevel) return false;
        levels[i] = uint8_t(text[i] - '0');
    }
    return true;
}

// The entry with this path in an index whose paths are in byte order; false when none has it.
bool findPath(const collection::IndexFile& index, std::string_view path, uint64_t& entry)
{
    // Finds the first path not below the one sought, which lies in lo .. hi throughout. With paths
    // a, c, d and c sought: mid 1 is not below c, so hi becomes 1; mid 0 is below, so lo becomes 1
    // and the loop ends at entry 1.
    uint64_t lo = 0, hi = index.count();
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (index.path(mid) < path)
            lo = mid + 1;
        else
            hi = mid;
    }
    // When every path is below the one sought, lo ends at count, where there is no path to read,
    // so that test has to come before the comparison.
    if (lo == index.count() || index.path(lo) != path) return false;
    entry = lo;
    return true;
}

const char kQueryUsage[] = "cedd-search query INDEX QUERY... [-k K] [--turned] [--min T] [--format text|tsv|csv|jsonl]";

// "--name VALUE" or "--name=VALUE" at args[i]: the value, and i moved past it.
bool optionValue(const std::vector<std::string>& args, size_t& i, const char* name, std::string& value)
{
    const std::string& a = args[i];
    const size_t length = std::strlen(name);
    // When the name is the last word, i stays where it is and the answer is false, the same as for
    // another option. The callers therefore test for the bare name in a later branch, to say that
    // its value is missing.
    if (a == name) {
        if (i + 1 == args.size()) return false;
        value = args[++i];
        return true;
    }
    // The '=' must follow the name directly, so that --minimum is not taken for --min. For
    // --min=0.9 the length is 5, a[5] is the '=' and the value is 0.9; --min= gives an empty
    // value, which is left to the caller to judge.
    if (a.compare(0, length, name) == 0 && a.size() > length && a[length] == '=') {
        value = a.substr(length + 1);
        return true;
    }
    return false;
}

std::vector<std::string> rootsOf(const collection::IndexFile& index)
{
    std::vector<std::string> roots;
    for (uint64_t r = 0; r < index.rootCount(); ++r) roots.emplace_back(index.root(r));
    return roots;
}

// What relative entry paths are relative to: where the command runs.
std::string workingDirectory(const CommandContext& cx)
{
    if (!cx.workingDirectory.empty()) return cx.workingDirectory;
    std::string dir(4096, '\0');
    while (!::getcwd(&dir[0], dir.size())) {
        // Only a buffer that is too small is worth another try. After any other failure the
        // current directory is named by a dot, so the caller always gets something to put before a
        // relative path.
        if (errno != ERANGE) return ".";
        dir.resize(dir.size() * 2);
    }
    // Cuts the buffer at the terminator that getcwd wrote; the zero bytes behind it would
    // otherwise be part of the string.
    dir.resize(std::strlen(dir.c_str()));
    return dir;
}
const char kDuplicatesUsage[] =
    "cedd-search duplicates INDEX [--min T] [--groups] [--turned] [--memory BYTES] [--temp DIR]\n"
    "       [--part I/N | --from PART...] [--class C[,C...]] [--confirm | --no-confirm]\n"
    "       [--keep RULE[,RULE...]] [--reference PATH]... [--across] [--format text|tsv|csv|jsonl]\n"
    "       [--layout-limit D]";
const char kExportUsage[] = "cedd-search export INDEX OUT";

}  // namespace

// Works in stages: the arguments, then the levels of every query, then one search for all of them,
// then the output. A query that cannot be read is reported and passed over, and the others are
// still answered, with kExitQueryFailed as the status at the end.
static int runQueryBody(const std::vector<std::string>& args, const CommandContext& cx)
{
    std::vector<std::string> words;
    size_t k = 10;
    bool kGiven = false, options = true, turned = false;
    Threshold least;
    bool leastGiven = false;
    Format format = Format::Text;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string value;
        // From here on every word is taken as it stands, even one that starts with a dash, and a
        // second -- is a word too.
        if (options && a == "--") {
            options = false;
        } else if (options && a == "--turned") {
            turned = true;
        } else if (options && optionValue(args, i, "--min", value)) {
            if (!least.parse(value))
                return usage(cx, kQueryUsage, "--min takes a decimal number above 0 and at most 1, not '" + value + "'");
            leastGiven = true;
        } else if (options && optionValue(args, i, "--format", value)) {
            if (!parseFormat(value, format))
                return usage(cx, kQueryUsage, "--format takes text, tsv, csv or jsonl, not '" + value + "'");
        } else if (options && (a == "--min" || a == "--format")) {
            // Reached only when optionValue found no word after the name, so it has to stay below
            // the two branches that read the values.
            return usage(cx, kQueryUsage, a + " needs a value");
        } else if (options && a.rfind("-k", 0) == 0) {   // "-k K" or "-kK"
            std::string value;
            if (a == "-k") {
                if (i + 1 == args.size()) return usage(cx, kQueryUsage, "-k needs a number");
                value = args[++i];
            } else {
                // For -k5 this leaves 5. Any other word that begins with -k lands here too, and is
                // refused as a bad number rather than as an unknown option.
                value = a.substr(2);
            }
            // Zero is refused as well, since at least one match has to be asked for.
            if (!parseCount(value, k) || k == 0)
                return usage(cx, kQueryUsage, "-k takes a whole number of at least 1, not '" + value + "'");
            kGiven = true;
        } else if (options && a.size() > 1 && a[0] == '-') {
            // A dash alone does not come here, because the condition wants more than one
            // character; it is taken as a word.
            return usage(cx, kQueryUsage, "unknown option '" + a + "' (write ./" + a + " for a file of that name)");
        } else {
            words.push_back(a);
        }
    }
    // words[0] is the index from here on, and the queries start at words[1].
    if (words.size() < 2) return usage(cx, kQueryUsage, "an index and at least one query are needed");

    // A picture described now has this engine's levels, which another engine's cannot be
    // compared with: such an index is refused as index refuses to add to it.
    collection::IndexFile index;
    std::string error;
    // True when some query is neither an @path nor a descriptor, and so has to be described from a
    // picture file. The other two kinds use levels that were made before, which is why they do not
    // call for this check.
    const bool describes = std::any_of(words.begin() + 1, words.end(), [](const std::string& q) {
        uint8_t one[kLevels];
        return q[0] != '@' && !parseDescriptor(q, one);
    });
    // A failed open is not reported here: the condition is then false, and openIndex below opens
    // the index again and gives the reason.
    if (describes && index.open(words[0], error) && !collection::otherEngine(index).empty()) {
        report(cx, words[0],
               collection::otherEngine(index) + ": a picture cannot be compared with them; index the pictures " +
                   "again into a new index");
        return kExitBadRun;
    }
    if (!openIndex(cx, words[0], index)) return kExitBadRun;
    const EntrySet set = entriesOf(index);

    // Every query's levels first, so that one scan answers all of them.
    int status = kExitDone;
    // asked and levels grow together: the kLevels levels at q * kLevels belong to words[asked[q]].
    // Failed queries are in neither, so a result's number must go through asked to find its word.
    std::vector<size_t> asked;   // word of each answered query
    std::vector<uint8_t> levels;
    const ImageDescriber describe = cx.describe ? cx.describe : describeImageFile;
    for (size_t w = 1; w < words.size(); ++w) {
        const std::string& q = words[w];
        uint8_t one[kLevels];
        std::string error;
        uint64_t entry = 0;
        // The descriptor is tried first, so a word of exactly 144 digits from 0 to 7 is read as
        // levels even if a file has that name. The attempts below overwrite whatever a refused
        // word left in one.
        bool ok = parseDescriptor(q, one);
        if (!ok && q[0] == '@') {
            ok = findPath(index, std::string_view(q).substr(1), entry);
            if (ok)
                std::copy_n(index.levels(entry), kLevels, one);
            else
                error = "no entry of the index has this path";
        } else if (!ok) {
            ok = describe(q, one, error);
        }
        if (!ok) {
            // The failure is kept in status for the end of the run, and nothing is added to asked
            // or levels.
            report(cx, q, error);
            status = kExitQueryFailed;
            continue;
        }
        asked.push_back(w);
        levels.insert(levels.end(), one, one + kLevels);
    }
    Output out(cx.out);
    // With every query failed there is nothing to search for, and status is already
    // kExitQueryFailed.
    if (asked.empty()) return finish(cx, out, status);

    // --min alone: every entry that reaches it, however many.
    if (leastGiven && !kGiven) k = std::max<size_t>(set.count, 1);
    // Both searches return one list of hits for each query, in the order of asked. The turned one
    // also tries the exchanges and takes the plain levels, while the other wants them packed.
    Matches matches = turned ? bestExchangedMatches(set, levels.data(), asked.size(), k, {cx.kernel, threadsOf(cx)})
                             : bestMatches(set, QueryPack(levels.data(), asked.size()), k, {cx.kernel, threadsOf(cx)});
    // Cuts each list at its first hit below the threshold, which is right because the hits come
    // best first. With -k given as well, this can only shorten the k hits already chosen.
    if (leastGiven)
        for (std::vector<Hit>& hits : matches.best)
            hits.erase(std::find_if(hits.begin(), hits.end(), [&](const Hit& h) { return !least.reachedBy(h.score); }),
                       hits.end());
    // Every hit's path is looked at before anything is written, so that an index found damaged
    // here ends the run without half a result in the output.
    bool pathsValid = true;
    for (const std::vector<Hit>& hits : matches.best)
        for (const Hit& hit : hits) pathsValid = pathsValid && !set.path(hit.entry).empty();
    if (!matches.levelsValid || !pathsValid) {
        report(cx, words[0], matches.levelsValid ? "the index is damaged: an entry has no path"
                                                 : "the index is damaged: an entry has a level above 7");
        return kExitBadRun;
    }

    if (format != Format::Text) {
        // A query has no reference paths, hence the empty list.
        const EntryPlaces places = placeEntries(set, rootsOf(index), {});
        RecordWriter record(format, set, workingDirectory(cx), places.roots);
        // Writes one hit as a record. The header below goes through the same calls, so the column
        // names cannot get out of step with the values when a field is added or moved here.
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
        // The tabular formats begin with a line of column names, made by passing an empty hit
        // through with headerOnly set. It has to be switched off again before the first real hit.
        if (format != Format::Jsonl) {
            record.headerOnly = true;
            hit("", 0, Hit{});
            record.headerOnly = false;
        }
        for (size_t q = 0; q < asked.size(); ++q)
            for (size_t r = 0; r < matches.best[q].size(); ++r) {
                hit(words[asked[q]], r + 1, matches.best[q][r]);
                // A failed write makes further hits pointless; finish() then tells whether the
                // reader left or the write went wrong.
                if (!out.flushIfFull()) return finish(cx, out, status);
            }
        return finish(cx, out, status);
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
            // The exchange is a third column that appears only with --turned, so the plain output
            // keeps its two columns.
            if (turned) {
                text += '\t';
                text += exchangeName(hit.exchange);
            }
            text += '\n';
        }
        if (!out.flushIfFull()) break;
    }
    return finish(cx, out, status);
}

// Has three outcomes: a part file of raw pairs, groups, or a list of pairs. For the last two the
// pairs come either from a search made here or from parts written earlier, and both sources feed
// the same receiver, so the output code does not depend on where they came from.
static int runDuplicatesBody(const std::vector<std::string>& args, const CommandContext& cx)
{
    std::vector<std::string> words, parts;
    Threshold threshold;
    // The default is parsed here while minText stays empty, and that emptiness is what later shows
    // that no --min was given.
    threshold.parse("0.95");
    std::string minText;
    bool groups = false, turned = false, partGiven = false, tempGiven = false;
    PairPart part;
    // 2 GiB, that is 2,147,483,648 bytes.
    uint64_t memory = uint64_t(2) << 30;
    std::string temp;
    PairChecks checks;
    GroupRules rules;
    int confirm = -1;   // -1: as the output asks (on for groups)
    std::vector<std::string> references;
    Format format = Format::Text;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string value;
        // Takes i by reference, so when the value is a word of its own the loop goes on after it.
        const auto valued = [&](const char* name) { return optionValue(args, i, name, value); };
        std::string bad;
        if (a == "--groups") {
            groups = true;
        } else if (a == "--confirm" || a == "--no-confirm") {
            // The last of the two on the command line wins.
            confirm = a == "--confirm";
        } else if (a == "--across") {
            rules.across = true;
        } else if (valued("--class")) {
            if (!parseClassList(value, checks.classes, bad))
                return usage(cx, kDuplicatesUsage,
                             "--class takes same-file, same-bytes, same-picture or similar (comma-separated), not '" +
                                 bad + "'");
        } else if (valued("--keep")) {
            if (!parseKeepRules(value, rules.keep, bad))
                return usage(cx, kDuplicatesUsage,
                             "--keep takes reference, pixels, size, newest, oldest, shortest-path or path "
                             "(comma-separated), not '" + bad + "'");
        } else if (valued("--reference")) {
            if (value.empty()) return usage(cx, kDuplicatesUsage, "--reference needs a path");
            references.push_back(collection::normalisePath(value));
        } else if (valued("--format")) {
            if (!parseFormat(value, format))
                return usage(cx, kDuplicatesUsage, "--format takes text, tsv, csv or jsonl, not '" + value + "'");
        } else if (valued("--layout-limit")) {
            if (!parseLayoutLimit(value, checks.layoutLimit))
                return usage(cx, kDuplicatesUsage,
                             "--layout-limit takes a mean difference from 0 to 255 (up to two decimals), not '" +
                                 value + "'");
            // A layout limit has no use without confirming, so it switches confirming on, but only
            // while nothing was said about it. A --no-confirm holds whether it comes before or
            // after.
            if (confirm < 0) confirm = 1;
        } else if (a == "--turned") {
            turned = true;
        } else if (valued("--min")) {
            if (!threshold.parse(value))
                return usage(cx, kDuplicatesUsage,
                             "--min takes a decimal number above 0 and at most 1, not '" + value + "'");
            // The text is kept beside the parsed value because a part's header carries it as
            // written, for a join to compare.
            minText = value;
        } else if (valued("--memory")) {
            if (!console::parseAmount(value, memory) || memory == 0)
                return usage(cx, kDuplicatesUsage, "--memory takes a positive number of bytes (K, M, G allowed), not '" + value + "'");
        } else if (valued("--temp")) {
            if (value.empty()) return usage(cx, kDuplicatesUsage, "--temp needs a directory");
            temp = value;
            tempGiven = true;
        } else if (valued("--part")) {
            if (!parsePairPart(value, part)) return usage(cx, kDuplicatesUsage, "--part needs I/N with 0 <= I < N");
            partGiven = true;
        } else if (valued("--from")) {
            // Every word after it up to the next option is a part.
            parts.push_back(value);
            while (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) parts.push_back(args[++i]);
        } else if (a == "--min" || a == "--memory" || a == "--temp" || a == "--part" || a == "--from" ||
                   a == "--class" || a == "--keep" || a == "--reference" || a == "--format" ||
                   a == "--layout-limit") {
            // As in the query command, this catches a name that stands last with no value, and has
            // to come after all the branches that read one.
            return usage(cx, kDuplicatesUsage, a + " needs a value");
        } else if (a.size() > 1 && a[0] == '-') {
            return usage(cx, kDuplicatesUsage, "unknown option '" + a + "'");
        } else {
            words.push_back(a);
        }
    }
    if (words.size() != 1) return usage(cx, kDuplicatesUsage, "exactly one index is needed");
    if (partGiven && (groups || !parts.empty()))
        return usage(cx, kDuplicatesUsage, "--part writes one part for --from: it goes with neither --groups nor --from");
    if (!parts.empty() && turned)
        return usage(cx, kDuplicatesUsage, "--turned is the parts' own: --from takes it from them");
    // Must be taken before the next line fills in the default, or every run would look as if --min
    // had been given.
    const bool minGiven = !minText.empty();
    if (!minGiven) minText = "0.95";
    // A join's threshold is its parts'; one given beside them must be theirs.
    const auto sameMin = [&](const PartHeader& header) {
        // The two are compared as text, so the same spelling is wanted: 0.90 does not match parts
        // made with 0.9. Without a --min, whatever the parts carry is accepted.
        if (!minGiven || header.min == minText) return true;
        report(cx, words[0], "the parts were made with --min " + header.min + ", not " + minText);
        return false;
    };
    // The command line's default for scratch files; the search reads no environment.
    if (!tempGiven)
        if (const char* dir = std::getenv("TMPDIR"); dir && *dir) temp = dir;

    collection::IndexFile index;
    if (!openVerifiedIndex(cx, words[0], index)) return kExitBadRun;
    // Entries are numbered with 32 bits in the order, the ranks and the groups, so a larger index
    // could not be told apart by them.
    if (index.count() > UINT32_MAX) {
        report(cx, words[0], "more entries than duplicates can compare (at most 4294967295)");
        return kExitBadRun;
    }
    const EntrySet set = entriesOf(index);
    const int threads = threadsOf(cx);
    const uint64_t held = searchBytes(set.count, threads);
    // Checked before any large table is made, and it also keeps the subtraction of held from
    // memory further down from wrapping below zero.
    if (memory < held) {
        // The need is rounded up to the next whole MiB so that the figure given is enough:
        // 300,000,000 bytes shift down to 286 and are shown as 287.
        report(cx, words[0], "--memory " + std::to_string(memory >> 20) + " MiB is too little for " +
                                 std::to_string(set.count) + " entries: the search itself holds about " +
                                 std::to_string((held >> 20) + 1) + " MiB besides the pairs; give more");
        return kExitBadRun;
    }
    // order lists the entries by path and rank is its inverse: with order 2, 0, 1, entry 2 has
    // rank 0, entry 0 rank 1 and entry 1 rank 2. Each takes four bytes an entry, which makes the
    // eight that a join's budget leaves aside.
    const std::vector<uint32_t> order = pathOrder(set);
    std::vector<uint32_t> rank(set.count);
    for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = uint32_t(r);
    // Without a word on the command line, groups are confirmed and pairs are not.
    checks.confirm = confirm < 0 ? groups : confirm == 1;
    checks.turned = turned;
    checks.threshold = &threshold;
    const EntryPlaces places = placeEntries(set, rootsOf(index), references);
    RecordWriter record(format, set, workingDirectory(cx), places.roots);
    const DuplicateShape shape{format, checks.confirm};

    PairOptions options;
    options.threshold = &threshold;
    options.turned = turned;
    options.part = part;
    options.memory = memory;
    options.tempDir = temp;
    options.kernel = cx.kernel;
    options.threads = threads;
    const std::string scratchDir = temp.empty() ? "the system's temporary directory" : console::escapeName(temp);
    // Turns a search's status into a message and the exit status. scratchError matters for
    // ScratchFailed alone, so callers that keep no scratch files pass 0.
    const auto failed = [&](PairStatus status, int scratchError) {
        if (status == PairStatus::LevelsInvalid)
            report(cx, words[0], "the index is damaged: an entry has a level above 7");
        else if (status == PairStatus::ScratchFailed)
            report(cx, words[0], "cannot keep the pairs beyond --memory in " + scratchDir + ": " +
                                     std::strerror(scratchError) +
                                     " (give --temp a directory with room, or more --memory)");
        else
            report(cx, words[0], "not enough memory for the search: give a --memory below the free memory, "
                                 "so that the pairs beyond it go to scratch files, or a higher --min");
        return kExitBadRun;
    };

    Output out(cx.out);
    if (partGiven) {
        // A part holds the pairs as the search gives them; classes, confirming and grouping are
        // not applied here and are left to the join. The threshold text and turned go into the
        // header, from which the join takes them back.
        PartWriter writer(out, {set.count, pathsFingerprint(set), minText, turned, part});
        const PairStatus status = searchPairs(set, rank, options, writer);
        // The part is finished only after a complete search, so the closing step never follows a
        // search that broke off.
        if (status != PairStatus::Done) return failed(status, 0);
        writer.finish();
        return finish(cx, out, kExitDone);
    }

    // The pairs of a join come from its parts; the search's own bytes are not held then.
    const uint64_t budget = memory - (parts.empty() ? held : set.count * uint64_t(8));
    if (groups) {
        // The joiner goes before the groups are written: only the groups are held then.
        auto joiner = std::make_unique<CheckedJoiner>(set, checks);
        rules.turned = turned;
        if (!parts.empty()) {
            PartHeader header;
            std::string error;
            if (!joinParts(set, parts, *joiner, header, error)) {
                report(cx, words[0], error);
                return kExitBadRun;
            }
            if (!sameMin(header)) return kExitBadRun;
            // --turned is refused beside --from, so the parts' header is the one source of this
            // setting in a join.
            rules.turned = header.turned;
        } else if (const PairStatus status = searchPairs(set, rank, options, *joiner); status != PairStatus::Done) {
            return failed(status, 0);
        }
        // The groups are held apart from the joiner, which is what allows it to be released on the
        // next line.
        const std::vector<std::vector<uint32_t>> found = joiner->groups(order);
        joiner.reset();
        appendGroupHeader(out.text(), record, shape);
        DuplicateGroup group;
        size_t number = 0;
        for (const std::vector<uint32_t>& g : found) {
            // The number goes up only for groups that are written, so those left out make no gaps
            // in the numbering.
            if (!buildGroup(set, places, rules, g, group)) continue;
            appendGroup(out.text(), record, shape, set, places, ++number, group);
            if (!out.flushIfFull()) break;
        }
        return finish(cx, out, kExitDone);
    }

    // A join feeds the list from this one thread, while a search feeds it from all of its threads.
    // What goes beyond the budget is kept in scratch files under temp.
    PairList pairs(order, rank, parts.empty() ? threads : 1, budget, temp);
    bool exchanges = turned;
    if (!parts.empty()) {
        PartHeader header;
        std::string error;
        if (!joinParts(set, parts, pairs, header, error)) {
            // An empty error means that the parts were not at fault but that the list could not
            // keep their pairs, so the scratch error is reported instead.
            if (error.empty()) return failed(PairStatus::ScratchFailed, pairs.scratchError());
            report(cx, words[0], error);
            return kExitBadRun;
        }
        if (!sameMin(header)) return kExitBadRun;
        exchanges = header.turned;
        // checkPair reads this setting in the loop below, so it has to be replaced by the parts'
        // own before the first pair is checked.
        checks.turned = header.turned;
    } else if (const PairStatus status = searchPairs(set, rank, options, pairs); status != PairStatus::Done) {
        return failed(status, pairs.scratchError());
    }
    (void)exchanges;   // every pair line carries its exchange
    appendPairHeader(out.text(), record, shape);
    Pair p;
    while (pairs.next(p)) {
        PairVerdict verdict;
        // A pair is written only if it passes both the checks asked for and the rule on --across.
        // The verdict filled in here goes on to appendPair.
        if (!checkPair(set, checks, p, verdict) || !pairSpansAsAsked(places, rules.across, p)) continue;
        appendPair(out.text(), record, shape, set, places, p, verdict);
        if (!out.flushIfFull()) break;
    }
    // A repeat shows only while the pairs are being read, when earlier ones may already have been
    // written. What was written is therefore flushed first and the run then fails, whatever
    // finish() returned.
    if (pairs.repeated()) {
        finish(cx, out, kExitDone);
        report(cx, words[0], "the parts hold a pair twice: one of them is damaged or made by another search");
        return kExitBadRun;
    }
    // next() also answers false when reading the pairs back fails, so the end of the loop alone
    // does not prove that the list was complete.
    if (pairs.failed() != PairStatus::Done) {
        finish(cx, out, kExitDone);
        return failed(PairStatus::ScratchFailed, pairs.scratchError());
    }
    return finish(cx, out, kExitDone);
}

namespace {

// NumPy's format 1.0: magic, version, header length, then a dict padded with spaces to a
// line end so that the array starts on a 64-byte boundary.
std::string npyHeader(uint64_t rows)
{
    // The type |u1 is an unsigned byte, which has no byte order, and the rows lie one after
    // another as in the index. For 1000 rows of 144 levels the dict comes to 64 characters.
    std::string dict = "{'descr': '|u1', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                       std::to_string(kLevels) + "), }";
    // Six bytes of magic, two of version and two of length. With a dict of 64 characters and the
    // line end that makes 75, rounded up to 128, so 53 spaces are added and the length written is
    // 118.
    const size_t prefix = 10;
    size_t total = prefix + dict.size() + 1;
    total = (total + 63) / 64 * 64;
    dict.append(total - prefix - dict.size() - 1, ' ');
    dict += '\n';
    // The size is given because the last of these bytes is zero, at which a string made from the
    // literal alone would stop.
    std::string header("\x93NUMPY\x01\x00", 8);
    // The length is stored low byte first: 118 becomes 0x76, 0x00. It counts the padding and the
    // line end but not the ten bytes before the dict.
    header += char(dict.size() & 0xff);
    header += char(dict.size() >> 8);
    return header + dict;
}

}  // namespace

// Writes OUT.npy and OUT.txt as a pair, where line i of the text names the entry whose levels are
// row i of the array. Both loops go through the index in its own order, and that order is all that
// links the two files.
static int runExportBody(const std::vector<std::string>& args, const CommandContext& cx)
{
    for (const std::string& a : args)
        if (a.size() > 1 && a[0] == '-') return usage(cx, kExportUsage, "unknown option '" + a + "'");
    if (args.size() != 2) return usage(cx, kExportUsage, "an index and an output name are needed");

    collection::IndexFile index;
    if (!openVerifiedIndex(cx, args[0], index)) return kExitBadRun;

    const std::string npyName = args[1] + ".npy", txtName = args[1] + ".txt";
    ExportPair pair;
    std::string path, error, note;
    // path comes back naming the file that the error is about, which may be either of the two.
    if (!pair.begin(npyName, txtName, path, error)) {
        report(cx, path, error + "; nothing was changed");
        return kExitBadRun;
    }
    platform::AtomicFile &npy = pair.npy(), &txt = pair.txt();
    const std::string header = npyHeader(index.count());
    npy.write(header.data(), header.size());
    // The levels straight from the mapping, a piece at a time.
    constexpr uint64_t kPiece = uint64_t(1) << 24;
    // 200,000 entries make 28,800,000 bytes, written as one piece of 16,777,216 and one of
    // 12,022,784. An empty index has no bytes, so the loop never asks for the levels of an entry 0
    // and the file is the header alone.
    const uint64_t bytes = index.count() * uint64_t(kLevels);
    for (uint64_t at = 0; at < bytes; at += kPiece)
        if (!npy.write(index.levels(0) + at, size_t(std::min(kPiece, bytes - at)))) break;

    std::string lines;
    for (uint64_t i = 0; i < index.count(); ++i) {
        appendEscaped(lines, index.path(i));
        lines += '\n';
        // Lines are gathered to about 1 MiB a write. The test for the last entry writes out what
        // is left, and without it the tail of the list would be lost.
        if (lines.size() >= (1u << 20) || i + 1 == index.count()) {
            if (!txt.write(lines.data(), lines.size())) break;
            lines.clear();
        }
    }
    // Reached after a failed write too, since the loops above merely stop; this is where the
    // export's failure is reported.
    if (!pair.commit(path, error, note)) {
        report(cx, path, error);
        return kExitBadRun;
    }
    // A note comes with a successful commit, so it is passed on without changing the exit status.
    if (!note.empty()) report(cx, npyName, note);
    return kExitDone;
}

namespace {

// Memory that cannot be had ends the command with a message instead of an abort.
template <class Body> int guarded(Body body, const std::vector<std::string>& args, const CommandContext& cx)
{
    // The body's own objects are destroyed as the exception leaves it, before the message is
    // written. Other exceptions pass through.
    try {
        return body(args, cx);
    } catch (const std::bad_alloc&) {
        // A fixed text, written without building a string as report() does, since memory has just
        // run out.
        std::fprintf(cx.err, "cedd-search: not enough memory\n");
        std::fflush(cx.err);
        return kExitBadRun;
    }
}

}  // namespace

int runQuery(const std::vector<std::string>& args, const CommandContext& cx) { return guarded(runQueryBody, args, cx); }
int runDuplicates(const std::vector<std::string>& args, const CommandContext& cx)
{
    return guarded(runDuplicatesBody, args, cx);
}
int runExport(const std::vector<std::string>& args, const CommandContext& cx) { return guarded(runExportBody, args, cx); }

}  // namespace search
