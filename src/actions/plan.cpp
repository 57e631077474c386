/*
 * Reads a plan into groups of members and decides whether an existing file may give way to a new
 * plan. readPlan loads the whole text and parses it line by line, the header first and then one
 * group a line, with readMember checking each member. The file ids gathered on the way are
 * compared at the end, because a repeat may lie in any two groups. planReplaceable looks at the
 * first line only and accepts plans of any version.
 */
#include "actions/plan.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "actions/json_reader.h"
#include "collection/walk.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace actions {

using platform::FileStatus;
using platform::FileType;

// Gives -1 for an empty group too, so callers must test the result before they use it as an index.
int PlanGroup::keeper() const
{
    for (size_t k = 0; k < members.size(); ++k)
        if (members[k].keep) return int(k);
    return -1;
}

// The size found at opening fixes how much is read; bytes added to the file later are left out. An
// open that fails with no error code is what yields -1.
int readTextFile(const std::string& path, std::string& text)
{
    platform::InputFile file;
    if (!file.open(path)) return file.error() ? file.error() : -1;
    text.assign(size_t(file.size()), '\0');
    uint64_t at = 0;
    while (at < file.size()) {
        // A read may return less than asked for, so the loop goes on from where it stopped.
        const long long got = file.readAt(&text[at], file.size() - at, at);
        if (got < 0) return file.error();
        if (got == 0) break;
        at += uint64_t(got);
    }
    // Cuts off the zero bytes left over when the file became shorter while it was read.
    text.resize(size_t(at));
    return 0;
}

namespace {

// Only plain digits pass, so "1.0" and "1e3" are refused. On false, out may already hold part of
// the number.
bool unsignedOf(const JsonValue* v, uint64_t& out)
{
    if (!v || v->type != JsonValue::Type::Number || v->text.empty() || v->text[0] == '-') return false;
    out = 0;
    for (const char c : v->text) {
        // Checked before multiplying, so out * 10 + 9 cannot overflow: the limit is
        // 1844674407370955160, which makes 18446744073709551609 the largest number accepted.
        if (c < '0' || c > '9' || out > (UINT64_MAX - 9) / 10) return false;
        out = out * 10 + uint64_t(c - '0');
    }
    return true;
}

// The sign is taken off and the rest read as unsigned, so times before 1970 work. A second minus
// sign is still refused by unsignedOf, and so is a magnitude above INT64_MAX.
bool signedOf(const JsonValue* v, int64_t& out)
{
    if (!v || v->type != JsonValue::Type::Number) return false;
    const bool negative = !v->text.empty() && v->text[0] == '-';
    JsonValue magnitude = *v;
    if (negative) magnitude.text.erase(0, 1);
    uint64_t u;
    if (!unsignedOf(&magnitude, u) || u > uint64_t(INT64_MAX)) return false;
    out = negative ? -int64_t(u) : int64_t(u);
    return true;
}

// A missing field, or the text "true" in quotes, counts as false.
bool isTrue(const JsonValue* v) { return v && v->type == JsonValue::Type::Bool && v->boolean; }

// Two digits make a byte, the high half first: for "a7" the first stores a0 and the second makes
// it a7. Capital letters are refused.
bool hashOf(const std::string& hex, uint8_t (&hash)[16])
{
    if (hex.size() != 32) return false;
    for (int k = 0; k < 32; ++k) {
        const char c = hex[size_t(k)];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        hash[k / 2] = uint8_t(k % 2 ? (hash[k / 2] | d) : d << 4);
    }
    return true;
}

// A broken path, hash or pair of marks fails the whole plan, while missing or unusable sizes,
// times and ids only leave their flags false.
bool readMember(const JsonValue& v, PlanMember& m, std::string& why)
{
    const JsonValue* path = v.field("path");
    if (v.type != JsonValue::Type::Object || !path || path->type != JsonValue::Type::String || path->text.empty() ||
        path->text[0] != '/')
        return why = "a member without an absolute \"path\"", false;
    m.path = path->text;
    if (const JsonValue* paths = v.field("paths"); paths && paths->type == JsonValue::Type::Array)
        for (const JsonValue& p : paths->items)
            if (p.type == JsonValue::Type::String && p.text != m.path) m.otherNames.push_back(p.text);
    // Both parts must be readable. The first may be filled in although the flag is false, so size,
    // mtimeNs, device and inode mean something only under their flags.
    m.known = unsignedOf(v.field("size"), m.size) && signedOf(v.field("mtime"), m.mtimeNs);
    m.hasFileId = unsignedOf(v.field("device"), m.device) && unsignedOf(v.field("inode"), m.inode);
    // An absent hash, or one that is not a string, is allowed; a malformed string is an error, as
    // a person may have edited it.
    const JsonValue* hash = v.field("hash");
    if (hash && hash->type == JsonValue::Type::String) {
        if (!hashOf(hash->text, m.hash)) return why = "a member's \"hash\" is not 32 hexadecimal digits", false;
        m.hasHash = true;
    }
    if (const JsonValue* cls = v.field("class"); cls && cls->type == JsonValue::Type::String) m.cls = cls->text;
    m.keep = isTrue(v.field("keep"));
    m.act = isTrue(v.field("act"));
    if (m.keep && m.act) return why = "a member marked both \"keep\" and \"act\"", false;
    return true;
}

}  // namespace

