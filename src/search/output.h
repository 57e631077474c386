#pragma once
// Result lines on a stream: paths escaped so that lines split on tabs, and a buffer that tells
// a reader that went away (a closed pipe) from a failed write.

#include <cstdio>
#include <string>
#include <string_view>

namespace search {

// Appends path with its backslashes, tabs, CRs and LFs written as \\, \t, \r, \n.
void appendEscaped(std::string& out, std::string_view path);

class Output {
public:
    // A null stream keeps everything in text() (a server answers with it).
    explicit Output(std::FILE* stream) : stream_(stream) {}
    // Append to this, then call flushIfFull(); both keep working after a failure.
    std::string& text() { return text_; }
    // Writes the buffer once it holds enough; false once a write failed.
    bool flushIfFull() { return !stream_ || text_.size() < kFlushBytes || flush(); }
    // Writes everything held and flushes the stream; false once a write failed.
    bool flush();
    // Appends a block of text as text() does and flushes as flushIfFull() does, a large block
    // written as it is rather than copied.
    bool put(const std::string& block);
    bool failed() const { return error_ != 0; }
    // The reader closed its end: the command ends quietly.
    bool readerGone() const;
    int error() const { return error_; }

private:
    static constexpr size_t kFlushBytes = 1 << 16;
    std::FILE* stream_;
    std::string text_;
    int error_ = 0;
};

}  // namespace search
