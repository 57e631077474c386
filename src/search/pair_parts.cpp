/*
 * Writes the sets and pairs of one part of a duplicate search as text, and joins such files back
 * into one stream of results. PartWriter must get sets() first, then take() from the workers, then
 * finish(). joinParts() goes over the files twice: first it checks the headers and collects the
 * identical sets of every file, then it reads the pairs, because the consumer gets all sets before
 * any pair. The files stay open between the two passes, each stopped just after its first line
 * that is not a set.
 */
#include "search/pair_parts.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "search/dot.h"
#include "search/exchange.h"

namespace search {

// The extra multiplication after each path marks where it ends, so that the paths "ab", "c" and
// "a", "bc" are not hashed as the same run of bytes. Order counts too: the same paths in another
// index order give another value.
uint64_t pathsFingerprint(const EntrySet& set)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < set.count; ++i) {
        for (const char c : set.path(i)) h = (h ^ uint8_t(c)) * 0x100000001b3ull;
        h = (h ^ 0) * 0x100000001b3ull;
    }
    return h;
}

namespace {

std::string headerText(const PartHeader& h)
{
    // Only the lines of bounded length go through the fixed buffer; the threshold is text of the
    // caller's and is appended as a string.
    char text[160];
    std::snprintf(text, sizeof text, "cedd-search pairs 1\nentries %" PRIu64 "\npaths %016" PRIx64 "\n", h.entries, h.paths);
    return text + ("min " + h.min + "\nturned " + (h.turned ? "1" : "0") + "\npart " + std::to_string(h.part.index) +
                   "/" + std::to_string(h.part.count) + "\n");
}

}  // namespace

// Writes the header as well, so it has to be called once and before any pair, even when there are
// no sets.
void PartWriter::sets(const IdenticalSets& found)
{
    std::string& text = out_.text();
    text += headerText(header_);
    for (size_t s = 0; s < found.count(); ++s) {
        text += 'S';
        for (const uint32_t* e = found.begin(s); e != found.end(s); ++e) text += ' ' + std::to_string(*e);
        text += '\n';
        out_.flushIfFull();
    }
}

bool PartWriter::take(int, const Pair* pairs, size_t count)
{
    // Workers share one buffer, and the lock keeps their lines whole. sets() and finish() do not
    // take it, so neither may run beside a take().
    const std::lock_guard<std::mutex> hold(lock_);
    std::string& text = out_.text();
    for (size_t k = 0; k < count; ++k) {
        const Pair& p = pairs[k];
        char line[80];
        // Five numbers of at most ten digits, with the letter, the spaces and the newline, fit in
        // 80 bytes.
        std::snprintf(line, sizeof line, "P %u %u %u %u %u\n", p.score.num, p.score.den, p.a, p.b, unsigned(p.exchange));
        text += line;
    }
    return out_.flushIfFull();
}

// Only appends: the caller still has to flush the output.
void PartWriter::finish() { out_.text() += "end\n"; }

namespace {

// Owns the file and the buffer that getline() grows and reuses from line to line. It is kept
// behind a unique_ptr, since a copy would free and close both twice.
struct LineReader {
    std::FILE* file = nullptr;
    char* line = nullptr;
    size_t room = 0;
    ~LineReader()
    {
        std::free(line);
        if (file) std::fclose(file);
    }
    // The next line without its line end; false at the end of the file or on a read error.
    bool next(std::string& out)
    {
        const ssize_t got = getline(&line, &room, file);
        if (got <= 0) return false;
        out.assign(line, size_t(got));
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return true;
    }
};

// Skips spaces, reads one decimal number and leaves at on the space or NUL after it. A sign, a
// letter or a missing number gives false, and so does a trailing space when the caller asks for
// another number.
bool readNumber(const char*& at, uint64_t& value)
{
    while (*at == ' ') ++at;
    if (*at < '0' || *at > '9') return false;
    value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        // Up to this bound, ten times the value plus a digit of 9 still fits in 64 bits.
        if (value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + uint64_t(*at - '0');
    }
    return *at == ' ' || *at == 0;
}

}  // namespace

