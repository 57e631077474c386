/*
 * Answers a request for a scaled picture from the first source that has it: memory, a file on
 * disk, or a fresh render. One key text ties these together: it indexes the maps, its hash names
 * the file and is the ETag, and the file repeats it in full. One mutex guards the maps, the use
 * list and the counters, and is not held during disk reads and renders. Requests for a key already
 * being made wait for that result.
 */
#include "serve/thumbnail_cache.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"

namespace serve {

namespace {

// Part of every key: a change to how pictures are made changes every name and ETag.
constexpr const char* kKeyVersion = "thumbnail 1";
// A kept picture's bytes beside its JPEG: its key, its place in the lists.
constexpr std::uint64_t kKeptOverhead = 256;

// The file: the marker, the key's length and the key, width, height, the JPEG's length and the
// JPEG, then the XXH3-128 of all before it. Numbers little-endian.
constexpr char kMarker[] = "cedd-search thumbnail\n";
constexpr std::size_t kMarkerBytes = sizeof kMarker - 1;
constexpr std::uint64_t kMostFileBytes = std::uint64_t(64) << 20;

// The path comes last because it alone may hold a line end; the fields before it are numbers, so
// two different requests cannot give the same text. Side 256, size 1000 and time 5 for /a.jpg give
// the version, 256, 1000, 5 and /a.jpg on five lines.
std::string keyOf(const PictureExpectation& e, int longSide)
{
    return std::string(kKeyVersion) + "\n" + std::to_string(longSide) + "\n" + std::to_string(e.size) + "\n" +
           std::to_string(e.mtimeNs) + "\n" + e.path;
}

// The canonical form fixes the byte order of the hash, so names and checksums do not depend on the
// machine.
void checksum(const void* data, std::size_t bytes, unsigned char (&out)[16])
{
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(data, bytes));
    std::memcpy(out, canonical.digest, sizeof out);
}

std::string hexOf(const std::string& key)
{
    unsigned char hash[16];
    checksum(key.data(), key.size(), hash);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : hash) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// Lowest byte first, whatever the machine's own order: 300 in 4 bytes is 2C 01 00 00.
void put(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xFF);
}

// Reverses put and moves the caller's pointer past the number. It does not know where the data
// ends: the caller checks the length first.
std::uint64_t take(const unsigned char*& p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t(p[i]) << (8 * i);
    p += bytes;
    return value;
}

}  // namespace

// One picture being made. Maker and waiters share it by shared_ptr, so it outlives its removal
// from flights_; its fields are used under mutex_.
struct ThumbnailCache::Flight {
    bool done = false;
    PictureResult result;
};

ThumbnailCache::ThumbnailCache(std::uint64_t memoryBudget, std::string diskDir)
    : budget_(memoryBudget), dir_(std::move(diskDir))
{
    if (dir_.empty()) return;
    // One that cannot be made shows as writes that fail, and no picture is lost for it.
    platform::makeDirectory(dir_, 0700);
    // What a server killed while it wrote a picture left: temporaries of this program's files
    // (their first bytes say so) that no writer holds.
    std::vector<platform::DirectoryEntry> entries;
    if (platform::listDirectory(dir_, entries) != 0) return;
    std::set<std::string> targets;
    const std::string suffix = ".thumb";
    for (const platform::DirectoryEntry& entry : entries) {
        const std::size_t at = entry.name.find(platform::kTemporaryMarker);
        if (at != std::string::npos && at > suffix.size() && entry.name.compare(at - suffix.size(), suffix.size(), suffix) == 0)
            targets.insert(entry.name.substr(0, at));
    }
    for (const std::string& target : targets)
        platform::removeLeftTemporaries(dir_ + platform::kPathSeparator + target, std::string(kMarker, kMarkerBytes));
}

ThumbnailCache::~ThumbnailCache() = default;

std::string ThumbnailCache::etagOf(const PictureExpectation& expected, int longSide)
{
    // The same clamp as in get(), so sides of 5000 and 2048 give one ETag.
    return hexOf(keyOf(expected, std::clamp(longSide, 1, kLargeSide)));
}

PictureResult ThumbnailCache::get(const PictureExpectation& expected, int longSide, std::uint64_t memory,
                                  std::uint64_t maxPixels, std::string& etag)
{
    const int side = std::clamp(longSide, 1, kLargeSide);
    const std::string key = keyOf(expected, side);
    etag = hexOf(key);
    PictureResult result;
    if (!stillAsIndexed(expected, result)) return result;

    std::shared_ptr<Flight> flight;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto k = kept_.find(key);
        if (k != kept_.end()) {
            uses_.splice(uses_.begin(), uses_, k->second.use);
            // A second owner of the bytes: once the lock is released another thread may evict the
            // entry, and the long copy below still has its string.
            const std::shared_ptr<const std::string> jpeg = k->second.jpeg;
            result.width = k->second.width;
            result.height = k->second.height;
            lock.unlock();
            result.status = PictureStatus::Ok;
            result.jpeg = *jpeg;
            return result;
        }
        const auto f = flights_.find(key);
        if (f != flights_.end()) {
            // Another request is making it: its result is this one's too.
            flight = f->second;
            // All flights share this condition variable, so a wake may be for another key; the
            // predicate sends such a waiter back to sleep.
            landed_.wait(lock, [&] { return flight->done; });
            return flight->result;
        }
        flight = std::make_shared<Flight>();
        flights_.emplace(key, flight);
    }

    // Runs without mutex_, which writeDisk takes itself when a write fails. Running out of memory
    // here becomes an ordinary failed result, so the flight still lands and its waiters wake.
    try {
        const std::string name = dir_.empty() ? "" : dir_ + platform::kPathSeparator + etag + ".thumb";
        if (name.empty() || !readDisk(key, name, result)) {
            result = renderPicture(expected, side, memory, maxPixels);
            if (result.status == PictureStatus::Ok && !name.empty()) writeDisk(key, name, result);
        }
    } catch (const std::bad_alloc&) {
        result = PictureResult{};
        result.reason = "out of memory";
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Keeping the picture and erasing the flight under one lock leaves no moment when a kept
        // key is in neither map and a second request would make it again.
        if (result.status == PictureStatus::Ok) keep(key, result);
        flight->result = result;
        flight->done = true;
        flights_.erase(key);
    }
    landed_.notify_all();
    return result;
}

