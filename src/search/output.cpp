/*
 * Escapes paths for tab-separated lines and gathers output text, which goes to a stream in large
 * pieces or, with a null stream, stays in memory. Held text leaves through flush(), while put()
 * can send a large block straight to the stream. The first failure stays in error_, after which
 * nothing more is written.
 */
#include "search/output.h"

#include <cerrno>

namespace search {

void appendEscaped(std::string& out, std::string_view path)
{
    // The stretches between the bytes to escape go in whole: most paths have none.
    size_t from = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        const char* escape = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : c == '\n' ? "\\n" : nullptr;
        if (!escape) continue;
        out.append(path.data() + from, i - from);
        out.append(escape, 2);
        from = i + 1;
    }
    out.append(path.data() + from, path.size() - from);
}

bool Output::flush()
{
    if (!stream_) return true;
    if (error_ == 0 && !text_.empty()) {
        errno = 0;
        if (std::fwrite(text_.data(), 1, text_.size(), stream_) != text_.size()) error_ = errno ? errno : EIO;
    }
    // Dropped after a failure too, so that a caller who carries on does not pile up text.
    text_.clear();
    if (error_ == 0) {
        errno = 0;
        if (std::fflush(stream_) != 0) error_ = errno ? errno : EIO;
    }
    return error_ == 0;
}

bool Output::put(const std::string& block)
{
    if (!stream_ || text_.size() + block.size() < kFlushBytes) {
        text_ += block;
        return error_ == 0;
    }
    // What is held goes out first, or the block would overtake it.
    if (!flush()) return false;
    errno = 0;
    if (std::fwrite(block.data(), 1, block.size(), stream_) != block.size()) error_ = errno ? errno : EIO;
    if (error_ == 0) {
        errno = 0;
        if (std::fflush(stream_) != 0) error_ = errno ? errno : EIO;
    }
    return error_ == 0;
}

bool Output::readerGone() const { return error_ == EPIPE; }

}  // namespace search
