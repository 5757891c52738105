/*
 * Calibrates the cycle counter against the wall clock. Each sample reads the clock and the counter
 * together, sleeps, reads both again and divides the counter difference by the elapsed time. Nine
 * samples are sorted and the middle one is kept; the singleton does this once per process.
 */
#include "util/datetime/cputimer.h"

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "util/generic/singleton.h"
#include "util/system/cyclecount.h"

namespace {
    ui64 WallMicroseconds() noexcept {
        timeval now{};
        gettimeofday(&now, nullptr);
        return static_cast<ui64>(now.tv_sec) * 1000000 + static_cast<ui64>(now.tv_usec);
    }

    struct TPair {
        ui64 Time;
        ui64 Cycles;
    };

    // A clock reading and a counter reading taken close together: a pair that
    // was split by more than 99 microseconds is taken again. The clock is read
    // until it shows `notBefore`, unless it steps back before `since`.
    TPair ReadPair(ui64 since, ui64 notBefore) noexcept {
        for (;;) {
            ui64 time = WallMicroseconds();
            // Waiting until the clock shows notBefore keeps at least 100 microseconds between the
            // two pairs. A clock stepped back below `since` ends the wait.
            while (time < notBefore && time >= since) {
                time = WallMicroseconds();
            }
            const ui64 cycles = GetCycleCount();
            if (WallMicroseconds() - time <= 99) {
                return {time, cycles};
            }
        }
    }

    void SleepFiveMilliseconds() noexcept {
        timespec left{0, 5000000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }

    double Sample() noexcept {
        for (;;) {
            const TPair first = ReadPair(0, 0);
            SleepFiveMilliseconds();
            const TPair second = ReadPair(first.Time, first.Time + 100);
            if (second.Time > first.Time && second.Cycles > first.Cycles) {
                // Cycles per microsecond times a million: 10,000,000 cycles over 5000 microseconds
                // give 2000 per microsecond, which is 2e9 per second.
                return static_cast<double>(second.Cycles - first.Cycles) * 1000000.0 /
                       static_cast<double>(second.Time - first.Time);
            }
        }
    }
}  // namespace

TCyclesPerSecond::TCyclesPerSecond() {
    std::array<double, 9> samples;
    for (double& sample : samples) {
        sample = Sample();
    }
    std::sort(samples.begin(), samples.end());
    // After sorting, samples[4] is the middle of nine, so up to four extreme samples on either
    // side cannot move it.
    SecondsPerCycle = 1.0 / samples[4];
    CyclesPerSecond = 1.0 / SecondsPerCycle;
    WholeCyclesPerSecond = static_cast<ui64>(CyclesPerSecond);
}

const TCyclesPerSecond& CyclesPerSecondInstance() {
    return *Singleton<TCyclesPerSecond, 1>();
}
