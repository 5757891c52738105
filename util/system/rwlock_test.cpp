/*
 * Tests TRWLock: readers sharing the lock, a writer excluding everyone else, and the fatal reports
 * for asking again while holding it for writing. AwaitCount polls once a millisecond, so a reader
 * can wait for another reader without blocking forever if the lock were wrongly exclusive.
 */
#include "util/system/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/system/testing/failure_report.h"
#include "util/system/types.h"

namespace {
    // Waits until `count` reaches `target`, for at most ten seconds.
    bool AwaitCount(const std::atomic<int>& count, int target) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (count.load() < target) {
            // After ten seconds it gives up and returns false, so a failing case ends with a
            // failed expectation rather than a hang.
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
}  // namespace

// Each reader waits inside its read guard for the other. Only if both hold the lock at the same
// time does each see inside reach 2, so met ends at 2; an exclusive lock would leave it below 2.
TEST(RWLockTest, ReadersHoldTheLockTogether) {
    TRWLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> met{0};
    auto reader = [&] {
        TReadGuard guard(lock);
        ++inside;
        // Both readers must be inside at once, or this gives up.
        if (AwaitCount(inside, 2)) {
            ++met;
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    first.join();
    second.join();
    EXPECT_EQ(met.load(), 2);
}

// Two writers each add 5000 to a and to b under the write lock, giving 10000 each. Two readers
// count every time they see a and b differ, which could only happen if a reader got in between the
// two increments.
TEST(RWLockTest, WriterExcludesReadersAndWriters) {
    TRWLock lock;
    ui64 a = 0;
    ui64 b = 0;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 5000; ++j) {
                TWriteGuard guard(lock);
                ++a;
                ++b;
            }
        });
        threads.emplace_back([&] {
            for (int j = 0; j < 5000; ++j) {
                TReadGuard guard(lock);
                if (a != b) {
                    ++torn;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, 10000u);
    EXPECT_EQ(b, 10000u);
}

// With default attributes, asking for the lock again while holding it for writing reports EDEADLK
// ("Resource deadlock avoided"). Each case expects its own location number and method name in the
// report.
TEST(RWLockDeathTest, AcquiringWhileHoldingForWritingIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TRWLock lock;
            lock.AcquireWrite();
            lock.AcquireRead();
        },
        "^VERIFY failed \\(" + ReportTimeAndZonePattern +
            "\\): rwlock rdlock failed \\(Resource deadlock avoided\\)\n"
            "  util/system/rwlock:181\n"
            "  AcquireRead\\(\\): requirement result == 0 failed\n");
    EXPECT_DEATH(
        {
            TRWLock lock;
            lock.AcquireWrite();
            lock.AcquireWrite();
        },
        "^VERIFY failed \\(" + ReportTimeAndZonePattern +
            "\\): rwlock wrlock failed \\(Resource deadlock avoided\\)\n"
            "  util/system/rwlock:197\n"
            "  AcquireWrite\\(\\): requirement result == 0 failed\n");
}
