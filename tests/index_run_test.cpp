// The index run's executors: a device shared by the workers and checked at start-up, and the
// host executor it falls back to.
#include "collection/index_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "collection/describer.h"
#include "collection/index_file.h"
#include "support/bmp_writer.h"
#include "support/emulated_runtime.h"
#include "support/failing_runtime.h"

using namespace collection;

namespace {

Bgr pattern(unsigned x, unsigned y)
{
    return {static_cast<unsigned char>(x * 5 + y * 3), static_cast<unsigned char>((x / 7) * 30),
            static_cast<unsigned char>(((x / 11 + y / 13) % 2) * 220 + 10)};
}

struct Collection {
    TempDir dir;
    Collection()
    {
        std::filesystem::create_directories(dir.file("p"));
        writeFile(dir.file("p/a.bmp"), makeBmp(160, 160, pattern));
        writeFile(dir.file("p/b.bmp"), makeBmp(240, 160, pattern));
        writeFile(dir.file("p/c.bmp"), makeBmp(80, 170, pattern));
    }
    int index(const std::string& name, std::unique_ptr<Runtime> device, int workers = 3)
    {
        IndexRunOptions o;
        o.index = dir.file(name);
        o.paths = {dir.file("p")};
        o.workers = workers;
        o.device = std::move(device);
        return runIndex(o);
    }
    std::string bytes(const std::string& name) const
    {
        std::ifstream in(dir.file(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

std::string levelsOf(const std::string& path)
{
    IndexFile index;
    std::string error, all;
    EXPECT_TRUE(index.open(path, error)) << error;
    for (std::uint64_t i = 0; i < index.count(); ++i)
        all.append(reinterpret_cast<const char*>(index.levels(i)), kLevelBytes);
    return all;
}

TEST(IndexRun, ADeviceSharedByTheWorkersGivesTheHostsLevels)
{
    Collection c;
    ASSERT_EQ(c.index("host.idx", makeHostRuntime()), kExitOk);
    ASSERT_EQ(c.index("device.idx", std::make_unique<EmulatedRuntime>()), kExitOk);
    EXPECT_EQ(levelsOf(c.dir.file("device.idx")), levelsOf(c.dir.file("host.idx")));
    EXPECT_EQ(levelsOf(c.dir.file("host.idx")).size(), 3u * kLevelBytes);

    Describer d;
    std::string error;
    ASSERT_TRUE(d.start(4, error, std::make_unique<EmulatedRuntime>()));
    EXPECT_STREQ(d.executorName(), "emulated");
}

TEST(IndexRun, ADeviceThatFailsItsCheckIsLeftForTheHost)
{
    Describer d;
    std::string error;
    ASSERT_TRUE(d.start(2, error, std::make_unique<FailingRuntime>(Call::Launch, 3, status::kInvalidValue)));
    EXPECT_STREQ(d.executorName(), "host");

    Collection c;
    ASSERT_EQ(c.index("host.idx", makeHostRuntime()), kExitOk);
    ASSERT_EQ(c.index("fallback.idx", std::make_unique<FailingRuntime>(Call::CopyToHost, 1, status::kInvalidValue)),
              kExitOk);
    EXPECT_EQ(levelsOf(c.dir.file("fallback.idx")), levelsOf(c.dir.file("host.idx")));
}

TEST(IndexRun, ADeviceThatFailsDuringTheRunChangesNothing)
{
    Collection c;
    ASSERT_EQ(c.index("i.idx", makeHostRuntime()), kExitOk);
    const std::string before = c.bytes("i.idx");
    writeFile(c.dir.file("p/d.bmp"), makeBmp(160, 80, pattern));
    // The start-up check takes one copy back; the run's first image fails its copy.
    EXPECT_EQ(c.index("i.idx", std::make_unique<FailingRuntime>(Call::CopyToHost, 2, status::kInvalidValue)),
              kExitRunError);
    EXPECT_EQ(c.bytes("i.idx"), before);
}

}  // namespace
