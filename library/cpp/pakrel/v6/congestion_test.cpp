// Congestion control driven with chosen step lengths: no test here sleeps to
// make time pass, except for the real ICMP answer to the tester.

#include "library/cpp/pakrel/v6/congestion.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace NPakrel;

namespace {
    TUdpAddress Loopback(int port) {
        const ui8 bytes[4] = {127, 0, 0, 1};
        return MakeIPv4Address(bytes, port);
    }

    // A loopback port that nothing listens on.
    int ClosedPort() {
        TIntrusivePtr<NPakrelSocket::TSocket> s = NPakrelSocket::CreatePakrelSocket();
        EXPECT_EQ(s->Open(0), 0);
        const int port = s->GetPort();
        s->Close();
        return port;
    }
}  // namespace

TEST(PakrelCongestion, LossesWithinOneMillisecondDecreaseOnce) {
    TCongestionControl cc;
    float maxWait = 1;
    ASSERT_TRUE(cc.Step(Loopback(1), maxWait, 0.01f));
    cc.InFlight = 2;
    cc.OnPacketLost();
    cc.OnPacketLost();
    EXPECT_NEAR(cc.Window, 2.7f, 1e-5);
    EXPECT_NEAR(cc.FailRate, 0.0199f, 1e-6);
    EXPECT_EQ(cc.InFlight, 0);
    // Without a step in between nothing decreases at all (less than a millisecond passed).
    TCongestionControl fresh;
    fresh.OnPacketLost();
    EXPECT_EQ(fresh.Window, 3.0f);
}

TEST(PakrelCongestion, LargePacketsLostToThePathCostNoWindow) {
    // Raised to jumbo packets by a reply to our Probe at 10, on a path of
    // 100 ms round trips with a window of 20.
    auto raise = [](TCongestionControl& cc) {
        cc.Rtt = 0.1f;
        cc.RttSquare = 0.01f;
        cc.Window = 20;
        cc.InFlight = 5;
        cc.SinceDecrease = 1;
        cc.PacketSize.ProbeSent(10, true);
        EXPECT_TRUE(cc.PacketSize.ProbeAnswered(10.1));
    };
    // On probation, a large packet lost is the path's, and one is enough.
    TCongestionControl probation;
    raise(probation);
    EXPECT_EQ(probation.OnLargeLost(11), TPacketSize::ELoss::None);
    EXPECT_EQ(probation.Window, 20);
    EXPECT_EQ(probation.InFlight, 4);
    EXPECT_TRUE(probation.PacketSize.FellIntoBlackHole(11));

    // Confirmed, each round's loss cuts the window as congestion would (it
    // may be congestion); the fall-back gives back the window of before.
    TCongestionControl confirmed;
    raise(confirmed);
    confirmed.PacketSize.LargeAcked();
    double at = 11;
    for (int round = 0; round < TPacketSize::BlackHoleRounds; ++round, at += 0.2) {
        confirmed.SinceDecrease = 1;
        EXPECT_EQ(confirmed.OnLargeLost(at), round == 0 ? TPacketSize::ELoss::FirstRound : TPacketSize::ELoss::Round);
        confirmed.PacketSize.Alive();
    }
    EXPECT_LT(confirmed.Window, 20 * 0.9f * 0.9f);
    ASSERT_TRUE(confirmed.PacketSize.FellIntoBlackHole(at));
    confirmed.FellBack();
    EXPECT_EQ(confirmed.Window, 20);
    // A later fall-back with no episode (a raise that no data confirmed)
    // gives back nothing.
    confirmed.Window = 4;
    confirmed.FellBack();
    EXPECT_EQ(confirmed.Window, 4);
}

TEST(PakrelCongestion, LossAtTheSmallestWindowStretchesAShortRoundTrip) {
    struct TCase {
        float Rtt;
        float ExpectedRtt;
    };
    for (const TCase& c : {TCase{0.005f, 0.0055f}, TCase{0.02f, 0.02f}}) {
        TCongestionControl cc;
        cc.Window = 0.01f;
        cc.Rtt = c.Rtt;
        cc.RttSquare = c.Rtt * c.Rtt;
        cc.SinceDecrease = 0.002;
        cc.OnPacketLost();
        EXPECT_NEAR(cc.Rtt, c.ExpectedRtt, 1e-7) << c.Rtt;
        EXPECT_EQ(cc.Window, 0.01f);
    }
}

TEST(PakrelCongestion, RoundTripSamples) {
    struct TCase {
        float Sample;
        float Rtt;
    };
    for (const TCase& c : {TCase{3.0f, 1.0f}, TCase{0.0f, 0.0001f}, TCase{0.05f, 0.05f}, TCase{-1.0f, 0.24f}}) {
        TCongestionControl cc;
        cc.RegisterRtt(c.Sample);
        EXPECT_FLOAT_EQ(cc.Rtt, c.Rtt) << c.Sample;
    }
    TCongestionControl cc;
    EXPECT_NEAR(cc.GetTimeout(), 0.276f, 1e-6);
    for (int i = 0; i < 40; ++i) {
        cc.RegisterRtt(0.01f);
    }
    EXPECT_EQ(cc.SampleCount, 15);
    EXPECT_NEAR(cc.Rtt, 0.01f, 1e-4);
}

