#pragma once
// The results of query and duplicates for scripts: TSV (the text output's escapes), CSV
// (RFC 4180, raw bytes) and JSON lines (UTF-8, a byte outside valid UTF-8 as \udcXX, the
// surrogateescape of Python's os.fsdecode), with the same fields in each.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "search/entry_set.h"
#include "search/pair.h"
#include "search/pair_class.h"
#include "search/score.h"

namespace search {

enum class Format : uint8_t { Text, Tsv, Csv, Jsonl };
// "text", "tsv", "csv", "jsonl".
bool parseFormat(std::string_view text, Format& format);

// A JSON string of arbitrary bytes: valid UTF-8 as it is, every other byte b as \udcXX.
void appendJsonString(std::string& out, std::string_view bytes);
// An RFC 4180 field: quoted (quotes doubled) when it holds a comma, quote, CR or LF.
void appendCsvField(std::string& out, std::string_view bytes);

// "P/Q" in lowest terms.
std::string scoreFraction(Score s);
// The modification time as the text output shows it: "2024-05-01 12:34:56" (UTC), "-" for none.
std::string formatDate(int64_t mtimeNs);

// The fields of one member (a file: its paths, the first standing for it) and of what it is
// part of, written as one JSON object, one TSV or CSV row, or a header of the same columns.
class RecordWriter {
public:
    // workingDirectory: what relative entry paths are taken from, for the absolute "path".
    // roots: the index's walked roots (a member's "root" is one of them).
    RecordWriter(Format format, const EntrySet& set, std::string workingDirectory, std::vector<std::string> roots);

    // One field of the record being written, by name; JSON gets `"name": value`, a flat
    // format the value in its column. Strings are bytes; a null is JSON's null and an empty
    // field in TSV and CSV.
    void begin(std::string& out);
    void text(const char* name, std::string_view value);
    void raw(const char* name, const std::string& value);   // a number or true/false as it is
    void null(const char* name);
    // The member fields: path, paths (JSON only: a flat row carries one path, entries[pathIndex],
    // and a member of several paths takes a row for each), width, height, size, mtime, device,
    // inode, hash, root.
    void member(const uint32_t* entries, size_t count, int32_t root, size_t pathIndex = 0);
    // JSON: "name": { ... } around the fields written in between; in a flat header the
    // columns in between are named "name.FIELD".
    void open(const char* name);
    void close();
    // JSON: "name": [ {item}, ... ]; flat formats write an item's fields as a row of their own.
    void openList(const char* name);
    void openItem();
    void closeItem();
    void closeList();
    void end();   // the line end

    // A header line of the columns that begin() ... end() write, for TSV and CSV: call the same
    // sequence with headerOnly set.
    bool headerOnly = false;
    // JSON: called at the end of each member's fields with its (first) entry, for a caller's
    // own fields (a server's link to the entry's picture).
    std::function<void(RecordWriter&, uint32_t entry)> memberTail;

private:
    void field(const char* name, std::string_view value, bool quoted, bool isNull);
    std::string absolute(std::string_view path) const;
    Format format_;
    const EntrySet& set_;
    std::string cwd_;
    std::vector<std::string> roots_;
    std::string* out_ = nullptr;
    bool first_ = true;
    int opened_ = 0;
    bool firstItem_ = true;
    std::string prefix_;
};

}  // namespace search
