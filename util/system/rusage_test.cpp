#include "util/system/rusage.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

// The volatile sink keeps the loop from being removed, so some user time builds up. A second
// getrusage is made after SelfRusage, so its values can only be equal or larger, hence the upper
// bounds; a multiple of 1024 shows the KiB conversion.
TEST(SelfRusageTest, ConvertsTheSystemsUnits) {
    volatile ui64 sink = 0;
    for (ui64 i = 0; i < 20000000; ++i) {
        sink = sink + i;  // some user time
    }
    const TRusage usage = SelfRusage();
    rusage after{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
    EXPECT_GT(usage.MaxRssBytes, 0u);
    EXPECT_EQ(usage.MaxRssBytes % 1024, 0u);
    EXPECT_LE(usage.MaxRssBytes, static_cast<ui64>(after.ru_maxrss) * 1024);
    EXPECT_GT(usage.UserTimeUs, 0u);
    EXPECT_LE(usage.UserTimeUs, static_cast<ui64>(after.ru_utime.tv_sec) * 1000000 + after.ru_utime.tv_usec);
    EXPECT_LE(usage.MajorPageFaults, static_cast<ui64>(after.ru_majflt));
}
