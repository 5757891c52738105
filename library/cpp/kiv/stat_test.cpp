/*
 * Checks the start values of the gate settings, the counter arithmetic of one TServiceStat, and
 * that ServiceStatOf gives every thread the same object for an address.
 */
#include "library/cpp/kiv/stat.h"

#include <gtest/gtest.h>

#include <thread>

#include "library/cpp/kiv/testing/gate.h"

using namespace NKiv;

TEST(ServiceStat, StartValuesSwitchTheGateOff) {
    EXPECT_EQ(FailureThreshold(), 0u);
    EXPECT_EQ(ProbePeriod(), 100u);
}

TEST(ServiceStat, FailuresResetTheProbeCounterOnlyAtTheThreshold) {
    // The expectations below hold for threshold 2 and probe period 3.
    TGateSettings gate(2, 3);
    TServiceStatRef stat(new TServiceStat());
    for (int i = 0; i < 3; ++i) {
        stat->OnBegin();
        stat->OnFail();
    }
    EXPECT_EQ(stat->ConsecutiveFailures(), 3u);
    EXPECT_EQ(stat->InFlight(), 0u);

    // The counter restarted at the second failure only: the third probe call is due.
    EXPECT_FALSE(stat->ProbeDue());
    EXPECT_FALSE(stat->ProbeDue());
    EXPECT_TRUE(stat->ProbeDue());
    EXPECT_FALSE(stat->ProbeDue());

    // A fourth failure, past the threshold, leaves the probe count alone.
    stat->OnBegin();
    stat->OnFail();
    // Probes_ stood at 1 after the false call above, and failure four (not equal to 2) kept it. So
    // this call makes 2 and the next makes 3, which is due.
    EXPECT_FALSE(stat->ProbeDue());
    EXPECT_TRUE(stat->ProbeDue());

    stat->OnBegin();
    stat->OnSuccess();
    EXPECT_EQ(stat->ConsecutiveFailures(), 0u);

    stat->OnBegin();
    stat->OnCancel();
    EXPECT_EQ(stat->ConsecutiveFailures(), 0u);
    EXPECT_EQ(stat->InFlight(), 0u);
}

TEST(ServiceStat, OneObjectPerAddressAcrossThreads) {
    const TStringBuf addr = "inproc://stat-test:1/shared";
    TServiceStatRef first;
    TServiceStatRef second;
    // The two threads race the first lookup; the global map's lock lets only one of them create
    // the object.
    std::thread a([&] { first = ServiceStatOf(addr); });
    std::thread b([&] { second = ServiceStatOf(addr); });
    a.join();
    b.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(ServiceStatOf(addr).Get(), first.Get());
    EXPECT_NE(ServiceStatOf("inproc://stat-test:1/other").Get(), first.Get());
}
