#pragma once

// The rate of the time-stamp counter, measured once against the wall clock.
//
//   double seconds = cycles * CyclesPerSecondInstance().SecondsPerCycle;

#include "util/system/types.h"

struct TCyclesPerSecond {
    // Calibrates: the median of nine samples over 5 ms sleeps (at least 45 ms).
    TCyclesPerSecond();

    double SecondsPerCycle;
    double CyclesPerSecond;
    ui64 WholeCyclesPerSecond;  // CyclesPerSecond truncated
};

// The process's calibration, made on first use.
const TCyclesPerSecond& CyclesPerSecondInstance();
