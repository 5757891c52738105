/*
 * Tests the deadline clock. MonotonicInstant is checked for offsets ahead of and behind the
 * monotonic clock, including saturation at the largest instant. Timed waits of TCondVar and TEvent
 * are checked under each clock gap from ClockGaps. Both ITimedWait adapters return true when the
 * wait ran to its deadline and false when woken.
 */
#include "util/system/deadline_clock.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "util/system/condvar.h"
#include "util/system/event.h"
#include "util/system/testing/clock_gap.h"

namespace {
    class TCondVarWait: public ITimedWait {
    public:
        bool WaitUntil(ui64 deadline) override {
            TMutexGuard guard(Mutex_);
            // Woken_ is tested under the mutex, so a Wake that comes before the wait is not lost.
            while (!Woken_) {
                if (!Cond_.WaitD(Mutex_, deadline)) {
                    return true;
                }
            }
            return false;
        }

        void Wake() override {
            {
                TMutexGuard guard(Mutex_);
                Woken_ = true;
            }
            Cond_.Signal();
        }

    private:
        TMutex Mutex_;
        TCondVar Cond_;
        bool Woken_ = false;
    };

    class TEventWait: public ITimedWait {
    public:
        bool WaitUntil(ui64 deadline) override { return !Event_.WaitUntil(deadline); }

        void Wake() override { Event_.Signal(); }

    private:
        TEvent Event_;
    };
}  // namespace

TEST(DeadlineClock, MonotonicInstantOfAnyDeadlineAndOffset) {
    constexpr ui64 Max = std::numeric_limits<ui64>::max();
    // The offset is process-wide, so it is saved here and restored after the cases.
    const i64 saved = DeadlineClockOffset();
    // The wall clock ahead of the monotonic one, then behind it (an offset no
    // less than minus the monotonic clock, which is past 1 ms): there a
    // deadline too far off for the sum names the last instant.
    const struct {
        i64 Offset;
        ui64 Deadline;
        ui64 Microseconds;
    } cases[] = {
        {1700000000000000, 1700000000000000 + 5500001, 5500001},
        {1700000000000000, 1000, 0},
        {1700000000000000, Max, Max - 1700000000000000},
        {-1000, 0, 1000},
        {-1000, 2500000, 2501000},
        {-1000, Max - 1001, Max - 1},
        {-1000, Max - 1000, Max},
        {-1000, Max - 999, Max},
        {-1000, Max, Max},
        {0, 7, 7},
    };
    // For example, an offset of -1000 with a deadline of Max-1000 gives exactly Max, and one more
    // saturates at Max. An offset of 1700000000000000 with a deadline of 1000 gives 0, since that
    // deadline lies before the offset.
    for (const auto& c : cases) {
        SetDeadlineClockOffset(c.Offset);
        const timespec instant = MonotonicInstant(c.Deadline);
        EXPECT_EQ(static_cast<ui64>(instant.tv_sec), c.Microseconds / 1000000) << c.Offset << " " << c.Deadline;
        EXPECT_EQ(static_cast<ui64>(instant.tv_nsec), c.Microseconds % 1000000 * 1000) << c.Offset << " " << c.Deadline;
    }
    SetDeadlineClockOffset(saved);
}

TEST(DeadlineClock, TimedWaitsLastTheirTimeWhateverTheGapToTheWallClock) {
    for (const TClockGap& gap : ClockGaps()) {
        SCOPED_TRACE(gap.Name);
        TClockGapScope scope(gap);
        TCondVarWait cond;
        TEventWait event;
        // The condition variable and the event face the same gap through the same interface.
        const std::pair<const char*, ITimedWait*> waits[] = {{"TCondVar::WaitD", &cond}, {"TEvent::WaitUntil", &event}};
        for (const auto& [name, wait] : waits) {
            SCOPED_TRACE(name);
            ExpectWaitLastsItsTime(*wait);
        }
    }
}
