// The built program, run as a user runs it: in a working directory of its own, standard
// input not a terminal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "support/bmp_writer.h"
#include "support/program_run.h"
#include "support/run_capture.h"

namespace {

struct ProgramRun {
    int status;
    std::string out, err, file;
};

ProgramRun runCedd(const TempDir& work, const std::string& args)
{
    const Finished f = runShell(work.path, "'" CEDD_PROGRAM "' " + args + " >out.txt 2>err.txt");
    return {f.status, readText(work.file("out.txt")), readText(work.file("err.txt")), readText(work.file("ReviDIZI.txt"))};
}

// The descriptor file without its time line, and the console without the device report.
std::string linesOf(const std::string& file)
{
    const auto at = file.find("\n\n\ntime=");
    return at == std::string::npos ? file : file.substr(0, at);
}
std::string withoutDeviceReport(const std::string& out)
{
    if (out.rfind("cudaGetDeviceCount returned ", 0) != 0) return out;
    const auto first = out.find('\n');
    const auto second = first == std::string::npos ? first : out.find('\n', first + 1);
    return second == std::string::npos ? out : out.substr(second + 1);
}
// text is head, a number of seconds as the program prints them, then a line end.
bool isTimeLine(const std::string& text, const std::string& head)
{
    if (text.size() < head.size() + 2 || text.compare(0, head.size(), head) != 0 || text.back() != '\n') return false;
    const std::string seconds = text.substr(head.size(), text.size() - head.size() - 1);
    char* end = nullptr;
    std::strtod(seconds.c_str(), &end);
    return !seconds.empty() && end == seconds.c_str() + seconds.size() && seconds.find(' ') == std::string::npos;
}
bool isDescriptorLine(const std::string& line)
{
    if (line.size() < 149 || line.compare(144, 4, " -> ") != 0) return false;
    for (int i = 0; i < 144; ++i)
        if (line[i] < '0' || line[i] > '7') return false;
    return true;
}

TEST(Program, SamplesMatchTheRegressionFile)
{
    const TempDir work;
    const ProgramRun r = runCedd(work, "'" CEDD_SAMPLES "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(isTimeLine(withoutDeviceReport(r.out),
                           "\nTarget directory is " CEDD_SAMPLES "\n\nExtracting CEDD deskriptors for 3 images.\n\ntime="))
        << r.out;
    const std::string lines = linesOf(r.file);
    std::size_t count = 0;
    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1, ++count)
        EXPECT_TRUE(isDescriptorLine(lines.substr(at, end - at))) << lines.substr(at, end - at);
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(isTimeLine(r.file.substr(lines.size()), "\n\n\ntime="));
    EXPECT_EQ(lines, readText(CEDD_REGRESSION));
}

