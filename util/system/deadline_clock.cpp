#include "util/system/deadline_clock.h"

#include <sys/time.h>

#include <atomic>
#include <limits>

namespace {
    i64 MonotonicMicroseconds() noexcept {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<i64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }

    // Signed: the monotonic clock counts from boot (or from what a time
    // namespace makes it), and may be ahead of a wall clock that starts at
    // the epoch or is set back.
    std::atomic<i64>& Offset() noexcept {
        static std::atomic<i64> offset = [] {
            timeval wall{};
            gettimeofday(&wall, nullptr);
            const i64 since = wall.tv_sec < 0 ? 0 : static_cast<i64>(wall.tv_sec) * 1000000 + wall.tv_usec;
            return since - MonotonicMicroseconds();
        }();
        return offset;
    }
}  // namespace

ui64 DeadlineClockNow() noexcept {
    // The offset is no less than minus the monotonic clock, so the sum is no
    // less than 0, and both fit in 63 bits.
    return static_cast<ui64>(MonotonicMicroseconds()) + static_cast<ui64>(Offset().load(std::memory_order_relaxed));
}

timespec MonotonicInstant(ui64 deadline) noexcept {
    const i64 offset = Offset().load(std::memory_order_relaxed);
    ui64 microseconds = 0;
    if (offset >= 0) {
        microseconds = deadline > static_cast<ui64>(offset) ? deadline - static_cast<ui64>(offset) : 0;
    } else {
        const ui64 behind = 0 - static_cast<ui64>(offset);
        microseconds =
            deadline > std::numeric_limits<ui64>::max() - behind ? std::numeric_limits<ui64>::max() : deadline + behind;
    }
    timespec instant{};
    instant.tv_sec = static_cast<time_t>(microseconds / 1000000);
    instant.tv_nsec = static_cast<long>(microseconds % 1000000 * 1000);
    return instant;
}

i64 DeadlineClockOffset() noexcept {
    return Offset().load(std::memory_order_relaxed);
}

void SetDeadlineClockOffset(i64 offset) noexcept {
    const i64 monotonic = MonotonicMicroseconds();
    Offset().store(offset < -monotonic ? -monotonic : offset, std::memory_order_relaxed);
}
