#pragma once
// What the programs need from the operating system, behind one interface: src/platform/posix/
// and src/platform/windows/ implement it, and nothing above this folder asks which one runs.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// First thing at start-up, before anything is opened: puts the null device on any closed
// standard stream (so no file of the run can become the console), makes a closed pipe or a
// file size limit show as a failed write instead of ending the process, and bounds what the
// allocator reserves per thread. A closed standard output gets the null device either to take
// every write (Discard: cedd's console is a report) or open for reading only, so that every
// write fails as on the closed descriptor (Fail: cedd-search's results are what it is run for).
enum class ClosedOutput { Discard, Fail };
void prepareProcess(ClosedOutput closedOutput = ClosedOutput::Discard);

// Standard output as a stream that keeps in *error why its first failed write failed (the
// errno value; 0 while every write succeeded), which stdio does not: a program can then say
// why its output was lost. Null when it cannot be made.
std::FILE* openWatchedOutput(int* error);

// The platform's own directory search for "*.bmp" in dir (the working directory when dir is
// empty): POSIX returns every entry but "." and "..", Windows the entries FindFirstFileA
// matches with "dir\*.bmp" (8.3 aliases included), so the caller still matches the names.
// False with the system's reason when dir cannot be searched.
bool searchImages(const std::string& dir, std::vector<std::string>& names, std::string& reason);

// Puts image names in the platform's fixed order, the same on every file system: POSIX byte
// order; Windows the order NTFS lists them in (ordinal comparison after upper-casing).
void sortImageNames(std::vector<std::string>& names);

// Between a directory argument and a file name in an image path.
extern const char* const kPathSeparator;

// Waits for one key press, only when a person can see the prompt and answer it: input and
// output are a terminal and the process is in its foreground. The terminal is left as it was,
// also when the wait is interrupted by a signal.
void consoleKeyWait();

// A text file of complete lines, written by one run at a time.
class LineFile {
public:
    enum class Open { Ok, Failed, Busy };

    // Opens (or creates) name for writing without emptying it, refuses anything but a regular
    // file and takes an exclusive lock, held until close(): Busy when another run holds it.
    Open open(const char* name);
    // Empties the file, once the run is sure to proceed.
    bool truncate();
    // Appends text, which ends with a line end. When the write fails the file is cut back to
    // the end of the last complete write, so it never ends inside a line.
    bool write(const std::string& text);
    void close();
    // Why the last call failed (the system's text, or a fixed one).
    const std::string& reason() const { return reason_; }
    ~LineFile() { close(); }

private:
    std::intptr_t handle_ = -1;
    std::uint64_t size_ = 0;   // bytes of complete lines in the file
    std::string reason_;
};

// A file read at any offset, as images are. Only a regular file opens, so that a FIFO or a
// device named like an image can neither stall the run nor feed it.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // False when name cannot be opened (error() is the system's error as an errno value,
    // EISDIR for a directory) or is not a regular file (error() is 0; a socket too, which
    // the system would report as a missing device).
    bool open(const std::string& name);
    std::uint64_t size() const { return size_; }
    // The file's modification time in nanoseconds since 1970 (0 where the system does not say).
    std::int64_t mtimeNs() const { return mtimeNs_; }
    // Reads up to bytes at offset: how many arrived (fewer only at the end of the file), or -1
    // on a read error, with the errno value in error(). An interrupted read is carried on.
    long long readAt(void* dst, std::uint64_t bytes, std::uint64_t offset);
    // The same from where the last read() ended (the start of the file at first), for a
    // decoder that reads its stream in order.
    long long read(void* dst, std::uint64_t bytes)
    {
        const long long got = readAt(dst, bytes, position_);
        if (got > 0) position_ += std::uint64_t(got);
        return got;
    }
    int error() const { return error_; }

private:
    std::intptr_t handle_ = -1;
    std::uint64_t size_ = 0, position_ = 0;
    std::int64_t mtimeNs_ = 0;
    int error_ = 0;
};

// Threads for the run's workers: small stacks, and a thread that cannot start is not an
// error: start() says how many did, and the caller carries on with those (or none).
class ThreadGroup {
public:
    static constexpr std::size_t kStackBytes = std::size_t(1) << 20;

    // Starts up to count more threads, each running body(index) with index counted from the
    // group's first thread; returns how many started. Never throws.
    int start(int count, const std::function<void(int)>& body, std::size_t stackBytes = kStackBytes);
    // Waits for every thread of the group to end.
    void join();
    int size() const { return int(threads_.size()); }
    // Whether the body of a thread of the group ran out of memory. No exception leaves a
    // thread (one that did would end the process): std::bad_alloc ends that body and is kept
    // here, for the caller to take the thread's unfinished work as its own shortage.
    bool ranShort() const { return shortOfMemory_.load(); }
    ~ThreadGroup() { join(); }

private:
    std::vector<std::uintptr_t> threads_;
    std::atomic<bool> shortOfMemory_{false};
};

