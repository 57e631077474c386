#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace collection {

// The lines of a text stream, read in blocks and each held only up to a limit: a list of a
// million paths costs its paths, and a stream without line ends (/dev/zero) is refused at the
// limit instead of growing until memory runs out and passing for a short list.
class LineReader {
public:
    enum class Result { Line, End, TooLong, Failed };

    // in stays the caller's to close; maxLine is the longest line taken, without its line end.
    LineReader(std::FILE* in, std::size_t maxLine) : in_(in), maxLine_(maxLine) {}

    // The next line without its LF and a CR before it. TooLong and Failed (error() is the
    // errno value) end the reading; End comes after the last line, which needs no LF.
    Result next(std::string& line);
    // The number of the line last returned, or of the one that was too long, from 1.
    std::uint64_t lineNumber() const { return number_; }
    int error() const { return error_; }

private:
    bool fill();

    std::FILE* in_;
    std::size_t maxLine_;
    char buffer_[1 << 16];
    std::size_t at_ = 0, filled_ = 0;
    std::uint64_t number_ = 0;
    int error_ = 0;
    bool ended_ = false;
};

}  // namespace collection
