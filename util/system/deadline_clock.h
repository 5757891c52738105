#pragma once

// The clock of deadlines: microseconds since the epoch as the wall clock read
// at the process's first use of it, and from then on as far as the monotonic
// clock has gone. A step of the wall clock (set by hand, by time sync, or when
// a virtual machine is restored on another host) neither brings a deadline on
// it nearer nor puts one off.
//
//   const ui64 deadline = DeadlineClockNow() + 3000000;
//   while (DeadlineClockNow() < deadline) { ... }

#include <time.h>

#include "util/system/types.h"

// Now on the deadline clock.
ui64 DeadlineClockNow() noexcept;

// The CLOCK_MONOTONIC instant of a deadline on this clock, for the kernel's
// timed waits.
timespec MonotonicInstant(ui64 deadline) noexcept;
