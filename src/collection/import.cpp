#include "collection/import.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "collection/index_file.h"
#include "collection/index_run.h"
#include "collection/line_reader.h"
#include "collection/reporter.h"
#include "console/console.h"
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

// The entries by path, as positions in the entry list: a hash of each path once, and no copy.
struct ByPath {
    const std::vector<IndexEntry>* entries;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string>()((*entries)[i].path); }
    bool operator()(std::size_t a, std::size_t b) const { return (*entries)[a].path == (*entries)[b].path; }
};

// Which line gave an entry: file (by position in the list) and line number; none for an entry
// of the index as it was.
struct Origin {
    std::uint32_t file = ~std::uint32_t(0);
    std::uint64_t line = 0;
};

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

int runImport(const ImportOptions& options)
{
    Reporter reporter;
    IndexLock lock;
    if (!lockForWriting(options.index, lock, reporter)) return kExitRunError;
    std::string error;
    IndexContents contents;
    bool missing = false;
    if (!loadIndex(options.index, contents, missing, error)) {
        reporter.about(options.index, error);
        return kExitRunError;
    }

    // The entries by path, so that a later line replaces the entry of an earlier one, and the
    // line each was given by, for the message that says so.
    const ByPath byPathFunctions{&contents.entries};
    std::unordered_set<std::size_t, ByPath, ByPath> byPath(contents.entries.size() * 2 + 16, byPathFunctions,
                                                            byPathFunctions);
    for (std::size_t i = 0; i < contents.entries.size(); ++i) byPath.insert(i);
    std::vector<Origin> origins(contents.entries.size());
    const auto whereOf = [&](const Origin& o) {
        return console::escapeName(options.files[o.file]) + ":" + std::to_string(o.line);
    };
    std::uint64_t imported = 0, replaced = 0, malformed = 0;
    bool failedFile = false;
    // A descriptor line holds the levels, " -> " and a name no longer than a path can be.
    const std::size_t maxLine = 148 + platform::pathLimit();
    for (std::size_t fileNumber = 0; fileNumber < options.files.size(); ++fileNumber) {
        const std::string& file = options.files[fileNumber];
        std::FILE* in = std::fopen(file.c_str(), "rb");
        if (!in) {
            reporter.about(file, std::strerror(errno));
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
                reporter.line(whereOf(origin) + ": " + reason);
                ++malformed;
                continue;
            case LineKind::Descriptor: break;
            }
            // Looked up as the entry it would be: added first, taken back when the path is known.
            contents.entries.emplace_back();
            IndexEntry& entry = contents.entries.back();
            entry.path = options.prefix + name;
            std::memcpy(entry.levels, levels, sizeof levels);
            const auto known = byPath.find(contents.entries.size() - 1);
            if (known == byPath.end()) {
                byPath.insert(contents.entries.size() - 1);
                origins.push_back(origin);
                ++imported;
                continue;
            }
            const std::size_t at = *known;
            const Origin earlier = origins[at];
            reporter.line(whereOf(origin) + ": " + console::escapeName(entry.path) + " replaces " +
                          (earlier.file != ~std::uint32_t(0) ? "the line at " + whereOf(earlier)
                                                             : std::string("the entry already in the index")));
            contents.entries[at] = std::move(entry);
            contents.entries.pop_back();
            origins[at] = origin;
            ++replaced;
        }
        std::fclose(in);
        // A file that cannot be read to its end, or whose lines are no descriptor lines at all,
        // is no descriptor file: nothing of the run is written.
        if (r == LineReader::Result::Failed) {
            reporter.about(file, std::strerror(reader.error()));
            return kExitRunError;
        }
        if (r == LineReader::Result::TooLong) {
            reporter.line(console::escapeName(file) + ":" + std::to_string(reader.lineNumber()) +
                          ": longer than a descriptor line of a path within the system's limit (" +
                          std::to_string(maxLine) + " bytes); nothing imported");
            return kExitRunError;
        }
    }

    if (!writeIndex(options.index, contents, error)) {
        reporter.about(options.index, error);
        return kExitRunError;
    }
    reporter.line("Lines: " + std::to_string(imported) + " imported, " + std::to_string(replaced) + " replaced, " +
                  std::to_string(malformed) + " malformed");
    return failedFile || malformed ? kExitFilesFailed : kExitOk;
}

}  // namespace collection
