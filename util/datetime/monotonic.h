#pragma once

// Seconds of the monotonic clock, for time-outs measured within a process.
//
//   const double start = MonotonicSeconds();
//   if (MonotonicSeconds() - start > limit) { ... timed out ... }
//
// Neither the wall clock, which is stepped when it is set, nor the processor's
// time-stamp counter, which a virtual machine reads from its host: it jumps
// either way when the machine is restored or moved to another host.

#include <time.h>

inline double MonotonicSeconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
