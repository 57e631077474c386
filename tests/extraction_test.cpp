/*
 * Runs the extraction driver end to end on small generated BMP directories and compares everything
 * a run leaves behind: console text, error text, descriptor file, exit status, key waits and
 * unreleased device memory. A fixture holds the images and a separate working directory, and a
 * runtime that can fail the nth call of one kind stands in for the device. Each run goes from
 * listing the directory through reserving the workspace to describing the images, so the failing
 * call decides how far it gets and what the file may contain. Tests with reader threads first make
 * a baseline run without them and compare against it. The last test drives the engine directly, to
 * check that the self-check image is demanding enough.
 */
#include "driver/extraction.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <functional>
#include <utility>

#include "engine/self_check.h"
#include "kernels/kernel_table.h"
#include "support/bmp_writer.h"
#include "support/device_failures.h"
#include "support/failing_runtime.h"
#include "support/run_capture.h"
#include "device/runtime_host.h"
#include "platform/platform.h"

namespace {

const Bgr kBlack{0, 0, 0};
// A uniform black image: every block is in the no-edge group with colour bin 2 only.
const std::string kBlackLevels = "007" + std::string(141, '0');
// The seconds after this text differ from run to run, so the tests compare the file up to here or
// cut the value out.
const std::string kTimeLine = "\n\n\ntime=";

// The colour is captured by value, so the returned function stays valid after the argument is
// gone.
PixelFn uniform(Bgr c)
{
    return [c](unsigned, unsigned) { return c; };
}

// A directory with images, run from a separate working directory.
struct Fixture {
    // Two directories keep ReviDIZI.txt, which the driver creates in its working directory, away
    // from the listed images. Both last as long as the fixture, so a second run on the same
    // fixture meets the file the first one left.
    TempDir images, work;
    void add(const std::string& name, const std::vector<unsigned char>& bytes) { writeFile(images.file(name), bytes); }
    // With a reference runtime the driver first checks the device against it, which adds calls to
    // rt: three copies back come before the first image's. Without one, the nth call of a kind
    // counts from the run's own work.
    CapturedRun run(Runtime& rt, Runtime* reference = nullptr)
    {
        return runDriver(work.path, {"cedd", images.path}, rt, reference);
    }
    // Stops just before the image count, so a caller appends "1 image." or "6 images." with the
    // blank line that follows.
    std::string header() const
    {
        return "\nTarget directory is " + images.path + "\n\nExtracting CEDD deskriptors for ";
    }
};

TEST(StartUp, FailuresBeforeTheImageLoop)
{
    // The directory called empty is also the working directory of every case below, so nothing may
    // be created in it: the case without arguments looks there for images and must find none.
    const TempDir empty, other;
    writeFile(other.file("a\x1b[2Jb.bmp"), {});
    const std::string longArg(258, 'd');
    // 257 bytes is the longest argument that passes the driver's length test. It still names no
    // directory, because a single path component may hold at most 255 bytes on Linux, so the
    // system's own error appears instead of the driver's.
    const std::string arg257(257, 'd');
    struct {
        const char* what;
        std::vector<std::string> args;
        FailingRuntime rt;
        std::string out;
        int keyWaits;
        std::string err = "";
    } kCases[] = {
        {"query fails without a driver", {"cedd"}, FailingRuntime(Call::DeviceCount, 1, 35, 0),
         "cudaGetDeviceCount returned 35\n->CUDA driver version is insufficient for CUDA runtime version\n"
         "There is no device supporting CUDA\n", 1},
        {"no device", {"cedd"}, FailingRuntime(Call::None, 0, 0, 0), "There is no device supporting CUDA\n", 1},
        {"two arguments", {"cedd", "a", "b"}, FailingRuntime(), "\nToo many input arguments\n", 1},
        {"no argument vector", {}, FailingRuntime(), "\nToo many input arguments\n", 1},
        {"258-byte directory", {"cedd", longArg}, FailingRuntime(), "\nDirectory path is too long.\n", 1},
        {"257-byte directory passes the length test", {"cedd", arg257}, FailingRuntime(),
         "\nTarget directory is " + arg257 + "\n\n", 0, arg257 + ": File name too long\n"},
        {"missing directory: silent but for why", {"cedd", empty.file("none")}, FailingRuntime(),
         "\nTarget directory is " + empty.file("none") + "\n\n", 0, empty.file("none") + ": No such file or directory\n"},
        {"a file, its name escaped on the console", {"cedd", other.file("a\x1b[2Jb.bmp")}, FailingRuntime(),
         "\nTarget directory is " + other.file("a\\x1B[2Jb.bmp") + "\n\n", 0,
         other.file("a\\x1B[2Jb.bmp") + ": Not a directory\n"},
        {"directory without images: silent", {"cedd", empty.path}, FailingRuntime(),
         "\nTarget directory is " + empty.path + "\n\n", 0},
        {"working directory without images", {"cedd"}, FailingRuntime(),
         "\nTarget directory is the application's directory.\n\nInvalid files\n", 1},
    };
    // The cases are taken by non-const reference because each runtime counts the calls made on it.
    // Every case has its own runtime, so the counts start from zero.
    for (auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const CapturedRun r = runDriver(empty.path, c.args, c.rt);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.keyWaits, c.keyWaits);
        EXPECT_FALSE(r.fileExists);
        // All these runs end before anything is reserved on the device, so there is nothing to
        // release on these paths.
        EXPECT_EQ(c.rt.calls(Call::Malloc), 0);
    }
}

