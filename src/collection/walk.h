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

// The entry path of a file found under root: root, "/", and the path below it.
std::string joinPath(const std::string& root, const std::string& below);

// True when path is root itself or lies below it.
bool isUnder(const std::string& path, const std::string& root);

// True for names the index takes: ending in the extension of a format the decoders read
// (kindOfName in collection/decoders/decode.h), in any case.
bool hasPictureExtension(const std::string& name);

struct WalkedFile {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::uint64_t device = 0, inode = 0;   // of the file a link leads to
};

// Something the walk reports as "PATH: REASON".
struct WalkNotice {
    enum class Kind { Skipped, Failed } kind;
    std::string path, reason;
};

struct WalkResult {
    std::vector<std::string> roots;        // normalised, in the order given, without repeats
    std::vector<WalkedFile> files;         // in byte order of their paths, without repeats
    std::vector<WalkNotice> notices;       // in the order found
    // Directories (and roots) that could not be read: what the index holds below them is kept,
    // since their files may well still be there.
    std::vector<std::string> unreadable;
    // Files found that are not pictures: how many, and with listOthers their paths (in the
    // order found). Camera RAW files are not read: their paths, to be counted as skipped.
    std::uint64_t others = 0;
    std::vector<std::string> otherPaths;
    std::vector<std::string> raws;
    // The reason when the machine, not a directory, failed the walk (out of descriptors or
    // memory): the run cannot tell what is gone, so it must not change the index.
    std::string shortage;
};

// Walks each path: a directory recursively, without following symbolic links to directories
// below it (a root that is a link is followed: it was named), taking every regular file (or
// link to one) with a picture extension; a file path is taken whatever its name. A file or
// directory whose name matches one of the excludes (fnmatch globs) is left out and reported
// as skipped, as is a name with a line end. Paths must be non-empty.
//
// With a shard, a file whose entry path lies in another shard is passed over by its name
// alone, before any stat or open (directories are walked by every shard). Only where the
// file system leaves the entry's type out of its listing does an lstat tell a directory first.
// Every other name below a directory is counted in others (in this shard), and a camera RAW
// name (found or given) goes to raws instead of files.
void walk(const std::vector<std::string>& paths, const std::vector<std::string>& excludes, WalkResult& result,
          const Shard& shard = Shard{}, bool listOthers = false);

// Adds files named one by one (--files-from) to a walk's result: each path normalised, those of
// other shards passed over unexamined, the rest taken whatever their names as a file root is,
// result.files kept in byte order without repeats. No roots are added: the index keeps what it
// holds of files not listed.
void addListedFiles(const std::vector<std::string>& listed, const Shard& shard, WalkResult& result);

}  // namespace collection
