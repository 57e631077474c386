// The reader on what a POSIX directory may hold beside images: FIFOs, sockets, dangling
// links, unreadable files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "image/bitmap_image.h"
#include "support/bmp_writer.h"
#include "support/socket_file.h"

namespace {

TEST(BitmapImage, WhatCannotBeOpenedIsNotFoundWithTheSystemsReason)
{
    const TempDir dir;
    std::filesystem::create_directory(dir.file("d.bmp"));
    ASSERT_EQ(mkfifo(dir.file("f.bmp").c_str(), 0600), 0);
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("l.bmp").c_str()), 0);
    ASSERT_TRUE(makeSocketFile(dir.file("s.bmp")));
    writeFile(dir.file("p.bmp"), makeBmp(80, 80, positionPixel));
    ASSERT_EQ(chmod(dir.file("p.bmp").c_str(), 0), 0);
    const bool root = geteuid() == 0;   // root reads a file whatever its mode
    const struct { std::string name, reason; } kCases[] = {
        {"missing.bmp", "No such file or directory"},
        {"d.bmp", "Is a directory"},
        {"f.bmp", "not a regular file"},   // and the open does not wait for a writer
        {"s.bmp", "not a regular file"},   // not "No such device or address"
        {"l.bmp", "No such file or directory"},
        {"p.bmp", root ? "" : "Permission denied"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.reason.empty()) continue;
        testing::internal::CaptureStderr();
        const bitmap_image image(dir.file(c.name));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "bitmap_image::load_bitmap() ERROR: bitmap_image - file " + dir.file(c.name) + " not found!\n");
        EXPECT_EQ(image.refusal_reason(), c.reason);
        EXPECT_EQ(image.width(), 0u);
        EXPECT_EQ(image.pixel_data(), nullptr);
    }
    const TempDir ok;
    writeFile(ok.file("a.bmp"), makeBmp(80, 80, positionPixel));
    EXPECT_EQ(bitmap_image(ok.file("a.bmp")).refusal_reason(), "");
}

}  // namespace
