/*
 * Checks TThreadSafeCache through a callback class whose MakeKey simply joins its two arguments
 * and whose MakeValue counts each call and can return null or throw when asked. Each test builds
 * its own callbacks and cache, drives GetOrMake, and then reads back the make count and the set of
 * keys whose values were destroyed. The tests cover caching of null values, colliding keys, which
 * entry overflow evicts, values that outlive their cache, exceptions from MakeValue, and four
 * threads asking for overlapping keys at once.
 */
#include "internal/validation/thread_safe_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/generic/string.h"

namespace {
    // A value that records its own destruction, so evictions can be seen.
    struct TTracked {
        // Mutex stays null here; MakeValue sets it before the value reaches the cache, and the
        // destructor locks it, so tracked values are expected to come from MakeValue.
        TTracked(TString key, std::set<std::string>* destroyed) : Key(std::move(key)), Destroyed(destroyed) {}
        ~TTracked() {
            // A value is destroyed on whichever thread drops its last pointer, so the shared set
            // is written only under the callbacks' mutex.
            const std::lock_guard<std::mutex> guard(*Mutex);
            Destroyed->insert(std::string(Key.data(), Key.size()));
        }

        TString Key;
        std::set<std::string>* Destroyed;
        std::mutex* Mutex = nullptr;
    };

    using TCache =
        NPrivate::TThreadSafeCache<TString, TTracked, NPrivate::TLWHelper::TListType,
                                   NPrivate::EGettersPromotionPolicy::Unpromoted, const TStringBuf, const TStringBuf>;

    // Concatenates its arguments into the key; a secret "null" makes no value
    // and "throw" makes MakeValue throw.
    class TCallbacks: public TCache::ICallbacks {
    public:
        TString MakeKey(const TStringBuf type, const TStringBuf secret) const override {
            return ConcatParts<char>({type, secret});
        }

        THolder<TTracked> MakeValue(const TStringBuf type, const TStringBuf secret) const override {
            // Counted before either special case, so throwing and null makes are counted too.
            Made.fetch_add(1);
            if (secret == "throw") {
                throw std::runtime_error("remote failure");
            }
            if (secret == "null") {
                return nullptr;
            }
            auto value = MakeHolder<TTracked>(MakeKey(type, secret), &Destroyed);
            value->Mutex = &Mutex;
            return value;
        }

        std::set<std::string> DestroyedKeys() const {
            // Returns a copy taken under the lock, so the caller compares a stable set while other
            // values may still be destroyed.
            const std::lock_guard<std::mutex> guard(Mutex);
            return Destroyed;
        }

        mutable std::atomic<int> Made{0};
        mutable std::set<std::string> Destroyed;
        mutable std::mutex Mutex;
    };

    TString Numbered(int i) {
        return TString(std::to_string(i));
    }
}  // namespace

TEST(ThreadSafeCacheTest, EachKeyIsMadeOnceNullIncluded) {
    TCallbacks callbacks;
    TCache cache(callbacks, 1000);
    const TCache::TPtr first = cache.GetOrMake("t", "secret");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Key, "tsecret");
    // The second call returns the same pointer without calling MakeValue again.
    EXPECT_EQ(cache.GetOrMake("t", "secret"), first);
    EXPECT_EQ(callbacks.Made.load(), 1);

    // A null value is remembered like any other: the repeated "null" call leaves the count at 2.
    EXPECT_EQ(cache.GetOrMake("t", "null"), nullptr);
    EXPECT_EQ(cache.GetOrMake("t", "null"), nullptr);
    EXPECT_EQ(callbacks.Made.load(), 2);
}

TEST(ThreadSafeCacheTest, ConcatenatedKeysShareOneEntry) {
    TCallbacks callbacks;
    TCache cache(callbacks, 1000);
    // With plain joining, all three pairs give the key "abc" and so share one value;
    // TValidatorCache puts the type's length first to keep such pairs apart.
    const TCache::TPtr first = cache.GetOrMake("ab", "c");
    EXPECT_EQ(cache.GetOrMake("a", "bc"), first);
    EXPECT_EQ(cache.GetOrMake("", "abc"), first);
    EXPECT_EQ(callbacks.Made.load(), 1);
}

