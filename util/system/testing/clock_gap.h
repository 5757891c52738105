#pragma once

// Timed waits across a gap between the deadline clock and the wall clock:
// the gap a step of the wall clock makes, or the monotonic clock ahead of the
// wall clock. A wait that times out on the wall clock ends at once across
// one gap and hangs across the other.
//
//   for (const TClockGap& gap : ClockGaps()) {
//       SCOPED_TRACE(gap.Name);
//       TClockGapScope scope(gap);
//       ExpectWaitLastsItsTime(wait);
//   }

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "util/system/deadline_clock.h"

struct TClockGap {
    const char* Name;
    i64 Offset;  // of the deadline clock from the monotonic one
};

// The real offset an hour ahead and an hour behind, and the least, which
// starts the deadline clock at the epoch now: the monotonic clock ahead of it
// by all it has counted, as on a machine without a real-time clock.
inline std::vector<TClockGap> ClockGaps() {
    constexpr i64 Hour = 3600000000;
    const i64 real = DeadlineClockOffset();
    return {{"an hour ahead", real + Hour},
            {"an hour behind", real - Hour},
            {"the monotonic clock ahead", std::numeric_limits<i64>::min()}};
}

// Gives the deadline clock a gap's offset for its lifetime.
class TClockGapScope {
public:
    explicit TClockGapScope(const TClockGap& gap) : Saved_(DeadlineClockOffset()) {
        SetDeadlineClockOffset(gap.Offset);
    }
    ~TClockGapScope() { SetDeadlineClockOffset(Saved_); }

    TClockGapScope(const TClockGapScope&) = delete;
    TClockGapScope& operator=(const TClockGapScope&) = delete;

private:
    const i64 Saved_;
};

// A timed wait under test.
class ITimedWait {
public:
    virtual ~ITimedWait() = default;
    // Waits until `deadline` on the deadline clock, or until Wake; returns
    // whether the deadline ended it.
    virtual bool WaitUntil(ui64 deadline) = 0;
    // Ends a wait in flight, from another thread.
    virtual void Wake() = 0;
};

// Expects a wait of 0.2 s on the deadline clock to time out after 0.2 s of
// the monotonic clock. One still waiting after 30 s is woken and fails.
inline void ExpectWaitLastsItsTime(ITimedWait& wait) {
    constexpr ui64 Span = 200000;
    struct TResult {
        bool TimedOut;
        std::chrono::steady_clock::duration Took;
    };
    std::promise<TResult> result;
    std::future<TResult> done = result.get_future();
    std::thread waiter([&] {
        const auto start = std::chrono::steady_clock::now();
        const bool timedOut = wait.WaitUntil(DeadlineClockNow() + Span);
        result.set_value({timedOut, std::chrono::steady_clock::now() - start});
    });
    const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) {
        wait.Wake();
    }
    waiter.join();
    const TResult got = done.get();
    EXPECT_TRUE(returned) << "a wait of 0.2 s went on for 30 s";
    EXPECT_TRUE(got.TimedOut);
    // The deadline clock counts whole microseconds: one less at most.
    EXPECT_GE(got.Took, std::chrono::microseconds(Span - 1));
}
