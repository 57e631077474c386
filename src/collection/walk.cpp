#include "collection/walk.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "collection/decoders/decode.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace collection {

std::string normalisePath(const std::string& path)
{
    if (path.empty()) return path;
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        const std::string part = path.substr(i, end - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (p) out += '/';
        out += parts[p];
    }
    return out.empty() ? "." : out;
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

WalkedFile walkedFile(const std::string& path, const platform::FileStatus& st)
{
    return {path, st.size, st.mtimeNs, st.device, st.inode};
}

bool hasLineEnd(const std::string& name) { return name.find_first_of("\r\n") != std::string::npos; }

struct Walker {
    const std::vector<std::string>& excludes;
    WalkResult& result;
    const Shard& shard;
    bool listOthers;
    bool countOthers = true;   // false in a root below another, whose walk counts them
    const std::vector<std::string>* roots = nullptr;   // a file given as a root is no other file

    void notice(WalkNotice::Kind kind, const std::string& path, const std::string& reason)
    {
        result.notices.push_back({kind, path, reason});
    }

    const std::string* excludedBy(const std::string& name) const
    {
        for (const std::string& glob : excludes)
            if (platform::matchesGlob(glob, name)) return &glob;
        return nullptr;
    }

    void takeFile(const std::string& path, const platform::FileStatus& st)
    {
        if (st.type != FileType::Regular) {
            notice(WalkNotice::Kind::Skipped, path, "not a regular file");
            return;
        }
        result.files.push_back(walkedFile(path, st));
    }

    void walkRoot(const std::string& root)
    {
        platform::FileStatus st;
        if (const int e = platform::fileStatus(root, st)) {
            notice(WalkNotice::Kind::Failed, root, std::strerror(e));
            result.unreadable.push_back(root);
            return;
        }
        if (st.type != FileType::Directory) {
            if (!shard.holds(root)) return;
            if (kindOfName(root) == NameKind::Raw && st.type == FileType::Regular) result.raws.push_back(root);
            else takeFile(root, st);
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
            if (listOthers) result.otherPaths.push_back(path);
            return;
        }
        if (const std::string* glob = excludedBy(name)) {
            notice(WalkNotice::Kind::Skipped, path, "excluded by --exclude " + *glob);
            return;
        }
        if (hasLineEnd(name)) {
            notice(WalkNotice::Kind::Skipped, path, "a name with a line end cannot be indexed");
            return;
        }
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
        if (kind == NameKind::Raw && st.type == FileType::Regular) {
            result.raws.push_back(path);
            return;
        }
        takeFile(path, st);
    }
};

// Files and RAW paths in byte order without repeats.
void sortFound(WalkResult& result)
{
    std::vector<WalkedFile>& files = result.files;
    std::sort(files.begin(), files.end(), [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
    files.erase(std::unique(files.begin(), files.end(),
                            [](const WalkedFile& a, const WalkedFile& b) { return a.path == b.path; }),
                files.end());
    std::sort(result.raws.begin(), result.raws.end());
    result.raws.erase(std::unique(result.raws.begin(), result.raws.end()), result.raws.end());
}

}  // namespace

void walk(const std::vector<std::string>& paths, const std::vector<std::string>& excludes, WalkResult& result,
          const Shard& shard, bool listOthers)
{
    result = WalkResult{};
    Walker walker{excludes, result, shard, listOthers};
    std::vector<std::string> roots;
    for (const std::string& given : paths) {
        const std::string root = normalisePath(given);
        if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    }
    walker.roots = &roots;
    for (const std::string& root : roots) {
        result.roots.push_back(root);
        walker.countOthers = std::none_of(roots.begin(), roots.end(), [&](const std::string& other) {
            return other != root && isUnder(root, other);
        });
        walker.walkRoot(root);
    }
    // Overlapping roots (a and a/b) find some files twice.
    sortFound(result);
}

void addListedFiles(const std::vector<std::string>& listed, const Shard& shard, WalkResult& result)
{
    for (const std::string& given : listed) {
        const std::string path = normalisePath(given);
        if (path.empty() || !shard.holds(path)) continue;
        platform::FileStatus st;
        if (const int e = platform::fileStatus(path, st)) {
            result.notices.push_back({WalkNotice::Kind::Failed, path, std::strerror(e)});
            continue;
        }
        if (st.type == FileType::Directory) {
            result.notices.push_back({WalkNotice::Kind::Skipped, path, "a directory (--files-from lists files)"});
            continue;
        }
        if (st.type != FileType::Regular) {
            result.notices.push_back({WalkNotice::Kind::Skipped, path, "not a regular file"});
            continue;
        }
        if (kindOfName(path) == NameKind::Raw) {
            result.raws.push_back(path);
            continue;
        }
        result.files.push_back(walkedFile(path, st));
    }
    sortFound(result);
}

}  // namespace collection
