#include "actions/resolve.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <new>

#include "actions/json_reader.h"
#include "actions/plan.h"
#include "collection/decoders/decode.h"
#include "collection/walk.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "search/record_format.h"

namespace actions {

const char* actionName(Action a)
{
    static const char* const kNames[] = {"trash", "move", "hardlink", "symlink"};
    return kNames[int(a)];
}

namespace {

using platform::FileStatus;
using platform::FileType;

// One action of the log: begun, and perhaps done or undone since.
struct LogRecord {
    std::string path, dest, info, keeper;
    std::string top;   // the trash's top directory ("" for the home trash)
    uint64_t device = 0, inode = 0;
    bool done = false, undone = false;
    // A move across file systems: the checked copy, once it is made (at dest, or first beside
    // it), and the copy undo makes back beside path.
    bool across = false, copied = false, restoring = false;
    uint64_t copyDevice = 0, copyInode = 0, backDevice = 0, backInode = 0;
};

struct Log {
    std::size_t lines = 0;   // complete lines: 0 for a log not begun (or whose header a kill cut)
    std::string action, plan;
    bool forgotten = false;
    std::vector<LogRecord> records;
    std::map<std::string, size_t> byPath;   // the latest record of each path
    std::vector<std::string> made;          // the folders a move made below its DIR, in order
};

FileStatus statOf(const std::string& path);

std::string jsonString(const std::string& bytes)
{
    std::string out;
    search::appendJsonString(out, bytes);
    return out;
}

// Reads the log (false with the reason; a missing log is an empty one when allowed).
bool readLog(const std::string& path, Log& log, bool missingIsEmpty, std::string& error)
{
    std::string text;
    if (const int e = readTextFile(path, text)) {
        if (e == ENOENT && statOf(path).type == FileType::Link)
            return error = path + ": a symbolic link to " + platform::followLinks(path) + ", which names nothing", false;
        if (e == ENOENT && missingIsEmpty) return true;
        return error = path + ": " + (e < 0 ? "not a regular file" : platform::errorText(e)), false;
    }
    size_t at = 0, line = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A line without its end was cut by a kill while it was written: it never happened.
        if (end == std::string::npos) break;
        const std::string_view row(text.data() + at, end - at);
        at = end + 1;
        ++line;
        log.lines = line;
        JsonValue v;
        std::string why;
        if (!parseJson(row, v, why) || v.type != JsonValue::Type::Object)
            return error = path + ": line " + std::to_string(line) + " is not a log line", false;
        const auto str = [&](const char* name) {
            const JsonValue* f = v.field(name);
            return f && f->type == JsonValue::Type::String ? f->text : std::string();
        };
        const auto num = [&](const char* name) {
            const JsonValue* f = v.field(name);
            return f && f->type == JsonValue::Type::Number ? std::strtoull(f->text.c_str(), nullptr, 10) : 0ull;
        };
        if (line == 1) {
            if (!v.field("log")) return error = path + ": not a resolve log", false;
            log.action = str("action");
            log.plan = str("plan");
        } else if (v.field("begin")) {
            LogRecord r;
            r.path = str("path"), r.dest = str("dest"), r.info = str("info"), r.keeper = str("keeper");
            r.top = str("top");
            r.device = num("device"), r.inode = num("inode");
            const JsonValue* across = v.field("across");
            r.across = across && across->type == JsonValue::Type::Bool && across->boolean;
            log.byPath[r.path] = log.records.size();
            log.records.push_back(r);
        } else if (const JsonValue* c = v.field("copied"); c || v.field("restoring")) {
            const size_t n = size_t(num(c ? "copied" : "restoring"));
            if (n >= log.records.size()) return error = path + ": line " + std::to_string(line) + " marks no action", false;
            LogRecord& r = log.records[n];
            (c ? r.copied : r.restoring) = true;
            (c ? r.copyDevice : r.backDevice) = num("device");
            (c ? r.copyInode : r.backInode) = num("inode");
        } else if (const JsonValue* f = v.field("done"); f || v.field("undone")) {
            const size_t n = size_t(num(f ? "done" : "undone"));
            if (n >= log.records.size()) return error = path + ": line " + std::to_string(line) + " marks no action", false;
            (f ? log.records[n].done : log.records[n].undone) = true;
        } else if (v.field("made")) {
            log.made.push_back(str("made"));
        } else if (v.field("forgotten")) {
            log.forgotten = true;
        }
    }
    // Bytes without a whole line are a header a kill cut short, or some other file named as the
    // log, which is never written to.
    const std::string_view head = "{\"log\": ";
    const size_t n = std::min(text.size(), head.size());
    if (line == 0 && !text.empty() && text.compare(0, n, head.substr(0, n)) != 0)
        return error = path + ": not a resolve log (nothing was written to it)", false;
    return true;
}

class LogWriter {
public:
    // Opens the log, made when missing, without writing to it.
    bool open(const std::string& path, std::string& error)
    {
        path_ = path;
        // A log is written only under its own name (the file is opened without following a link).
        if (statOf(path).type == FileType::Link)
            return error = path + ": a symbolic link, which no log is written through (name the file it leads to)", false;
        if (!file_.open(path)) return error = path + ": " + (file_.error() ? platform::errorText(file_.error()) : "not a regular file"), false;
        return true;
    }
    // Begins a log read as not begun: what a kill left of its header goes first.
    bool start(const std::string& header, std::string& error)
    {
        if (!file_.truncate(0)) return error = "cannot write the log " + path_ + ": " + platform::errorText(file_.error()), false;
        return line(header, error);
    }
    bool line(const std::string& text, std::string& error)
    {
        const std::string row = text + "\n";
        if (!file_.append(row.data(), row.size()) || !file_.sync())
            return error = "cannot write the log " + path_ + ": " + platform::errorText(file_.error()), false;
        return true;
    }

private:
    platform::AppendFile file_;
    std::string path_;
};

bool sameFile(const FileStatus& s, uint64_t device, uint64_t inode) { return s.device == device && s.inode == inode; }

// Whether s is the file a record moved: the original, or for a move across file systems its
// logged copy.
bool holdsMoved(const FileStatus& s, const LogRecord& r)
{
    return r.across ? r.copied && sameFile(s, r.copyDevice, r.copyInode) : sameFile(s, r.device, r.inode);
}

FileStatus statOf(const std::string& path)
{
    FileStatus s;
    platform::fileStatus(path, s, false);
    return s;
}

// Hashes size bytes of path: 0, or the errno value of what failed (EIO when it read short).
int hashError(const std::string& path, uint64_t size, uint8_t (&hash)[16])
{
    platform::InputFile file;
    if (!file.open(path)) return file.error() ? file.error() : EINVAL;
    std::vector<unsigned char> buffer;
    if (hashFile(file, size, buffer, hash)) return 0;
    return file.error() ? file.error() : EIO;
}

bool hashPath(const std::string& path, uint64_t size, uint8_t (&hash)[16]) { return hashError(path, size, hash) == 0; }

// The name a copy across file systems is made under beside where it goes: one per file, so
// that a resumed run (or undo) finds what a killed one left.
std::string copyBeside(const std::string& path)
{
    return platform::directoryOf(path) + "/.cedd-copy-" + platform::baseName(path);
}

// Puts a checked copy of from at to, on another file system: copied beside to, synced, read
// back and hashed (against expected, else against from), its file id logged by logCopy before
// the rename, so that a resumed run knows it as its own. A copy the log already names is not
// made again. "" or why not; from is never touched.
std::string copyAcross(const std::string& from, const std::string& to, const uint8_t* expected, bool logged,
                       uint64_t device, uint64_t inode, const std::function<std::string(const FileStatus&)>& logCopy)
{
    const std::string temp = copyBeside(to);
    const FileStatus left = statOf(temp);
    if (!logged || !sameFile(left, device, inode)) {
        // A copy a killed run left under the log's name is made again whole.
        if (left.type == FileType::Regular) platform::removeFile(temp);
        const uint64_t size = statOf(from).size;
        uint8_t want[16], got[16];
        if (!expected && !hashPath(from, size, want)) return "cannot read " + from;
        if (const int e = platform::copyFileNew(from, temp))
            return "cannot copy to " + platform::directoryOf(to) + ": " + platform::errorText(e);
        if (!hashPath(temp, size, got) || std::memcmp(got, expected ? expected : want, sizeof got) != 0) {
            platform::removeFile(temp);
            return "the copy in " + platform::directoryOf(to) + " does not read back as the same bytes";
        }
        const std::string why = logCopy(statOf(temp));
        if (!why.empty()) return why;
    }
    if (const int e = platform::renameNoReplace(temp, to)) {
        platform::removeFile(temp);
        return "cannot move to " + to + ": " + platform::errorText(e);
    }
    platform::syncDirectory(platform::directoryOf(to));
    return "";
}

// Why the file at m.path is no longer what the plan says ("" when it is), worded to follow
// "is" too (a keeper's reason is its group's).
std::string changedSincePlan(const PlanMember& m)
{
    if (!m.known || !m.hasFileId || !m.hasHash) return "without a hash in the plan (an imported entry)";
    FileStatus s;
    if (const int e = platform::fileStatus(m.path, s, false); e && e != ENOENT && e != ENOTDIR)
        return "unreadable: " + platform::errorText(e);   // a folder that cannot be searched: not gone
    if (s.type == FileType::Missing) return "gone";
    if (s.type == FileType::Link) return "a symbolic link to " + platform::followLinks(m.path) + ", not the file itself";
    if (s.type != FileType::Regular) return "no longer a regular file";
    if (!sameFile(s, m.device, m.inode)) return "replaced since the plan (another file under its name)";
    if (s.size != m.size) return "changed since the plan (size)";
    if (s.mtimeNs != m.mtimeNs) return "changed since the plan (modification time)";
    uint8_t hash[16];
    if (const int e = hashError(m.path, m.size, hash)) return "unreadable: " + platform::errorText(e);
    if (std::memcmp(hash, m.hash, sizeof hash) != 0) return "changed since the plan (content)";
    return "";
}

bool under(const std::string& path, const std::string& root)
{
    if (root == "/") return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The path with its directory's links, "." and ".." resolved.
std::string resolvedName(const std::string& path)
{
    std::string dir;
    if (platform::resolvedPath(platform::directoryOf(path), dir)) return collection::normalisePath(path);
    return (dir == "/" ? "" : dir) + "/" + platform::baseName(path);
}

// Why names cannot be made in dir right now (dir made first, with every directory missing
// above it): "" when they can. The dry run and the applied run both ask it before they act,
// so that a destination or trash that cannot take a member is said alike by both.
std::string cannotMakeIn(const std::string& dir)
{
    std::string probe = dir;
    FileStatus s = statOf(probe);
    while (s.type == FileType::Missing && probe != "/") s = statOf(probe = platform::directoryOf(probe));
    if (s.type != FileType::Directory) return probe + " is not a directory";
    if (const int e = platform::mayWriteIn(probe)) return probe + ": " + platform::errorText(e);
    return "";
}

// Makes dir and every missing directory above it, each one made added to made.
int makeDirectories(const std::string& dir, unsigned mode, std::vector<std::string>* made = nullptr)
{
    const FileStatus s = statOf(dir);
    if (s.type == FileType::Directory) return 0;
    if (s.type != FileType::Missing) return ENOTDIR;
    const std::string parent = platform::directoryOf(dir);
    if (parent != dir)
        if (const int e = makeDirectories(parent, mode, made)) return e;
    const int e = platform::makeDirectory(dir, mode);
    if (!e && made) made->push_back(dir);
    return e == EEXIST ? 0 : e;
}

// RFC 2396 escapes of a path, as the trash's Path key takes it.
std::string urlEscaped(const std::string& path)
{
    static const char kHexDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-_.!~*'()", c)) out += char(c);
        else out += '%', out += kHexDigits[c >> 4], out += kHexDigits[c & 15];
    }
    return out;
}

struct Trash {
    std::string dir;     // holds files/ and info/
    std::string top;     // "" for the home trash (absolute Path keys), else its top directory
};

// The trash for a file on device: the home trash on its file system, else the top
// directory's .Trash/UID where that is a real sticky directory, else .Trash-UID. "" with the
// reason when none can be made there.
// With make false (a dry run) nothing is made: the trash that would be used is named.
std::string findTrash(const std::string& path, uint64_t device, const std::string& homeTrash, bool make, Trash& trash)
{
    const std::string uid = std::to_string(platform::userId());
    if (!homeTrash.empty()) {
        std::string probe = homeTrash;
        FileStatus s = statOf(probe);
        while (s.type == FileType::Missing && probe != "/") s = statOf(probe = platform::directoryOf(probe));
        if (s.type == FileType::Directory && s.device == device) {
            trash = {homeTrash, ""};
            for (const char* sub : {"/files", "/info"})
                if (const std::string why = cannotMakeIn(homeTrash + sub); !why.empty()) return "the home trash: " + why;
            if (!make) return "";
            if (const int e = makeDirectories(homeTrash + "/files", 0700)) return "the home trash: " + platform::errorText(e);
            if (const int e = makeDirectories(homeTrash + "/info", 0700)) return "the home trash: " + platform::errorText(e);
            return "";
        }
    }
    std::string top = platform::directoryOf(path);
    for (;;) {
        const std::string parent = platform::directoryOf(top);
        if (parent == top || statOf(parent).device != device) break;
        top = parent;
    }
    const auto usable = [&](const std::string& dir) -> std::string {
        for (const char* sub : {"", "/files", "/info"}) {
            const std::string d = dir + sub;
            if (!make && statOf(d).type == FileType::Missing) {   // would be made
                if (const std::string why = cannotMakeIn(d); !why.empty()) return why;
                continue;
            }
            if (const int e = make ? platform::makeDirectory(d, 0700) : 0; e && e != EEXIST) return d + ": " + platform::errorText(e);
            const FileStatus s = statOf(d);
            if (s.type != FileType::Directory || s.owner != platform::userId())
                return d + " is not a directory of this user";
            if (s.device != device) return d + " is on another file system";
            if (const int e = platform::mayWriteIn(d)) return d + ": " + platform::errorText(e);
        }
        return "";
    };
    const FileStatus shared = statOf(top + "/.Trash");
    std::string why;
    if (shared.type == FileType::Directory && platform::isSticky(shared)) {
        trash = {top + "/.Trash/" + uid, top};
        if ((why = usable(trash.dir)).empty()) return "";
    }
    trash = {top + "/.Trash-" + uid, top};
    const std::string own = usable(trash.dir);
    return own.empty() ? "" : "no trash can be made on its file system (" + own + ")";
}

// A name free in the trash for path: neither files/NAME nor info/NAME.trashinfo exists.
std::string freeTrashName(const Trash& trash, const std::string& path, std::string& name)
{
    const std::string base = platform::baseName(path);
    for (int n = 1; n < 10000; ++n) {
        name = n == 1 ? base : base + "." + std::to_string(n);
        if (statOf(trash.dir + "/files/" + name).type == FileType::Missing &&
            statOf(trash.dir + "/info/" + name + ".trashinfo").type == FileType::Missing)
            return "";
    }
    return "no free name in the trash";
}

// The .trashinfo of a logged action, written before the file goes into the trash (again by
// a resumed run when a kill came between the log and it).
int writeTrashInfo(const LogRecord& r, const std::string& date)
{
    std::string key = r.path;
    if (!r.top.empty() && under(r.path, r.top)) key = r.path.substr(r.top.size() + (r.top == "/" ? 0 : 1));
    const std::string head = "[Trash Info]\nPath=" + urlEscaped(key) + "\nDeletionDate=";
    std::string held;
    if (statOf(r.info).type != FileType::Missing) {
        // The log claimed the name: what is there is this action's, perhaps cut short by a kill.
        if (readTextFile(r.info, held) == 0 && held.compare(0, head.size(), head) == 0 &&
            held.size() == head.size() + date.size() + 1 && held.back() == '\n')
            return 0;
        platform::removeFile(r.info);
    }
    return platform::createNewFile(r.info, head + date + "\n");
}

// Where a link is made before it is renamed over the member: one name per member, so that a
// resumed run finds what a killed one left.
std::string temporaryBeside(const std::string& path)
{
    return platform::directoryOf(path) + "/.cedd-link-" + platform::baseName(path);
}

// The plan's path as the log names it, for an undo run from another folder.
std::string absolutePlan(const std::string& plan)
{
    std::string cwd, reason;
    if (plan.empty() || plan[0] == '/' || !platform::workingDirectory(cwd, reason)) return plan;
    return collection::normalisePath(cwd + "/" + plan);
}

class Resolver {
public:
    Resolver(const ResolveOptions& o, ResolveOutcome& out) : o_(o), out_(out) {}
    int run();

private:
    void skip(const std::string& path, const std::string& why)
    {
        out_.steps.push_back({ResolveStep::Kind::Skip, path, "", why});
        ++out_.skipped;
    }
    std::string checkMember(const PlanGroup& g, const PlanMember& k, const PlanMember& m);
    // Makes (or, for a begun record, finishes) the action; "" or why it could not.
    std::string act(const PlanMember& k, const PlanMember& m, LogRecord* begun, std::string& target);
    bool settled(const LogRecord& r) const;
    bool fail(const std::string& why) { return out_.error = why, false; }
    bool updateTheIndex();
    // Logs the checked copy of a move across file systems: "" or the run error.
    std::string logCopy(size_t number, const char* key, const FileStatus& copy)
    {
        std::string error;
        if (!writer_.line("{\"" + std::string(key) + "\": " + std::to_string(number) + ", \"device\": " +
                              std::to_string(copy.device) + ", \"inode\": " + std::to_string(copy.inode) + "}",
                          error))
            return runError_ = true, error;
        LogRecord& r = log_.records[number];
        r.copied = true, r.copyDevice = copy.device, r.copyInode = copy.inode;
        return "";
    }

