/*
 * Reads the time-stamp counter, preferring rdtscp once a single CPUID check shows the processor
 * has it.
 */
#include "util/system/cyclecount.h"

#include <cpuid.h>
#include <x86intrin.h>

namespace {
    bool DetectRdtscp() noexcept {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && (edx & (1u << 27));
    }
}  // namespace

bool HaveRdtscp() noexcept {
    static const bool have = DetectRdtscp();
    return have;
}

ui64 GetCycleCount() noexcept {
    if (HaveRdtscp()) {
        unsigned aux;
        // The processor identifier that rdtscp also yields in aux is dropped.
        return __rdtscp(&aux);
    }
    return __rdtsc();
}
