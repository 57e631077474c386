// The Windows platform layer, through discovery and the driver: the directory search and its
// 260-byte pattern, the order of the names, the backslash, and ReviDIZI.txt as a Windows text
// file that one run at a time may write.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "driver/discovery.h"
#include "image/bitmap_image.h"
#include "support/bmp_writer.h"
#include "support/failing_runtime.h"
#include "support/run_capture.h"

namespace {

const Bgr kBlack{0, 0, 0};
const std::string kBlackLevels = "007" + std::string(141, '0');

std::vector<unsigned char> blackImage(unsigned width = 80, unsigned height = 80)
{
    return makeBmp(width, height, [](unsigned, unsigned) { return kBlack; });
}

TEST(WindowsReader, WhatCannotBeOpenedIsNotFoundWithTheSystemsReason)
{
    const TempDir dir;
    std::filesystem::create_directory(dir.file("d.bmp"));
    writeFile(dir.file("locked.bmp"), blackImage());
    writeFile(dir.file("shared.bmp"), blackImage());
    // Held by a program that lets nobody else open it; one that shares reading is no obstacle.
    const HANDLE locked = CreateFileA(dir.file("locked.bmp").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE shared = CreateFileA(dir.file("shared.bmp").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);
    const struct { std::string name, reason; } kCases[] = {
        {"missing.bmp", "No such file or directory"},
        {"d.bmp", "Is a directory"},
        {"locked.bmp", "Permission denied"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        const bitmap_image image(dir.file(c.name));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "bitmap_image::load_bitmap() ERROR: bitmap_image - file " + dir.file(c.name) + " not found!\n");
        EXPECT_EQ(image.refusal_reason(), c.reason);
        EXPECT_EQ(image.pixel_data(), nullptr);
    }
    const bitmap_image image(dir.file("shared.bmp"));
    EXPECT_EQ(image.refusal_reason(), "");
    EXPECT_EQ(image.width(), 80u);
    CloseHandle(locked);
    CloseHandle(shared);
}

TEST(WindowsDiscovery, MatchesWithoutRegardToCaseInNtfsOrder)
{
    // Upper-cased, '_' (0x5f) sorts after the letters; in byte order it would come before the
    // lower-case names.
    const TempDir dir;
    for (const char* name : {"b.bmp", "A.BMP", "a2.Bmp", "Z.bmp", "_x.bmp", "x.bmpx", "c.bmp.txt", "bmp"})
        writeFile(dir.file(name), {});
    std::filesystem::create_directory(dir.file("sub.bmp"));   // entries of every kind count
    const auto names = findBmpEntries(dir.path, true);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"A.BMP", "a2.Bmp", "b.bmp", "sub.bmp", "Z.bmp", "_x.bmp"}));
    EXPECT_FALSE(findBmpEntries(dir.file("missing"), true));
    // An existing directory without images is a search that found nothing, not a failure.
    const TempDir empty;
    const auto none = findBmpEntries(empty.path, true);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(WindowsDiscovery, ThePatternMustFitIn260Bytes)
{
    // Arguments of an exact length, made of ".\" steps before a directory "i" (odd lengths) or
    // "ii" (even): the pattern ARG\*.bmp holds 259 bytes at most, so 253 is the longest that
    // is searched; up to 257 the length test lets them through and the search fails silently,
    // like a missing directory.
    const TempDir work;
    for (const char* d : {"i", "ii"}) {
        std::filesystem::create_directory(work.file(d));
        writeFile(work.file(d) + "\\a.bmp", blackImage());
    }
    const auto argOfLength = [](std::size_t n) {
        const std::string dir = n % 2 ? "i" : "ii";
        std::string arg;
        while (arg.size() + dir.size() < n) arg += ".\\";
        return arg + dir;
    };
    const struct {
        std::size_t length;
        bool searched;
        std::string out;
    } kCases[] = {
        {252, true, ""}, {253, true, ""}, {254, false, ""}, {257, false, ""},
        {258, false, "\nDirectory path is too long.\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.length);
        const std::string arg = argOfLength(c.length);
        ASSERT_EQ(arg.size(), c.length);
        FailingRuntime rt;
        const CapturedRun r = runDriver(work.path, {"cedd", arg}, rt);
        if (c.searched) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out.substr(0, r.out.find("time=")),
                      "\nTarget directory is " + arg + "\n\nExtracting CEDD deskriptors for 1 image.\n\n");
            EXPECT_EQ(r.file.substr(0, kBlackLevels.size() + 11), kBlackLevels + " -> a.bmp\r\n");
        } else {
            EXPECT_EQ(r.status, -1);
            EXPECT_EQ(r.out, c.out.empty() ? "\nTarget directory is " + arg + "\n\n" : c.out);
            EXPECT_EQ(r.keyWaits, c.out.empty() ? 0 : 1);
            EXPECT_FALSE(r.fileExists);
        }
        std::filesystem::remove(work.file("ReviDIZI.txt"));
    }
}

