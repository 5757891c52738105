#include "util/system/deadline_clock.h"

#include <gtest/gtest.h>

#include <limits>

TEST(DeadlineClock, MonotonicInstantOfAnyDeadlineAndOffset) {
    constexpr ui64 Max = std::numeric_limits<ui64>::max();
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
    for (const auto& c : cases) {
        SetDeadlineClockOffset(c.Offset);
        const timespec instant = MonotonicInstant(c.Deadline);
        EXPECT_EQ(static_cast<ui64>(instant.tv_sec), c.Microseconds / 1000000) << c.Offset << " " << c.Deadline;
        EXPECT_EQ(static_cast<ui64>(instant.tv_nsec), c.Microseconds % 1000000 * 1000) << c.Offset << " " << c.Deadline;
    }
    SetDeadlineClockOffset(saved);
}