    const ResolveOptions& o_;
    ResolveOutcome& out_;
    Plan plan_;
    Log log_;
    LogWriter writer_;
    bool runError_ = false;
    std::string moveTo_;   // --move-to DIR with the user's links in it followed
};

// The --move-to DIR the members go below: DIR, or the directory it is the user's link to,
// where the directories missing below it can be made and written in. "" or why not.
std::string moveDestination(const std::string& named, std::string& dir)
{
    std::string probe = named, rest;
    FileStatus s = statOf(probe);
    while (s.type == FileType::Missing && probe != "/") {
        rest = "/" + platform::baseName(probe) + rest;
        s = statOf(probe = platform::directoryOf(probe));
    }
    std::string reason, real;
    if (!platform::mayFollowLink(probe, reason)) return probe + ": " + reason;
    if (const int e = platform::resolvedPath(probe, real)) return probe + ": " + platform::errorText(e);
    if (statOf(real).type != FileType::Directory) return probe + " is not a directory";
    if (const int e = platform::mayWriteIn(real)) return probe + ": " + platform::errorText(e);
    dir = collection::normalisePath(real + rest);
    return "";
}

// Whether a begun action of the log is complete on the file system.
bool Resolver::settled(const LogRecord& r) const
{
    const FileStatus member = statOf(r.path), dest = statOf(r.dest);
    if (log_.action == "trash" || log_.action == "move") return member.type == FileType::Missing && holdsMoved(dest, r);
    // A link: the original is in the trash and the member's path holds the link.
    if (!sameFile(dest, r.device, r.inode)) return false;
    if (log_.action == "symlink") return member.type == FileType::Link;
    const FileStatus keeper = statOf(r.keeper);
    return member.type == FileType::Regular && sameFile(member, keeper.device, keeper.inode);
}

std::string Resolver::checkMember(const PlanGroup&, const PlanMember& k, const PlanMember& m)
{
    // The keeper reached by another name (a hard link made since the plan, or a spelling
    // through another directory) is said as such, before any other change of the member.
    const FileStatus now = statOf(m.path), keeper = statOf(k.path);
    if (now.type == FileType::Regular && sameFile(now, keeper.device, keeper.inode)) return "is the keeper under another path";
    // A file of several names keeps its bytes, and its space, under each other name: acting
    // on one frees nothing and leaves the others, so none is acted on.
    if (!m.otherNames.empty()) {
        std::string names;
        for (const std::string& n : m.otherNames) names += (names.empty() ? "" : ", ") + n;
        return "has other names: " + names + " (a file of several names is left as it is)";
    }
    const std::string changed = changedSincePlan(m);
    if (!changed.empty()) return changed;
    const std::string real = resolvedName(m.path);
    for (const std::string& ref : plan_.references) {
        std::string realRef;
        if (platform::resolvedPath(ref, realRef)) realRef = ref;
        if (under(real, realRef) || under(m.path, ref)) return "under the reference folder " + ref;
    }
    if ((o_.action == Action::HardLink || o_.action == Action::SymLink) && std::memcmp(m.hash, k.hash, 16) != 0)
        return "not the same bytes as the keeper";
    if (o_.action == Action::HardLink && m.device != k.device) return "on another file system than the keeper";
    return "";
}

std::string Resolver::act(const PlanMember& k, const PlanMember& m, LogRecord* begun, std::string& target)
{
    LogRecord r;
    Trash trash;
    std::string name;
    if (begun) {
        r = *begun;
    } else {
        r.path = m.path, r.device = m.device, r.inode = m.inode, r.keeper = k.path;
        if (o_.action == Action::Move) {
            r.dest = collection::normalisePath(moveTo_ + m.path);
            const std::string dir = platform::directoryOf(r.dest);
            std::string probe = dir;
            FileStatus s = statOf(probe);
            while (s.type == FileType::Missing && probe != "/") s = statOf(probe = platform::directoryOf(probe));
            // Across file systems the member is copied, checked, and only then removed.
            r.across = s.device != m.device;
            if (statOf(r.dest).type != FileType::Missing) return r.dest + " exists";
            if (const std::string why = cannotMakeIn(dir); !why.empty()) return "cannot move to " + dir + ": " + why;
        } else {
            const std::string why = findTrash(m.path, m.device, o_.homeTrash, o_.apply, trash);
            if (!why.empty()) return why;
        }
        // Every action makes a name in the member's folder or takes one out of it.
        if (const int e = platform::mayWriteIn(platform::directoryOf(m.path)))
            return "cannot " + std::string(actionName(o_.action)) + ": " + platform::errorText(e);
        if (!o_.apply) {
            target = o_.action == Action::Move ? r.dest : k.path;
            return "";
        }
        if (o_.action == Action::Move) {
            // The folders made are logged, so that undo takes away those it leaves empty.
            std::vector<std::string> made;
            const int e = makeDirectories(platform::directoryOf(r.dest), 0755, &made);
            for (const std::string& dir : made) {
                std::string error;
                if (!writer_.line("{\"made\": " + jsonString(dir) + "}", error)) return runError_ = true, error;
            }
            if (e) return "cannot make " + platform::directoryOf(r.dest) + ": " + platform::errorText(e);
        } else {
            const std::string why = freeTrashName(trash, m.path, name);
            if (!why.empty()) return why;
            r.dest = trash.dir + "/files/" + name;
            r.info = trash.dir + "/info/" + name + ".trashinfo";
            r.top = trash.top;
        }
        std::string line = "{\"begin\": " + std::to_string(log_.records.size()) + ", \"path\": " + jsonString(r.path) +
                           ", \"dest\": " + jsonString(r.dest) + ", \"info\": " + jsonString(r.info) +
                           ", \"top\": " + jsonString(r.top) +
                           ", \"keeper\": " + jsonString(r.keeper) + ", \"device\": " + std::to_string(r.device) +
                           ", \"inode\": " + std::to_string(r.inode) + (r.across ? ", \"across\": true" : "") + "}";
        std::string error;
        if (!writer_.line(line, error)) {
            runError_ = true;
            return error;
        }
        log_.byPath[r.path] = log_.records.size();
        log_.records.push_back(r);
    }
    const size_t number = begun ? size_t(begun - log_.records.data()) : log_.records.size() - 1;
    target = o_.action == Action::Move ? r.dest : k.path;
    // The .trashinfo before the file: a trashed file is never without it.
    int e = r.info.empty() ? 0 : writeTrashInfo(r, o_.deletionDate);
    if (e) return "cannot write in the trash: " + platform::errorText(e);
    if (r.across) {
        LogRecord& logged = log_.records[number];
        if (!holdsMoved(statOf(r.dest), logged)) {
            const std::string why = copyAcross(r.path, r.dest, m.hash, logged.copied, logged.copyDevice, logged.copyInode,
                                               [&](const FileStatus& copy) { return logCopy(number, "copied", copy); });
            if (!why.empty()) return why;
        }
        // The copy is in place and checked: only now does the original go.
        e = platform::removeFile(r.path);
    } else if (o_.action == Action::Trash || o_.action == Action::Move) {
        const FileStatus dest = statOf(r.dest);
        if (sameFile(dest, r.device, r.inode)) e = platform::removeFile(r.path);   // a link and unlink cut short
        else e = platform::renameNoReplace(r.path, r.dest);
        if (!e) e = platform::syncDirectory(platform::directoryOf(r.dest)), e = 0;
    } else {
        const bool linkedNow = !sameFile(statOf(r.dest), r.device, r.inode);
        if (linkedNow) e = platform::makeHardLink(r.path, r.dest);
        if (!e) {
            const std::string temp = temporaryBeside(r.path);
            const FileStatus left = statOf(temp), keeper = statOf(k.path);
            if (left.type == FileType::Link || sameFile(left, keeper.device, keeper.inode)) platform::removeFile(temp);
            e = o_.action == Action::HardLink ? platform::makeHardLink(k.path, temp)
                                              : platform::makeSymbolicLink(k.path, temp);
            if (!e && (e = platform::renameFile(temp, r.path)) != 0) platform::removeFile(temp);
        }
        // The member stays as it was: the trash keeps nothing of it.
        if (e && linkedNow && sameFile(statOf(r.path), r.device, r.inode)) {
            platform::removeFile(r.dest);
            platform::removeFile(r.info);
        }
    }
    if (e) return "cannot " + std::string(actionName(o_.action)) + ": " + platform::errorText(e);
    platform::syncDirectory(platform::directoryOf(r.path));
    std::string error;
    if (!writer_.line("{\"done\": " + std::to_string(number) + "}", error)) {
        runError_ = true;
        return error;
    }
    log_.records[number].done = true;
    return "";
}

int Resolver::run()
{
    std::string error;
    if (!readPlan(o_.plan, plan_, error)) return fail(o_.plan + ": " + error), 2;
    if (o_.action == Action::Move) {
        if (const std::string why = moveDestination(o_.moveTo, moveTo_); !why.empty())
            return fail("--move-to " + o_.moveTo + ": " + why), 2;
        // Moved below a walked root, the members come back with the next index run.
        for (const std::string& root : plan_.roots) {
            std::string real;
            if (platform::resolvedPath(root, real)) real = root;
            const auto below = [&](const std::string& dir) { return dir == root || dir == real || under(dir, root) || under(dir, real); };
            if (below(moveTo_) || below(collection::normalisePath(o_.moveTo))) {
                out_.warning = "--move-to " + o_.moveTo + " is below " + root +
                               ", a walked root of the plan's index: the next index run adds the moved files back";
                break;
            }
        }
    }
    const std::string logPath = o_.log.empty() ? o_.plan + ".log" : o_.log;
    // One applied run at a time on a plan and on a log: a second one beside it (the same
    // command twice, or an undo of the log) would act on what the first is acting on, and
    // both would number their lines of the log from the same count.
    platform::FileLock planLock, logLock;
    if (o_.apply) {
        using Lock = platform::FileLock::Result;
        if (const Lock got = planLock.acquireExisting(o_.plan, error); got != Lock::Locked)
            return fail(got == Lock::Busy ? o_.plan + ": another resolve run is acting on this plan now" : error), 2;
        const FileStatus planFile = statOf(o_.plan), logFile = statOf(logPath);
        if (logFile.type == FileType::Regular && sameFile(logFile, planFile.device, planFile.inode))
            return fail(logPath + ": the plan itself, not a resolve log (nothing was written to it)"), 2;
        if (!writer_.open(logPath, error)) return fail(error), 2;
        if (const Lock got = logLock.acquireExisting(logPath, error); got != Lock::Locked)
            return fail(got == Lock::Busy ? logPath + ": another resolve or undo run is using this log now" : error), 2;
    }
    if (!readLog(logPath, log_, true, error)) return fail(error), 2;
    if (log_.forgotten) return fail(logPath + " was closed by undo --forget: give another --log"), 2;
    if (!log_.action.empty() && log_.action != actionName(o_.action))
        return fail(logPath + " is the log of a " + log_.action + " run: give another --log"), 2;
    if (log_.action.empty()) log_.action = actionName(o_.action);
    if (o_.apply && log_.lines == 0 &&
        !writer_.start("{\"log\": 1, \"plan\": " + jsonString(absolutePlan(o_.plan)) + ", \"action\": \"" + actionName(o_.action) + "\"}",
                       error))
        return fail(error), 2;
    for (const PlanGroup& g : plan_.groups) {
        const int keeper = g.keeper();
        std::string groupWhy;
        if (keeper < 0) groupWhy = "the group has no keeper: every member would go";
        else if (const std::string why = changedSincePlan(g.members[size_t(keeper)]); !why.empty())
            groupWhy = "its keeper " + g.members[size_t(keeper)].path + " is " + why;
        for (const PlanMember& m : g.members) {
            if (!m.act) continue;
            const auto found = log_.byPath.find(m.path);
            LogRecord* r = found == log_.byPath.end() ? nullptr : &log_.records[found->second];
            if (r && r->undone) r = nullptr;
            if (r && !r->done && settled(*r)) {
                if (o_.apply && !writer_.line("{\"done\": " + std::to_string(found->second) + "}", error))
                    return fail(error), 2;
                r->done = true;
            }
            if (r && r->done) {
                out_.steps.push_back({ResolveStep::Kind::Done, m.path, o_.action == Action::Move ? r->dest : r->keeper, ""});
                ++out_.acted;
                continue;
            }
            if (!groupWhy.empty()) {
                skip(m.path, groupWhy);
                continue;
            }
            const PlanMember& k = g.members[size_t(keeper)];
            std::string why = checkMember(g, k, m);
            std::string target;
            if (why.empty()) why = act(k, m, r, target);
            if (runError_) return fail(why), 2;
            if (!why.empty()) {
                skip(m.path, why);
                continue;
            }
            out_.steps.push_back({ResolveStep::Kind::Act, m.path, target, ""});
            ++out_.acted;
        }
    }
    if (o_.apply && !plan_.index.empty() && !updateTheIndex()) return 1;
    return out_.skipped ? 1 : 0;
}

// Every done action of the log on the plan's members, those of earlier runs too (one killed
// before its index was updated): false when the index could not be updated.
bool Resolver::updateTheIndex()
{
    std::vector<IndexChange> changes;
    const bool removed = o_.action == Action::Trash || o_.action == Action::Move;
    for (const PlanGroup& g : plan_.groups)
        for (const PlanMember& m : g.members) {
            const auto found = log_.byPath.find(m.path);
            if (!m.act || found == log_.byPath.end()) continue;
            const LogRecord& r = log_.records[found->second];
            if (r.done && !r.undone) changes.push_back({m.path, m.device, m.inode, removed});
        }
    if (changes.empty()) return true;
    out_.indexPath = plan_.index;
    out_.index = updateIndex(plan_.index, changes);
    out_.indexTried = true;   // only now: an update cut short by a shortage of memory is not said as made
    return out_.index.result == IndexUpdateOutcome::Result::Done;
}

}  // namespace

