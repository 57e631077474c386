/*
 * Cuts a stream into lines: next() takes bytes from the buffer up to an LF and calls fill() only
 * once the buffer is used up, so one line may be put together from several blocks.
 */
#include "collection/line_reader.h"

#include <cerrno>
#include <cstring>

namespace collection {

bool LineReader::fill()
{
    if (ended_) return false;
    errno = 0;
    filled_ = std::fread(buffer_, 1, sizeof buffer_, in_);
    at_ = 0;
    if (filled_ > 0) return true;
    ended_ = true;
    // next() tells a failure from the end by error_ alone, so an error that left errno at 0
    // becomes EIO.
    if (std::ferror(in_)) error_ = errno ? errno : EIO;
    return false;
}

LineReader::Result LineReader::next(std::string& line)
{
    line.clear();
    // After "a\n" the next call finds no byte and gives End; after "a\nb" it gives "b".
    bool any = false;
    for (;;) {
        if (at_ == filled_ && !fill()) {
            if (error_) return Result::Failed;
            if (!any) return Result::End;
            ++number_;
            break;   // a last line without its LF
        }
        any = true;
        const char* start = buffer_ + at_;
        const void* lf = std::memchr(start, '\n', filled_ - at_);
        const std::size_t take = lf ? std::size_t(static_cast<const char*>(lf) - start) : filled_ - at_;
        // One more than the limit may be a CR before the LF; anything beyond is too long.
        if (line.size() + take > maxLine_ + 1) {
            ++number_;
            ended_ = true;
            return Result::TooLong;
        }
        line.append(start, take);
        at_ += take;
        if (lf) {
            ++at_;
            ++number_;
            break;
        }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With a limit of 3, "abc\r\n" passes both checks, while "abcd\n" passes the one above and
    // stops here.
    if (line.size() > maxLine_) return ended_ = true, Result::TooLong;
    return Result::Line;
}

}  // namespace collection
