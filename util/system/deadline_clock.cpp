#include "util/system/deadline_clock.h"

#include <sys/time.h>

namespace {
    ui64 MonotonicMicroseconds() noexcept {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<ui64>(now.tv_sec) * 1000000 + static_cast<ui64>(now.tv_nsec) / 1000;
    }

    // The wall clock ahead of the monotonic one at the first use.
    ui64 Offset() noexcept {
        static const ui64 offset = [] {
            timeval wall{};
            gettimeofday(&wall, nullptr);
            return static_cast<ui64>(wall.tv_sec) * 1000000 + static_cast<ui64>(wall.tv_usec) - MonotonicMicroseconds();
        }();
        return offset;
    }
}  // namespace

ui64 DeadlineClockNow() noexcept {
    return MonotonicMicroseconds() + Offset();
}

timespec MonotonicInstant(ui64 deadline) noexcept {
    const ui64 offset = Offset();
    const ui64 microseconds = deadline > offset ? deadline - offset : 0;
    timespec instant{};
    instant.tv_sec = static_cast<time_t>(microseconds / 1000000);
    instant.tv_nsec = static_cast<long>(microseconds % 1000000 * 1000);
    return instant;
}
