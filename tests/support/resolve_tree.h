#pragma once
// POSIX only: the small tree the resolve tests act on, and what they compare it by.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/bmp_writer.h"
#include "support/program_run.h"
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
// photos/a/hill.bmp with photos/c/hill-copy.bmp; indexed into idx. The pictures are made
// below at (another file system's directory), else in the tree.
inline void makeResolveTree(const TempDir& work, int hillCopies = 1, const std::string& at = "")
{
    const std::string top = at.empty() ? work.path : at;
    const auto file = [&](const std::string& name) { return top + "/" + name; };
    std::filesystem::create_directory(work.file("home"));
    for (const char* dir : {"photos", "photos/a", "photos/b", "photos/c", "ref"}) std::filesystem::create_directory(file(dir));
    const auto sea = makeBmp(160, 160, [](unsigned x, unsigned y) { return tinted(x, y, 3); });
    const auto hill = makeBmp(160, 160, [](unsigned x, unsigned y) { return tinted(x, y, 11); });
    writeFile(file("ref/sea.bmp"), sea);
    writeFile(file("photos/b/sea-copy.bmp"), sea);
    chmod(file("photos/b/sea-copy.bmp").c_str(), 0640);
    writeFile(file("photos/a/hill.bmp"), hill);
    for (int k = 0; k < hillCopies; ++k) {
        const std::string name = file("photos/c/hill-copy" + (k ? std::to_string(k) : std::string()) + ".bmp");
        writeFile(name, hill);
        chmod(name.c_str(), 0600);
    }
    runSearch(work, at.empty() ? "index idx photos ref" : "index idx '" + file("photos") + "' '" + file("ref") + "'");
}

// cedd-search with words (split at spaces) in the tree, with the tree's home (and so its own
// home trash), as a test starts it to act while it runs.
inline ProgramLaunch searchInTree(const TempDir& work, const std::string& words)
{
    ProgramLaunch l;
    l.program = CEDD_SEARCH_PROGRAM;
    l.name = "cedd-search";
    for (size_t at = 0; at < words.size();) {
        const size_t end = std::min(words.find(' ', at), words.size());
        if (end > at) l.args.push_back(words.substr(at, end - at));
        at = end + 1;
    }
    l.dir = work.path;
    l.inChild = [home = work.file("home")] {
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
    };
    return l;
}

// searchInTree run to its end as user nobody when the tests run as root, so that what a
// directory's permissions deny binds the run: the tree is made nobody's first.
inline SearchRun runSearchAsNobody(const TempDir& work, const std::string& words)
{
    ProgramLaunch l = searchInTree(work, words);
    if (geteuid() == 0) {
        l.program = copyForAnyUser(work, CEDD_SEARCH_PROGRAM);
        l.inChild = [home = l.inChild] {
            home();
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
        };
        chmod(work.path.c_str(), 0755);
        lchown(work.path.c_str(), 65534, 65534);
        for (const auto& e : std::filesystem::recursive_directory_iterator(work.path))
            lchown(e.path().c_str(), 65534, 65534);
    }
    return runProgram(l);
}

// makeResolveTree (below at, else in the tree) and the plan of its duplicates, in work/plan,
// with its ref/ the reference.
inline void makePlannedTree(const TempDir& work, const std::string& at = "")
{
    makeResolveTree(work, 1, at);
    const std::string reference = at.empty() ? "ref" : "'" + at + "/ref'";
    ASSERT_EQ(runSearch(work, "duplicates idx --groups --reference " + reference + " --plan plan").status, 0);
}

// Another file system for the tests that cross one: a tmpfs of the given size mounted at at,
// in a mount namespace of this test's own process (as root; another user through a user
// namespace of its own). Where mounting is refused and allowMounted, a directory made on a
// tmpfs already mounted on another device than at's. Else path is empty and skipped says why.
struct ScratchVolume {
    std::string path, skipped;
    std::string top;    // the file system's top directory: path when own
    bool own = false;   // mounted here: its size is the one given

    ScratchVolume(const std::string& at, const char* size, bool allowMounted)
    {
        std::filesystem::create_directories(at);
        const std::string refused = mountPrivately(at, size);
        if (refused.empty()) {
            path = top = at, own = true;
            return;
        }
        skipped = "cannot mount a tmpfs in a mount namespace of its own (" + refused + ")";
        if (!allowMounted) return;
        struct stat here;
        stat(at.c_str(), &here);
        std::ifstream mounts("/proc/mounts");
        std::string device, dir, type, rest;
        while (mounts >> device >> dir >> type && std::getline(mounts, rest)) {
            struct stat there;
            if (type != "tmpfs" || stat(dir.c_str(), &there) != 0 || there.st_dev == here.st_dev || access(dir.c_str(), W_OK) != 0)
                continue;
            std::string made = dir + "/cedd-test-XXXXXX";
            if (!mkdtemp(made.data())) continue;
            path = made, top = dir, skipped.clear();
            return;
        }
        skipped += ", and no tmpfs is mounted on another device than the tree's that this user can write";
    }
    ~ScratchVolume()
    {
        if (own) umount2(path.c_str(), MNT_DETACH);
        else if (!path.empty()) std::filesystem::remove_all(path);
    }

    // "" once at is a tmpfs of this process's own namespace, or why not.
    static std::string mountPrivately(const std::string& at, const char* size)
    {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        const auto fail = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
        if (uid == 0) {
            if (unshare(CLONE_NEWNS) != 0) return fail("unshare");
        } else {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail("unshare of a user namespace");
            // The same user inside as outside, so that what the runs make is this user's.
            const auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
            put("/proc/self/setgroups", "deny");
            put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
            put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
        const std::string options = std::string("size=") + size + ",mode=0755";
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return fail("mount");
        return "";
    }
};

// Fills the file system of dir with one file (until it refuses a byte more), then gives back
// room bytes of it, and returns its path: the test removes it to give all the room back.
inline std::string fillVolume(const std::string& dir, off_t room = 0)
{
    const std::string filler = dir + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::vector<char> block(4096, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    while (fd >= 0 && write(fd, block.data(), 1) > 0) {
    }
    struct stat st;
    if (fd >= 0 && room > 0 && fstat(fd, &st) == 0) ftruncate(fd, st.st_size > room ? st.st_size - room : 0);
    if (fd >= 0) close(fd);
    return filler;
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
