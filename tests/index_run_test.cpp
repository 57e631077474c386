// The index run's executors: a device shared by the workers and checked at start-up, and the
// host executor it falls back to; and index and import as library calls with typed outcomes.
#include "collection/index_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "collection/describer.h"
#include "collection/import.h"
#include "collection/index_file.h"
#include "support/bmp_writer.h"
#include "support/failing_runtime.h"

using namespace collection;

namespace {

// The casts keep the low eight bits, so the first value wraps: x = 60, y = 0 gives 300, stored as
// 44. The third alternates between 10 and 230 in cells of 11 by 13 pixels, which gives every
// picture strong edges as well as a gradient.
Bgr pattern(unsigned x, unsigned y)
{
    return {static_cast<unsigned char>(x * 5 + y * 3), static_cast<unsigned char>((x / 7) * 30),
            static_cast<unsigned char>(((x / 11 + y / 13) % 2) * 220 + 10)};
}

// A fresh directory with three pictures of different shapes under p. The narrowest is exactly 80
// pixels wide, the least that the indexer accepts, so all three end up in the index.
struct Collection {
    TempDir dir;
    Collection()
    {
        std::filesystem::create_directories(dir.file("p"));
        writeFile(dir.file("p/a.bmp"), makeBmp(160, 160, pattern));
        writeFile(dir.file("p/b.bmp"), makeBmp(240, 160, pattern));
        writeFile(dir.file("p/c.bmp"), makeBmp(80, 170, pattern));
    }
    // Runs an index over p and keeps only the exit status. The device is moved into the options,
    // so a test cannot look at it afterwards.
    int index(const std::string& name, std::unique_ptr<Runtime> device, int workers = 3)
    {
        IndexRunOptions o;
        o.index = dir.file(name);
        o.paths = {dir.file("p")};
        o.workers = workers;
        o.device = std::move(device);
        return runIndex(o).status;
    }
    // Reads the file in binary so that two states can be compared byte for byte. A file that
    // cannot be opened reads as an empty string, so the tests first assert that the run which
    // writes it succeeded.
    std::string bytes(const std::string& name) const
    {
        std::ifstream in(dir.file(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// Joins the levels of all pictures in the index's own order, kLevelBytes for each. Equal strings
// therefore mean the same number of pictures with the same levels in the same order; paths are not
// compared.
std::string levelsOf(const std::string& path)
{
    IndexFile index;
    std::string error, all;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a string.
    EXPECT_TRUE(index.open(path, error)) << error;
    for (std::uint64_t i = 0; i < index.count(); ++i)
        all.append(reinterpret_cast<const char*>(index.levels(i)), kLevelBytes);
    return all;
}

// The host executor under another name: a device that the workers must share, one at a time.
class SharedDevice : public HostRuntime {
public:
    const char* name() const override { return "device"; }
    bool isReference() const override { return false; }
    int copyToDevice(void* dst, const void* src, std::size_t bytes) override
    {
        // The count covers the whole upload, from here to the decrement after the host copy. A
        // second worker entering meanwhile reads 2, and that is the overlap.
        const int inside = ++inside_;
        if (inside > 1) overlapped = true;
        const int s = HostRuntime::copyToDevice(dst, src, bytes);
        --inside_;
        return s;
    }
    // Static because the run takes ownership of the device, so the test needs a place to read the
    // result from. It is only ever set, never cleared: one overlap on any instance stays visible.
    static inline std::atomic<bool> overlapped{false};

private:
    std::atomic<int> inside_{0};
};

TEST(IndexRun, ADeviceSharedByTheWorkersGivesTheHostsLevels)
{
    Collection c;
    // Heights run from 80 to 99. With the three pictures of the collection that makes the 23
    // expected below.
    for (int i = 0; i < 20; ++i) writeFile(c.dir.file("p/more" + std::to_string(i) + ".bmp"), makeBmp(160, 80 + i, pattern));
    ASSERT_EQ(c.index("host.idx", makeHostRuntime()), kExitOk);
    // Eight workers on one device, more than the default three, to give uploads a real chance to
    // collide.
    ASSERT_EQ(c.index("device.idx", std::make_unique<SharedDevice>(), 8), kExitOk);
    EXPECT_FALSE(SharedDevice::overlapped);
    EXPECT_EQ(levelsOf(c.dir.file("device.idx")), levelsOf(c.dir.file("host.idx")));
    // Equal strings could both lack the same pictures; the length rules that out.
    EXPECT_EQ(levelsOf(c.dir.file("host.idx")).size(), 23u * kLevelBytes);

    Describer d;
    std::string error;
    // Equal levels would also result if the device had been dropped for the host at start-up. The
    // name shows that this device passes its check and is the one in use.
    ASSERT_TRUE(d.start(4, error, std::make_unique<SharedDevice>()));
    EXPECT_STREQ(d.executorName(), "device");
}

TEST(IndexRun, ADeviceThatFailsItsCheckIsLeftForTheHost)
{
    // Whichever call of the check fails (the copy-backs of the levels, the sums and the
    // histogram among them), the run goes on on the host, says so once in its warning, and the
    // engine's own message stays with the library: nothing reaches standard error.
    const struct {
        Call call;
        int nth;
    } kFailures[] = {{Call::Launch, 3}, {Call::Synchronize, 1}, {Call::CopyToHost, 1}, {Call::CopyToHost, 2},
                     {Call::CopyToHost, 3}, {Call::CopyToDevice, 1}};
    for (const auto& f : kFailures) {
        SCOPED_TRACE(std::to_string(int(f.call)) + " #" + std::to_string(f.nth));
        Describer d;
        std::string error, warning;
        testing::internal::CaptureStderr();
        const bool started = d.start(2, error, std::make_unique<FailingRuntime>(f.call, f.nth, status::kInvalidValue),
                                     &warning);
        // The capture is read before the ASSERT below, which would otherwise leave the test with
        // the capture still open.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Falling back counts as a successful start: the failure shows only in the warning and in
        // the executor's name.
        ASSERT_TRUE(started) << error;
        EXPECT_STREQ(d.executorName(), "host");
        EXPECT_EQ(warning, "Warning: the fake executor failed on a test image; indexing on the host executor.");
    }

    Collection c;
    ASSERT_EQ(c.index("host.idx", makeHostRuntime()), kExitOk);
    ASSERT_EQ(c.index("fallback.idx", std::make_unique<FailingRuntime>(Call::CopyToHost, 1, status::kInvalidValue)),
              kExitOk);
    EXPECT_EQ(levelsOf(c.dir.file("fallback.idx")), levelsOf(c.dir.file("host.idx")));
}

// Passes the start-up check (which uploads rows), then fails the copy-back of the first
// picture given by its sums.
class FailsOnSums : public HostRuntime {
public:
    const char* name() const override { return "flaky"; }
    bool isReference() const override { return false; }
    int copyToDevice(void* dst, const void* src, std::size_t bytes) override
    {
        // An upload is recognised by its size alone. Once one has the size of a full set of sums,
        // every later copy-back fails, not just the next.
        if (bytes == kSubBlockSumCount * sizeof(int)) sumsSeen_ = true;
        return HostRuntime::copyToDevice(dst, src, bytes);
    }
    int copyToHost(void* dst, const void* src, std::size_t bytes) override
    {
        return sumsSeen_ ? status::kInvalidValue : HostRuntime::copyToHost(dst, src, bytes);
    }

private:
    bool sumsSeen_ = false;
};

TEST(IndexRun, ADeviceThatFailsDuringTheRunChangesNothing)
{
    Collection c;
    ASSERT_EQ(c.index("i.idx", makeHostRuntime()), kExitOk);
    const std::string before = c.bytes("i.idx");
    // A new picture gives the second run something to describe on the device; the others are
    // already in the index.
    writeFile(c.dir.file("p/d.bmp"), makeBmp(160, 80, pattern));
    // Unlike a failure in the start-up check, one during the run does not fall back to the host:
    // the run ends with an error and the index file keeps its old bytes.
    EXPECT_EQ(c.index("i.idx", std::make_unique<FailsOnSums>()), kExitRunError);
    EXPECT_EQ(c.bytes("i.idx"), before);
}

TEST(IndexRun, AShortageIsRetriedOnOneWorkerAndThenChangesNothing)
{
    Collection c;
    for (int i = 0; i < 12; ++i) writeFile(c.dir.file("p/more" + std::to_string(i) + ".bmp"), makeBmp(80, 80, pattern));
    const auto run = [&](std::function<bool(const std::string&, bool)> shortage) {
        IndexRunOptions o;
        o.index = c.dir.file("i.idx");
        o.paths = {c.dir.file("p")};
        o.workers = 6;
        o.device = makeHostRuntime();
        o.shortage = std::move(shortage);
        return runIndex(o).status;
    };
    // Short of memory beside the other workers only: the second attempt describes them.
    std::atomic<int> firstPass{0}, retried{0};
    EXPECT_EQ(run([&](const std::string& path, bool retry) {
                  // The character before ".bmp" is the last digit of the number, and odd digits
                  // have odd character codes. Of more0 to more11 that picks 1, 3, 5, 7, 9 and 11.
                  // The search for "more" is needed because 'a' and 'c' have odd codes too.
                  const bool odd = path.find("more") != std::string::npos && path[path.size() - 5] % 2;
                  if (!odd) return false;
                  ++(retry ? retried : firstPass);
                  return !retry;
              }),
              kExitOk);
    // Exactly six: the first pass goes on past a shortage and asks about each picture once, and
    // the retry again takes each of them once.
    EXPECT_EQ(firstPass, 6);
    EXPECT_EQ(retried, 6);
    EXPECT_EQ(levelsOf(c.dir.file("i.idx")).size(), 15u * kLevelBytes);

    // Short on the second attempt too: a run error, and the index as it was.
    writeFile(c.dir.file("p/new.bmp"), makeBmp(80, 80, pattern));
    const std::string before = c.bytes("i.idx");
    // The retry flag is ignored, so new.bmp is short on both attempts.
    EXPECT_EQ(run([](const std::string& path, bool) { return path.find("new.bmp") != std::string::npos; }),
              kExitRunError);
    EXPECT_EQ(c.bytes("i.idx"), before);
}

}  // namespace

// index and import as library calls: the status, the counts of the summary line and each
// failure with its reason come back typed; the lines go to the reporter given.
TEST(IndexRun, IndexAndImportReturnTheirCountsAndFailures)
{
    Collection c;
    writeFile(c.dir.file("p/broken.bmp"), {'B', 'M', 1, 2, 3});
    writeFile(c.dir.file("p/small.bmp"), makeBmp(40, 40, pattern));
    writeFile(c.dir.file("p/notes.txt"), {'h', 'i'});
    CollectingReporter messages;
    IndexRunOptions o;
    o.index = c.dir.file("i.idx");
    o.paths = {c.dir.file("p")};
    o.workers = 2;
    o.device = makeHostRuntime();
    o.reporter = &messages;
    const IndexOutcome first = runIndex(o);
    // The status reports that some files failed, although the three good pictures were indexed.
    EXPECT_EQ(first.status, kExitFilesFailed);
    EXPECT_EQ(std::vector<std::uint64_t>({first.added, first.updated, first.unchanged, first.removed, first.skipped,
                                          first.failed, first.others}),
              std::vector<std::uint64_t>({3, 0, 0, 0, 1, 1, 1}));
    // The skipped and the failed picture are both listed with a reason; notes.txt is only counted
    // among the others.
    ASSERT_EQ(first.failures.size(), 2u);
    EXPECT_EQ(first.failures[0].first, c.dir.file("p/broken.bmp"));
    EXPECT_EQ(first.failures[0].second, "truncated: shorter than its header says");
    EXPECT_EQ(first.failures[1].first, c.dir.file("p/small.bmp"));
    EXPECT_EQ(first.failures[1].second, "narrower or lower than 80 pixels");
    // Must stop the test here if there are no lines, since back() on an empty vector is undefined.
    ASSERT_FALSE(messages.lines.empty());
    EXPECT_EQ(messages.lines.back(), "Images: 3 new, 0 updated, 0 unchanged, 0 removed, 1 skipped, 1 failed, 1 other files");

    std::filesystem::remove(c.dir.file("p/a.bmp"));
    IndexRunOptions again;
    again.index = c.dir.file("i.idx");
    again.paths = {c.dir.file("p")};
    again.device = makeHostRuntime();
    const IndexOutcome second = runIndex(again);
    // The two bad pictures are still there and count against this run too, although nothing was
    // added.
    EXPECT_EQ(second.status, kExitFilesFailed);
    EXPECT_EQ(std::vector<std::uint64_t>({second.added, second.unchanged, second.removed}),
              std::vector<std::uint64_t>({0, 2, 1}));

    const std::string levels(144, '2');
    // Four lines: x.bmp and y.bmp are new, the second x.bmp replaces the first, and one line is
    // malformed. That gives the 2, 1 and 1 below, so a replacement is not counted as imported.
    const std::string lines = levels + " -> x.bmp\nnot a line\n" + levels + " -> y.bmp\n" + levels + " -> x.bmp\n";
    writeFile(c.dir.file("d.txt"), std::vector<unsigned char>(lines.begin(), lines.end()));
    ImportOptions io;
    io.index = c.dir.file("i.idx");
    io.files = {c.dir.file("d.txt"), c.dir.file("missing.txt")};
    io.prefix = "q/";
    const ImportOutcome imported = runImport(io);
    EXPECT_EQ(imported.status, kExitFilesFailed);
    EXPECT_EQ(std::vector<std::uint64_t>({imported.imported, imported.replaced, imported.malformed}),
              std::vector<std::uint64_t>({2, 1, 1}));
    ASSERT_EQ(imported.failures.size(), 2u);
    EXPECT_EQ(imported.failures[0].file, c.dir.file("d.txt"));
    EXPECT_EQ(imported.failures[0].line, 2u);
    EXPECT_EQ(imported.failures[0].reason, "character 1 is not a level 0 to 7");
    EXPECT_EQ(imported.failures[1].file, c.dir.file("missing.txt"));
    EXPECT_EQ(imported.failures[1].line, 0u);
    EXPECT_EQ(imported.failures[1].reason, "No such file or directory");
    IndexFile index;
    std::string error;
    ASSERT_TRUE(index.open(c.dir.file("i.idx"), error)) << error;
    // Two pictures left after a.bmp was removed, plus the two distinct imported names.
    EXPECT_EQ(index.count(), 4u);
}