// A shortage of memory ends a run as any run error does, never as a run that changed nothing:
// what was done is logged and said, and the same command goes on from there.
constexpr const char* kOutOfMemory = "out of memory (what was done is in the log: the same command goes on from there)";
constexpr const char* kUndoOutOfMemory = "out of memory (what was put back is in the log: undo goes on from there)";

int resolvePlan(const ResolveOptions& options, ResolveOutcome& outcome)
{
    try {
        Resolver resolver(options, outcome);
        return resolver.run();
    } catch (const std::bad_alloc&) {
        outcome.error = kOutOfMemory;
        return 2;
    }
}

namespace {
int undoWithLog(const std::string& path, bool forget, UndoOutcome& outcome);
void updateIndexAfterUndo(const Log& log, const std::vector<size_t>& restored, UndoOutcome& outcome);
}  // namespace

int undoLog(const std::string& path, bool forget, UndoOutcome& outcome)
{
    try {
        return undoWithLog(path, forget, outcome);
    } catch (const std::bad_alloc&) {
        outcome.error = kUndoOutOfMemory;
        return 2;
    }
}

namespace {

int undoWithLog(const std::string& path, bool forget, UndoOutcome& outcome)
{
    // Never beside a resolve or another undo of this log (see Resolver::run).
    platform::FileLock lock;
    std::string lockError;
    const platform::FileLock::Result locked = lock.acquireExisting(path, lockError);
    if (locked == platform::FileLock::Result::Busy)
        return outcome.error = path + ": another resolve or undo run is using this log now", 2;
    Log log;
    if (!readLog(path, log, false, outcome.error)) return 2;   // a missing log is said here
    if (locked != platform::FileLock::Result::Locked) return outcome.error = lockError, 2;
    if (log.forgotten) return outcome.error = path + " was closed by undo --forget: nothing to undo", 2;
    LogWriter writer;
    if (!writer.open(path, outcome.error)) return 2;
    const bool trashed = log.action != "move";
    std::vector<size_t> restoredRecords;
    for (size_t n = log.records.size(); n-- > 0;) {
        LogRecord& r = log.records[n];
        if (r.undone) continue;
        const FileStatus dest = statOf(r.dest);
        const bool kept = holdsMoved(dest, r);
        if (forget) {
            // What the trash holds of this log goes; a moved member stays where it was moved.
            if (trashed && kept && r.done) {
                platform::removeFile(r.dest);
                if (!r.info.empty()) platform::removeFile(r.info);
                ++outcome.forgotten;
            }
            continue;
        }
        const FileStatus member = statOf(r.path);
        // A restore a kill cut short after the file was back (renamed, or its checked copy
        // renamed into place) and its trash or DIR name gone, before it was marked undone.
        if (!kept && r.done && (sameFile(member, r.device, r.inode) || (r.restoring && sameFile(member, r.backDevice, r.backInode)))) {
            if (!r.info.empty()) platform::removeFile(r.info);
            if (!writer.line("{\"undone\": " + std::to_string(n) + "}", outcome.error)) return 2;
            outcome.restored.push_back(r.path), restoredRecords.push_back(n);
            continue;
        }
        int e = 0;
        if (log.action == "trash" || log.action == "move") {
            if (!kept) {
                if (!sameFile(member, r.device, r.inode) && r.done) {
                    outcome.failed.push_back({r.path, r.dest + " no longer holds it"});
                } else {   // never moved: what a copy cut short left goes
                    if (!r.info.empty()) platform::removeFile(r.info);
                    if (r.across && statOf(copyBeside(r.dest)).type == FileType::Regular)
                        platform::removeFile(copyBeside(r.dest));
                }
                continue;
            }
            const bool back = r.restoring && sameFile(member, r.backDevice, r.backInode);
            if (member.type != FileType::Missing && !sameFile(member, r.device, r.inode) && !back) {
                outcome.failed.push_back({r.path, "something else is there now"});
                continue;
            }
            if (sameFile(member, r.device, r.inode) || back) {
                e = platform::removeFile(r.dest);   // both names: cut short
            } else if ((e = makeDirectories(platform::directoryOf(r.path), 0755)) == 0 && r.across) {
                // Back across file systems as it went: the copy checked and in place before the
                // moved file goes.
                const std::string why = copyAcross(r.dest, r.path, nullptr, r.restoring, r.backDevice, r.backInode,
                                                   [&](const FileStatus& copy) {
                                                       std::string& error = outcome.error;
                                                       writer.line("{\"restoring\": " + std::to_string(n) +
                                                                       ", \"device\": " + std::to_string(copy.device) +
                                                                       ", \"inode\": " + std::to_string(copy.inode) + "}",
                                                                   error);
                                                       return error;
                                                   });
                if (!outcome.error.empty()) return 2;   // the log could not be written
                if (!why.empty()) {
                    outcome.failed.push_back({r.path, why});
                    continue;
                }
                e = platform::removeFile(r.dest);
            } else if (!e) {
                e = platform::renameNoReplace(r.dest, r.path);
            }
        } else {
            if (!kept) {
                if (r.done) outcome.failed.push_back({r.path, r.dest + " no longer holds the original"});
                else if (!r.info.empty()) platform::removeFile(r.info);
                continue;
            }
            if (sameFile(member, r.device, r.inode)) {
                e = platform::removeFile(r.dest);   // the link was never made
            } else if (member.type == FileType::Missing || member.type == FileType::Link ||
                       (member.type == FileType::Regular && sameFile(member, statOf(r.keeper).device, statOf(r.keeper).inode))) {
                e = platform::renameFile(r.dest, r.path);
            } else {
                outcome.failed.push_back({r.path, "something else is there now"});
                continue;
            }
        }
        if (e) {
            outcome.failed.push_back({r.path, platform::errorText(e)});
            continue;
        }
        if (!r.info.empty()) platform::removeFile(r.info);
        platform::syncDirectory(platform::directoryOf(r.path));
        if (!writer.line("{\"undone\": " + std::to_string(n) + "}", outcome.error)) return 2;
        if (r.done || kept) outcome.restored.push_back(r.path), restoredRecords.push_back(n);
    }
    if (forget && !writer.line("{\"forgotten\": true}", outcome.error)) return 2;
    // The folders resolve made that are left empty go, the deepest first; a folder that holds
    // anything (a member not restored, a file put there since) stays.
    if (!forget)
        for (size_t k = log.made.size(); k-- > 0;)
            if (!log.made[k].empty()) platform::removeEmptyDirectory(log.made[k]);
    if (!forget && !restoredRecords.empty()) updateIndexAfterUndo(log, restoredRecords, outcome);
    return outcome.failed.empty() ? 0 : 1;
}

// Tells the plan's index of the files put back: a linked member's entry (stat'ed as its keeper
// by resolve) takes the restored original's size, time and file id; a trashed or moved one is
// found again only when resolve could not remove its entry, else it is said as not listed.
void updateIndexAfterUndo(const Log& log, const std::vector<size_t>& restored, UndoOutcome& outcome)
{
    Plan plan;
    std::string why;
    if (log.plan.empty()) return;
    if (!readPlan(log.plan, plan, why)) {
        outcome.indexNote = "the plan " + log.plan + " cannot be read (" + why + "): its index was not updated";
        return;
    }
    if (plan.index.empty()) return;
    if (statOf(plan.index).type == FileType::Missing) {
        outcome.indexNote = "the plan's index " + plan.index + " is gone: no index was updated";
        return;
    }
    std::vector<IndexChange> changes;
    for (const size_t n : restored) {
        const LogRecord& r = log.records[n];
        changes.push_back({r.path, r.device, r.inode, false, true});
        if (log.action == "hardlink" || log.action == "symlink") {
            FileStatus keeper;
            if (platform::fileStatus(r.keeper, keeper) == 0) changes.push_back({r.path, keeper.device, keeper.inode, false, true});
        }
    }
    outcome.indexPath = plan.index;
    outcome.index = updateIndex(plan.index, changes);
    outcome.indexTried = true;
}

}  // namespace

}  // namespace actions
