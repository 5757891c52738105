// The rules that move a peer's packet size, driven alone with times of the
// test's own.

#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/v6/packet_size.h"

using NPakrel::TPacketSize;

namespace {
    // A size that the discovery left on standard packets at time 0.
    TPacketSize Standard() {
        TPacketSize size;
        size.DiscoveryFailed(0);
        return size;
    }

    // A size raised to jumbo by the answer to a Probe at `at`.
    TPacketSize Jumbo(double at = 0) {
        TPacketSize size;
        size.ProbeSent(at, true);
        EXPECT_TRUE(size.ProbeAnswered(at + 0.01));
        EXPECT_EQ(size.Get(), NPakrel::JumboPacketSize);
        return size;
    }
}  // namespace

TEST(PakrelPacketSize, AReplyCountsOnlyOnceAndWithinASecondOfOurProbe) {
    struct TCase {
        const char* Name;
        double SentAt;  // negative: no Probe
        bool Jumbo;
        double RepliesAt[2];  // negative: none
        bool Answered[2];
        int Size;
    };
    const TCase cases[] = {
        {"no Probe", -1, true, {0.5, -1}, {false}, NPakrel::StandardPacketSize},
        {"an 8900-byte Probe, answered", 10, true, {10.2, -1}, {true}, NPakrel::JumboPacketSize},
        {"answered at the last moment", 10, true, {11, -1}, {true}, NPakrel::JumboPacketSize},
        {"answered too late", 10, true, {11.01, -1}, {false}, NPakrel::StandardPacketSize},
        {"a second reply to one Probe", 10, true, {10.2, 10.3}, {true, false}, NPakrel::JumboPacketSize},
        {"a 13-byte Probe, answered", 10, false, {10.2, -1}, {true}, NPakrel::StandardPacketSize},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPacketSize size = Standard();
        if (c.SentAt >= 0) {
            size.ProbeSent(c.SentAt, c.Jumbo);
        }
        for (int i = 0; i < 2 && c.RepliesAt[i] >= 0; ++i) {
            EXPECT_EQ(size.ProbeAnswered(c.RepliesAt[i]), c.Answered[i]) << i;
        }
        EXPECT_EQ(size.Get(), c.Size);
    }
}

TEST(PakrelPacketSize, LargePacketsLostInEightTimeoutsInARowMakeItStandard) {
    // A path whose retransmission timeout is half a second; large packets
    // time out at the times given, an Ack of one comes at negative times.
    const double timeout = 0.5;
    const std::vector<double> eight = {1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5};
    struct TCase {
        const char* Name;
        std::vector<double> Events;
        bool Suspect;
        bool Fell;
    };
    const TCase cases[] = {
        {"eight timeouts in a row", eight, true, true},
        {"seven", {1, 1.5, 2, 2.5, 3, 3.5, 4}, true, false},
        {"eight, the last a little short of a timeout after the one before",
         {1, 1.5, 2, 2.5, 3, 3.5, 4, 4.49},
         true,
         false},
        {"two", {1, 1.5}, true, false},
        {"many losses in one timeout", {1, 1.1, 1.2, 1.3, 1.4, 1.49}, false, false},
        {"an Ack among them", {1, 1.5, 2, 2.5, 3, 3.5, 4, -4.2, 4.5, 5}, true, false},
        {"an Ack, then eight in a row", {1, 1.5, -2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6}, true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPacketSize size = Jumbo();
        for (double at : c.Events) {
            if (at < 0) {
                size.LargeAcked();
            } else {
                size.LargeLost(at, timeout);
            }
        }
        EXPECT_EQ(size.Suspect(), c.Suspect);
        EXPECT_EQ(size.FellIntoBlackHole(10), c.Fell);
        EXPECT_EQ(size.Get(), c.Fell ? NPakrel::StandardPacketSize : NPakrel::JumboPacketSize);
        EXPECT_FALSE(c.Fell && size.Suspect()) << "standard packets go as the window lets them";
    }
    // Standard packets never fall.
    TPacketSize standard = Standard();
    for (double at : eight) {
        standard.LargeLost(at, timeout);
    }
    EXPECT_FALSE(standard.FellIntoBlackHole(10));
}

TEST(PakrelPacketSize, AfterAFallJumboPacketsAreOfferedAgainOnTheRaiseSchedule) {
    // Times of the next Probes for jumbo packets after a fall at 10: 1 s,
    // 3 s after, then every 4 s.
    auto probes = [](TPacketSize& size, double from) {
        std::vector<double> at;
        for (double t = from; t < from + 12; t += 0.125) {
            if (size.RaiseDue(t)) {
                at.push_back(t - from);
            }
        }
        return at;
    };
    const std::vector<double> schedule = {1, 3, 7, 11};

    auto lose = [](TPacketSize& size, double from) {
        for (int round = 0; round < 8; ++round) {
            size.LargeLost(from + round * 0.5, 0.5);
        }
    };
    // A path that carried jumbo packets, then stopped: the schedule starts over.
    TPacketSize changed = Jumbo();
    changed.LargeAcked();
    lose(changed, 6);
    ASSERT_TRUE(changed.FellIntoBlackHole(10));
    EXPECT_EQ(probes(changed, 10), schedule);

    // A raise that no data confirmed (a reply forged during a Probe) goes
    // on where the schedule was: 4 s between its Probes.
    TPacketSize forged = Standard();
    EXPECT_EQ(probes(forged, 0), schedule);
    forged.ProbeSent(12, true);
    ASSERT_TRUE(forged.ProbeAnswered(12.1));
    lose(forged, 12);
    ASSERT_TRUE(forged.FellIntoBlackHole(15.5));
    const std::vector<double> every4 = {4, 8};
    EXPECT_EQ(probes(forged, 15.5), every4);
}

// After a fall-back the jumbo size is offered again 1 s and 3 s after it,
// then every 4 s: the figures an operator is told (a flood of forged Probes
// outlasts itself by 4 s at most). A retry taken late counts from when it went.
TEST(PakrelPacketSize, RetriesComeOneAndThreeSecondsAfterAFallBackThenEveryFour) {
    NPakrel::TPacketSizeRaise raise;
    EXPECT_EQ(raise.Due(), std::numeric_limits<double>::infinity());
    EXPECT_FALSE(raise.Take(1e9)) << "no retry before a fall-back";
    const double fell = 100;
    raise.Start(fell);
    const struct {
        double At;   // after the fall-back
        bool Taken;
        double Due;  // after the fall-back, of the next retry
    } steps[] = {
        {0.99, false, 1},
        {1, true, 3},
        {2.99, false, 3},
        {3, true, 7},
        {7, true, 11},
        {11, true, 15},
        {15, true, 19},
        {20.5, true, 24.5},  // late
        {24.5, true, 28.5},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(raise.Take(fell + s.At), s.Taken) << s.At;
        EXPECT_EQ(raise.Due(), fell + s.Due) << s.At;
    }
    // A new fall-back starts the schedule over.
    raise.Start(200);
    EXPECT_EQ(raise.Due(), 201);
    EXPECT_TRUE(raise.Take(201));
    EXPECT_EQ(raise.Due(), 203);
}
