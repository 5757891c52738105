/*
 * Tests of TCondVar::WaitD with a TMutex. A deadline already past returns false and leaves the
 * mutex held. Signal wakes a waiter that has no deadline, and BroadCast wakes all four waiters.
 * Each waiter loops on its own flag, so a spurious wakeup only repeats the wait.
 */
#include "util/system/condvar.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "util/system/testing/deadlines.h"

TEST(CondVarTest, DeadlineInThePastTimesOutWithTheMutexHeldAgain) {
    TCondVar cond;
    TMutex mutex;
    // Zero, tiny values and one second before now are all deadlines in the past.
    const ui64 deadlines[] = {0, 1, 999999, NowMicroseconds() - 1000000};
    for (const ui64 deadline : deadlines) {
        TMutexGuard guard(mutex);
        EXPECT_FALSE(cond.WaitD(mutex, deadline)) << deadline;
        // Held once more after the wait, so the guard's release is the last one.
    }
    // Another thread can take the mutex only if the loop left no hold behind.
    bool taken = false;
    std::thread other([&] {
        TMutexGuard guard(mutex);
        taken = true;
    });
    other.join();
    EXPECT_TRUE(taken);
}

TEST(CondVarTest, SignalWakesAWaiterWithoutDeadline) {
    TCondVar cond;
    TMutex mutex;
    bool ready = false;
    std::thread waiter([&] {
        TMutexGuard guard(mutex);
        while (!ready) {
            EXPECT_TRUE(cond.WaitD(mutex, TCondVar::NoDeadline));
        }
    });
    {
        TMutexGuard guard(mutex);
        ready = true;
    }
    cond.Signal();
    waiter.join();
}

TEST(CondVarTest, BroadCastWakesEveryWaiter) {
    TCondVar cond;
    TMutex mutex;
    int waiting = 0;
    bool go = false;
    int woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            const ui64 bound = Bound();
            TMutexGuard guard(mutex);
            ++waiting;
            // Each arrival broadcasts so that the main thread, waiting for the count to reach 4,
            // checks it again. Waiters that wake one another just wait again.
            cond.BroadCast();
            while (!go && cond.WaitD(mutex, bound)) {
            }
            if (go) {
                ++woken;
            }
        });
    }
    {
        const ui64 bound = Bound();
        TMutexGuard guard(mutex);
        // The bound from Bound() keeps a lost wakeup from hanging the test.
        while (waiting < 4 && cond.WaitD(mutex, bound)) {
        }
        go = true;
    }
    cond.BroadCast();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken, 4);
}
