#pragma once
// POSIX only: the small tree the resolve tests act on, and what they compare it by.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/bmp_writer.h"
#include "support/run_capture.h"
#include "support/search_run.h"

// The shell prefix that gives a run the tree's own home (and so its own home trash).
inline const char* const kHome = "export HOME=\"$PWD/home\" XDG_DATA_HOME= && ";

// Path (below the tree) -> mode and bytes, or the target of a symbolic link.
using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot snapshotTree(const std::string& root)
{
    TreeSnapshot tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = e.path().string(), name = path.substr(root.size() + 1);
        if (name == "out.txt" || name == "err.txt") continue;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string& value = tree[name];
        value = std::to_string(st.st_mode & 07777) + " ";
        if (S_ISLNK(st.st_mode)) value += "-> " + std::filesystem::read_symlink(e.path()).string();
        else if (S_ISREG(st.st_mode)) value += readText(path);
        else value += "dir";
    }
    return tree;
}

// The pictures' part of a snapshot: photos/ and ref/.
inline TreeSnapshot pictures(const TreeSnapshot& tree)
{
    TreeSnapshot kept;
    for (const auto& [name, value] : tree)
        if (name.rfind("photos", 0) == 0 || name.rfind("ref", 0) == 0) kept[name] = value;
    return kept;
}

inline void setMtime(const std::string& path, int64_t ns)
{
    struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(ns / 1000000000), long(ns % 1000000000)}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Two groups: ref/sea.bmp (a reference, so the keeper) with photos/b/sea-copy.bmp, and
// photos/a/hill.bmp with photos/c/hill-copy.bmp; indexed into idx.
inline void makeResolveTree(const TempDir& work, int hillCopies = 1)
{
    for (const char* dir : {"photos", "photos/a", "photos/b", "photos/c", "ref", "home"})
        std::filesystem::create_directory(work.file(dir));
    const auto sea = makeBmp(160, 160, [](unsigned x, unsigned y) { return tinted(x, y, 3); });
    const auto hill = makeBmp(160, 160, [](unsigned x, unsigned y) { return tinted(x, y, 11); });
    writeFile(work.file("ref/sea.bmp"), sea);
    writeFile(work.file("photos/b/sea-copy.bmp"), sea);
    chmod(work.file("photos/b/sea-copy.bmp").c_str(), 0640);
    writeFile(work.file("photos/a/hill.bmp"), hill);
    for (int k = 0; k < hillCopies; ++k) {
        const std::string name = work.file("photos/c/hill-copy" + (k ? std::to_string(k) : std::string()) + ".bmp");
        writeFile(name, hill);
        chmod(name.c_str(), 0600);
    }
    runSearch(work, "index idx photos ref");
}

// Makes the member at keeper (below the tree) the group's keeper and the one at acted (or
// none) the one acted on, as a person editing the plan would.
inline void editPlan(const TempDir& work, const std::string& unkept, const std::string& kept)
{
    std::string plan = readText(work.file("plan"));
    const auto mark = [&](const std::string& member, const char* flags) {
        const size_t at = plan.find("\"path\": \"" + work.file(member) + "\"");
        if (at == std::string::npos) return;
        const size_t keep = plan.find("\"keep\": ", at), end = plan.find('}', keep);
        plan.replace(keep, end - keep, flags);
    };
    mark(unkept, kept.empty() ? "\"keep\": false, \"act\": false" : "\"keep\": false, \"act\": true");
    if (!kept.empty()) mark(kept, "\"keep\": true, \"act\": false");
    writeFile(work.file("plan"), std::vector<unsigned char>(plan.begin(), plan.end()));
}
