/*
 * Reads the resource usage of the whole process through getrusage and converts it into TRusage,
 * which uses bytes and microseconds.
 */
#include "util/system/rusage.h"

#include <sys/resource.h>

#include "util/generic/exception.h"

namespace {
    // Combines seconds and microseconds into one count. Example: {2 s, 500 µs} gives 2 * 1000000 +
    // 500 = 2000500. Both parts are widened to ui64 before the multiplication.
    ui64 Microseconds(const timeval& tv) noexcept {
        return static_cast<ui64>(tv.tv_sec) * 1000000 + static_cast<ui64>(tv.tv_usec);
    }
}  // namespace

TRusage SelfRusage() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) {
        throw TThrowLocation("util/system/rusage", 105) + TSystemError() << "rusage failed";
    }
    TRusage result;
    result.MaxRssBytes = static_cast<ui64>(usage.ru_maxrss) * 1024;  // the kernel counts KiB
    result.MajorPageFaults = static_cast<ui64>(usage.ru_majflt);
    result.UserTimeUs = Microseconds(usage.ru_utime);
    result.SystemTimeUs = Microseconds(usage.ru_stime);
    return result;
}
