#include "serve/generations.h"

namespace serve {

bool Generations::sameFile(const platform::FileStatus& a, const platform::FileStatus& b) const
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtimeNs == b.mtimeNs;
}

bool Generations::map(const platform::FileStatus& status, std::uint64_t number, std::shared_ptr<const Generation>& out,
                      std::string& error)
{
    auto next = std::make_shared<Generation>();
    next->number = number;
    next->status = status;
    if (!next->index.open(path_, error) || !next->index.verify(error)) return false;
    if (next->index.count() > UINT32_MAX) {
        error = "more entries than a server can show (at most 4294967295)";
        return false;
    }
    out = std::move(next);
    return true;
}

bool Generations::open(std::string& error)
{
    platform::FileStatus status;
    if (const int e = platform::fileStatus(path_, status)) {
        error = platform::errorText(e);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return map(status, 1, current_, error);
}

std::shared_ptr<const Generation> Generations::current()
{
    // The look at the file is under the lock: a request that looked before a replacement and
    // came to the lock after one that mapped the new file would map it again as a generation
    // of the old file's status.
    std::lock_guard<std::mutex> lock(mutex_);
    platform::FileStatus status;
    const int e = platform::fileStatus(path_, status);
    // A file that is gone for a moment (between a removal and a rename) keeps the last one.
    if (e || status.type != platform::FileType::Regular || sameFile(status, current_->status)) return current_;
    // The mapped file itself made shorter: its own pages past the new end are gone.
    if (status.device == current_->status.device && status.inode == current_->status.inode &&
        status.size < current_->status.size) {
        cutShort_ = true;
        problem_ = "the index was cut short in place by another program";
        return current_;
    }
    if (hasRefused_ && sameFile(status, refused_)) return current_;
    std::shared_ptr<const Generation> next;
    std::string error;
    if (!map(status, current_->number + 1, next, error)) {
        refused_ = status;
        hasRefused_ = true;
        problem_ = error;
        return current_;
    }
    hasRefused_ = false;
    cutShort_ = false;
    problem_.clear();
    current_ = std::move(next);
    return current_;
}

bool Generations::cutShort() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cutShort_;
}

std::string Generations::problem() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

}  // namespace serve