// Called with mutex_ held, for a key not yet in kept_: get() starts a flight only when the key is
// in neither map.
void ThumbnailCache::keep(const std::string& key, const PictureResult& result)
{
    const std::uint64_t bytes = result.jpeg.size() + key.size() + kKeptOverhead;
    // A picture larger than the whole budget would push out all the others and then itself.
    if (bytes > budget_) return;
    uses_.push_front(key);
    Kept& k = kept_[key];
    k.jpeg = std::make_shared<const std::string>(result.jpeg);
    k.width = result.width;
    k.height = result.height;
    k.bytes = bytes;
    k.use = uses_.begin();
    bytes_ += bytes;
    // The new entry is at the front and fits by itself, so it stays. With a budget of 1000, adding
    // 500 to a kept 600 makes 1100: the 600 goes.
    while (bytes_ > budget_) {
        const auto last = kept_.find(uses_.back());
        bytes_ -= last->second.bytes;
        kept_.erase(last);
        uses_.pop_back();
    }
}

bool ThumbnailCache::readDisk(const std::string& key, const std::string& name, PictureResult& result) const
{
    platform::InputFile file;
    if (!file.open(name) || file.size() > kMostFileBytes) return false;
    std::vector<unsigned char> bytes(file.size());
    if (file.readAt(bytes.data(), bytes.size(), 0) != static_cast<long long>(bytes.size())) return false;
    // Marker, key length, key, width, height, JPEG length; the checksum last.
    const std::size_t fixed = kMarkerBytes + 4 + 4 + 4 + 8 + 16;
    // The reads below rely on this length test: it puts the fixed fields and a key of the expected
    // length inside the buffer, and keeps the subtraction for the JPEG's length from wrapping.
    if (bytes.size() < fixed + key.size() || std::memcmp(bytes.data(), kMarker, kMarkerBytes) != 0) return false;
    const unsigned char* p = bytes.data() + kMarkerBytes;
    if (take(p, 4) != key.size() || std::memcmp(p, key.data(), key.size()) != 0) return false;
    p += key.size();
    // Each declarator is complete before the next starts, so the three reads follow the file's
    // order.
    const std::uint64_t width = take(p, 4), height = take(p, 4), jpegBytes = take(p, 8);
    if (jpegBytes != bytes.size() - fixed - key.size() || width == 0 || height == 0 || width > kLargeSide ||
        height > kLargeSide)
        return false;
    unsigned char sum[16];
    checksum(bytes.data(), bytes.size() - 16, sum);
    if (std::memcmp(sum, bytes.data() + bytes.size() - 16, 16) != 0) return false;
    result.status = PictureStatus::Ok;
    result.jpeg.assign(reinterpret_cast<const char*>(p), jpegBytes);
    result.width = int(width);
    result.height = int(height);
    result.reason.clear();
    return true;
}

// Written whole under a temporary name and renamed over any old one; not synced to the
// directory: a picture lost to a crash is only made again, and a damaged one is refused.
void ThumbnailCache::writeDisk(const std::string& key, const std::string& name, const PictureResult& result)
{
    std::string bytes(kMarker, kMarkerBytes);
    put(bytes, key.size(), 4);
    bytes += key;
    put(bytes, std::uint64_t(result.width), 4);
    put(bytes, std::uint64_t(result.height), 4);
    put(bytes, result.jpeg.size(), 8);
    bytes += result.jpeg;
    unsigned char sum[16];
    checksum(bytes.data(), bytes.size(), sum);
    bytes.append(reinterpret_cast<const char*>(sum), sizeof sum);
    platform::AtomicFile file;
    std::string error;
    // Each step runs only if the one before it succeeded; a failure is counted, and the caller
    // still has its picture.
    if (file.create(name, error) && file.write(bytes.data(), bytes.size()) && file.finish(error) &&
        file.install(error, false))
        return;
    file.discard();
    const std::lock_guard<std::mutex> lock(mutex_);
    ++diskWritesFailed_;
}

std::uint64_t ThumbnailCache::bytes() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::size_t ThumbnailCache::pictures() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
}

std::uint64_t ThumbnailCache::diskWritesFailed() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return diskWritesFailed_;
}

}  // namespace serve
