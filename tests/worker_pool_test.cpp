// The worker pool that cedd's readers and the index run's workers share: every item done once,
// handed over in list order whatever order the workers finish in, no worker further ahead
// than the ring allows, and a cancelled run ending without waiting for items never claimed.
// Beside it the threads under every pool: a shortage of memory on one never ends the process.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

TEST(WorkerPool, ItemsComeInListOrderWithinTheRing)
{
    for (const int workers : {0, 1, 3, 8}) {
        SCOPED_TRACE(workers);
        constexpr std::size_t kItems = 400;
        constexpr int kRing = 5;
        std::vector<std::size_t> inSlot(kRing, ~std::size_t(0));
        std::vector<std::atomic<int>> done(kItems);
        std::atomic<std::size_t> taken{0};
        std::atomic<bool> tooFarAhead{false};
        platform::WorkerPool pool(kItems, kRing, 2);
        pool.start(workers, [&](int, std::size_t item, int slot) {
            // Out of turn: the later items of a slot often finish first.
            if (item % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (item >= taken.load() + kRing) tooFarAhead = true;
            inSlot[std::size_t(slot)] = item;
            done[item].fetch_add(1);
        });
        EXPECT_EQ(pool.started(), workers);
        for (std::size_t i = 0; i < kItems; ++i) {
            ASSERT_TRUE(pool.waitFor(std::chrono::milliseconds(5000)));
            const int slot = pool.take();
            ASSERT_EQ(slot, int(i % kRing));
            EXPECT_EQ(inSlot[std::size_t(slot)], i);
            EXPECT_TRUE(pool.holds(slot));
            taken = i + 1;
            pool.giveBack(slot);
        }
        EXPECT_FALSE(tooFarAhead.load());
        for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(done[i].load(), 1) << i;
    }
}

TEST(WorkerPool, ACancelledRunEndsAfterTheItemsClaimed)
{
    for (const int workers : {0, 4}) {
        SCOPED_TRACE(workers);
        constexpr std::size_t kItems = 1000;
        std::atomic<int> cancel{0};
        std::atomic<int> doneCount{0};
        platform::WorkerPool pool(kItems, 64);
        pool.start(
            workers,
            [&](int, std::size_t item, int) {
                if (item == 10) cancel = 1;
                doneCount.fetch_add(1);
            },
            platform::ThreadGroup::kStackBytes, &cancel);
        std::size_t handed = 0;
        for (;;) {
            while (!pool.waitFor(std::chrono::milliseconds(100)) && !pool.exhausted()) {
            }
            const int slot = pool.take();
            if (slot < 0) break;
            ++handed;
            pool.giveBack(slot);
        }
        EXPECT_TRUE(pool.exhausted());
        // What was claimed was done and handed over, in order, and nothing after the gap.
        EXPECT_EQ(handed, std::size_t(doneCount.load()));
        EXPECT_GE(handed, 11u);
        EXPECT_LT(handed, kItems);
    }
}

TEST(WorkerPool, APauseKeepsEveryWorkerOutOfItsItem)
{
    constexpr std::size_t kItems = 200;
    std::atomic<int> inside{0};
    std::atomic<bool> paused{false}, entered{false};
    platform::WorkerPool pool(kItems, 16);
    pool.start(4, [&](int, std::size_t, int) {
        inside.fetch_add(1);
        if (paused.load()) entered = true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        inside.fetch_sub(1);
    });
    for (std::size_t i = 0; i < kItems; ++i) {
        const int slot = pool.take();
        ASSERT_GE(slot, 0);
        if (i == 50) {
            pool.pause();
            paused = true;
            EXPECT_EQ(inside.load(), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            paused = false;
            pool.resume(1);   // then one worker alone, as after a shortage
        }
        pool.giveBack(slot);
    }
    EXPECT_FALSE(entered.load());
}

// An item that runs out of memory part-way on a worker is handed over in its turn, marked, and
// the items after it come as ever; on the run's own thread the shortage reaches take().
TEST(WorkerPool, AShortageOnAWorkerComesWithItsItem)
{
    for (const int workers : {0, 1, 4}) {
        SCOPED_TRACE(workers);
        constexpr std::size_t kItems = 60;
        const auto runsShort = [](std::size_t item) { return item % 7 == 3; };
        std::vector<int> made(kItems, 0);
        platform::WorkerPool pool(kItems, 8);
        pool.start(workers, [&](int, std::size_t item, int) {
            if (runsShort(item)) throw std::bad_alloc();   // as a buffer that cannot grow
            made[item] = 1;
        });
        ASSERT_EQ(pool.started(), workers);
        for (std::size_t i = 0; i < kItems; ++i) {
            if (workers == 0 && runsShort(i)) {
                EXPECT_THROW(pool.take(), std::bad_alloc);
                break;
            }
            const int slot = pool.take();
            ASSERT_EQ(slot, int(i % 8));
            EXPECT_EQ(pool.ranShort(slot), runsShort(i)) << i;
            EXPECT_EQ(made[i], runsShort(i) ? 0 : 1) << i;
            pool.giveBack(slot);
        }
    }
}

// A thread's body that runs out of memory ends alone, and its group says so once joined.
TEST(ThreadGroup, AShortageEndsOnlyThatThreadsBody)
{
    for (const int shortOne : {-1, 0, 2}) {
        SCOPED_TRACE(shortOne);
        std::vector<std::atomic<int>> ended(3);
        platform::ThreadGroup group;
        ASSERT_EQ(group.start(3, [&](int index) {
            if (index == shortOne) throw std::bad_alloc();
            ended[std::size_t(index)] = 1;
        }), 3);
        group.join();
        EXPECT_EQ(group.ranShort(), shortOne >= 0);
        for (int t = 0; t < 3; ++t) EXPECT_EQ(ended[std::size_t(t)].load(), t == shortOne ? 0 : 1) << t;
    }
}

}  // namespace
