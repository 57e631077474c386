#include "collection/import.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <algorithm>

#include "collection/index_file.h"
#include "collection/index_run.h"
#include "collection/reporter.h"
#include "console/console.h"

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

bool readWhole(const std::string& file, std::string& text, std::string& error)
{
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return error = std::strerror(errno), false;
    char buffer[1 << 16];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    const bool failed = std::ferror(f);
    const int saved = errno;
    std::fclose(f);
    if (failed) return error = std::strerror(saved), false;
    return true;
}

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

    // Path -> where its entry stands and which line gave it, so that a later line replaces it.
    std::map<std::string, std::size_t> byPath;
    for (std::size_t i = 0; i < contents.entries.size(); ++i) byPath.emplace(contents.entries[i].path, i);
    std::map<std::string, std::string> givenAt;   // path -> FILE:LINE of the line that gave it
    std::uint64_t imported = 0, replaced = 0, malformed = 0;
    bool failedFile = false;
    for (const std::string& file : options.files) {
        std::string text;
        if (!readWhole(file, text, error)) {
            reporter.about(file, error);
            failedFile = true;
            continue;
        }
        std::string line, name, reason;
        unsigned char levels[144];
        std::size_t at = 0;
        for (std::uint64_t number = 1; at < text.size(); ++number) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            line.assign(text, at, end - at);
            at = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string where = console::escapeName(file) + ":" + std::to_string(number);
            switch (parseDescriptorLine(line, levels, name, reason)) {
            case LineKind::Ignored: continue;
            case LineKind::Malformed:
                reporter.line(where + ": " + reason);
                ++malformed;
                continue;
            case LineKind::Descriptor: break;
            }
            const std::string path = options.prefix + name;
            IndexEntry entry;
            entry.path = path;
            std::memcpy(entry.levels, levels, sizeof levels);
            const auto known = byPath.find(path);
            if (known == byPath.end()) {
                byPath.emplace(path, contents.entries.size());
                contents.entries.push_back(std::move(entry));
                ++imported;
            } else {
                const auto earlier = givenAt.find(path);
                reporter.line(where + ": " + console::escapeName(path) + " replaces " +
                              (earlier != givenAt.end() ? "the line at " + earlier->second
                                                        : std::string("the entry already in the index")));
                contents.entries[known->second] = std::move(entry);
                ++replaced;
            }
            givenAt[path] = where;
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