TEST(ExtractionRun, EveryListedImageGetsExactlyOneLine)
{
    Fixture f;
    f.add("a.bmp", makeBmp(80, 80, uniform(kBlack)));
    f.add("b.bmp", makeBmp(2640, 2560, uniform(kBlack)));    // n = 33 x 32 = 1056
    f.add("c.BMP", makeBmp(2560, 2560, uniform(kBlack)));    // n = 1024 is still processed
    f.add("d.bmp", makeBmp(79, 200, uniform(kBlack)));
    // The type field is read low byte first: 'M' is 0x4D and 'B' is 0x42, giving 0x424D = 16973,
    // where 'B', 'M' would give 0x4D42 = 19778. These are the two numbers in the expected message.
    f.add("e.bmp", {'M', 'B'});
    f.add("f.txt", makeBmp(80, 80, uniform(kBlack)));        // not an image name
    f.add("g.bmp", makeBmp(80, 80, uniform(kBlack), {19778, 32}));
    FailingRuntime rt;
    const CapturedRun r = f.run(rt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.keyWaits, 1);
    const std::string expected = kBlackLevels + " -> a.bmp\n"
        "Image b.bmp is too big. The number of pixels has to be lower than 6.553.600 .\n" +
        kBlackLevels + " -> c.BMP\n"
        "Image d.bmp is too small. Width and height have to be at least 80 pixels.\n"
        "Image e.bmp could not be read.\n"
        "Image g.bmp could not be read.\n";
    // Has to be fatal: the substr below throws if the file is shorter than the expected text. The
    // comparison also fixes the order of the lines, with refused and unreadable images in their
    // places among the described ones.
    ASSERT_EQ(r.file.substr(0, expected.size()), expected);
    const std::string rest = r.file.substr(expected.size());
    ASSERT_EQ(rest.substr(0, kTimeLine.size()), kTimeLine);
    // Cuts out the time value, without the prefix and the final newline. The value can't be
    // predicted, so the test requires that the console shows the same digits as the file.
    const std::string seconds = rest.substr(kTimeLine.size(), rest.size() - kTimeLine.size() - 1);
    EXPECT_EQ(r.out, f.header() + "6 images.\n\ntime=" + seconds + "\n");
    // Images are read ahead on other threads; their messages still come in list order, each
    // followed by the file and the reason.
    EXPECT_EQ(r.err, "bitmap_image::load_bitmap() ERROR: bitmap_image - Invalid type value 16973 expected 19778.\n" +
                     f.images.file("e.bmp") + ": not a BMP file\n"
                     "bitmap_image::load_bitmap() ERROR: bitmap_image - Invalid bit depth 32 expected 24.\n" +
                     f.images.file("g.bmp") + ": not a 24-bit BMP\n");
    EXPECT_TRUE(rt.live.empty());
}

