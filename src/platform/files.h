#pragma once
// cedd-search's files behind one interface: metadata, directory listings, links, read-only
// maps, locks and files replaced whole. Built for POSIX (src/platform/posix/files.cpp);
// nothing above this folder includes a system header for them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The system's text for an errno value, safe on any thread (strerror is not).
std::string errorText(int error);

enum class FileType { Missing, Regular, Directory, Link, Other };

struct FileStatus {
    FileType type = FileType::Missing;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;          // nanoseconds since 1970
    std::uint64_t device = 0, inode = 0;
    unsigned owner = 0;                // user id
    unsigned mode = 0;                 // permission bits
};

// What path names, following links (or, with followLinks false, the link itself). 0, or the
// errno value; a path that names nothing is type Missing with ENOENT (or ENOTDIR).
int fileStatus(const std::string& path, FileStatus& status, bool followLinks = true);

// Every name in dir but "." and "..", with the type the directory records (Other where it
// records none: ask fileStatus). 0, or the errno value; a read error part way returns what
// was read before it.
struct DirectoryEntry {
    std::string name;
    FileType type;   // Link for a symbolic link, Other when unknown or anything else
};
int listDirectory(const std::string& dir, std::vector<DirectoryEntry>& entries);

// Whether name matches the shell pattern glob (*, ?, [...]), as the shell matches a name.
bool matchesGlob(const std::string& glob, const std::string& name);

// The directory holding path ("." for a bare name) and the last part of it.
std::string directoryOf(const std::string& path);
std::string baseName(const std::string& path);

// Where a path named through symbolic links leads: each link of the last part is read and
// joined to the directory holding it, up to 40 of them, until a name that is no link (or
// cannot be read). Directories on the way are not resolved.
std::string followLinks(const std::string& path);

// Whether a symbolic link at path may be followed to write through it: refused (false, with
// the reason) when its owner is neither the user running the program nor the owner of the
// directory holding it, the rule the kernel applies in sticky directories, here in every
// directory. True for a path that is no link. Each link of a chain is judged.
bool mayFollowLink(const std::string& path, std::string& reason);

// A whole regular file mapped read-only. open(): 0, the errno value, or -1 for a file that is
// not a regular one. An empty file maps as no bytes.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { close(); }
    int open(const std::string& path);
    // Hands the mapping to the caller, who unmaps it with unmapFile.
    void* release();
    const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
    std::size_t size() const { return size_; }
    void close();

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};
void unmapFile(void* data, std::size_t size);

// An exclusive advisory lock on a file made for it (created when missing), held while the
// object lives; it ends with the process however that ends. A path that is a symbolic link
// to nothing is refused, never followed into a new file; a link to a file follows the rule of
// mayFollowLink.
class FileLock {
public:
    enum class Result { Locked, Busy, Failed };
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }
    Result acquire(const std::string& path, std::string& error);
    // The same lock on a file that must be there, opened for reading only (one this user may
    // not write, such as a plan made read-only); a missing file is Failed, never made.
    Result acquireExisting(const std::string& path, std::string& error);
    void release();

private:
    Result lockOpened(const std::string& path, std::string& error);
    int fd_ = -1;
};

// A file replaced whole: written under a temporary name beside it (so the rename never
// crosses a file system), synced, renamed over it, and the directory synced, so that after
// any interruption the file is the old one or the new one, never a mixture. The temporary is
// named path + kTemporaryMarker + a stamp whose check digits no user's name has by chance,
// held under a lock while it is written, and removed when the writer gives up or is
// destroyed before install().
extern const char* const kTemporaryMarker;   // ".cedd-partial-"

class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { discard(); }

    // Creates the temporary beside target (which is written as named: follow its links
    // first where they are to be written through), with the permissions of the file it
    // replaces, or of a new file under the umask. False with the reason (e.g. a directory
    // where no file can be made).
    bool create(const std::string& target, std::string& error);
    bool write(const void* data, std::size_t bytes);                        // at the end
    bool writeAt(const void* data, std::size_t bytes, std::uint64_t offset);   // anywhere
    // Syncs and closes the temporary; it stays until install() or discard().
    bool finish(std::string& error);
    // Renames the finished temporary over the target, then syncs the directory (when
    // syncDirectory is set). A sync that cannot be made (a directory that cannot be read) does
    // not fail the install: note() says so.
    bool install(std::string& error, bool syncDirectory = true);
    // finish() and install().
    bool commit(std::string& error) { return finish(error) && install(error); }
    // Removes the temporary, when there is one.
    void discard();

    const std::string& target() const { return target_; }
    const std::string& temporary() const { return temp_; }
    // What install() could not do beyond the rename ("" when nothing).
    const std::string& note() const { return note_; }

