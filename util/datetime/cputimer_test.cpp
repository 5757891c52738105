#include "util/datetime/cputimer.h"

#include <cpuid.h>
#include <time.h>

#include <gtest/gtest.h>

#include "util/system/cyclecount.h"

namespace {
    ui64 MonotonicNanoseconds() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<ui64>(now.tv_sec) * 1000000000 + static_cast<ui64>(now.tv_nsec);
    }

    struct TReading {
        ui64 Nanoseconds;
        ui64 Cycles;
    };

    // A clock and a counter reading at most 20 microseconds apart.
    TReading ReadTogether() {
        for (;;) {
            const ui64 before = MonotonicNanoseconds();
            const ui64 cycles = GetCycleCount();
            const ui64 after = MonotonicNanoseconds();
            if (after - before <= 20000) {
                return {before + (after - before) / 2, cycles};
            }
        }
    }
}  // namespace

TEST(CycleCountTest, RdtscpIsUsedWhenTheProcessorHasIt) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool has = __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && (edx & (1u << 27));
    EXPECT_EQ(HaveRdtscp(), has);
    const ui64 first = GetCycleCount();
    EXPECT_GT(GetCycleCount(), first);
}

// Not a timing test: the calibration is compared with the monotonic clock over
// 50 ms, with a margin of a tenth that load on the machine cannot use up.
TEST(CyclesPerSecondTest, AgreesWithTheMonotonicClock) {
    const TCyclesPerSecond& rate = CyclesPerSecondInstance();
    EXPECT_EQ(&rate, &CyclesPerSecondInstance());
    EXPECT_DOUBLE_EQ(rate.SecondsPerCycle * rate.CyclesPerSecond, 1.0);
    EXPECT_EQ(rate.WholeCyclesPerSecond, static_cast<ui64>(rate.CyclesPerSecond));

    const TReading start = ReadTogether();
    timespec pause{0, 50000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
    const TReading end = ReadTogether();
    const double seconds = static_cast<double>(end.Nanoseconds - start.Nanoseconds) / 1e9;
    const double measured = static_cast<double>(end.Cycles - start.Cycles) / seconds;
    EXPECT_NEAR(rate.CyclesPerSecond / measured, 1.0, 0.1)
        << "calibrated " << rate.CyclesPerSecond << ", measured " << measured;
}