TEST(ExtractionRun, OneImageHasTheSingularCountLine)
{
    Fixture f;
    f.add("only.bmp", makeBmp(80, 80, uniform(kBlack)));
    FailingRuntime rt;
    const CapturedRun r = f.run(rt);
    // The 10 is the length of "1 image." (8) plus two newlines; what follows holds the time and is
    // not compared.
    EXPECT_EQ(r.out.substr(0, f.header().size() + 10), f.header() + "1 image.\n\n");
}

TEST(ExtractionRun, NamesAreEscapedOnTheConsoleAndKeptInTheFile)
{
    // A name that would retitle a terminal window and ring its bell.
    const std::string name = "e\x1b]0;x\a\x7f\\.bmp", shown = "e\\x1B]0;x\\x07\\x7F\\.bmp";
    // Control bytes come out as \x and two hex digits (ESC as \x1B, BEL as \x07, DEL as \x7F),
    // while the backslash already in the name stays single. The file, checked at the end, keeps
    // the raw bytes, so a line there still matches the name on disk.
    Fixture f;
    f.add("a.bmp", makeBmp(80, 80, uniform(kBlack)));
    f.add(name, makeBmp(80, 80, uniform(kBlack), {16973}));
    // The reader's own message names the file too.
    ASSERT_EQ(symlink("nowhere", f.images.file("l\x1b[1m.bmp").c_str()), 0);
    FailingRuntime rt;
    const CapturedRun r = f.run(rt);
    EXPECT_EQ(r.status, 0);
    const std::string prefix = "bitmap_image::load_bitmap() ERROR: bitmap_image - ";
    EXPECT_EQ(r.err, prefix + "Invalid type value 16973 expected 19778.\n" + f.images.path + "/" + shown +
                         ": not a BMP file\n" + prefix + "file " + f.images.path + "/l\\x1B[1m.bmp not found!\n" +
                         f.images.path + "/l\\x1B[1m.bmp: No such file or directory\n");
    const std::string lines = kBlackLevels + " -> a.bmp\nImage " + name + " could not be read.\nImage l\x1b[1m.bmp could not be read.\n";
    EXPECT_EQ(r.file.substr(0, lines.size()), lines);
}

struct Failure {
    Call call;
    // nth counts from 1 among the calls of that kind, and status is what the runtime is told to
    // fail with. The driver's expected result is exitStatus, which can differ from it.
    int nth, status;
    std::string err;
    int exitStatus;
    std::string lines;    // descriptor file contents, all of it
    // False for a run expected to end with device memory still reserved.
    bool released = true;
};

void expectFailure(const Failure& c)
{
    // A fresh fixture for each case, so a descriptor file left by an earlier case can't pass for
    // this one's output. Two images let a case fail on the second after the first has been
    // written.
    Fixture f;
    f.add("a.bmp", makeBmp(80, 80, uniform(kBlack)));
    f.add("b.bmp", makeBmp(80, 80, uniform(kBlack)));
    FailingRuntime rt(c.call, c.nth, c.status);
    const CapturedRun r = f.run(rt);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.exitStatus);
    EXPECT_EQ(r.keyWaits, 1);
    EXPECT_EQ(r.file, c.lines);
    EXPECT_EQ(r.out, f.header() + "2 images.\n\n");   // no time line
    EXPECT_EQ(rt.live.empty(), c.released);
}

