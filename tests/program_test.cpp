// The built program, run as a user runs it: in a working directory of its own, standard
// input not a terminal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>

#include "support/bmp_writer.h"
#include "support/run_capture.h"

namespace {

struct ProgramRun {
    int status;
    std::string out, err, file;
};

ProgramRun runProgram(const TempDir& work, const std::string& args)
{
    const std::string command = "cd '" + work.path + "' && '" CEDD_PROGRAM "' " + args + " </dev/null >out.txt 2>err.txt";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1000, readText(work.file("out.txt")), readText(work.file("err.txt")),
            readText(work.file("ReviDIZI.txt"))};
}

// The descriptor file without its time line, and the console without the device report.
std::string linesOf(const std::string& file)
{
    const auto at = file.find("\n\n\ntime=");
    return at == std::string::npos ? file : file.substr(0, at);
}
std::string withoutDeviceReport(const std::string& out)
{
    return std::regex_replace(out, std::regex("^cudaGetDeviceCount returned [0-9]+\n->[^\n]*\n"), "");
}

TEST(Program, SamplesMatchTheRegressionFile)
{
    const TempDir work;
    const ProgramRun r = runProgram(work, "'" CEDD_SAMPLES "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(withoutDeviceReport(r.out),
                                 std::regex("\nTarget directory is " CEDD_SAMPLES "\n\nExtracting CEDD deskriptors for 3 "
                                            "images.\n\ntime=[0-9.e+-]+\n")))
        << r.out;
    const std::string lines = linesOf(r.file);
    EXPECT_TRUE(std::regex_match(lines, std::regex("([0-7]{144} -> [a-z]+\\.bmp\n){3}"))) << lines;
    EXPECT_TRUE(std::regex_match(r.file.substr(lines.size()), std::regex("\n\n\ntime=[0-9.e+-]+\n")));
    EXPECT_EQ(lines, readText(CEDD_REGRESSION));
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
    const ProgramRun r = runProgram(work, "'" + images.path + "'");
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
        const ProgramRun r = runProgram(work, c.args);
        EXPECT_EQ(withoutDeviceReport(r.out), c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

}  // namespace
