/*
 * Checks which directory entries count as BMP images and how the driver treats them. Each test
 * fills its own temporary directory. Two call findBmpEntries directly and compare the names and
 * standard error, and the last runs the whole driver and compares its messages, result file and
 * status.
 */
#include "driver/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/bmp_writer.h"
#include "support/failing_runtime.h"
#include "support/run_capture.h"

namespace {

TEST(Discovery, MatchesBmpWithoutRegardToCaseInByteOrder)
{
    const TempDir dir;
    for (const char* name : {"b.bmp", "A.BMP", "a.bmp", "Z.Bmp", "x.bmpx", "bmp", ".bmp", "c.bmp.txt", "\xc3\xa9.bmp"})
        writeFile(dir.file(name), {});
    std::filesystem::create_directory(dir.file("sub.bmp"));   // entries of every kind count
    testing::internal::CaptureStderr();
    const auto names = findBmpEntries(dir.path, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(names);
    // Bytes order the names: '.' (0x2E), capitals, small letters, then 0xC3. A bare ".bmp"
    // matches, while "bmp" lacks the dot.
    EXPECT_EQ(*names, (std::vector<std::string>{".bmp", "A.BMP", "Z.Bmp", "a.bmp", "b.bmp", "sub.bmp", "\xc3\xa9.bmp"}));
    // A missing directory gives a false result instead of a list.
    EXPECT_FALSE(findBmpEntries(dir.file("missing"), true));
}

TEST(Discovery, ANameWithALineEndIsReportedAndLeftOut)
{
    const TempDir dir;
    writeFile(dir.file("bad\nname.bmp"), {});
    writeFile(dir.file("good.bmp"), {});
    testing::internal::CaptureStderr();
    const auto names = findBmpEntries(dir.path, true);
    // The line end is printed as a backslash and n, keeping the message on one line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Skipping bad\\nname.bmp: a file name with a line end cannot be written to ReviDIZI.txt.\n");
    EXPECT_EQ(*names, std::vector<std::string>{"good.bmp"});
}

TEST(Discovery, ADirectoryArgumentIsUsedAsTyped)
{
    // A trailing separator stays, so images open as DIR//NAME; a directory named x.bmp is
    // listed and then fails to load.
    const TempDir work, images;
    std::filesystem::create_directory(images.file("x.bmp"));
    FailingRuntime rt;
    const CapturedRun r = runDriver(work.path, {"cedd", images.path + "/"}, rt);
    EXPECT_EQ(r.err, "bitmap_image::load_bitmap() ERROR: bitmap_image - file " + images.path + "//x.bmp not found!\n" +
                     images.path + "//x.bmp: Is a directory\n");
    EXPECT_EQ(r.file.substr(0, 30), "Image x.bmp could not be read.");
    // An unreadable image leaves the exit status at 0.
    EXPECT_EQ(r.status, 0);
}

}  // namespace
