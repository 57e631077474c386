#include "collection/walk.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "collection/decoders/decode.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace collection {

namespace {

// The names of path without empty and "." ones, joined by single slashes; with parentSteps
// each ".." also takes away the name before it ("/.." is "/").
std::string lexicalPath(const std::string& path, bool absolute, bool parentSteps)
{
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < path.size();) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        std::string part = path.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;
        if (parentSteps && part == ".." && (absolute || (!parts.empty() && parts.back() != ".."))) {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (p) out += '/';
        out += parts[p];
    }
    return out.empty() ? "." : out;
}

}  // namespace

std::string normalisePath(const std::string& path)
{
    return path.empty() ? path : lexicalPath(path, path[0] == '/', false);
}

std::string absolutePath(const std::string& cwd, const std::string& path)
{
    if (path.empty()) return path;
    if (path[0] == '/' || cwd.empty()) return lexicalPath(path, path[0] == '/', true);
    return lexicalPath(cwd + "/" + path, cwd[0] == '/', true);
}

std::string rebasedPath(const std::string& path, const std::string& from, const std::string& to)
{
    if (path.size() == from.size()) return to;
    return joinPath(to, path.substr(from.size() + (from.back() == '/' ? 0 : 1)));
}

std::string shownPath(const WalkResult& result, const std::string& path, std::uint32_t s)
{
    if (s >= result.spellings.size()) return path;
    const Spelling& sp = result.spellings[s];
    if (sp.absolute.empty()) return sp.typed.empty() ? path : sp.typed;   // a listed file
    return isUnder(path, sp.absolute) ? rebasedPath(path, sp.absolute, sp.typed) : sp.typed;
}

std::string joinPath(const std::string& root, const std::string& below)
{
    return root.back() == '/' ? root + below : root + "/" + below;
}

bool isUnder(const std::string& path, const std::string& root)
{
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
    if (path.size() == root.size()) return true;
    return root.back() == '/' || path[root.size()] == '/';
}

bool hasPictureExtension(const std::string& name) { return kindOfName(name) == NameKind::Picture; }

namespace {

using platform::FileType;

bool hasLineEnd(const std::string& name) { return name.find_first_of("\r\n") != std::string::npos; }

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool hasParentStep(const std::string& path)
{
    for (std::size_t at = path.find(".."); at != std::string::npos; at = path.find("..", at + 1))
        if ((at == 0 || path[at - 1] == '/') && (at + 2 == path.size() || path[at + 2] == '/')) return true;
    return false;
}

struct Walker {
    const std::vector<std::string>& excludes;
    WalkResult& result;
    const Shard& shard;
    bool listOthers;
    const std::string& cwd;
    bool countOthers = true;   // false in a root below another, whose walk counts them
    const std::vector<std::string>* roots = nullptr;   // a file given as a root is no other file
    std::uint32_t spelling = 0;                        // of the root or listed file being walked

    void notice(WalkNotice::Kind kind, const std::string& path, const std::string& reason)
    {
        result.notices.push_back({kind, shownPath(result, path, spelling), reason});
    }

    const std::string* excludedBy(const std::string& name) const
    {
        for (const std::string& glob : excludes)
            if (platform::matchesGlob(glob, name)) return &glob;
        return nullptr;
    }

    // The rules of names, for a name found in a directory and a file given alike: false
    // (reported as skipped) for one excluded or with a line end.
    bool nameTaken(const std::string& path, const std::string& name)
    {
        if (const std::string* glob = excludedBy(name)) {
            notice(WalkNotice::Kind::Skipped, path, "excluded by --exclude " + *glob);
            return false;
        }
        if (hasLineEnd(name)) {
            notice(WalkNotice::Kind::Skipped, path, "a name with a line end cannot be indexed");
            return false;
        }
        return true;
    }

    WalkedFile walkedFile(const std::string& path, const platform::FileStatus& st) const
    {
        return {path, st.size, st.mtimeNs, st.device, st.inode, spelling};
    }

    void takeFile(const std::string& path, const platform::FileStatus& st)
    {
        if (st.type != FileType::Regular) {
            notice(WalkNotice::Kind::Skipped, path, "not a regular file");
            return;
        }
        if (kindOfName(path) == NameKind::Raw) result.raws.push_back(walkedFile(path, st));
        else result.files.push_back(walkedFile(path, st));
    }

    // The status of what was typed at its absolute path; an error (reported as failed) also
    // when a ".." after a link leads the system elsewhere than the lexical path goes: the
    // entry would name another file than the one meant.
    int givenStatus(const std::string& path, platform::FileStatus& st)
    {
        int e = platform::fileStatus(path, st);
        const std::string& typed = result.spellings[spelling].typed;
        platform::FileStatus bySystem;
        if (!e && hasParentStep(typed) &&
            platform::fileStatus(typed[0] == '/' || cwd.empty() ? typed : cwd + "/" + typed, bySystem) == 0 &&
            (bySystem.device != st.device || bySystem.inode != st.inode)) {
            notice(WalkNotice::Kind::Failed, path,
                   "its \"..\" follows a symbolic link, which leads elsewhere than the path as written; name it "
                   "without \"..\"");
            return -1;
        }
        if (e) notice(WalkNotice::Kind::Failed, path, std::strerror(e));
        return e;
    }

    // A file named as a root or listed: taken whatever its extension, under the rules of names.
    void takeGiven(const std::string& path, const platform::FileStatus& st)
    {
        if (!shard.holds(path) || !nameTaken(path, nameOf(path))) return;
        takeFile(path, st);
    }

