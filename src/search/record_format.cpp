/*
 * Builds query and duplicates records as JSON lines, TSV or CSV, appending to the string given to
 * begin(), which has to live until end(). Single values go through field(), which picks the
 * separator and the quoting, or writes the column name instead of the value while headerOnly is
 * set. first_ tells whether a separator is due, and the methods that open or close a JSON object
 * or list reset it for the level they enter or return to. Calls must therefore nest, with begin()
 * first and end() last; in flat formats the nesting shows only as a prefix on header names.
 */
#include "search/record_format.h"

#include <ctime>
#include <numeric>

#include "search/output.h"

namespace search {

bool parseFormat(std::string_view text, Format& format)
{
    // The order must follow enum Format, because the index is cast to it. An unknown name leaves
    // format as it was.
    static const char* const kNames[] = {"text", "tsv", "csv", "jsonl"};
    for (int f = 0; f < 4; ++f)
        if (text == kNames[f]) return format = Format(f), true;
    return false;
}

namespace {

// The length of the valid UTF-8 sequence at p (as Python decodes: no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when there is none.
size_t utf8Sequence(const unsigned char* p, size_t left)
{
    const unsigned c = p[0];
    if (c < 0x80) return 1;
    size_t n;
    // These bounds apply to the second byte only, where the special cases are decided: E0 80 would
    // be overlong, ED A0 a surrogate, F0 80 overlong and F4 90 above U+10FFFF. Later bytes take
    // the full range 80 to BF.
    unsigned low = 0x80, high = 0xBF;
    // C0 and C1 could only start overlong forms, so they fall through to 0, as do stray
    // continuation bytes and F5 upwards.
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, low = 0xA0;
    else if (c == 0xED) n = 3, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, low = 0x90;
    else if (c == 0xF4) n = 4, high = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else return 0;
    // The length is tested first, so a sequence cut off by the end of the text is refused without
    // reading past it.
    if (left < n || p[1] < low || p[1] > high) return 0;
    for (size_t k = 2; k < n; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return n;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

void appendJsonString(std::string& out, std::string_view bytes)
{
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        // A run of printable ASCII that needs no escape goes in with one append: paths are
        // mostly that, and a byte at a time was the bulk of a large duplicates listing's output.
        size_t plain = i;
        while (plain < bytes.size() && p[plain] >= 0x20 && p[plain] < 0x7F && p[plain] != '"' &&
               p[plain] != '\\')
            ++plain;
        if (plain > i) {
            out.append(bytes.data() + i, plain - i);
            i = plain;
            continue;
        }
        const unsigned c = p[i];
        const size_t n = utf8Sequence(p + i, bytes.size() - i);
        if (n == 0) {
            out += "\\udc";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(bytes.data() + i, n);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
        i += n;
    }
    out += '"';
}

void appendCsvField(std::string& out, std::string_view bytes)
{
    // Other values, empty ones included, go in bare. With a comma or quote inside, a"b,c becomes
    // "a""b,c".
    if (bytes.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += bytes;
        return;
    }
    out += '"';
    for (const char c : bytes) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string scoreFraction(Score s)
{
    // 84/126 has the divisor 42 and becomes 2/3. The divisor of 0 and 0 is 0, so 1 stands in for
    // it below to avoid dividing by zero.
    const uint32_t g = std::gcd(s.num, s.den);
    return std::to_string(s.num / (g ? g : 1)) + "/" + std::to_string(s.den / (g ? g : 1));
}

std::string formatDate(int64_t mtimeNs)
{
    // Zero stands for no time, so a file dated exactly at the start of 1970 shows "-" too.
    if (mtimeNs == 0) return "-";
    // Floor division: a time before 1970 still lands in the right second.
    const int64_t seconds = mtimeNs / 1000000000 - (mtimeNs % 1000000000 < 0 ? 1 : 0);
    // One nanosecond before 1970 is second -1 here, shown as 1969-12-31 23:59:59.
    const std::time_t t = std::time_t(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return "-";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The set is kept by reference and must outlive the writer and its copies, such as those made for
// each thread.
RecordWriter::RecordWriter(Format format, const EntrySet& set, std::string workingDirectory,
                           std::vector<std::string> roots)
    : format_(format), set_(set), cwd_(std::move(workingDirectory)), roots_(std::move(roots))
{
}

std::string RecordWriter::absolute(std::string_view path) const
{
    if (!path.empty() && path[0] == '/') return std::string(path);
    if (path == ".") return cwd_;
    // A working directory of "/" already ends in the separator: "a" becomes "/a" there, and
    // "/home/a" under "/home".
    return cwd_ + (cwd_.size() > 1 ? "/" : "") + std::string(path);
}

void RecordWriter::field(const char* name, std::string_view value, bool quoted, bool isNull)
{
    std::string& out = *out_;
    if (format_ == Format::Jsonl) {
        if (!first_) out += ", ";
        first_ = false;
        appendJsonString(out, name);
        out += ": ";
        // Null is tested first, as null() passes an empty unquoted value that would otherwise
        // leave nothing after the colon.
        if (isNull) out += "null";
        else if (quoted) appendJsonString(out, value);
        else out += value;
        return;
    }
    if (!first_) out += format_ == Format::Csv ? ',' : '\t';
    first_ = false;
    const std::string column = prefix_ + name;
    // Rows and header take the same path, so their columns line up as long as the same calls are
    // made. The prefix shows only in the header, and a null is an empty field.
    const std::string_view shown = headerOnly ? std::string_view(column) : isNull ? std::string_view() : value;
    if (format_ == Format::Csv) appendCsvField(out, shown);
    else appendEscaped(out, shown);
}

void RecordWriter::begin(std::string& out)
{
    out_ = &out, first_ = true, opened_ = 0;
    if (format_ == Format::Jsonl) out += '{';
}

void RecordWriter::text(const char* name, std::string_view value) { field(name, value, true, false); }
void RecordWriter::raw(const char* name, const std::string& value) { field(name, value, false, false); }
void RecordWriter::null(const char* name) { field(name, {}, false, true); }

void RecordWriter::open(const char* name)
{
    if (format_ != Format::Jsonl) {
        // One prefix is kept, not a stack: a second open() before close() replaces the first name.
        prefix_ = std::string(name) + ".";
        return;
    }
    std::string& out = *out_;
    if (!first_) out += ", ";
    appendJsonString(out, name);
    out += ": {";
    // The first field inside the new object takes no comma.
    first_ = true;
    ++opened_;
}

void RecordWriter::close()
{
    if (format_ != Format::Jsonl) {
        prefix_.clear();
        return;
    }
    *out_ += '}';
    // The object just closed was itself a field of the outer one, so whatever follows needs a
    // separator.
    first_ = false;
    --opened_;
}

void RecordWriter::openList(const char* name)
{
    // Flat formats write nothing for the list itself; an item's fields simply become further
    // columns of the row.
    if (format_ != Format::Jsonl) return;
    if (!first_) *out_ += ", ";
    appendJsonString(*out_, name);
    *out_ += ": [";
    // Items need a flag of their own, since the fields inside an item keep changing first_.
    firstItem_ = true;
}

void RecordWriter::openItem()
{
    if (format_ != Format::Jsonl) return;
    if (!firstItem_) *out_ += ", ";
    *out_ += '{';
    firstItem_ = false;
    first_ = true;
}

void RecordWriter::closeItem()
{
    if (format_ == Format::Jsonl) *out_ += '}';
}

void RecordWriter::closeList()
{
    if (format_ != Format::Jsonl) return;
    *out_ += ']';
    // Even an empty list counts as a field, so the next one is separated from it.
    first_ = false;
}

void RecordWriter::end()
{
    // This closes only the record's own object; objects and lists opened within it must be closed
    // before.
    if (format_ == Format::Jsonl) *out_ += "}\n";
    else *out_ += format_ == Format::Csv ? "\r\n" : "\n";
}

// entries must hold at least one entry, even for a header, and pathIndex must be below count. The
// facts come from the first entry, whichever path a flat row shows.
void RecordWriter::member(const uint32_t* entries, size_t count, int32_t root, size_t pathIndex)
{
    // A header names the same fields without reading an entry.
    const uint32_t e = entries[0];
    const EntryFacts f = headerOnly ? EntryFacts{} : set_.facts(e);
    const bool json = format_ == Format::Jsonl;
    // JSON puts the first path here and lists all of them next, while a flat row shows the one
    // picked by pathIndex.
    text("path", headerOnly ? std::string() : absolute(set_.path(json ? e : entries[pathIndex])));
    if (json) {
        std::string& out = *out_;
        // Written directly, because field() takes single values only. The path before it has
        // already been written, so the comma is right.
        out += ", \"paths\": [";
        for (size_t k = 0; k < count; ++k) {
            if (k) out += ", ";
            appendJsonString(out, absolute(set_.path(entries[k])));
        }
        out += ']';
    }
    // An imported entry gets null for these four numbers instead of values that would look real.
    const bool known = headerOnly || !f.imported();
    const auto number = [&](const char* name, bool present, auto v) {
        if (present) raw(name, std::to_string(v));
        else null(name);
    };
    number("width", known, f.width);
    number("height", known, f.height);
    number("size", known, f.fileSize);
    number("mtime", known, f.mtimeNs);
    // These two depend on the entry's own mark, not on whether it was imported. In a header,
    // null() still yields the column name.
    number("device", (f.has & kHasFileId) != 0, f.device);
    number("inode", (f.has & kHasFileId) != 0, f.inode);
    // The names and their order must match the hash and root written below, or header and rows
    // drift apart.
    if (headerOnly) {
        text("hash", "");
        text("root", "");
        return;
    }
    if (f.has & kHasHash) {
        std::string hex;
        // Two digits a byte, high half first, so 0A gives "0a" and the text always has 2 *
        // kHashSize digits.
        for (int k = 0; k < kHashSize; ++k) hex += kHex[f.hash[k] >> 4], hex += kHex[f.hash[k] & 15];
        text("hash", hex);
    } else {
        null("hash");
    }
    // A negative root, or one beyond the known roots, is written as null.
    if (root >= 0 && size_t(root) < roots_.size()) text("root", absolute(roots_[size_t(root)]));
    else null("root");
    // The member's object is still open here, so fields the callback writes join it. Flat rows
    // skip the call, as extra columns would not match the header.
    if (json && memberTail) memberTail(*this, e);
}

}  // namespace search