// The one table of device failures, on the host executor (cuda_executor_test.cpp runs it on
// the CUDA executor).
TEST(DeviceFailures, EveryCallsFailureHasItsMessageStatusAndLines)
{
    const std::string line = kBlackLevels + " -> a.bmp\n";
    for (const DeviceFailure& d : deviceFailures()) {
        SCOPED_TRACE(traceOf(d));
        const Call kCalls[] = {Call::Malloc, Call::CopyToDevice, Call::CopyToHost, Call::Synchronize};
        // The call of a table entry is used as an index, so kCalls must list the calls in the
        // order of that enum. At most a.bmp's line is expected, and entries that exit with -1 are
        // the ones expected to leave memory reserved.
        expectFailure({kCalls[int(d.call)], d.nth, d.status, d.err, d.exitStatus, d.lines ? line : "",
                       d.exitStatus != -1});
    }
}

TEST(DeviceFailures, NothingIsReportedForImagesAfterTheRunEnded)
{
    // b.bmp and c.bmp are read ahead while a.bmp is on the device; the run ends at a.bmp's
    // first checkpoint, so their reader messages never appear.
    Fixture f;
    f.add("a.bmp", makeBmp(80, 80, uniform(kBlack)));
    f.add("b.bmp", {'M', 'B'});
    f.add("c.bmp", makeBmp(80, 80, uniform(kBlack), {19778, 32}));
    FailingRuntime rt(Call::Synchronize, 1, 719);
    const CapturedRun r = f.run(rt);
    EXPECT_EQ(r.err, "cudaDeviceSynchronize 1 returned error code 719 after launching addKernel!\n");
    EXPECT_EQ(r.status, 719);
}

// Pictures that differ from file to file, with unreadable and refused ones among them.
void addMixedImages(Fixture& f, int count)
{
    // Zero-padded names make list order equal to the order of i. Unreadable images are i = 3, 10,
    // 17 and so on; images too small are i = 5, 16, 27, 49, since 38 also fits that rule but is
    // caught by the first test (38 = 5 x 7 + 3).
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "img%03d.bmp", i);
        if (i % 7 == 3) {
            f.add(name, {'M', 'B'});
        } else if (i % 11 == 5) {
            f.add(name, makeBmp(79, 100, uniform(kBlack)));
        } else {
            // Widths cycle through 80, 160 and 240 at height 160, so images have 2, 4 or 6 blocks.
            // The seed changes the pattern from file to file, so that a descriptor written on
            // another image's line is likely to show as a difference.
            const unsigned w = 80 + 80 * unsigned(i % 3), seed = unsigned(i);
            f.add(name, makeBmp(w, 160, [seed](unsigned x, unsigned y) {
                const unsigned v = (x * 7 + y * 13 + seed * 31) ^ (x / (seed % 9 + 3) * 50);
                return Bgr{(unsigned char)v, (unsigned char)(v >> 3), (unsigned char)((x + seed) / 5 * 40)};
            }));
        }
    }
}

// When a run ended early there is no time line: find gives npos and the whole file comes back, so
// failed and complete runs can be compared alike.
std::string withoutTimeLine(const std::string& file) { return file.substr(0, file.find(kTimeLine)); }

TEST(ParallelRun, ReadersThatDescribeKeepTheOrderOfLinesAndMessages)
{
    Fixture f;
    addMixedImages(f, 60);
    FailingRuntime alone;   // every image described by the run, one after another
    const CapturedRun one = f.run(alone);
    FailingRuntime shared;
    int made = 0;
    std::mutex mutex;
    // Setting twins lets the readers obtain runtimes of their own and describe images themselves.
    // The lock keeps the count right if several threads ask at once.
    shared.twins = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++made;
        return std::unique_ptr<Runtime>(std::make_unique<HostRuntime>());
    };
    const CapturedRun many = f.run(shared);
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(withoutTimeLine(many.file), withoutTimeLine(one.file));
    EXPECT_EQ(many.err, one.err);
    // Each image that is no BMP gets its two lines, in the images' order.
    std::string expectedErr;
    // The same rule as in addMixedImages: i = 3, 10, ... 59 gives nine images and eighteen lines.
    // Images that are too small add nothing here, as their message goes to the descriptor file.
    for (int i = 3; i < 60; i += 7) {
        char name[32];
        std::snprintf(name, sizeof name, "img%03d.bmp", i);
        expectedErr += "bitmap_image::load_bitmap() ERROR: bitmap_image - Invalid type value 16973 expected 19778.\n" +
                       f.images.file(name) + ": not a BMP file\n";
    }
    EXPECT_EQ(one.err, expectedErr);
    if (platform::usableCores() > 1) EXPECT_GT(made, 0);   // one core: the run reads everything itself
    EXPECT_TRUE(shared.live.empty());
}

