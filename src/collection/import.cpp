#include "collection/import.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string_view>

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

// A descriptor line as the import holds it, in memory and in a sorted run spilled beside the
// index: uint32 path bytes, uint32 file, uint64 line (its Origin), the 144 levels, the path.
// Host byte order: a run is read back only by the process that wrote it.
constexpr std::size_t kRecordHead = 16 + kLevelBytes;

struct Record {
    const unsigned char* at;
    std::uint32_t pathBytes() const
    {
        std::uint32_t n;
        std::memcpy(&n, at, 4);
        return n;
    }
    Origin origin() const
    {
        Origin o;
        std::memcpy(&o.file, at + 4, 4);
        std::memcpy(&o.line, at + 8, 8);
        return o;
    }
    const std::uint8_t* levels() const { return at + 16; }
    std::string_view path() const { return {reinterpret_cast<const char*>(at + kRecordHead), pathBytes()}; }
    std::size_t size() const { return kRecordHead + pathBytes(); }
};

// Byte order of the paths, equal paths in the order of their lines.
bool recordBefore(const unsigned char* a, const unsigned char* b)
{
    const int c = Record{a}.path().compare(Record{b}.path());
    return c != 0 ? c < 0 : Record{a}.origin() < Record{b}.origin();
}

// Sorted in parts on every core, then merged pairwise; before must be a strict total order.
template <class T, class Before>
void sortOnEveryCore(std::vector<T>& items, Before before)
{
    const std::size_t parts = std::size_t(std::max(1, std::min(16, platform::usableCores())));
    std::vector<std::size_t> bounds;
    for (std::size_t k = 0; k <= parts; ++k) bounds.push_back(items.size() * k / parts);
    const auto at = [&](std::size_t k) { return items.begin() + std::ptrdiff_t(bounds[std::min(k, parts)]); };
    const auto sortPart = [&](int k) { std::sort(at(std::size_t(k)), at(std::size_t(k) + 1), before); };
    {
        platform::ThreadGroup group;
        const int started = parts > 1 ? group.start(int(parts), sortPart) : 0;
        for (int k = started; k < int(parts); ++k) sortPart(k);   // what no thread could take
    }
    for (std::size_t width = 1; width < parts; width *= 2) {
        const auto mergePair = [&](int pair) {
            const std::size_t lo = std::size_t(pair) * 2 * width;
            if (lo + width >= parts) return;
            std::inplace_merge(at(lo), at(lo + width), at(lo + 2 * width), before);
        };
        const int pairs = int((parts + 2 * width - 1) / (2 * width));
        platform::ThreadGroup group;
        const int started = pairs > 1 ? group.start(pairs, mergePair) : 0;
        for (int k = started; k < pairs; ++k) mergePair(k);
    }
}

// The lines read since the last spill: records packed in blocks (no copy as they grow) and
// their addresses, which are what gets sorted.
class Batch {
public:
    explicit Batch(std::size_t blockBytes) : blockBytes_(blockBytes) {}

    void add(const Origin& origin, const unsigned char* levels, const std::string& prefix, const std::string& name)
    {
        const std::uint32_t pathBytes = std::uint32_t(prefix.size() + name.size());
        const std::size_t size = kRecordHead + pathBytes;
        if (blocks_.empty() || used_ + size > blockSize_) {
            blockSize_ = std::max(blockBytes_, size);
            blocks_.push_back(std::make_unique<unsigned char[]>(blockSize_));
            allocated_ += blockSize_;
            used_ = 0;
        }
        unsigned char* r = blocks_.back().get() + used_;
        used_ += size;
        std::memcpy(r, &pathBytes, 4);
        std::memcpy(r + 4, &origin.file, 4);
        std::memcpy(r + 8, &origin.line, 8);
        std::memcpy(r + 16, levels, kLevelBytes);
        std::memcpy(r + kRecordHead, prefix.data(), prefix.size());
        std::memcpy(r + kRecordHead + prefix.size(), name.data(), name.size());
        records_.push_back(r);
    }
    // The blocks, the list of addresses with room to grow, and the sort's merge buffer.
    std::uint64_t heldBytes() const { return allocated_ + 8 * (records_.capacity() + records_.size()); }
    bool empty() const { return records_.empty(); }
    void sort() { sortOnEveryCore(records_, recordBefore); }
    const std::vector<const unsigned char*>& records() const { return records_; }
    void clear()
    {
        blocks_.clear();
        std::vector<const unsigned char*>().swap(records_);
        allocated_ = used_ = blockSize_ = 0;
    }

private:
    std::size_t blockBytes_;
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    std::size_t allocated_ = 0, used_ = 0, blockSize_ = 0;
    std::vector<const unsigned char*> records_;
};

