#pragma once

// The processor's time-stamp counter.
//
//   ui64 start = GetCycleCount();
//   ...
//   double seconds = (GetCycleCount() - start) * CyclesPerSecondInstance().SecondsPerCycle;

#include "util/system/types.h"

// Whether the processor offers rdtscp (CPUID leaf 0x80000001, EDX bit 27);
// asked once per process.
bool HaveRdtscp() noexcept;

// The counter, read with rdtscp when the processor offers it, else with rdtsc.
ui64 GetCycleCount() noexcept;
