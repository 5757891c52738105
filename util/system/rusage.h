#pragma once

// The resource usage of the calling process.
//
//   TRusage usage = SelfRusage();   // usage.MaxRssBytes, usage.UserTimeUs, ...

#include "util/system/types.h"

struct TRusage {
    ui64 MaxRssBytes = 0;  // the largest resident set so far
    ui64 MajorPageFaults = 0;
    ui64 UserTimeUs = 0;
    ui64 SystemTimeUs = 0;
};

// getrusage(RUSAGE_SELF); throws TSystemError "rusage failed" when it fails.
TRusage SelfRusage();