TEST(WindowsRun, CrLfLinesAndImagePathsWithTheBackslash)
{
    // The argument as typed, a trailing backslash included: the image paths then have two.
    const TempDir images, work;
    writeFile(images.file("a.bmp"), blackImage());
    writeFile(images.file("b.bmp"), blackImage(79, 200));
    std::filesystem::create_directory(images.file("c.bmp"));
    FailingRuntime rt;
    const CapturedRun r = runDriver(work.path, {"cedd", images.path + "\\"}, rt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.keyWaits, 1);
    const std::string path = images.path + "\\\\c.bmp";
    EXPECT_EQ(r.err, "bitmap_image::load_bitmap() ERROR: bitmap_image - file " + path + " not found!\n" + path +
                         ": Is a directory\n");
    const std::string expected = kBlackLevels + " -> a.bmp\r\n"
        "Image b.bmp is too small. Width and height have to be at least 80 pixels.\r\n"
        "Image c.bmp could not be read.\r\n"
        "\r\n\r\n\r\ntime=";
    ASSERT_EQ(r.file.substr(0, expected.size()), expected);
    const std::string seconds = r.file.substr(expected.size(), r.file.size() - expected.size() - 2);
    EXPECT_EQ(r.file.substr(r.file.size() - 2), "\r\n");
    EXPECT_EQ(seconds.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(r.out, "\nTarget directory is " + images.path + "\\\n\nExtracting CEDD deskriptors for 3 images.\n\ntime=" +
                         seconds + "\n");
    EXPECT_TRUE(rt.live.empty());
}

TEST(WindowsRun, TheWorkingDirectoryIsSearchedWithoutAnArgument)
{
    const TempDir work;
    writeFile(work.file("Only.BMP"), blackImage());
    FailingRuntime rt;
    const CapturedRun r = runDriver(work.path, {"cedd"}, rt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.file.substr(0, kBlackLevels.size() + 14), kBlackLevels + " -> Only.BMP\r\n");
    EXPECT_EQ(r.out.substr(0, r.out.find("time=")),
              "\nTarget directory is the application's directory.\n\nExtracting CEDD deskriptors for 1 image.\n\n");
}

TEST(WindowsDescriptorFile, OneWriterAtATimeAndAnEarlierFileSurvivesARunThatCannotProceed)
{
    const std::string before = "an earlier run's line\r\n";
    const struct {
        const char* what;
        bool directory, held;
        Call failing;
        int status;
        std::string err;
    } kCases[] = {
        {"a directory of that name", true, false, Call::None, -1, "Cannot create ReviDIZI.txt: Is a directory\n"},
        {"written by another run", false, true, Call::None, -1,
         "Cannot create ReviDIZI.txt: another run is writing it\n"},
        {"the device cannot be reserved", false, false, Call::Malloc, 2, "cudaMalloc 1 failed!"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const TempDir images, work;
        writeFile(images.file("a.bmp"), blackImage());
        const std::string file = work.file("ReviDIZI.txt");
        if (c.directory)
            std::filesystem::create_directory(file);
        else
            writeFile(file, {before.begin(), before.end()});
        // Another run's handle: writing, and sharing only reading, as the program's own does.
        const HANDLE other = c.held ? CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr)
                                    : INVALID_HANDLE_VALUE;
        if (c.held) {
            ASSERT_NE(other, INVALID_HANDLE_VALUE);
        }
        FailingRuntime rt(c.failing, 1, 2);
        const CapturedRun r = runDriver(work.path, {"cedd", images.path}, rt);
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.keyWaits, 1);
        EXPECT_EQ(r.out, "\nTarget directory is " + images.path + "\n\nExtracting CEDD deskriptors for 1 image.\n\n");
        if (!c.directory) {
            EXPECT_EQ(r.file, before);
        }
        EXPECT_EQ(rt.calls(Call::Malloc), c.failing == Call::Malloc ? 1 : 0);
    }
}

TEST(WindowsDescriptorFile, ALongerEarlierFileIsReplacedWhole)
{
    const TempDir images, work;
    writeFile(images.file("a.bmp"), blackImage());
    const std::string before(5000, 'x');
    writeFile(work.file("ReviDIZI.txt"), {before.begin(), before.end()});
    FailingRuntime rt;
    const CapturedRun r = runDriver(work.path, {"cedd", images.path}, rt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.file.substr(0, kBlackLevels.size() + 11), kBlackLevels + " -> a.bmp\r\n");
    EXPECT_EQ(r.file.find('x'), std::string::npos);
}

// Runs cedd.exe on dir from work with the given creation flags and no standard handles at
// all; its exit status, kTimedOut when it had not ended after a minute (it is then ended), or
// kNotStarted.
constexpr long long kTimedOut = -1000, kNotStarted = -1001;
long long runWithoutStandardHandles(const TempDir& work, const std::string& dir, DWORD flags)
{
    std::string command = "\"" CEDD_PROGRAM "\" \"" + dir + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nullptr;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr, work.path.c_str(), &startup,
                        &process))
        return kNotStarted;
    long long status = kTimedOut;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        status = code;
    } else {
        TerminateProcess(process.hProcess, 99);
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return status;
}

TEST(WindowsProgram, RunsWithoutStandardHandlesAndWaitsForNoKeyNobodySees)
{
    // Without standard handles, and with no console or one without a window (a scheduled
    // task, a service): the console text is dropped, there is no key wait, the descriptor file
    // is written whole and the exit status is the run's.
    const struct { const char* what; DWORD flags; } kCases[] = {
        {"no console", DETACHED_PROCESS},
        {"a console without a window", CREATE_NO_WINDOW},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const TempDir images, work;
        writeFile(images.file("a.bmp"), blackImage());
        EXPECT_EQ(runWithoutStandardHandles(work, images.path, c.flags), 0);
        const std::string file = readText(work.file("ReviDIZI.txt"));
        EXPECT_EQ(file.substr(0, kBlackLevels.size() + 11), kBlackLevels + " -> a.bmp\r\n");
        EXPECT_NE(file.find("\r\n\r\n\r\ntime="), std::string::npos);
    }
}

}  // namespace