TEST(ParallelRun, ReadersWithoutAnEngineLeaveTheirImagesToTheRun)
{
    Fixture f;
    addMixedImages(f, 30);
    FailingRuntime alone;
    const CapturedRun one = f.run(alone);
    // Every reader's workspace fails its first reservation: not the run's failure, no message;
    // the run describes every image itself.
    FailingRuntime rt;
    // Atomic because the callback can run on several reader threads.
    std::atomic<int> made{0};
    rt.twins = [&] {
        ++made;
        return std::unique_ptr<Runtime>(std::make_unique<FailingRuntime>(Call::Malloc, 1, 2));
    };
    const CapturedRun r = f.run(rt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(withoutTimeLine(r.file), withoutTimeLine(one.file));
    EXPECT_EQ(r.err, one.err);
    if (platform::usableCores() > 1) EXPECT_GT(made.load(), 0);
    EXPECT_TRUE(rt.live.empty());
}

TEST(ParallelRun, AFailureOnAReadersEngineEndsTheRunInTheImagesTurn)
{
    // Without readers no twin would be made, and rt itself has no failure set, so the run would
    // succeed and the expectations below would not hold.
    if (platform::usableCores() < 2) GTEST_SKIP() << "one core: no readers";
    Fixture f;
    addMixedImages(f, 60);
    FailingRuntime alone;
    const CapturedRun whole = f.run(alone);
    const std::string all = withoutTimeLine(whole.file);
    // Each reader's engine fails its third copy-back: the first of those in list order ends
    // the run, with its message only, every line before it and none after.
    FailingRuntime rt;
    // Every twin counts its own calls, so each reader gets through two copies back before its
    // third fails, whichever images it happened to take.
    rt.twins = [] { return std::unique_ptr<Runtime>(std::make_unique<FailingRuntime>(Call::CopyToHost, 3, 719)); };
    const CapturedRun r = f.run(rt);
    EXPECT_EQ(r.status, 719);
    // The message is 34 characters long with its newline. Looking for its first occurrence at the
    // same position, in the next check, proves that it appears once although several engines may
    // have failed.
    EXPECT_EQ(r.err.substr(r.err.size() - 34), "cudaMemcpy Device to Host failed!\n");
    EXPECT_EQ(r.err.find("cudaMemcpy"), r.err.size() - 34);
    // Which image ends the run depends on thread timing, so the file is only required to be a
    // proper prefix of the baseline. It has at least two lines because the failing engine had
    // already finished two copies.
    EXPECT_EQ(all.substr(0, r.file.size()), r.file);
    EXPECT_LT(r.file.size(), all.size());
    EXPECT_GE(std::count(r.file.begin(), r.file.end(), '\n'), 2);
    // Before it, the reader messages of the images before it, in order.
    const std::string before = r.err.substr(0, r.err.size() - 34);
    EXPECT_EQ(whole.err.substr(0, before.size()), before);
    EXPECT_TRUE(rt.live.empty());
}

TEST(DeviceFailures, ARefusedLaunchIsNeverTakenForSuccess)
{
    // Launch 2 is calcSubBlocks (launch 1 is initThresholds); launch 15 is applyQuant, whose
    // stale d_quanted must not become a line: the copy-back reports the refusal.
    expectFailure({Call::Launch, 1, 0, "cudaMemcpy host to device 1 failed!\n", 9, ""});
    // A launch returns no status of its own here; the refusal surfaces as error 9 at the next call
    // that reports one. That is why the three refused launches name three different calls, and why
    // 9 is expected although 0 is passed as the status.
    expectFailure({Call::Launch, 2, 0,
                   "cudaDeviceSynchronize 1 returned error code 9 after launching addKernel!\n", 9, ""});
    expectFailure({Call::Launch, 15, 0, "cudaMemcpy Device to Host failed!\n", 9, ""});
}

TEST(DescriptorFile, CannotBeCreated)
{
    Fixture f;
    f.add("a.bmp", makeBmp(80, 80, uniform(kBlack)));
    // A directory under the descriptor file's name makes creating the file fail, even for a user
    // whom file permissions would not stop.
    std::filesystem::create_directory(f.work.file("ReviDIZI.txt"));
    FailingRuntime rt;
    const CapturedRun r = f.run(rt);
    EXPECT_EQ(r.err, "Cannot create ReviDIZI.txt: Is a directory\n");
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.keyWaits, 1);
    EXPECT_EQ(rt.calls(Call::Malloc), 0);
}

