/*
 * Runs LineReader over small texts held in a temporary file and compares three things with a
 * table: the lines handed out, the result that ended the reading, and the line number reached.
 * readAll does the reading and returns them in a Read; the test walks the table.
 */
#include "collection/line_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using collection::LineReader;

namespace {

struct Read {
    std::vector<std::string> lines;
    LineReader::Result end;
    std::uint64_t number;
};

Read readAll(const std::string& text, std::size_t maxLine)
{
    std::FILE* in = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), in);
    // A stream open for update needs a positioning call between writing and reading; this one also
    // puts the reader at the first byte.
    std::rewind(in);
    LineReader reader(in, maxLine);
    Read r;
    std::string line;
    while ((r.end = reader.next(line)) == LineReader::Result::Line) r.lines.push_back(line);
    // A refused line is counted though it is not handed out, while the end adds nothing:
    // "abc\nabcd\nx\n" with limit 3 gives one line and number 2.
    r.number = reader.lineNumber();
    std::fclose(in);
    return r;
}

}  // namespace

TEST(LineReader, TakesLinesUpToTheLimitAndRefusesTheFirstBeyond)
{
    using R = LineReader::Result;
    const std::string block(70000, 'b');   // across the reader's 64 KiB blocks
    const struct {
        const char* what;
        std::string text;
        std::size_t maxLine;
        std::vector<std::string> lines;
        R end;
        std::uint64_t number;
    } kCases[] = {
        {"LF, CR LF, empty lines", "a\r\n\nbc\n", 10, {"a", "", "bc"}, R::End, 3},
        {"a last line without LF", "a\nbc", 10, {"a", "bc"}, R::End, 2},
        {"nothing", "", 10, {}, R::End, 0},
        {"exactly the limit, its CR not counted", "abc\r\nxyz", 3, {"abc", "xyz"}, R::End, 2},
        {"one over the limit", "abc\nabcd\nx\n", 3, {"abc"}, R::TooLong, 2},
        {"one over, last line", "abc\nabcd", 3, {"abc"}, R::TooLong, 2},
        {"a CR that is not before the LF counts", "ab\rc\n", 3, {}, R::TooLong, 1},
        {"a line across blocks", "x\n" + block + "\ny", 70000, {"x", block, "y"}, R::End, 3},
        {"no line end at all", block, 4095, {}, R::TooLong, 1},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        const Read r = readAll(k.text, k.maxLine);
        EXPECT_EQ(r.lines, k.lines);
        EXPECT_EQ(r.end, k.end);
        EXPECT_EQ(r.number, k.number);
    }
}