TEST(PakrelCongestion, EighthRisingSampleLowersALimitedWindow) {
    struct TCase {
        bool Limited;
        float Window;
        int RiseCount;
    };
    for (const TCase& c : {TCase{true, 38.0f, -11}, TCase{false, 40.0f, -12}}) {
        TCongestionControl cc;
        cc.Window = 40;
        cc.RegisterRtt(0.01f);  // sets the recent round-trip time
        for (int i = 0; i < 8; ++i) {
            cc.WindowLimited = c.Limited;
            cc.RegisterRtt(0.05f);
        }
        EXPECT_FLOAT_EQ(cc.Window, c.Window) << c.Limited;
        EXPECT_EQ(cc.RiseCount, c.RiseCount) << c.Limited;
    }
}

TEST(PakrelCongestion, StepRules) {
    {
        // A peer without traffic never ages.
        TCongestionControl cc;
        float maxWait = 1;
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(cc.Step(Loopback(1), maxWait, 30));
        }
        EXPECT_EQ(cc.TimeSinceLastRecv, 0);
    }
    {
        // The round-trip time caps a smaller window; jitter stays within one packet.
        TCongestionControl cc;
        cc.Window = 0.1f;
        float maxWait = 1;
        cc.Step(Loopback(1), maxWait, 1.0f);
        EXPECT_FLOAT_EQ(cc.Window, 0.24f);
        EXPECT_GE(cc.Jitter, 0);
        EXPECT_LE(cc.Jitter, 1.0f / 4);  // four round trips passed
        EXPECT_EQ(cc.SendTokens, 10000.0f);
    }
    {
        // Padding drains while the window limits, and caps the wait.
        TCongestionControl cc;
        cc.Window = 10;
        cc.Padding = 5;
        cc.RecentRtt = 0.1f;
        cc.WindowLimited = true;
        float maxWait = 1;
        cc.MarkHeard();
        cc.Step(Loopback(1), maxWait, 0.01f);
        EXPECT_FLOAT_EQ(cc.Padding, 4);
        EXPECT_FLOAT_EQ(maxWait, 0.001f);
        EXPECT_FALSE(cc.WindowLimited);
        // Not limited: padding holds back what the window leaves beyond three packets.
        cc.InFlight = 2;
        cc.Step(Loopback(1), maxWait, 0.001f);
        EXPECT_FLOAT_EQ(cc.Padding, 5);
    }
    {
        TCongestionControl cc;
        cc.MTUDiscovery = MakeIntrusive<TLameMTUDiscovery>();
        cc.MTUDiscovery->ProbeOutstanding = 1;
        float maxWait = 1;
        cc.Step(Loopback(1), maxWait, 0.06f);
        EXPECT_EQ(cc.MTUDiscovery->ProbeOutstanding, 0);
        EXPECT_FLOAT_EQ(cc.MTUDiscovery->Elapsed, 0.06f);
    }
}

TEST(PakrelCongestion, NinetySecondsOfSilenceKillWithoutATester) {
    TPortUnreachableTester::Count += 256;  // no tester may be made
    TCongestionControl cc;
    cc.InFlight = 1;
    float maxWait = 1;
    for (int i = 0; i < 9; ++i) {
        EXPECT_TRUE(cc.Step(Loopback(ClosedPort()), maxWait, 10)) << i;
    }
    EXPECT_FALSE(cc.Step(Loopback(1), maxWait, 10));
    EXPECT_EQ(cc.TimeSinceLastRecv, DeadPeerSilence);
    EXPECT_TRUE(cc.IsDead());
    TPortUnreachableTester::Count -= 256;
}

TEST(PakrelCongestion, AClosedLoopbackPortIsDeadInTheNextStep) {
    const TUdpAddress closed = Loopback(ClosedPort());
    TCongestionControl cc;
    cc.InFlight = 1;
    float maxWait = 1;
    const i64 testers = TPortUnreachableTester::Count.load();
    EXPECT_TRUE(cc.Step(closed, maxWait, 0.6f));  // a tester is made and probes at once
    ASSERT_TRUE(cc.ProbeTester);
    EXPECT_EQ(TPortUnreachableTester::Count.load(), testers + 1);
    usleep(100000);  // the ICMP answer comes back through the loopback
    EXPECT_FALSE(cc.Step(closed, maxWait, 0.001f));
    EXPECT_TRUE(cc.IsDead());

    // A peer that answers is heard from and drops its tester.
    cc.MarkHeard();
    EXPECT_FALSE(cc.ProbeTester);
    EXPECT_EQ(TPortUnreachableTester::Count.load(), testers);
}

TEST(PakrelCongestion, RandomSequence) {
    const ui32 first = NextRandom();
    const ui32 second = NextRandom();
    EXPECT_EQ(second, static_cast<ui32>(static_cast<ui64>(first) * 279470273u % 4294967291u));
}

TEST(PakrelCongestion, StatisticsMirrorTheTransferCount) {
    TCongestionControl cc;
    cc.AddTransfer(2);
    TIntrusivePtr<TPeerQueueStats> stats = MakeIntrusive<TPeerQueueStats>();
    cc.AttachStats(stats);
    EXPECT_EQ(stats->GetTransferCount(), 2);
    cc.AddTransfer(-1);
    EXPECT_EQ(stats->GetTransferCount(), 1);
}