// SIGINT and SIGTERM (Ctrl-C and Ctrl-Break on Windows). With stop, the first of them stores
// the exit status it calls for (128 + the signal: 130, 143) there, for the run to stop itself;
// any later one ends the process. A signal that ends the process calls erase first (null, or
// a function safe in a signal handler that wipes what the program drew on the terminal).
void handleStopSignals(std::atomic<int>* stop, void (*erase)());
// Writes bytes to standard error at once, with nothing between: safe in a signal handler.
void writeErrorNow(const char* text, std::size_t bytes);

// Runs body on a new thread with a stack of stackBytes and waits for it to end: the main
// thread's stack is whatever the user's limit makes it (ulimit -s 16 leaves too little for
// the dynamic loader, let alone a decoder). When no thread can start, body runs on the calling
// thread if its stack may grow to at least fallbackBytes; otherwise nothing runs and false is
// returned, for the caller to report.
bool runWithStack(std::size_t stackBytes, std::size_t fallbackBytes, const std::function<void()>& body);

// For a range of a read-only file mapping that the process has read and will not read again
// soon: lets go of its pages now (they stay cached; a later read maps them again), so that
// threads that scan a large mapping share the work that unmapping it all at the end would do
// alone. Never use it on memory that is not such a mapping: anonymous memory would be lost.
void releaseMappedPages(const void* begin, std::size_t bytes);

// A new file in dir for the run's own scratch data, open for reading and writing and already
// removed from dir, so that nothing is left behind however the run ends. Null when it cannot
// be made, with the errno value in error. An empty dir is the system's temporary directory.
std::FILE* openScratchFile(const std::string& dir, int& error);
// Reads up to bytes at offset of such a file, written and flushed before, from any thread at
// once (the stream's own position and buffer are left alone): how many arrived, or -1 with the
// errno value in error.
long long readScratchAt(std::FILE* file, void* dst, std::uint64_t bytes, std::uint64_t offset, int& error);

// Bytes in memory as a file that can be opened by name, for a reader that takes only names
// (the decoders): anonymous, never on a disk, gone when released.
class MemoryFile {
public:
    MemoryFile() = default;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { release(); }
    // Copies the bytes in: 0, or the errno value.
    int hold(const void* bytes, std::size_t size);
    // Its name while held.
    const std::string& path() const { return path_; }
    void release();

private:
    std::intptr_t handle_ = -1;
    std::string path_;
};

// A stream whose writes collect in memory: *text (malloc'd, the caller frees it) and *bytes
// are set at each fflush and at fclose. Null when it cannot be made.
std::FILE* openMemoryStream(char** text, std::size_t* bytes);

// The number of cores the program may run on (its CPU affinity), at least 1.
int usableCores();

// How many more files the process may open at once: its descriptor limit less those open.
int spareDescriptors();

// The longest path, in bytes, that the system's file functions take (PATH_MAX less its NUL).
std::size_t pathLimit();

// True for failures that are the machine's, not a file's: out of descriptors or memory.
bool isResourceShortage(int error);

// Whether standard error is a terminal, and whether the process is in that terminal's
// foreground process group (only then is an updating line there seen by the person waiting).
struct ErrorConsole {
    bool terminal, foreground;
};
ErrorConsole errorConsole();
// The width of standard error's terminal in columns; 0 when it is none or does not say.
std::size_t errorConsoleColumns();

}  // namespace platform

namespace platform {

// The working directory as the system reports it (never $PWD); false when it cannot say
// (removed, or a part of it not readable), with the system's reason.
bool workingDirectory(std::string& path, std::string& reason);

// The width of standard output's terminal in columns; 0 when it is none or does not say.
std::size_t outputConsoleColumns();

// From now on a bus error (a mapped file cut short by another program) writes message to
// standard error and ends the process with status, instead of a crash.
void exitOnBusError(const char* message, int status);


// bytes from the operating system's source of random numbers, for secrets (a server's
// token); false with the system's reason when it cannot give them.
bool randomBytes(void* out, std::size_t bytes, std::string& reason);

// Large buffers go straight back to the system when freed, so that a bound on the heap (as
// --memory is) stays a bound on what the process holds.
void returnLargeBuffers();

}  // namespace platform

namespace platform {

// The socket of this process that a server accepted on localPort from remoteAddress (numeric,
// as getnameinfo gives it) and remotePort, or -1 when there is none.
int acceptedSocket(int localPort, const std::string& remoteAddress, int remotePort);

// Whether the other end of a connected socket has closed it or is gone: nothing more will
// come, so an answer being prepared for it will not be read.
bool peerGone(int socket);

}  // namespace platform