    void walkRoot(const std::string& root)
    {
        platform::FileStatus st;
        if (givenStatus(root, st)) {
            result.unreadable.push_back(root);
            return;
        }
        if (st.type != FileType::Directory) {
            takeGiven(root, st);
            return;
        }
        // Depth first with a stack of its own, so that no tree is too deep; the order found does
        // not matter, the files are sorted at the end.
        std::vector<std::string> pending{root};
        std::vector<platform::DirectoryEntry> entries;
        while (!pending.empty()) {
            const std::string dir = pending.back();
            pending.pop_back();
            const int readError = platform::listDirectory(dir, entries);
            if (readError && entries.empty() && platform::isResourceShortage(readError)) {
                result.shortage = std::strerror(readError);
                return;
            }
            if (readError) {
                notice(WalkNotice::Kind::Failed, dir, std::strerror(readError));
                result.unreadable.push_back(dir);
            }
            for (const platform::DirectoryEntry& e : entries) visit(dir, e.name, e.type, pending);
        }
    }

    void visit(const std::string& dir, const std::string& name, FileType type, std::vector<std::string>& pending)
    {
        const std::string path = joinPath(dir, name);
        // Only directories and pictures matter; anything else is passed over unexamined.
        bool isDir = type == FileType::Directory;
        const NameKind kind = kindOfName(name);
        const bool picture = kind == NameKind::Picture;
        if (type == FileType::Other) {   // the directory did not say (or a device, a FIFO: asked again)
            platform::FileStatus lst;
            if (const int e = platform::fileStatus(path, lst, false)) {
                if (picture && shard.holds(path)) notice(WalkNotice::Kind::Failed, path, std::strerror(e));
                return;
            }
            isDir = lst.type == FileType::Directory;
        }
        if (!isDir && !shard.holds(path)) return;
        if (!isDir && kind == NameKind::Other) {   // counted, never opened
            if (!countOthers || std::find(roots->begin(), roots->end(), path) != roots->end()) return;
            ++result.others;
            if (listOthers) result.otherPaths.push_back(shownPath(result, path, spelling));
            return;
        }
        if (!nameTaken(path, name)) return;
        if (isDir) {
            pending.push_back(path);
            return;
        }
        // stat follows a link: a link to a picture is taken, a link to a directory is not walked.
        platform::FileStatus st;
        if (const int e = platform::fileStatus(path, st)) {
            notice(WalkNotice::Kind::Failed, path, std::strerror(e));
            return;
        }
        if (st.type == FileType::Directory) return;
        takeFile(path, st);
    }
};

// Files in byte order of their absolute paths without repeats: one file reached two ways
// (overlapping roots, a root and a listed line) is one, named as first reached.
void sortFound(std::vector<WalkedFile>& files)
{
    // Not a stable sort, whose buffer would take another copy of every file found: the first
    // spelling is the lowest number.
    std::sort(files.begin(), files.end(), [](const WalkedFile& a, const WalkedFile& b) {
        const int order = a.path.compare(b.path);
        return order != 0 ? order < 0 : a.spelling < b.spelling;
    });
    files.erase(std::unique(files.begin(), files.end(),
                            [](const WalkedFile& a, const WalkedFile& b) { return a.path == b.path; }),
                files.end());
}

void sortFound(WalkResult& result)
{
    sortFound(result.files);
    sortFound(result.raws);
}

}  // namespace

void walk(const std::vector<std::string>& paths, const std::vector<std::string>& excludes, WalkResult& result,
          const Shard& shard, bool listOthers, const std::string& cwd)
{
    result = WalkResult{};
    Walker walker{excludes, result, shard, listOthers, cwd};
    // One folder typed two ways (photos, ./photos/, its absolute path) is one root.
    for (const std::string& given : paths) {
        const std::string root = absolutePath(cwd, given);
        if (std::find(result.roots.begin(), result.roots.end(), root) != result.roots.end()) continue;
        result.roots.push_back(root);
        result.spellings.push_back({normalisePath(given), root});
    }
    const std::vector<std::string>& roots = result.roots;
    walker.roots = &roots;
    for (std::size_t r = 0; r < roots.size(); ++r) {
        const std::string& root = roots[r];
        walker.spelling = std::uint32_t(r);
        walker.countOthers = std::none_of(roots.begin(), roots.end(), [&](const std::string& other) {
            return other != root && isUnder(root, other);
        });
        walker.walkRoot(root);
    }
    // Overlapping roots (a and a/b) find some files twice.
    sortFound(result);
}

void addListedFiles(const std::vector<std::string>& listed, const std::vector<std::string>& excludes,
                    const Shard& shard, WalkResult& result, const std::string& cwd)
{
    Walker walker{excludes, result, shard, false, cwd};
    for (const std::string& given : listed) {
        const std::string path = absolutePath(cwd, given);
        if (path.empty() || !shard.holds(path)) continue;
        walker.spelling = std::uint32_t(result.spellings.size());
        // Nothing kept for a line that is its own absolute path (a list made by find /data).
        const std::string typed = normalisePath(given);
        result.spellings.push_back({typed == path ? std::string() : typed, std::string()});
        platform::FileStatus st;
        if (walker.givenStatus(path, st)) continue;
        if (st.type == FileType::Directory) walker.notice(WalkNotice::Kind::Skipped, path, "a directory (--files-from lists files)");
        else walker.takeGiven(path, st);
    }
    sortFound(result);
}

}  // namespace collection