TEST(DescriptorFile, OnlyARegularFileNobodyElseWritesIsUsedAndOnlyEmptiedWhenTheRunProceeds)
{
    // A device (once a way to test a full disk) or a FIFO is refused before anything is
    // reserved; a file another run holds stays as it was.
    const std::string before = "an earlier run's line\n";
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
        bool hold;
        std::string err;
    } kCases[] = {
        {"device", [](const std::string& p) { ASSERT_EQ(symlink("/dev/full", p.c_str()), 0); }, false,
         "Cannot create ReviDIZI.txt: not a regular file\n"},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false,
         "Cannot create ReviDIZI.txt: not a regular file\n"},
        {"held by another run", [&](const std::string& p) { writeFile(p, {before.begin(), before.end()}); }, true,
         "Cannot create ReviDIZI.txt: another run is writing it\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.add("a.bmp", makeBmp(80, 80, uniform(kBlack)));
        c.make(f.work.file("ReviDIZI.txt"));
        // flock locks belong to the open file, not to the process, so this descriptor conflicts
        // with the one the driver opens even though both are in the same process. A descriptor
        // opened for reading is enough to hold an exclusive lock. It must stay open through the
        // run, since closing it drops the lock.
        const int held = c.hold ? open(f.work.file("ReviDIZI.txt").c_str(), O_RDONLY) : -1;
        if (c.hold) {
            ASSERT_EQ(flock(held, LOCK_EX), 0);
        }
        FailingRuntime rt;
        const CapturedRun r = f.run(rt);
        if (c.hold) close(held);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.keyWaits, 1);
        EXPECT_EQ(r.out, f.header() + "1 image.\n\n");
        EXPECT_EQ(rt.calls(Call::Malloc), 0);
        if (c.hold) {
            EXPECT_EQ(r.file, before);
        }
    }
}

TEST(DescriptorFile, AnEarlierFileSurvivesARunThatCannotProceed)
{
    Fixture f;
    f.add("a.bmp", makeBmp(80, 80, uniform(kBlack)));
    const std::string before = "an earlier run's line\n";
    writeFile(f.work.file("ReviDIZI.txt"), {before.begin(), before.end()});
    // Failing the third reservation ends the run with part of the workspace already reserved. The
    // old contents must survive even then, so the driver may empty the file only once its
    // reservations have succeeded.
    FailingRuntime failing(Call::Malloc, 3, 2);
    const CapturedRun r = f.run(failing);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.file, before);
    // A run that proceeds replaces it.
    FailingRuntime rt;
    EXPECT_EQ(f.run(rt).file.substr(0, kBlackLevels.size()), kBlackLevels);
}