TEST(Program, HelpAndVersionAloneAnswerWithoutTouchingAnything)
{
    const TempDir work;
    writeFile(work.file("ReviDIZI.txt"), {'k', 'e', 'p', 't', '\n'});
    mkdir(work.file("-h").c_str(), 0755);
    const struct { std::string args, outStart; int status; std::string err = ""; } kCases[] = {
        {"--help", "Usage: cedd [DIRECTORY]\n", 0},
        {"-h", "Usage: cedd [DIRECTORY]\n", 0},
        {"--version", "cedd " CEDD_VERSION "\n", 0},
        // Not alone, or not exactly the option: the usual command line.
        {"-h extra", "\nToo many input arguments\n", 255},
        {"./-h", "\nTarget directory is ./-h\n\n", 255},
        {"--HELP", "\nTarget directory is --HELP\n\n", 255, "--HELP: No such file or directory\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        const ProgramRun r = runCedd(work, c.args);
        EXPECT_EQ(r.status, c.status);
        const std::string out = c.status == 0 ? r.out : withoutDeviceReport(r.out);
        EXPECT_EQ(out.substr(0, c.outStart.size()), c.outStart);
        if (c.args == "--version") {
            EXPECT_EQ(r.out, c.outStart);
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.file, "kept\n");
    }
    // Help that cannot be written is no success.
    ProgramLaunch full;
    full.program = CEDD_PROGRAM;
    full.args = {"--help"};
    full.outTo = "/dev/full";
    EXPECT_EQ(runProgram(full).status, 255);
}

std::string levelsWith(std::initializer_list<std::pair<int, char>> bins)
{
    std::string levels(144, '0');
    for (const auto& [bin, level] : bins) levels[bin] = level;
    return levels;
}

TEST(Program, DescriptorsOfSelfMadeImages)
{
    // Worked out by hand: a uniform image has one colour bin in the no-edge group holding the
    // whole histogram (level 7). Black: colour bin 2; white: 0; grey: 1; red: ten-bin 3 with S/V
    // weight 1, colour bin 4; green (hue 119): 13; blue (hue 239): 19.
    // The edge image is white above row 41 and black below: 800 white blocks (0.5, level 7),
    // 760 black (0.475, level 7), and one row of 40 grey (mean 127) horizontal-edge blocks in
    // bin 48 + 1, 40 / 1600 = 0.025, level 4 of the horizontal group.
    const TempDir images, work;
    const auto uniform = [](Bgr c) { return [c](unsigned, unsigned) { return c; }; };
    writeFile(images.file("black.bmp"), makeBmp(80, 80, uniform({0, 0, 0})));
    writeFile(images.file("blue.bmp"), makeBmp(160, 240, uniform({255, 0, 0})));
    writeFile(images.file("edge.bmp"), makeBmp(80, 80, [](unsigned, unsigned y) {
                  return y <= 40 ? Bgr{255, 255, 255} : Bgr{0, 0, 0};
              }));
    writeFile(images.file("green.bmp"), makeBmp(81, 170, uniform({0, 255, 0})));
    writeFile(images.file("grey.bmp"), makeBmp(100, 100, uniform({128, 128, 128})));
    writeFile(images.file("red.bmp"), makeBmp(320, 80, uniform({0, 0, 255})));
    writeFile(images.file("white.bmp"), makeBmp(83, 83, uniform({255, 255, 255})));
    const ProgramRun r = runCedd(work, "'" + images.path + "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(linesOf(r.file), levelsWith({{2, '7'}}) + " -> black.bmp\n" +
                                   levelsWith({{19, '7'}}) + " -> blue.bmp\n" +
                                   levelsWith({{0, '7'}, {2, '7'}, {49, '4'}}) + " -> edge.bmp\n" +
                                   levelsWith({{13, '7'}}) + " -> green.bmp\n" +
                                   levelsWith({{1, '7'}}) + " -> grey.bmp\n" +
                                   levelsWith({{4, '7'}}) + " -> red.bmp\n" +
                                   levelsWith({{0, '7'}}) + " -> white.bmp\n");
}

TEST(Program, ConsoleAndExitStatusOfFailedStarts)
{
    const TempDir work;
    const struct { std::string args, out; int status; } kCases[] = {
        {"a b", "\nToo many input arguments\n", 255},
        {std::string(258, 'x'), "\nDirectory path is too long.\n", 255},
        {"missing", "\nTarget directory is missing\n\n", 255},
        {"", "\nTarget directory is the application's directory.\n\nInvalid files\n", 255},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args.substr(0, 20));
        const ProgramRun r = runCedd(work, c.args);
        EXPECT_EQ(withoutDeviceReport(r.out), c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

// An empty directory argument makes every image path separator + name, a path from the root:
// the images looked for are the root's too, never the working directory's, which would then
// all be reported unreadable.
TEST(Program, AnEmptyDirectoryArgumentSearchesWhereItsPathsLead)
{
    const TempDir work;
    writeFile(work.file("here.bmp"), makeBmp(80, 80, [](unsigned, unsigned) { return Bgr{30, 200, 10}; }));
    const ProgramRun r = runCedd(work, "''");
    EXPECT_EQ(r.err.find("here.bmp"), std::string::npos) << r.err;
    EXPECT_EQ(r.file.find("here.bmp"), std::string::npos) << r.file;
}

}  // namespace
