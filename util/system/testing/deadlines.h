#pragma once

// Absolute deadlines for tests of timed waits.

#include "util/system/deadline_clock.h"

// Now on the deadline clock, in microseconds.
inline ui64 NowMicroseconds() {
    return DeadlineClockNow();
}

// Long enough never to pass while a test works; bounds it when broken.
inline ui64 Bound() {
    return NowMicroseconds() + 30000000;
}
