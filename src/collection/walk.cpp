#include "collection/walk.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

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

bool hasPictureExtension(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    if (ext.size() > 4) return false;
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "bmp";
}

namespace {

std::int64_t mtimeOf(const struct stat& st)
{
    return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool hasLineEnd(const std::string& name) { return name.find_first_of("\r\n") != std::string::npos; }

struct Walker {
    const std::vector<std::string>& excludes;
    WalkResult& result;
    const Shard& shard;

    void notice(WalkNotice::Kind kind, const std::string& path, const std::string& reason)
    {
        result.notices.push_back({kind, path, reason});
    }

    const std::string* excludedBy(const std::string& name) const
    {
        for (const std::string& glob : excludes)
            if (fnmatch(glob.c_str(), name.c_str(), 0) == 0) return &glob;
        return nullptr;
    }

    void takeFile(const std::string& path, const struct stat& st)
    {
        if (!S_ISREG(st.st_mode)) {
            notice(WalkNotice::Kind::Skipped, path, "not a regular file");
            return;
        }
        result.files.push_back({path, std::uint64_t(st.st_size), mtimeOf(st), std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)});
    }

    void walkRoot(const std::string& root)
    {
        struct stat st;
        if (stat(root.c_str(), &st) != 0) {
            notice(WalkNotice::Kind::Failed, root, std::strerror(errno));
            result.unreadable.push_back(root);
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (shard.holds(root)) takeFile(root, st);
            return;
        }
        // Depth first with a stack of its own, so that no tree is too deep; the order found does
        // not matter, the files are sorted at the end.
        std::vector<std::string> pending{root};
        std::vector<std::string> names;
        while (!pending.empty()) {
            const std::string dir = pending.back();
            pending.pop_back();
            DIR* d = opendir(dir.c_str());
            if (!d) {
                if (platform::isResourceShortage(errno)) {
                    result.shortage = std::strerror(errno);
                    return;
                }
                notice(WalkNotice::Kind::Failed, dir, std::strerror(errno));
                result.unreadable.push_back(dir);
                continue;
            }
            names.clear();
            std::vector<unsigned char> types;
            errno = 0;
            while (const dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    names.emplace_back(e->d_name);
                    types.push_back(e->d_type);
                }
                errno = 0;
            }
            const int readError = errno;
            closedir(d);
            if (readError) {
                notice(WalkNotice::Kind::Failed, dir, std::strerror(readError));
                result.unreadable.push_back(dir);
            }
            for (std::size_t i = 0; i < names.size(); ++i) visit(dir, names[i], types[i], pending);
        }
    }

    void visit(const std::string& dir, const std::string& name, unsigned char type, std::vector<std::string>& pending)
    {
        const std::string path = joinPath(dir, name);
        // Only directories and pictures matter; anything else is passed over unexamined.
        bool isDir = type == DT_DIR;
        const bool picture = hasPictureExtension(name);
        if (type == DT_UNKNOWN) {
            struct stat lst;
            if (lstat(path.c_str(), &lst) != 0) {
                if (picture && shard.holds(path)) notice(WalkNotice::Kind::Failed, path, std::strerror(errno));
                return;
            }
            isDir = S_ISDIR(lst.st_mode);
        }
        if (!isDir && !picture) return;
        if (!isDir && !shard.holds(path)) return;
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
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            notice(WalkNotice::Kind::Failed, path, std::strerror(errno));
            return;
        }
        if (S_ISDIR(st.st_mode)) return;
        takeFile(path, st);
    }
};

void sortFiles(std::vector<WalkedFile>& files)
{
    std::sort(files.begin(), files.end(), [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
    files.erase(std::unique(files.begin(), files.end(),
                            [](const WalkedFile& a, const WalkedFile& b) { return a.path == b.path; }),
                files.end());
}

}  // namespace

void walk(const std::vector<std::string>& paths, const std::vector<std::string>& excludes, WalkResult& result,
          const Shard& shard)
{
    result = WalkResult{};
    Walker walker{excludes, result, shard};
    for (const std::string& given : paths) {
        const std::string root = normalisePath(given);
        if (std::find(result.roots.begin(), result.roots.end(), root) != result.roots.end()) continue;
        result.roots.push_back(root);
        walker.walkRoot(root);
    }
    // Overlapping roots (a and a/b) find some files twice.
    sortFiles(result.files);
}

void addListedFiles(const std::vector<std::string>& listed, const Shard& shard, WalkResult& result)
{
    for (const std::string& given : listed) {
        const std::string path = normalisePath(given);
        if (path.empty() || !shard.holds(path)) continue;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            result.notices.push_back({WalkNotice::Kind::Failed, path, std::strerror(errno)});
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            result.notices.push_back({WalkNotice::Kind::Skipped, path, "a directory (--files-from lists files)"});
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            result.notices.push_back({WalkNotice::Kind::Skipped, path, "not a regular file"});
            continue;
        }
        result.files.push_back({path, std::uint64_t(st.st_size), mtimeOf(st), std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)});
    }
    sortFiles(result.files);
}

}  // namespace collection
