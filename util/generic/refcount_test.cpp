/*
 * Tests the reference counters through TDestroyCounted, whose destructor bumps a shared counter so
 * that each test can see when and how often an object dies. The tests race two UnRef calls on one
 * object, count the references held by TIntrusivePtr copies, base conversions and moves, and
 * release six TSharedPtr holders from six threads at once.
 */
#include "util/generic/refcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
    std::atomic<int> Destroyed{0};

    class TDestroyCounted: public TThrRefBase {
    public:
        ~TDestroyCounted() override { Destroyed.fetch_add(1); }
    };
}  // namespace

TEST(TThrRefBaseTest, LastUnRefDeletesOnceUnderARace) {
    Destroyed = 0;
    constexpr int Rounds = 2000;
    for (int round = 0; round < Rounds; ++round) {
        // Two references, one for each thread, so Destroyed must rise by exactly one each round,
        // never by zero or two.
        TDestroyCounted* obj = new TDestroyCounted;
        obj->Ref();
        obj->Ref();
        std::atomic<bool> go{false};
        std::thread other([&] {
            // Spins until the main thread's store, so that both UnRef calls start close together.
            while (!go.load(std::memory_order_acquire)) {
            }
            obj->UnRef();
        });
        go.store(true, std::memory_order_release);
        obj->UnRef();
        other.join();
        ASSERT_EQ(Destroyed.load(), round + 1);
    }
}

TEST(TIntrusivePtrTest, HoldersCountReferences) {
    Destroyed = 0;
    {
        TIntrusivePtr<TDestroyCounted> a = MakeIntrusive<TDestroyCounted>();
        EXPECT_EQ(a->RefCount(), 1);
        {
            TIntrusivePtr<TDestroyCounted> b = a;
            // A conversion to a base pointer also adds a reference, so a, b and base make 3.
            TIntrusivePtr<TThrRefBase> base = b;
            EXPECT_EQ(a->RefCount(), 3);
        }
        EXPECT_EQ(a->RefCount(), 1);
        TIntrusivePtr<TDestroyCounted> moved = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(moved->RefCount(), 1);
        EXPECT_EQ(Destroyed.load(), 0);
    }
    EXPECT_EQ(Destroyed.load(), 1);
}

TEST(TSharedPtrTest, LastHolderDeletesTheObject) {
    Destroyed = 0;
    std::vector<TSharedPtr<TDestroyCounted>> holders;
    holders.emplace_back(new TDestroyCounted);
    for (int i = 0; i < 5; ++i) {
        holders.push_back(holders.front());
    }
    EXPECT_EQ(holders.back().RefCount(), 6);
    std::vector<std::thread> threads;
    for (auto& holder : holders) {
        threads.emplace_back([&holder] { holder.Release(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(Destroyed.load(), 1);
}
