#pragma once

// Absolute deadlines for tests of timed waits.

#include <sys/time.h>

#include "util/system/types.h"

// Wall-clock now, in microseconds since the epoch.
inline ui64 NowMicroseconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<ui64>(now.tv_sec) * 1000000 + static_cast<ui64>(now.tv_usec);
}

// Long enough never to pass while a test works; bounds it when broken.
inline ui64 Bound() {
    return NowMicroseconds() + 30000000;
}
