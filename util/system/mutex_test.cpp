/*
 * Tests TMutex: recursive locking by the owner, mutual exclusion between threads, and the fatal
 * reports for a wrong release and for destroying a held mutex. The death tests use the threadsafe
 * style, which runs each death case in a freshly started process, so threads can be used inside
 * them.
 */
#include "util/system/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/system/testing/failure_report.h"
#include "util/system/types.h"

// After one of two Release calls the mutex is still held. The 30 ms pause gives the other thread a
// chance to get in, and taken must stay false until the second Release.
TEST(MutexTest, OwnerLocksTwiceAndMustReleaseTwice) {
    TMutex mutex;
    std::atomic<bool> taken{false};
    mutex.Acquire();
    mutex.Acquire();
    std::thread other([&] {
        TMutexGuard guard(mutex);
        taken.store(true);
    });
    mutex.Release();
    // Still held once: the other thread cannot get in meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(taken.load());
    mutex.Release();
    other.join();
    EXPECT_TRUE(taken.load());
}

// Four threads each do 5000 increments of a plain counter, so only full mutual exclusion gives
// 20000. The nested guard checks that taking the mutex again inside does not break that.
TEST(MutexTest, ExcludesOtherThreadsAlsoWhenTakenRecursively) {
    TMutex mutex;
    ui64 counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 5000; ++j) {
                TMutexGuard outer(mutex);
                TMutexGuard inner(mutex);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 20000u);
}

TEST(MutexDeathTest, ReleaseByThreadThatDoesNotHoldItIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message must start with the VERIFY header, then give the unlock error text (EPERM), the
    // location and the failed requirement; ReportTimeAndZonePattern matches the time stamp.
    const std::string expected = "^VERIFY failed \\(" + ReportTimeAndZonePattern +
                                 "\\): mutex unlock failure \\(Operation not permitted\\)\n"
                                 "  util/system/mutex:107\n"
                                 "  Release\\(\\): requirement result == 0 failed\n";
    EXPECT_DEATH(
        {
            TMutex mutex;
            mutex.Release();
        },
        expected)
        << "never acquired";
    EXPECT_DEATH(
        {
            TMutex mutex;
            mutex.Acquire();
            std::thread other([&] { mutex.Release(); });
            other.join();
        },
        expected)
        << "held by another thread";
}

// The mutex is still held when it goes out of scope, so ~TImpl gets EBUSY from the destroy call
// and reports it.
TEST(MutexDeathTest, DestroyingAHeldMutexIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TMutex mutex;
            mutex.Acquire();
        },
        "^VERIFY failed \\(" + ReportTimeAndZonePattern +
            "\\): mutex destroy failure \\(Device or resource busy\\)\n"
            "  util/system/mutex:54\n"
            "  ~TImpl\\(\\): requirement result == 0 failed\n");
}
