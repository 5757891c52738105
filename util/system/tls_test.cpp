/*
 * Checks that per-thread values die at their thread's end in creation order, across both dense and
 * sparse ids, and that TValue gives each thread its own object. Record logs the stored int into
 * Events under a lock because it runs on the exiting thread.
 */
#include "util/system/tls.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {
    std::mutex EventsLock;
    std::vector<int> Events;

    void Record(void* value) {
        std::lock_guard guard(EventsLock);
        Events.push_back(*static_cast<int*>(value));
        delete static_cast<int*>(value);
    }

    std::vector<int> TakeEvents() {
        std::lock_guard guard(EventsLock);
        return std::exchange(Events, {});
    }

    struct TPerThreadCounter {
        int Value = 0;
    };

    std::atomic<int> Destroyed{0};

    struct TNoted {
        ~TNoted() { Destroyed.fetch_add(1); }
    };
}  // namespace

TEST(TlsTest, ValuesDieWithTheirThreadInCreationOrder) {
    NTls::TKey a(&Record);
    NTls::TKey b(&Record);
    NTls::TKey neverSet(&Record);
    std::thread([&] {
        b.Set(new int(2));
        a.Set(new int(1));
        // Get on a key never set yields null; its slot holds no value, so Record is not called for
        // it.
        EXPECT_EQ(neverSet.Get(), nullptr);
        EXPECT_EQ(*static_cast<int*>(a.Get()), 1);
    }).join();
    // b was set first, so its value is destroyed first.
    EXPECT_EQ(TakeEvents(), (std::vector<int>{2, 1}));
}

TEST(TlsTest, KeysBeyondTheDenseRangeWork) {
    std::vector<std::unique_ptr<NTls::TKey>> keys;
    // Ids are process-wide, so how many keys get made depends on the keys made before this test.
    while (keys.empty() || keys.back()->Id() < 10001) {
        keys.push_back(std::make_unique<NTls::TKey>(&Record));
    }
    NTls::TKey& sparse = *keys.back();
    NTls::TKey& dense = **std::find_if(keys.begin(), keys.end(), [](const auto& k) { return k->Id() == 9999; });
    std::thread([&] {
        sparse.Set(new int(10001));
        dense.Set(new int(9999));
        EXPECT_EQ(*static_cast<int*>(sparse.Get()), 10001);
        EXPECT_EQ(*static_cast<int*>(dense.Get()), 9999);
    }).join();
    // The sparse value was created first and dies first, so creation order holds across both the
    // vector and the map.
    EXPECT_EQ(TakeEvents(), (std::vector<int>{10001, 9999}));
}

TEST(TlsTest, ValueHolderGivesEachThreadItsOwn) {
    using THolder = NTls::TValue<TPerThreadCounter>;
    THolder::ForThisThread()->Value = 5;
    int other = -1;
    std::thread([&other] {
        other = THolder::ForThisThread()->Value;
        THolder::ForThisThread()->Value = 9;
    }).join();
    // The new thread gets a freshly built counter, and its write of 9 stays its own.
    EXPECT_EQ(other, 0);
    EXPECT_EQ(THolder::ForThisThread()->Value, 5);
}

TEST(TlsTest, HolderValuesAreDestroyedAtThreadEnd) {
    using THolder = NTls::TValue<TNoted>;
    const int before = Destroyed.load();
    std::thread([] { THolder::ForThisThread(); }).join();
    EXPECT_EQ(Destroyed.load(), before + 1);
}
