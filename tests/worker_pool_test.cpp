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
#include "support/within_seconds.h"

namespace {

TEST(WorkerPool, ItemsComeInListOrderWithinTheRing)
{
    // waitFor before each take (as the index run waits), or take alone, which a run that
    // helps spends doing items ahead.
    for (const auto& [workers, helps] : {std::pair{0, false}, {1, false}, {3, false}, {8, false}, {0, true},
                                        {1, true}, {3, true}, {8, true}}) {
        SCOPED_TRACE(testing::Message() << workers << " workers" << (helps ? ", the run helping" : ""));
        constexpr std::size_t kItems = 400;
        constexpr int kRing = 5;
        std::vector<std::size_t> inSlot(kRing, ~std::size_t(0));
        std::vector<std::atomic<int>> done(kItems);
        std::vector<int> doneBy(kItems, -2);
        std::atomic<std::size_t> taken{0};
        std::atomic<bool> tooFarAhead{false};
        platform::WorkerPool pool(kItems, kRing, 2);
        pool.start(
            workers,
            [&](int worker, std::size_t item, int slot) {
                // Out of turn: the later items of a slot often finish first.
                if (item % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (item >= taken.load() + kRing) tooFarAhead = true;
                inSlot[std::size_t(slot)] = item;
                doneBy[item] = worker;
                done[item].fetch_add(1);
            },
            platform::ThreadGroup::kStackBytes, nullptr, helps);
        EXPECT_EQ(pool.started(), workers);
        withinSeconds(60, [&] {
            for (std::size_t i = 0; i < kItems; ++i) {
                if (!helps) {
                    ASSERT_TRUE(pool.waitFor(std::chrono::milliseconds(5000)));
                }
                const int slot = pool.take();
                ASSERT_EQ(slot, int(i % kRing));
                EXPECT_EQ(inSlot[std::size_t(slot)], i);
                EXPECT_TRUE(pool.holds(slot));
                taken = i + 1;
                pool.giveBack(slot);
            }
        });
        EXPECT_FALSE(tooFarAhead.load());
        for (std::size_t i = 0; i < kItems; ++i) {
            EXPECT_EQ(done[i].load(), 1) << i;
            // The run's own thread is -1 when it does every item, started() when it helps.
            if (workers == 0) EXPECT_EQ(doneBy[i], -1) << i;
            else if (!helps) EXPECT_TRUE(doneBy[i] >= 0 && doneBy[i] < workers) << i << ": " << doneBy[i];
            else EXPECT_TRUE(doneBy[i] >= 0 && doneBy[i] <= workers) << i << ": " << doneBy[i];
        }
    }
}

// A run that helps does the items after the one it waits for, as far as the ring lets it and
// no further, then sleeps until the worker's item is done: a worker held in its first item
// until the run has filled the ring goes on only if the run did so, and the run gets its item
// only if the worker's finish wakes it.
TEST(WorkerPool, ARunThatHelpsFillsTheRingThenSleepsForItsItem)
{
    for (const int ring : {2, 7}) {
        SCOPED_TRACE(ring);
        constexpr std::size_t kItems = 50;
        std::vector<std::atomic<int>> doneBy(kItems);
        for (std::atomic<int>& d : doneBy) d = -2;
        std::atomic<bool> held{false}, released{false};
        std::atomic<std::size_t> taken{0};
        std::atomic<bool> tooFarAhead{false};
        platform::WorkerPool pool(kItems, ring);
        pool.start(
            1,
            [&](int worker, std::size_t item, int) {
                if (item >= taken.load() + std::size_t(ring)) tooFarAhead = true;
                doneBy[item] = worker;
                if (worker != 0 || held.exchange(true)) return;
                // The items after this one that the run did while it was held.
                const auto aheadByRun = [&] {
                    int n = 0;
                    for (std::size_t k = item + 1; k < kItems; ++k) n += doneBy[k].load() == 1;
                    return n;
                };
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (aheadByRun() < ring - 1 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                // Long enough for the run to fall asleep, having done no more.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                released = aheadByRun() == ring - 1;
            },
            platform::ThreadGroup::kStackBytes, nullptr, true);
        ASSERT_EQ(pool.started(), 1);
        // The worker holds item 0 before the run starts: else the run might do every item itself.
        for (int k = 0; k < 10000 && !held.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(held.load());
        withinSeconds(30, [&] {
            for (std::size_t i = 0; i < kItems; ++i) {
                const int slot = pool.take();
                ASSERT_EQ(slot, int(i % std::size_t(ring)));
                taken = i + 1;
                pool.giveBack(slot);
            }
        });
        EXPECT_TRUE(released.load());
        EXPECT_FALSE(tooFarAhead.load());
        for (std::size_t i = 0; i < kItems; ++i) EXPECT_TRUE(doneBy[i] == 0 || doneBy[i] == 1) << i;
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

// After a pause the run goes on with the workers it resumes alone: not helping either, as
// after a shortage one load at a time is what the run can afford.
TEST(WorkerPool, APauseKeepsEveryWorkerOutOfItsItem)
{
    for (const bool helps : {false, true}) {
        SCOPED_TRACE(helps);
        constexpr std::size_t kItems = 200;
        std::atomic<int> inside{0};
        std::atomic<bool> paused{false}, entered{false}, resumed{false}, byRunAfter{false};
        platform::WorkerPool pool(kItems, 16);
        pool.start(
            4,
            [&](int worker, std::size_t, int) {
                inside.fetch_add(1);
                if (paused.load()) entered = true;
                if (resumed.load() && worker == 4) byRunAfter = true;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                inside.fetch_sub(1);
            },
            platform::ThreadGroup::kStackBytes, nullptr, helps);
        withinSeconds(60, [&] {
            for (std::size_t i = 0; i < kItems; ++i) {
                const int slot = pool.take();
                ASSERT_GE(slot, 0);
                if (i == 50) {
                    pool.pause();
                    paused = true;
                    EXPECT_EQ(inside.load(), 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    paused = false;
                    resumed = true;
                    pool.resume(1);   // then one worker alone, as after a shortage
                }
                pool.giveBack(slot);
            }
        });
        EXPECT_FALSE(entered.load());
        EXPECT_FALSE(byRunAfter.load());
    }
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
