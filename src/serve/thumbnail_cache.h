#pragma once
// The thumbnails and large views already made, in memory (least recently used first out, within
// a budget) and, when given a directory, on disk, so that a page scrolled back or a server
// started again does not decode its pictures again.
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "serve/thumbnail.h"

namespace serve {

class ThumbnailCache {
public:
    // memoryBudget: bytes the kept pictures may take. diskDir: "" none, else a directory (made
    // when missing) of files named by their key's hash, each checked against its key and its
    // checksum when read: one damaged or not of this program is made again and replaced. The
    // temporaries a killed writer left there are removed.
    ThumbnailCache(std::uint64_t memoryBudget, std::string diskDir);
    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;
    ~ThumbnailCache();

    // renderPicture's result for the same arguments, made once for a key (path, size, time,
    // long side) however many ask at once; etag receives the key's hash in hex, which names
    // those bytes. A kept picture is given only while the file's size and time are still the
    // entry's (they are looked at, the file is not read). Only pictures made are kept, not
    // failures. Thread-safe; prints nothing.
    PictureResult get(const PictureExpectation& expected, int longSide, std::uint64_t memory, std::uint64_t maxPixels,
                      std::string& etag);

    // The ETag get() gives for these arguments, without making or reading anything: for an
    // If-None-Match answered once stillAsIndexed() holds.
    static std::string etagOf(const PictureExpectation& expected, int longSide);

    std::uint64_t bytes() const;     // held in memory now, within the budget
    std::size_t pictures() const;    // kept in memory now
    std::uint64_t diskWritesFailed() const;

private:
    struct Kept {
        std::shared_ptr<const std::string> jpeg;
        int width = 0, height = 0;
        std::uint64_t bytes = 0;
        std::list<std::string>::iterator use;   // its place in uses_
    };
    struct Flight;

    bool readDisk(const std::string& key, const std::string& name, PictureResult& result) const;
    void writeDisk(const std::string& key, const std::string& name, const PictureResult& result);
    void keep(const std::string& key, const PictureResult& result);

    const std::uint64_t budget_;
    const std::string dir_;
    mutable std::mutex mutex_;
    std::condition_variable landed_;
    std::map<std::string, Kept> kept_;                        // by key
    std::list<std::string> uses_;                              // keys, most recently used first
    std::map<std::string, std::shared_ptr<Flight>> flights_;   // keys being made now
    std::uint64_t bytes_ = 0, diskWritesFailed_ = 0;
};

}  // namespace serve