private:
    int fd_ = -1;
    std::uint64_t end_ = 0;
    int error_ = 0;
    bool finished_ = false;
    std::string target_, temp_, note_;
};

// Syncs a directory, so that renames and removals in it last. 0, or the errno value.
int syncDirectory(const std::string& dir);
// Renames from to to, replacing it. 0, or the errno value.
int renameFile(const std::string& from, const std::string& to);
// Removes a file (not a directory). 0, or the errno value (ENOENT when there is none).
int removeFile(const std::string& path);

// For the commands that act on a user's files (resolve, undo): each returns 0 or the errno
// value and never replaces a name that exists.
// Renames from to to, refused with EEXIST when to exists (also on a file system without an
// atomic no-replace rename: there through a hard link and an unlink).
int renameNoReplace(const std::string& from, const std::string& to);
int makeHardLink(const std::string& existing, const std::string& link);
int makeSymbolicLink(const std::string& target, const std::string& link);
// Makes a directory with mode (under the umask); EEXIST when the name is taken.
int makeDirectory(const std::string& path, unsigned mode);
// Removes a directory only when it is empty (ENOTEMPTY or EEXIST else).
int removeEmptyDirectory(const std::string& path);
// Creates path (never there before) with text in it, synced. A failed write removes it again.
int createNewFile(const std::string& path, const std::string& text);
// Copies the regular file from (no link) to to (never there before, in the same way): its
// bytes, permission bits, modification time and, where the user may give it, its owner; synced
// before it returns. A failed copy (a full disk) removes to again.
int copyFileNew(const std::string& from, const std::string& to);
// Sets a file's permission bits and modification time (for a copy made as the original).
int setModeAndTime(const std::string& path, unsigned mode, std::int64_t mtimeNs);
// The absolute path with every link, "." and ".." resolved; ENOENT and so on when it does not
// name something.
int resolvedPath(const std::string& path, std::string& resolved);
// The user the process runs as.
unsigned userId();
// Whether a directory has the sticky bit.
bool isSticky(const FileStatus& status);
// Whether this user may make and remove names in dir now: 0, or the errno value (EACCES, EROFS).
int mayWriteIn(const std::string& dir);

// A file that one writer appends records to and syncs, and reads back: the index run's
// journal. Only a regular file that is not a symbolic link opens (follow the links that may
// be followed first), so that it never writes into a device or a FIFO.
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() { close(); }

    // Opens name for reading and appending, creating it when absent (the umask's permissions;
    // its directory is synced so that the new name lasts). False with the errno value in
    // error(): ELOOP for a symbolic link, 0 for anything else that is not a regular file.
    bool open(const std::string& name);
    std::uint64_t size() const { return size_; }
    // Reads up to bytes at offset: how many arrived, or -1 on a read error.
    long long readAt(void* dst, std::uint64_t bytes, std::uint64_t offset);
    // Cuts the file to bytes; appends go on from there.
    bool truncate(std::uint64_t bytes);
    // Appends the bytes whole, or cuts back what a failed write left and returns false.
    bool append(const void* data, std::size_t bytes);
    // The appended bytes on the disk.
    bool sync();
    void close();
    int error() const { return error_; }

private:
    std::intptr_t handle_ = -1;
    std::uint64_t size_ = 0;
    int error_ = 0;
};

// Removes what an AtomicFile for target left when its run was killed: names of the
// temporaries it makes whose lock no live writer holds and that begin with magic (when it is
// not empty; the header the writer puts first) or are empty (killed before the first write). Returns the reason when the directory could
// not be searched ("" otherwise, also when nothing was left); removed counts what went.
std::string removeLeftTemporaries(const std::string& target, const std::string& magic, int* removed = nullptr);
// The same for temporaries that begin with any of magics (none of them empty), in one listing.
std::string removeLeftTemporaries(const std::string& target, const std::vector<std::string>& magics,
                                  int* removed = nullptr);

// Loads the shared library soname (kept loaded for the rest of the run) and returns it, or null
// with the loader's reason; symbol() finds a function in it (null when it has none).
void* loadLibrary(const char* soname, std::string& error);
void* librarySymbol(void* library, const char* name);

}  // namespace platform
