#pragma once
// The index a server answers from, taken again when another file is put in its place (index
// renames a new file over it): each request takes the current generation, which stays mapped
// as long as any request holds it, and the next request after a change maps the new file
// with the generation number one higher. Requests never see a mixture: each answer comes
// from the one generation it took.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "collection/index_file.h"
#include "platform/files.h"

namespace serve {

struct Generation {
    std::uint64_t number = 0;
    collection::IndexFile index;
    platform::FileStatus status;   // of the file when it was mapped
};

class Generations {
public:
    explicit Generations(std::string path) : path_(std::move(path)) {}

    // Maps the index and checks it whole; false with the reason.
    bool open(std::string& error);
    // The generation to answer a request from: the file is looked at (one stat) and mapped
    // again when it is another one. A new file that cannot be read or fails its check leaves
    // the last good generation in place (tried again once the file changes), with its reason
    // in problem().
    std::shared_ptr<const Generation> current();
    std::string problem() const;
    // Whether the file of the current generation was cut short in place (truncated, not
    // replaced): its mapping has no bytes behind its end any more, and reading them would end
    // the process. Until another file is put in its place, nothing of it may be read.
    bool cutShort() const;
    const std::string& path() const { return path_; }

private:
    bool sameFile(const platform::FileStatus& a, const platform::FileStatus& b) const;
    bool map(const platform::FileStatus& status, std::uint64_t number, std::shared_ptr<const Generation>& out,
             std::string& error);

    std::string path_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Generation> current_;
    platform::FileStatus refused_;   // the last file that failed, not tried again
    bool hasRefused_ = false;
    bool cutShort_ = false;
    std::string problem_;
};

}  // namespace serve