// Changes the image directory once the listing is done: at the first reservation.
class SabotagingRuntime : public FailingRuntime {
public:
    explicit SabotagingRuntime(std::function<void()> act) : act_(std::move(act)) {}
    int malloc(void** p, std::size_t bytes) override
    {
        // The exchange clears act_ before the action runs, so it happens once however many
        // reservations follow. The first reservation is the right moment because it comes after
        // the listing and before the images are read.
        if (act_) std::exchange(act_, nullptr)();
        return FailingRuntime::malloc(p, bytes);
    }

private:
    std::function<void()> act_;
};

TEST(Faults, ImagesThatVanishShrinkOrLieLoseNoOtherLine)
{
    Fixture f;
    f.add("a.bmp", makeBmp(80, 80, uniform(kBlack)));
    f.add("b.bmp", makeBmp(80, 80, uniform(kBlack)));
    f.add("c.bmp", makeBmp(160, 80, uniform(kBlack)));
    ASSERT_EQ(symlink(f.images.file("nowhere").c_str(), f.images.file("d.bmp").c_str()), 0);
    f.add("e.bmp", makeBmp(80, 80, uniform(kBlack), {19778, 24, 0, 40, 100000, 100000, 30}));
    f.add("f.bmp", makeBmp(80, 80, uniform(kBlack)));
    SabotagingRuntime rt([&] {
        std::filesystem::remove(f.images.file("b.bmp"));
        // c.bmp needs 160 x 80 x 3 = 38400 bytes of pixels after its header; cut to 1000 it still
        // opens and has a valid header, so the size check has to catch it.
        std::filesystem::resize_file(f.images.file("c.bmp"), 1000);
    });
    const CapturedRun r = f.run(rt);
    EXPECT_EQ(r.status, 0);
    const std::string expected = kBlackLevels + " -> a.bmp\n"
        "Image b.bmp could not be read.\n"
        "Image c.bmp could not be read.\n"
        "Image d.bmp could not be read.\n"
        "Image e.bmp could not be read.\n" +
        kBlackLevels + " -> f.bmp\n";
    EXPECT_EQ(r.file.substr(0, expected.size()), expected);
    const std::string prefix = "bitmap_image::load_bitmap() ERROR: bitmap_image - ";
    const std::string kShort = ": shorter than its header says\n";
    EXPECT_EQ(r.err, prefix + "file " + f.images.file("b.bmp") + " not found!\n" +
                     f.images.file("b.bmp") + ": No such file or directory\n" +
                     prefix + "File " + f.images.file("c.bmp") + " is shorter than its header says.\n" +
                     f.images.file("c.bmp") + kShort +
                     prefix + "file " + f.images.file("d.bmp") + " not found!\n" +
                     f.images.file("d.bmp") + ": No such file or directory\n" +
                     prefix + "File " + f.images.file("e.bmp") + " is shorter than its header says.\n" +
                     f.images.file("e.bmp") + kShort);
}

// A process passes on only the low eight bits of its status: -1 arrives as 255, and a plain 256
// would arrive as 0 and look like success.
TEST(ExitStatus, AFailureNeverLeavesAsZero)
{
    EXPECT_EQ(exitStatus(0), 0);
    EXPECT_EQ(exitStatus(2) & 0xff, 2);
    EXPECT_EQ(exitStatus(-1) & 0xff, 255);
    EXPECT_NE(exitStatus(256) & 0xff, 0);
}

// A device whose descriptor copy-back (the first copy of the check) returns wrong levels,
// while the buffers the check copies after it come back right.
class WrongLevelsRuntime : public FailingRuntime {
public:
    int copyToHost(void* dst, const void* src, std::size_t bytes) override
    {
        const int s = FailingRuntime::copyToHost(dst, src, bytes);
        // The base call has already counted this copy, so 1 means the first. Flipping a bit
        // guarantees a different value, and the status still reports success, so only comparing
        // the results can reveal the fault.
        if (calls(Call::CopyToHost) == 1) static_cast<int*>(dst)[5] ^= 1;
        return s;
    }
    const char* name() const override { return "cuda"; }
};

