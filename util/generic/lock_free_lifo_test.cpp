/*
 * Tests TLockFreeLifo, first on one thread for reverse order and for items left over at
 * destruction. Then four pushers and four poppers run at once, and each of the 80000 items must be
 * popped exactly once.
 */
#include "util/generic/lock_free_lifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/generic/ptr.h"

TEST(LockFreeLifoTest, LastInFirstOutAndOwnsWhatIsLeft) {
    TLockFreeLifo<THolder<int>> lifo;
    THolder<int> out;
    EXPECT_FALSE(lifo.Pop(&out));
    EXPECT_TRUE(lifo.IsEmpty());
    for (int i = 0; i < 5; ++i) {
        lifo.Push(MakeHolder<int>(i));
    }
    EXPECT_FALSE(lifo.IsEmpty());
    // Items 0 to 4 were pushed, so pops return 4, 3 and 2 in that order.
    for (int i = 4; i >= 2; --i) {
        ASSERT_TRUE(lifo.Pop(&out));
        EXPECT_EQ(*out, i);
    }
    // Two items stay; the destructor frees them (the sanitizer build checks).
}

TEST(LockFreeLifoTest, ConcurrentPushersAndPoppersSeeEveryItemOnce) {
    constexpr int Pushers = 4;
    constexpr int Poppers = 4;
    constexpr int PerPusher = 20000;
    TLockFreeLifo<int> lifo;
    std::vector<std::atomic<int>> seen(Pushers * PerPusher);
    std::atomic<int> pushersLeft{Pushers};
    std::vector<std::thread> threads;
    for (int p = 0; p < Pushers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < PerPusher; ++i) {
                lifo.Push(p * PerPusher + i);
            }
            pushersLeft.fetch_sub(1);
        });
    }
    for (int c = 0; c < Poppers; ++c) {
        threads.emplace_back([&] {
            int item;
            for (;;) {
                // done is read before the pop. If it is true and the pop then fails, every push
                // had finished before that pop. Reading it after a failed pop could miss a push
                // that landed in between.
                const bool done = pushersLeft.load() == 0;
                if (lifo.Pop(&item)) {
                    seen[item].fetch_add(1);
                } else if (done) {
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].load(), 1) << i;
    }
    EXPECT_TRUE(lifo.IsEmpty());
}