// On false, plan may hold the groups read before the error, so it must not be used.
bool readPlan(const std::string& path, Plan& plan, std::string& error)
{
    std::string text;
    if (const int e = readTextFile(path, text))
        return error = e < 0 ? "not a regular file" : platform::errorText(e), false;
    plan = Plan{};
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, size_t>> files;   // (device, inode), line
    size_t line = 0, at = 0;
    while (at < text.size()) {
        // The last line may lack its newline; at then ends one past the text, which stops the
        // loop.
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view row(text.data() + at, end - at);
        at = end + 1;
        ++line;
        const std::string where = "line " + std::to_string(line) + ": ";
        // Blank lines are skipped yet still counted, so the numbers in messages agree with an
        // editor's. Counting \r as blank allows for files saved with Windows line ends.
        if (row.find_first_not_of(" \t\r") == std::string_view::npos) {
            if (line == 1) return error = "no plan header on line 1", false;
            continue;
        }
        JsonValue v;
        std::string why;
        if (!parseJson(row, v, why)) return error = where + why, false;
        if (line == 1) {
            const JsonValue* version = v.field("plan");
            if (v.type != JsonValue::Type::Object || !version)
                return error = "no plan header on line 1 (a plan is made by duplicates --groups --plan)", false;
            // Compared as written, so 1.0 or "1" in quotes is not version 1.
            if (version->type != JsonValue::Type::Number || version->text != std::to_string(kPlanVersion))
                return error = "plan version " + version->text + " is not known (this program reads version 1)", false;
            if (const JsonValue* index = v.field("index"); index && index->type == JsonValue::Type::String)
                plan.index = index->text;
            if (const JsonValue* refs = v.field("reference"); refs && refs->type == JsonValue::Type::Array)
                for (const JsonValue& r : refs->items)
                    if (r.type == JsonValue::Type::String) plan.references.push_back(r.text);
            continue;
        }
        const JsonValue* members = v.field("members");
        if (v.type != JsonValue::Type::Object || !members || members->type != JsonValue::Type::Array)
            return error = where + "not a group (no \"members\" list)", false;
        PlanGroup g;
        if (const JsonValue* n = v.field("group")) g.number = n->text;
        for (const JsonValue& item : members->items) {
            g.members.emplace_back();
            if (!readMember(item, g.members.back(), why)) return error = where + why, false;
            const PlanMember& m = g.members.back();
            // Roots are normalised before the search, so spellings that come out alike are stored
            // once. Relative roots are passed over.
            if (const JsonValue* root = item.field("root"); root && root->type == JsonValue::Type::String &&
                                                             !root->text.empty() && root->text[0] == '/') {
                const std::string r = collection::normalisePath(root->text);
                if (std::find(plan.roots.begin(), plan.roots.end(), r) == plan.roots.end()) plan.roots.push_back(r);
            }
            // Members without a file id cannot be compared and take no part in the check for
            // repeats.
            if (m.hasFileId) files.push_back({{m.device, m.inode}, line});
        }
        plan.groups.push_back(std::move(g));
    }
    if (line == 0) return error = "no plan header on line 1 (the file is empty)", false;
    // Sorting brings equal ids together, so comparing neighbours finds any repeat, within a group
    // or between two. Such a file could otherwise be kept by one group and acted on by another.
    std::sort(files.begin(), files.end());
    for (size_t k = 1; k < files.size(); ++k)
        if (files[k].first == files[k - 1].first)
            return error = "lines " + std::to_string(std::min(files[k - 1].second, files[k].second)) + " and " +
                           std::to_string(std::max(files[k - 1].second, files[k].second)) +
                           " name one file (device " + std::to_string(files[k].first.first) + ", inode " +
                           std::to_string(files[k].first.second) + ") twice",
                   false;
    return true;
}

// Refuses in doubt: apart from a path where nothing exists, any error in examining or reading the
// file is returned as a reason.
std::string planReplaceable(const std::string& path)
{
    FileStatus st;
    if (const int e = platform::fileStatus(path, st, false)) return e == ENOENT ? "" : platform::errorText(e);
    if (st.type == FileType::Link) return "a symbolic link, which no plan replaces (name the file it leads to)";
    if (st.type != FileType::Regular) return "not a regular file, which no plan replaces";
    if (st.size == 0) return "";
    // The first line, from a head long enough for any header this program writes.
    platform::InputFile file;
    // At most 1 MiB is read, however large the file. A longer first line is cut short, fails to
    // parse and is refused.
    std::string head(size_t(std::min<uint64_t>(st.size, 1u << 20)), '\0');
    const long long got = file.open(path) ? file.readAt(&head[0], head.size(), 0) : -1;
    if (got < 0) return "cannot be read: " + platform::errorText(file.error());
    // With no newline find gives npos, the largest size_t, so the minimum keeps all the bytes
    // read.
    head.resize(std::min(size_t(got), head.find('\n')));
    JsonValue header;
    std::string why;
    if (!parseJson(head, header, why) || header.type != JsonValue::Type::Object || !header.field("plan"))
        return "exists and is not a plan, which no plan replaces";
    return "";
}

}  // namespace actions