// Writes the batch, sorted, as a run beside the index and maps it back. The run is one of the
// index's own temporaries (its name, its lock while written, kSpillMagic first), so that what a
// killed import leaves is removed by the next run that writes the index; once mapped its name
// goes at once, and the mapping keeps the bytes until the import ends.
bool spill(Batch& batch, const std::string& target, std::vector<std::unique_ptr<platform::MappedFile>>& runs,
           std::string& error)
{
    batch.sort();
    platform::AtomicFile file;
    if (!file.create(target, error)) return false;
    std::string buffer(kSpillMagic, sizeof kSpillMagic);
    bool written = true;
    for (const unsigned char* r : batch.records()) {
        buffer.append(reinterpret_cast<const char*>(r), Record{r}.size());
        if (buffer.size() >= (1u << 20)) {
            if (!(written = file.write(buffer.data(), buffer.size()))) break;
            buffer.clear();
        }
    }
    if (!written || !file.write(buffer.data(), buffer.size())) {
        file.finish(error);   // says why the write failed, and removes the run
        error = "cannot spill sorted lines beside it: " + error;
        return false;
    }
    auto map = std::make_unique<platform::MappedFile>();
    if (const int e = map->open(file.temporary())) {
        error = "cannot read back the sorted lines spilled beside it: " + platform::errorText(e < 0 ? EIO : e);
        return false;
    }
    file.discard();
    runs.push_back(std::move(map));
    batch.clear();
    return true;
}

// What an entry of the written index is taken from: a row of the index as it was (the top bit
// set), or the address of a record in the batch or a mapped run.
constexpr std::uint64_t kOldRow = std::uint64_t(1) << 63;

// One of the sorted sequences the merge takes from, at its current element.
struct Cursor {
    const IndexFile* index = nullptr;              // the index as it was: rows row .. end
    std::uint64_t row = 0, end = 0;
    const unsigned char *at = nullptr, *stop = nullptr;   // a mapped run: records from at to stop
    const unsigned char* const* next = nullptr;   // the batch: the sorted addresses
    const unsigned char* const* last = nullptr;
    std::string_view path;
    std::uint64_t pick = 0;
    Origin origin;

    // Loads the current element; false when the sequence is done.
    bool load()
    {
        const unsigned char* r = nullptr;
        if (index) {
            if (row == end) return false;
            path = index->path(row), pick = row | kOldRow, origin = Origin{};
            return true;
        }
        if (next) {
            if (next == last) return false;
            r = *next;
        } else {
            if (at == stop) return false;
            r = at;
        }
        path = Record{r}.path(), origin = Record{r}.origin();
        pick = std::uint64_t(reinterpret_cast<std::uintptr_t>(r));
        return true;
    }
    void advance()
    {
        if (index)
            ++row;
        else if (next)
            ++next;
        else
            at += Record{at}.size();
    }
};

