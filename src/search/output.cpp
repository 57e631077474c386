#include "search/output.h"

#include <cerrno>

namespace search {

void appendEscaped(std::string& out, std::string_view path)
{
    for (const char c : path) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
}

bool Output::flush()
{
    if (!stream_) return true;
    if (error_ == 0 && !text_.empty()) {
        errno = 0;
        if (std::fwrite(text_.data(), 1, text_.size(), stream_) != text_.size()) error_ = errno ? errno : EIO;
    }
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
