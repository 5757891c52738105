/*
 * Tests singletons. Concurrent first callers get one object, and a throwing constructor leaves the
 * singleton unbuilt so that a later call retries. Thread id words are non-zero and differ between
 * threads, and both fatal lock-word paths end the process with the expected report.
 */
#include "util/generic/singleton.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
    std::atomic<int> Constructions{0};

    struct TCounted {
        TCounted() { Constructions.fetch_add(1); }
        int Value = 7;
    };

    // Its constructor asks for its own singleton while this thread holds the lock word, which
    // trips the recursive-initialization check.
    struct TRecursive {
        TRecursive() { Singleton<TRecursive>(); }
    };

    std::atomic<int> ThrowsLeft{1};

    struct TFailsOnce {
        TFailsOnce() {
            // Only the first construction throws, because the counter starts at 1 and is no longer
            // above 0 on any later call.
            if (ThrowsLeft.fetch_sub(1) > 0) {
                throw std::runtime_error("first build fails");
            }
        }
    };

    // A record line by line: the zone is "Z" or a signed four-digit offset.
    const char* const TimePattern = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}(Z|[+-][0-9]{4})";
}  // namespace

TEST(SingletonTest, BuiltOnceForConcurrentFirstCallers) {
    std::vector<std::thread> threads;
    std::vector<TCounted*> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = Singleton<TCounted>(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (TCounted* ptr : seen) {
        EXPECT_EQ(ptr, seen[0]);
    }
    EXPECT_EQ(Constructions.load(), 1);
    EXPECT_EQ(seen[0]->Value, 7);
}

TEST(SingletonTest, FailedConstructionIsRetriedLater) {
    EXPECT_THROW(Singleton<TFailsOnce>(), std::runtime_error);
    // The failed build left Ptr null and released the lock word, so this call builds the object
    // again.
    EXPECT_NE(Singleton<TFailsOnce>(), nullptr);
}

TEST(SingletonTest, ThreadIdWordIsNeverZero) {
    EXPECT_NE(MyThreadId(), 0u);
    ui64 other = 0;
    std::thread([&other] { other = MyThreadId(); }).join();
    EXPECT_NE(other, MyThreadId());
}

// The expected report holds the message, the location and the failed requirement passed to
// FailAndAbort in LockRecursive, followed by at least one frame line.
TEST(SingletonDeathTest, RecursiveInitializationIsFatal) {
    const std::string record =
        std::string("^VERIFY failed \\(") + TimePattern +
        "\\): recursive singleton initialization\n"
        "  util/generic/singleton:48\n"
        "  LockRecursive\\(\\): requirement lock.load\\(std::memory_order_acquire\\) != id failed\n"
        ".*\\+[0-9]+ \\(0x[0-9A-F]+\\)\n";
    EXPECT_DEATH(Singleton<TRecursive>(), record);
}

TEST(SingletonDeathTest, UnlockFromAnotherThreadIsFatal) {
    // The threadsafe style re-runs the test binary for the death test, which suits a statement
    // that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string record = std::string("^VERIFY failed \\(") + TimePattern +
                               "\\): unlock from another thread\\?!\\?!\n"
                               "  util/generic/singleton:60\n"
                               "  UnlockRecursive\\(\\): requirement "
                               "lock.load\\(std::memory_order_acquire\\) == MyThreadId\\(\\) failed\n";
    // The lock word is taken here and released from a new thread whose id word differs, so
    // UnlockRecursive aborts.
    EXPECT_DEATH(
        {
            std::atomic<ui64> lock{0};
            LockRecursive(lock);
            std::thread([&lock] { UnlockRecursive(lock); }).join();
        },
        record);
}