// The entries to write, in path order: the picks of the merge, read where they lie.
class ImportedIndex : public EntrySource {
public:
    ImportedIndex(const IndexFile& old, const std::vector<std::uint64_t>& picks) : old_(old), picks_(picks) {}
    std::uint64_t count() const override { return picks_.size(); }
    std::string_view path(std::uint64_t k) const override
    {
        const std::uint64_t p = picks_[k];
        return p & kOldRow ? old_.path(p & ~kOldRow) : record(p).path();
    }
    const std::uint8_t* levels(std::uint64_t k) const override
    {
        const std::uint64_t p = picks_[k];
        return p & kOldRow ? old_.levels(p & ~kOldRow) : record(p).levels();
    }
    EntryInfo info(std::uint64_t k) const override
    {
        const std::uint64_t p = picks_[k];
        return p & kOldRow ? old_.entry(p & ~kOldRow) : EntryInfo{};
    }
    EntryExtra extra(std::uint64_t k) const override
    {
        const std::uint64_t p = picks_[k];
        return p & kOldRow ? old_.extra(p & ~kOldRow) : EntryExtra{};
    }

private:
    static Record record(std::uint64_t p) { return Record{reinterpret_cast<const unsigned char*>(std::uintptr_t(p))}; }
    const IndexFile& old_;
    const std::vector<std::uint64_t>& picks_;
};

