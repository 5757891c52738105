#pragma once

// The clock of deadlines: microseconds since the epoch as the wall clock read
// at the process's first use of it, and from then on as far as the monotonic
// clock has gone. A step of the wall clock (set by hand, by time sync, or when
// a virtual machine is restored on another host) neither brings a deadline on
// it nearer nor puts one off, and the monotonic clock may be ahead of the wall
// clock or behind it (a machine without a real-time clock, a time namespace).
//
//   const ui64 deadline = DeadlineClockNow() + 3000000;
//   while (DeadlineClockNow() < deadline) { ... }

#include <time.h>

#include "util/system/types.h"

// Now on the deadline clock.
ui64 DeadlineClockNow() noexcept;

// The CLOCK_MONOTONIC instant of a deadline on this clock, for the kernel's
// timed waits: the last instant it can name for a deadline too far off.
timespec MonotonicInstant(ui64 deadline) noexcept;

// The deadline clock less the monotonic clock, in microseconds: negative
// where the monotonic clock is ahead.
i64 DeadlineClockOffset() noexcept;

// For tests: sets that offset, as a first reading of the wall clock other
// than the real one would have (the gap a step of the wall clock makes
// between the two), while no wait is in flight. One that would put the clock
// before the epoch puts it at the epoch now.
void SetDeadlineClockOffset(i64 offset) noexcept;