TEST(ThreadSafeCacheTest, OverflowEvictsTheFirstKeyThenEachPreviousOne) {
    TCallbacks callbacks;
    TCache cache(callbacks, 1000);
    for (int i = 1; i <= 1001; ++i) {
        cache.GetOrMake("k", Numbered(i));
    }
    // With room for 1000 entries, the 1001st insertion destroys the value of k1, the first key.
    EXPECT_EQ(callbacks.DestroyedKeys(), (std::set<std::string>{"k1"}));

    cache.GetOrMake("k", Numbered(1002));
    // The next insertion destroys k1001, the key inserted just before it, not k2.
    EXPECT_EQ(callbacks.DestroyedKeys(), (std::set<std::string>{"k1", "k1001"}));

    // Hits neither make values nor reorder the list.
    callbacks.Made = 0;
    for (int i = 2; i <= 1000; ++i) {
        cache.GetOrMake("k", Numbered(i));
    }
    cache.GetOrMake("k", Numbered(1002));
    EXPECT_EQ(callbacks.Made.load(), 0);

    // Each absent key is made again.
    cache.GetOrMake("k", Numbered(1001));
    EXPECT_EQ(callbacks.Made.load(), 1);
    cache.GetOrMake("k", Numbered(1));
    EXPECT_EQ(callbacks.Made.load(), 2);
}

TEST(ThreadSafeCacheTest, ValueOutlivesItsEvictionAndTheCache) {
    TCallbacks callbacks;
    TCache::TPtr held;
    {
        // Room for two entries only, so the third insertion evicts one.
        TCache cache(callbacks, 2);
        held = cache.GetOrMake("k", "1");
        cache.GetOrMake("k", "2");
        cache.GetOrMake("k", "3");
        // Nothing is destroyed yet, because `held` keeps the evicted k1 value alive.
        EXPECT_TRUE(callbacks.DestroyedKeys().empty());
        // A use count of 1 means `held` is the only owner left: the cache dropped k1 without
        // destroying it.
        EXPECT_EQ(held.use_count(), 1);
        EXPECT_EQ(held->Key, "k1");

        cache.GetOrMake("k", "1");
        // The repeated k1 request makes a fourth value, since the cache no longer holds the first
        // one.
        EXPECT_EQ(callbacks.Made.load(), 4);
    }
    // Leaving the scope destroys the cache and each value only it held; this "k1" is the second k1
    // value, made by the repeated request.
    EXPECT_EQ(callbacks.DestroyedKeys(), (std::set<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(held->Key, "k1");
    held.reset();
    // Destroying the held k1 adds a name already in the set, so its size stays 3.
    EXPECT_EQ(callbacks.Destroyed.size(), 3u);
}

TEST(ThreadSafeCacheTest, FailedMakeStoresNothingAndReleasesTheLock) {
    TCallbacks callbacks;
    TCache cache(callbacks, 1000);
    EXPECT_THROW(cache.GetOrMake("t", "throw"), std::runtime_error);
    EXPECT_THROW(cache.GetOrMake("t", "throw"), std::runtime_error);
    // Each throwing call reaches MakeValue again, so a failed make leaves no entry behind.
    EXPECT_EQ(callbacks.Made.load(), 2);
    // The lock is free again for readers and writers.
    const TCache::TPtr value = cache.GetOrMake("t", "ok");
    EXPECT_EQ(cache.GetOrMake("t", "ok"), value);
}

TEST(ThreadSafeCacheTest, ConcurrentCallersMakeEachKeyOnce) {
    constexpr int Threads = 4;
    constexpr int Keys = 300;
    TCallbacks callbacks;
    TCache cache(callbacks, 1000);
    std::vector<std::vector<TCache::TPtr>> seen(Threads, std::vector<TCache::TPtr>(Keys));
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&cache, &seen, t] {
            // Each thread walks the keys in its own order.
            for (int n = 0; n < Keys; ++n) {
                // Since 7 and 300 share no factor, n reaches each index exactly once; thread 1
                // visits 31, 38, 45 and so on.
                const int i = (n * 7 + t * 31) % Keys;
                seen[t][i] = cache.GetOrMake("k", TString(std::to_string(i)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 300 makes for 1200 requests: each key was made by one thread only.
    EXPECT_EQ(callbacks.Made.load(), Keys);
    for (int i = 0; i < Keys; ++i) {
        for (int t = 1; t < Threads; ++t) {
            // Every thread received the very same pointer for each key.
            ASSERT_EQ(seen[t][i], seen[0][i]) << i;
        }
    }
}