// What the import holds beside the lines read since the last spill: per entry its pick (made
// for every entry of the index and every line read), per spilled run its mapping's handle.
constexpr std::uint64_t kBytesPerPick = sizeof(std::uint64_t);
constexpr std::uint64_t kBytesPerRun = 64;
// The rest: the line reader's buffer, the index's roots, the writer's buffers, with room.
constexpr std::uint64_t kImportBytes = std::uint64_t(1) << 20;
// More runs than this are not merged: a --memory that small is refused instead.
constexpr std::size_t kMostRuns = 20000;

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
    // The index as it was stays mapped: its entries are merged from where they lie.
    IndexFile old;
    platform::FileStatus st;
    if (platform::fileStatus(options.index, st) != ENOENT &&
        (!old.open(options.index, error) || !old.verify(error) || !sameEngine(old, error))) {
        reporter.about(options.index, error);
        return outcome;
    }
    const std::string target = platform::followLinks(options.index);

    // --memory bounds what is held: a pick per entry of the index and per line read, and the
    // lines read since the last spill; past it those are sorted and spilled as a run.
    Batch batch(std::size_t(std::max<std::uint64_t>(64 << 10, std::min<std::uint64_t>(4 << 20, options.memory / 16))));
    std::vector<std::unique_ptr<platform::MappedFile>> runs;
    std::uint64_t lines = 0, other = kImportBytes;   // other: all but the picks, the batch and the runs
    const auto held = [&] { return other + kBytesPerPick * (old.count() + lines) + kBytesPerRun * runs.size(); };
    const auto tooLittle = [&](const std::string& where) {
        const std::uint64_t n = old.count() + lines;
        reporter.line("cedd-search: --memory " + console::memoryText(options.memory) + " is too little for the import (" +
                      std::to_string(n) + (n == 1 ? " entry" : " entries") + where + ": about " +
                      std::to_string((held() + batch.heldBytes() + (1u << 20) - 1) >> 20) + " MiB); " +
                      console::escapeName(options.index) + " was not changed");
    };
    // False when the import cannot go on within --memory, or a run cannot be spilled (said).
    const auto withinMemory = [&](const std::string& where) {
        if (held() + batch.heldBytes() <= options.memory) return true;
        if (batch.empty() || held() > options.memory || runs.size() == kMostRuns) return tooLittle(where), false;
        if (!spill(batch, target, runs, error)) return reporter.about(options.index, error), false;
        return true;
    };
    if (!withinMemory(" in the index")) return outcome;

    std::vector<Message> messages;
    const auto whereOf = [&](const Origin& o) {
        return console::escapeName(options.files[o.file]) + ":" + std::to_string(o.line);
    };
    const auto say = [&](Message&& m) {
        other += sizeof(Message) + m.path.size() + m.text.size();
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
                other += sizeof(ImportOutcome::Failure) + file.size() + reason.size();
                ++outcome.malformed;
                break;
            case LineKind::Descriptor:
                batch.add(origin, levels, options.prefix, name);
                ++lines;
                break;
            }
            if (!withinMemory(" at " + whereOf(origin))) {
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
    if (old.count() + lines > std::uint64_t(~std::uint32_t(0))) {
        reporter.about(options.index, "more than 4294967295 entries at once");
        return outcome;
    }
    // Once some lines went to disk the rest follow, so that the heap they took is given back
    // before the merge reads the runs.
    if (!runs.empty() && !batch.empty() && !spill(batch, target, runs, error)) {
        reporter.about(options.index, error);
        return outcome;
    }
    batch.sort();

    // The index, the runs and the batch merged in path order, equal paths in the order of their
    // lines (the index's entry first): the last of each path is kept, and each line that
    // replaces another says so.
    std::vector<Cursor> cursors;
    if (old.count()) {
        Cursor c;
        c.index = &old, c.end = old.count();
        cursors.push_back(c);
    }
    for (const auto& run : runs) {
        Cursor c;
        c.at = run->data() + sizeof kSpillMagic, c.stop = run->data() + run->size();
        cursors.push_back(c);
    }
    if (!batch.empty()) {
        Cursor c;
        c.next = batch.records().data(), c.last = c.next + batch.records().size();
        cursors.push_back(c);
    }
    // A heap of the cursors that have an element, the least path on top; equal paths by the
    // cursor's place in the list, which is the order of their lines.
    std::vector<std::size_t> heap;
    for (std::size_t k = 0; k < cursors.size(); ++k)
        if (cursors[k].load()) heap.push_back(k);
    const auto after = [&](std::size_t a, std::size_t b) {
        const int c = cursors[a].path.compare(cursors[b].path);
        return c != 0 ? c > 0 : a > b;
    };
    std::make_heap(heap.begin(), heap.end(), after);
    std::vector<std::uint64_t> picks;
    picks.reserve(old.count() + lines);
    std::string_view lastPath;
    Origin lastOrigin;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        Cursor& c = cursors[heap.back()];
        if (!picks.empty() && c.path == lastPath) {
            say({c.origin, "", whereOf(c.origin) + ": " + console::escapeName(std::string(c.path)) + " replaces " +
                                   (lastOrigin.file != ~std::uint32_t(0) ? "the line at " + whereOf(lastOrigin)
                                                                         : std::string("the entry already in the index"))});
            ++outcome.replaced;
            picks.back() = c.pick;
            if (held() + batch.heldBytes() > options.memory) return tooLittle(" with the notes of replaced lines"), outcome;
        } else {
            if (c.origin.file != ~std::uint32_t(0)) ++outcome.imported;   // not in the index before
            picks.push_back(c.pick);
        }
        lastPath = c.path, lastOrigin = c.origin;
        c.advance();
        if (c.load())
            std::push_heap(heap.begin(), heap.end(), after);
        else
            heap.pop_back();
    }
    std::stable_sort(messages.begin(), messages.end(),
                     [](const Message& a, const Message& b) { return a.at < b.at; });
    for (const Message& m : messages) {
        if (m.path.empty())
            reporter.line(m.text);
        else
            reporter.about(m.path, m.text);
    }

    std::vector<std::string> roots;
    for (std::uint64_t r = 0; r < old.rootCount(); ++r) roots.emplace_back(old.root(r));
    const ImportedIndex entries(old, picks);
    if (!writeIndex(options.index, entries, roots, old.shardIndex(), old.shardCount(), error)) {
        reporter.about(options.index, error);
        return outcome;
    }
    reporter.line("Lines: " + std::to_string(outcome.imported) + " imported, " + std::to_string(outcome.replaced) +
                  " replaced, " + std::to_string(outcome.malformed) + " malformed");
    outcome.status = failedFile || outcome.malformed ? kExitFilesFailed : kExitOk;
    return outcome;
}

}  // namespace collection
