#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "collection/shard.h"

// The walk of an index run: which files of the given paths are pictures to describe.
namespace collection {

// A path with repeated and trailing slashes and "." components removed; relative stays
// relative, absolute stays absolute ("." and "/" stay as they are). ".." is kept: removing it
// lexically would change the meaning of a path through a symbolic link. Empty for "".
std::string normalisePath(const std::string& path);

// The path every run keeps of a root, a listed file or an @PATH: made absolute against cwd
// (the working directory as getcwd() gives it, never $PWD) and normalised lexically: repeated
// slashes and "." removed, and each ".." with the name before it ("/.." is "/"). No link is
// resolved, so the path names the file as the user spelt it, from any directory. An absolute
// path ignores cwd; with cwd empty a relative path stays relative.
std::string absolutePath(const std::string& cwd, const std::string& path);

// A path under from (isUnder) taken to the same place under to.
std::string rebasedPath(const std::string& path, const std::string& from, const std::string& to);

// The entry path of a file found under root: root, "/", and the path below it.
std::string joinPath(const std::string& root, const std::string& below);

// True when path is root itself or lies below it.
bool isUnder(const std::string& path, const std::string& root);

// True for names the index takes: ending in the extension of a format the decoders read
// (kindOfName in collection/decoders/decode.h), in any case.
bool hasPictureExtension(const std::string& name);

struct WalkedFile {
    std::string path;                      // absolute: the entry path
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::uint64_t device = 0, inode = 0;   // of the file a link leads to
    std::uint32_t spelling = 0;            // the root or listed line it was reached from
};

// A root or listed file as typed (normalised, still relative where it was) and as absolute:
// messages name a file as reached from what was typed (p/a.jpg), entries by its absolute path.
// A listed file keeps no absolute path here (it is the file's), nor its typed one when that is it.
struct Spelling {
    std::string typed, absolute;
};

// Something the walk reports as "PATH: REASON"; path as reached from what was typed.
struct WalkNotice {
    enum class Kind { Skipped, Failed } kind;
    std::string path, reason;
};

struct WalkResult {
    std::vector<std::string> roots;        // absolute, normalised, in the order given, without repeats
    std::vector<Spelling> spellings;       // of the roots, then of the listed files
    std::vector<WalkedFile> files;         // in byte order of their paths, without repeats
    std::vector<WalkNotice> notices;       // in the order found
    // Directories (and roots) that could not be read: what the index holds below them is kept,
    // since their files may well still be there.
    std::vector<std::string> unreadable;
    // Files found that are not pictures: how many, and with listOthers their paths (in the
    // order found). Camera RAW files are not read: their paths, to be counted as skipped.
    std::uint64_t others = 0;
    std::vector<std::string> otherPaths;   // as reached from what was typed
    std::vector<WalkedFile> raws;
    // The reason when the machine, not a directory, failed the walk (out of descriptors or
    // memory): the run cannot tell what is gone, so it must not change the index.
    std::string shortage;
};

// An absolute path found from spelling s of a walk, named as reached from what was typed.
std::string shownPath(const WalkResult& result, const std::string& path, std::uint32_t s);
inline std::string shownPath(const WalkResult& result, const WalkedFile& file)
{
    return shownPath(result, file.path, file.spelling);
}

// Walks each path (made absolute against cwd): a directory recursively, without following symbolic links to directories
// below it (a root that is a link is followed: it was named), taking every regular file (or
// link to one) with a picture extension; a file path is taken whatever its name. A file or
// directory found whose name matches one of the excludes (fnmatch globs) is left out and
// reported as skipped, as is a name with a line end, and so is a file given as a path. Paths
// must be non-empty.
//
// With a shard, a file whose entry path lies in another shard is passed over by its name
// alone, before any stat or open (directories are walked by every shard). Only where the
// file system leaves the entry's type out of its listing does an lstat tell a directory first.
// Every other name below a directory is counted in others (in this shard), and a camera RAW
// name (found or given) goes to raws instead of files.
void walk(const std::vector<std::string>& paths, const std::vector<std::string>& excludes, WalkResult& result,
          const Shard& shard = Shard{}, bool listOthers = false, const std::string& cwd = "");

// Adds files named one by one (--files-from) to a walk's result: each path made absolute as a
// root is, those of other shards passed over unexamined, the rest taken as a file root is,
// result.files kept in byte order without repeats. No roots are added: the index keeps what it
// holds of files not listed.
void addListedFiles(const std::vector<std::string>& listed, const std::vector<std::string>& excludes,
                    const Shard& shard, WalkResult& result, const std::string& cwd = "");

}  // namespace collection
