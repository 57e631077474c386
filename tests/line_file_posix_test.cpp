// The descriptor file on POSIX: what the end-to-end runs cannot arrange.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "support/bmp_writer.h"
#include "support/run_capture.h"

namespace {

TEST(LineFile, NeverTakesTheNumberOfAClosedStandardStream)
{
    // Where no null device could be put on a closed stream, the file still must not become
    // the console.
    const TempDir dir;
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    close(STDOUT_FILENO);
    platform::LineFile file;
    const auto opened = file.open(dir.file("ReviDIZI.txt").c_str());
    errno = 0;
    const bool consoleWrote = write(STDOUT_FILENO, "console\n", 8) == 8;
    const int consoleError = errno;
    dup2(saved, STDOUT_FILENO);
    close(saved);
    ASSERT_EQ(opened, platform::LineFile::Open::Ok);
    EXPECT_FALSE(consoleWrote);
    EXPECT_EQ(consoleError, EBADF);
    EXPECT_TRUE(file.truncate());
    EXPECT_TRUE(file.write("line\n"));
    file.close();
    EXPECT_EQ(readText(dir.file("ReviDIZI.txt")), "line\n");
}

}  // namespace
