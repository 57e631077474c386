#include "collection/import.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "collection/index_file.h"
#include "collection/index_run.h"
#include "collection/line_reader.h"
#include "console/console.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace collection {

namespace {

bool endsWith(const std::string& s, const char* tail)
{
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The notices cedd writes in place of a descriptor line.
bool isNotice(const std::string& line)
{
    return line.compare(0, 6, "Image ") == 0 &&
           (endsWith(line, " is too big. The number of pixels has to be lower than 6.553.600 .") ||
            endsWith(line, " is too small. Width and height have to be at least 80 pixels.") ||
            endsWith(line, " could not be read."));
}

bool isTimeLine(const std::string& line)
{
    if (line.compare(0, 5, "time=") != 0 || line.size() == 5) return false;
    return line.find_first_not_of("0123456789.e+-", 5) == std::string::npos;
}

// Which line gave an entry: file (by position in the list) and line number; for an entry of
// the index as it was, none. Lines compare in the order they were read.
struct Origin {
    std::uint32_t file = ~std::uint32_t(0);
    std::uint64_t line = 0;
    bool operator<(const Origin& o) const { return file != o.file ? file + 1 < o.file + 1 : line < o.line; }
};

// What the run says about a line or a file, said in the order of the lines once all are read.
struct Message {
    Origin at;
    std::string path;   // non-empty: "PATH: text"
    std::string text;
};

// The entries' positions in byte order of their paths, equal paths in the order they came:
// sorted in parts on every core, then merged pairwise. Sorting positions moves 4 bytes per
// step instead of an entry.
std::vector<std::uint32_t> pathOrder(const std::vector<IndexEntry>& entries)
{
    std::vector<std::uint32_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = std::uint32_t(i);
    const auto before = [&](std::uint32_t a, std::uint32_t b) {
        const int c = entries[a].path.compare(entries[b].path);
        return c != 0 ? c < 0 : a < b;
    };
    const std::size_t parts = std::size_t(std::max(1, std::min(16, platform::usableCores())));
    std::vector<std::size_t> bounds;
    for (std::size_t k = 0; k <= parts; ++k) bounds.push_back(order.size() * k / parts);
    const auto sortPart = [&](int k) {
        std::sort(order.begin() + std::ptrdiff_t(bounds[std::size_t(k)]),
                  order.begin() + std::ptrdiff_t(bounds[std::size_t(k) + 1]), before);
    };
    {
        platform::ThreadGroup group;
        const int started = parts > 1 ? group.start(int(parts), sortPart) : 0;
        for (int k = started; k < int(parts); ++k) sortPart(k);   // what no thread could take
    }
    for (std::size_t width = 1; width < parts; width *= 2) {
        const auto mergePair = [&](int pair) {
            const std::size_t lo = std::size_t(pair) * 2 * width;
            if (lo + width >= parts) return;
            const auto at = [&](std::size_t k) { return order.begin() + std::ptrdiff_t(bounds[std::min(k, parts)]); };
            std::inplace_merge(at(lo), at(lo + width), at(lo + 2 * width), before);
        };
        const int pairs = int((parts + 2 * width - 1) / (2 * width));
        platform::ThreadGroup group;
        const int started = pairs > 1 ? group.start(pairs, mergePair) : 0;
        for (int k = started; k < pairs; ++k) mergePair(k);
    }
    return order;
}

// Moves entries kept[k] to position k, in place (each entry moves once along its cycle), and
// drops the others: the writer then reads the entries in order instead of all over memory.
void keepInOrder(std::vector<IndexEntry>& entries, const std::vector<std::uint32_t>& kept)
{
    const std::uint32_t none = ~std::uint32_t(0);
    std::vector<std::uint32_t> to(entries.size(), none);
    for (std::size_t k = 0; k < kept.size(); ++k) to[kept[k]] = std::uint32_t(k);
    std::uint32_t next = std::uint32_t(kept.size());
    for (std::uint32_t& t : to)
        if (t == none) t = next++;
    for (std::size_t i = 0; i < entries.size(); ++i)
        while (to[i] != i) {
            const std::uint32_t j = to[i];
            std::swap(entries[i], entries[j]);
            std::swap(to[i], to[j]);
        }
    entries.resize(kept.size());
}

// What the import holds for each entry beside its path: the entry and its origin, with room
// for their lists' growth, and the three lists of positions that put the entries in order.
constexpr std::uint64_t kBytesPerEntry = 2 * (sizeof(IndexEntry) + sizeof(Origin)) + 3 * sizeof(std::uint32_t);
// The rest: the line reader's buffer, the index's roots, the writer's buffers, with room.
constexpr std::uint64_t kImportBytes = std::uint64_t(1) << 20;


}  // namespace

LineKind parseDescriptorLine(const std::string& line, unsigned char (&levels)[144], std::string& name,
                             std::string& reason)
{
    if (line.empty() || isNotice(line) || isTimeLine(line)) return LineKind::Ignored;
    std::size_t run = 0;
    while (run < 144 && run < line.size() && line[run] >= '0' && line[run] <= '7') ++run;
    if (run < 144) {
        reason = run == line.size() || line[run] == ' '
                     ? "only " + std::to_string(run) + " levels, a descriptor line has 144"
                     : "character " + std::to_string(run + 1) + " is not a level 0 to 7";
        return LineKind::Malformed;
    }
    for (std::size_t i = 0; i < 144; ++i) levels[i] = static_cast<unsigned char>(line[i] - '0');
    if (line.compare(144, 4, " -> ") != 0) {
        reason = line.size() > 144 && line[144] >= '0' && line[144] <= '9'
                     ? "more than 144 levels"
                     : "the 144 levels are not followed by \" -> \"";
        return LineKind::Malformed;
    }
    if (line.size() == 148) {
        reason = "no file name after \" -> \"";
        return LineKind::Malformed;
    }
    name = line.substr(148);
    return LineKind::Descriptor;
}

ImportOutcome runImport(const ImportOptions& options)
{
    RunReporter sink(options);
    Reporter& reporter = *sink;
    ImportOutcome outcome;
    IndexLock lock;
    if (!lockForWriting(options.index, lock, reporter)) return outcome;
    std::string error;
    IndexContents contents;
    bool missing = false;
    if (!loadIndex(options.index, contents, missing, error)) {
        reporter.about(options.index, error);
        return outcome;
    }

    // --memory bounds what is held: the index's entries, then each line's as it is read.
    std::uint64_t held = kImportBytes;
    for (const IndexEntry& e : contents.entries) held += kBytesPerEntry + e.path.size();
    const auto overBudget = [&](const std::string& where) {
        if (held <= options.memory) return false;
        const std::size_t n = contents.entries.size();
        reporter.line("cedd-search: --memory " + console::memoryText(options.memory) + " is too little for the import (" +
                      std::to_string(n) + (n == 1 ? " entry" : " entries") + where + ": about " +
                      std::to_string((held + (1u << 20) - 1) >> 20) + " MiB); " + console::escapeName(options.index) +
                      " was not changed");
        return true;
    };
    if (overBudget(" in the index")) return outcome;

    // Every good line becomes an entry after those of the index; sorted by path once all are
    // read, the last of each path is kept, and each line that replaces another says so.
    std::vector<Origin> origins(contents.entries.size());
    std::vector<Message> messages;
    const auto whereOf = [&](const Origin& o) {
        return console::escapeName(options.files[o.file]) + ":" + std::to_string(o.line);
    };
    const auto say = [&](Message&& m) {
        held += sizeof(Message) + m.path.size() + m.text.size();
        messages.push_back(std::move(m));
    };
    bool failedFile = false;
    // A descriptor line holds the levels, " -> " and a name no longer than a path can be.
    const std::size_t maxLine = 148 + platform::pathLimit();
    for (std::size_t fileNumber = 0; fileNumber < options.files.size(); ++fileNumber) {
        const std::string& file = options.files[fileNumber];
        std::FILE* in = std::fopen(file.c_str(), "rb");
        if (!in) {
            const std::string why = platform::errorText(errno);
            say({{std::uint32_t(fileNumber), 0}, file, why});
            outcome.failures.push_back({file, 0, why});
            failedFile = true;
            continue;
        }
        LineReader reader(in, maxLine);
        std::string line, name, reason;
        unsigned char levels[144];
        LineReader::Result r;
        while ((r = reader.next(line)) == LineReader::Result::Line) {
            const Origin origin{std::uint32_t(fileNumber), reader.lineNumber()};
            switch (parseDescriptorLine(line, levels, name, reason)) {
            case LineKind::Ignored: continue;
            case LineKind::Malformed:
                say({origin, "", whereOf(origin) + ": " + reason});
                outcome.failures.push_back({file, origin.line, reason});
                held += sizeof(ImportOutcome::Failure) + file.size() + reason.size();
                ++outcome.malformed;
                break;
            case LineKind::Descriptor:
                contents.entries.emplace_back();
                IndexEntry& entry = contents.entries.back();
                entry.path = options.prefix + name;
                std::memcpy(entry.levels, levels, sizeof levels);
                origins.push_back(origin);
                held += kBytesPerEntry + entry.path.size();
                break;
            }
            if (overBudget(" at " + whereOf(origin))) {
                std::fclose(in);
                return outcome;
            }
        }
        std::fclose(in);
        // A file that cannot be read to its end, or whose lines are no descriptor lines at all,
        // is no descriptor file: nothing of the run is written.
        if (r == LineReader::Result::Failed) {
            reporter.about(file, platform::errorText(reader.error()));
            return outcome;
        }
        if (r == LineReader::Result::TooLong) {
            reporter.line(console::escapeName(file) + ":" + std::to_string(reader.lineNumber()) +
                          ": longer than a descriptor line of a path within the system's limit (" +
                          std::to_string(maxLine) + " bytes); nothing imported");
            return outcome;
        }
    }
    if (contents.entries.size() > std::size_t(~std::uint32_t(0))) {
        reporter.about(options.index, "more than 4294967295 entries at once");
        return outcome;
    }

    const std::vector<std::uint32_t> order = pathOrder(contents.entries);
    std::vector<std::uint32_t> kept;
    std::vector<IndexEntry>& entries = contents.entries;
    for (std::size_t k = 0; k < order.size();) {
        std::size_t end = k + 1;
        while (end < order.size() && entries[order[end]].path == entries[order[k]].path) ++end;
        if (origins[order[k]].file != ~std::uint32_t(0)) ++outcome.imported;   // not in the index before
        for (std::size_t j = k + 1; j < end; ++j) {
            const Origin& earlier = origins[order[j - 1]];
            messages.push_back({origins[order[j]], "",
                                whereOf(origins[order[j]]) + ": " + console::escapeName(entries[order[j]].path) +
                                    " replaces " +
                                    (earlier.file != ~std::uint32_t(0) ? "the line at " + whereOf(earlier)
                                                                       : std::string("the entry already in the index"))});
            ++outcome.replaced;
        }
        kept.push_back(order[end - 1]);
        k = end;
    }
    std::stable_sort(messages.begin(), messages.end(),
                     [](const Message& a, const Message& b) { return a.at < b.at; });
    for (const Message& m : messages) {
        if (m.path.empty())
            reporter.line(m.text);
        else
            reporter.about(m.path, m.text);
    }

    keepInOrder(entries, kept);   // in path order: the writer need not sort them again
    if (!writeIndex(options.index, contents, error)) {
        reporter.about(options.index, error);
        return outcome;
    }
    reporter.line("Lines: " + std::to_string(outcome.imported) + " imported, " + std::to_string(outcome.replaced) +
                  " replaced, " + std::to_string(outcome.malformed) + " malformed");
    outcome.status = failedFile || outcome.malformed ? kExitFilesFailed : kExitOk;
    return outcome;
}

}  // namespace collection