bool joinParts(const EntrySet& set, const std::vector<std::string>& paths, PairConsumer& consumer, PartHeader& header,
               std::string& error)
{
    const uint64_t fingerprint = pathsFingerprint(set);
    std::vector<std::unique_ptr<LineReader>> readers;
    std::vector<uint8_t> seen;
    IdenticalSets identical;
    // 0 for an entry in no set, 1 for a member of a set, 2 for a set's first entry. It is shared
    // by all the files, so an entry named in two parts is caught as well.
    std::vector<uint8_t> inSet(set.count, 0);
    std::vector<std::string> firstPairs(paths.size());
    for (size_t f = 0; f < paths.size(); ++f) {
        const std::string& path = paths[f];
        auto r = std::make_unique<LineReader>();
        r->file = std::fopen(path.c_str(), "rb");
        if (!r->file) return error = path + ": cannot be read: " + std::strerror(errno), false;
        std::string lines[6];
        for (std::string& l : lines)
            if (!r->next(l)) return error = path + ": not a part of duplicates --part (its header is cut short)", false;
        PartHeader h;
        char hex[17] = {};
        unsigned long long entries = 0, index = 0, count = 0;
        unsigned turned = 2;
        if (lines[0] != "cedd-search pairs 1" || std::sscanf(lines[1].c_str(), "entries %llu", &entries) != 1 ||
            std::sscanf(lines[2].c_str(), "paths %16[0-9a-f]", hex) != 1 || lines[3].rfind("min ", 0) != 0 ||
            std::sscanf(lines[4].c_str(), "turned %u", &turned) != 1 || turned > 1 ||
            !parsePairPart(lines[5].substr(lines[5].rfind("part ", 0) == 0 ? 5 : lines[5].size()), h.part))
            return error = path + ": not a part of duplicates --part", false;
        h.entries = entries;
        h.paths = std::strtoull(hex, nullptr, 16);
        h.min = lines[3].substr(4);
        h.turned = turned == 1;
        (void)index;
        (void)count;
        if (h.entries != set.count || h.paths != fingerprint)
            return error = path + ": a part of duplicates over another index", false;
        // The first file sets the search that the others must match, and the number of parts to
        // expect.
        if (f == 0) {
            header = h;
            seen.assign(h.part.count, 0);
        } else if (h.min != header.min || h.turned != header.turned || h.part.count != header.part.count) {
            return error = path + ": a part of another search than " + paths[0] + " (--min, --turned or N differ)", false;
        }
        // Needs an index below the count, which parsePairPart() has to ensure.
        if (seen[h.part.index]++) return error = path + ": part " + lines[5].substr(5) + " is given twice", false;
        // Its identical sets, up to the first pair.
        std::string line;
        // The line that ends this loop is already consumed, so it is kept in firstPairs for the
        // second pass. If the file ends here instead, what is kept is empty or a set line, and the
        // second pass refuses it as a pair.
        while (r->next(line) && line[0] == 'S') {
            const char* at = line.c_str() + 1;
            const size_t before = identical.members.size();
            uint64_t e = 0;
            while (*at) {
                if (!readNumber(at, e) || e >= set.count || inSet[e]++) return error = path + ": a damaged identical set", false;
                identical.members.push_back(uint32_t(e));
            }
            // A set of one entry would have no duplicate in it.
            if (identical.members.size() - before < 2) return error = path + ": a damaged identical set", false;
            inSet[identical.members[before]] = 2;   // the set's first entry, which stands for it in pairs
            identical.starts.push_back(identical.members.size());
        }
        firstPairs[f] = line;
        readers.push_back(std::move(r));
    }
    if (paths.empty() || std::count(seen.begin(), seen.end(), 1) != long(seen.size()))
        return error = "parts are missing: all " + std::to_string(seen.size()) + " parts of the search are needed", false;
    Threshold threshold;
    if (!threshold.parse(header.min)) return error = paths[0] + ": not a part of duplicates --part (its min)", false;

    // The sets in the order of their first entries' paths (each is in path order already).
    {
        std::vector<std::pair<std::string_view, size_t>> firsts;
        for (size_t s = 0; s < identical.count(); ++s) firsts.push_back({set.path(*identical.begin(s)), s});
        // Sorting by path makes the order of the sets independent of the order in which the files
        // were given.
        std::sort(firsts.begin(), firsts.end());
        IdenticalSets sorted;
        for (const auto& [path, s] : firsts) {
            (void)path;
            sorted.members.insert(sorted.members.end(), identical.begin(s), identical.end(s));
            sorted.starts.push_back(sorted.members.size());
        }
        consumer.sets(sorted);
    }

    std::vector<Pair> batch;
    for (size_t f = 0; f < readers.size(); ++f) {
        std::string line = firstPairs[f];
        bool ended = false;
        do {
            if (line == "end") {
                ended = true;
                break;
            }
            uint64_t v[5];
            const char* at = line.c_str() + 1;
            // For an empty line, at points beyond the terminator; ok is then false already, and
            // the tests that follow stop before reading through it.
            bool ok = line[0] == 'P';
            for (uint64_t& x : v) ok = ok && readNumber(at, x);
            // An entry marked 1 is refused because its set's first entry has to stand for it.
            ok = ok && *at == 0 && v[2] < set.count && v[3] < set.count && v[2] != v[3] && v[4] < uint64_t(kExchanges) &&
                 inSet[v[2]] != 1 && inSet[v[3]] != 1;
            Pair p;
            if (ok) {
                p.a = uint32_t(v[2]);
                p.b = uint32_t(v[3]);
                p.exchange = Exchange(v[4]);
                const uint32_t normA = dot(set.entry(p.a), set.entry(p.a)), normB = dot(set.entry(p.b), set.entry(p.b));
                uint8_t exchanged[kLevels];
                exchangeLevels(p.exchange, set.entry(p.b), exchanged);
                p.score = tanimoto(dot(set.entry(p.a), exchanged), normA, normB);
                // The score must match to the number, reach the threshold again and use an
                // exchange only if the search allowed one, so a changed digit or other levels in
                // the index are noticed.
                ok = p.score.num == v[0] && p.score.den == v[1] && threshold.reachedBy(p.score) &&
                     (header.turned || p.exchange == Exchange::None);
            }
            if (!ok) return error = paths[f] + ": a damaged pair line", false;
            batch.push_back(p);
            if (batch.size() == 4096) {
                // An empty error tells the caller that the consumer stopped, not that a file is at
                // fault. Batches go out before later lines are checked, so what the consumer holds
                // is complete only once joinParts() returns true.
                if (!consumer.take(0, batch.data(), batch.size())) return error = "", false;
                batch.clear();
            }
        } while (readers[f]->next(line));
        // Anything after the end line, even an empty line, is refused like a missing end.
        if (!ended || readers[f]->next(line)) return error = paths[f] + ": cut short or damaged (no end line at its end)", false;
    }
    if (!batch.empty() && !consumer.take(0, batch.data(), batch.size())) return error = "", false;
    consumer.close(0);
    return true;
}

}  // namespace search