TEST(SelfCheck, ADisagreeingDeviceHandsTheRunToTheHostExecutor)
{
    Fixture f;
    f.add("a.bmp", makeBmp(80, 80, uniform(kBlack)));
    WrongLevelsRuntime device;
    HostRuntime host;
    const CapturedRun r = f.run(device, &host);
    EXPECT_EQ(r.err, "Warning: the cuda executor's descriptor of a test image differs from the host executor's "
                     "(first in d_quanted); continuing on the host executor.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.file.substr(0, kBlackLevels.size() + 10), kBlackLevels + " -> a.bmp\n");
    // The rejected device must give its memory back before the host takes over, and the image is
    // never copied back from it: the count stays at the check's three.
    EXPECT_TRUE(device.live.empty());
    EXPECT_EQ(device.calls(Call::CopyToHost), 3);   // levels, sub-block sums, histogram
}

TEST(SelfCheck, AnAgreeingDeviceRunsAndAFailureDuringTheCheckEndsTheRun)
{
    Fixture f;
    f.add("a.bmp", makeBmp(80, 80, uniform(kBlack)));
    HostRuntime host;
    FailingRuntime agreeing;
    const CapturedRun ok = f.run(agreeing, &host);
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(agreeing.calls(Call::CopyToHost), 4);   // the check's three, then the image

    const struct { Call call; int nth; std::string err; } kFailures[] = {
        {Call::Synchronize, 3, "cudaDeviceSynchronize 3 returned error code 719 after launching addKernel!\n"},
        {Call::CopyToHost, 1, "cudaMemcpy Device to Host failed!\n"},   // the levels
        {Call::CopyToHost, 2, "cudaMemcpy Device to Host failed!\n"},   // the sub-block sums
        {Call::CopyToHost, 3, "cudaMemcpy Device to Host failed!\n"},   // the histogram
    };
    for (const auto& c : kFailures) {
        SCOPED_TRACE(c.err);
        FailingRuntime failing(c.call, c.nth, 719);
        const CapturedRun r = f.run(failing, &host);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 719);
        // All the runs share one fixture, so the file here is the one written by the agreeing run
        // above. A failure during the check must leave it byte for byte as it was, time line
        // included.
        EXPECT_EQ(r.file, ok.file);   // the run never proceeded, so the earlier file stays
        EXPECT_TRUE(failing.live.empty());
    }
}

}  // namespace

namespace {
TEST(SelfCheck, TheImageRunsTheWidestLaunchAndReachesEveryTextureGroup)
{
    const ImageGeometry g = imageGeometry(kSelfCheckWidth, kSelfCheckHeight);
    // 513 blocks is one more than the 512 threads the launch gets, so the image covers the case
    // where there are more blocks than threads.
    EXPECT_EQ(g.n, 513);
    EXPECT_EQ(subBlockThreads(g.n), 512u);
    HostRuntime host;
    Workspace ws;
    ASSERT_EQ(prepareWorkspace(host, ws), 0);
    const HostImage image = selfCheckHostImage();
    int levels[kDescriptorBins], status = 0;
    ASSERT_EQ(computeDescriptor(host, ws, image, g, levels, status), DeviceOutcome::Done);
    releaseWorkspace(host, ws);
    std::string line;
    for (int v : levels) line += char('0' + v);
    // The 144 levels are six texture groups of 24 colours, with colour j of a group at 24 * group
    // + j; the black image's 7 at index 2 is group 0, colour 2. Each group must use at least three
    // colours, and the groups together at least 16 of the 24, so that an error in one bin has a
    // good chance of changing the descriptor.
    bool colourUsed[24] = {};
    for (int group = 0; group < 6; ++group) {
        int used = 0;
        for (int j = 0; j < 24; ++j) {
            used += levels[24 * group + j] > 0;
            colourUsed[j] = colourUsed[j] || levels[24 * group + j] > 0;
        }
        EXPECT_GE(used, 3) << "texture group " << group << " of " << line;
    }
    EXPECT_GE(std::count(std::begin(colourUsed), std::end(colourUsed), true), 16) << line;
}
}  // namespace
