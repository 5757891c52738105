// The rules that move a peer's packet size, driven alone with times of the
// test's own.

#include <functional>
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

TEST(PakrelPacketSize, LargePacketsUnackedForASecondWithThreeLostMakeItStandard) {
    struct TCase {
        const char* Name;
        std::function<void(TPacketSize&)> Drive;  // from time 1, on jumbo packets
        double Now;
        bool Fell;
    };
    auto lose = [](int n) {
        return [n](TPacketSize& size) {
            size.LargeSent(1);
            for (int i = 0; i < n; ++i) {
                size.LargeLost();
            }
        };
    };
    const TCase cases[] = {
        {"three lost, a second after the first went", lose(3), 2, true},
        {"three lost, less than a second after", lose(3), 1.99, false},
        {"two lost, long after", lose(2), 100, false},
        {"an ack among the losses",
         [](TPacketSize& size) {
             size.LargeSent(1);
             size.LargeLost();
             size.LargeLost();
             size.LargeAcked();
             size.LargeSent(1.5);
             size.LargeLost();
             size.LargeLost();
         },
         3, false},
        {"an ack, then three lost from the next sent",
         [](TPacketSize& size) {
             size.LargeSent(1);
             size.LargeAcked();
             size.LargeSent(1.5);
             size.LargeLost();
             size.LargeLost();
             size.LargeLost();
         },
         2.49, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPacketSize size = Jumbo();
        c.Drive(size);
        EXPECT_EQ(size.FellIntoBlackHole(c.Now), c.Fell);
        EXPECT_EQ(size.Get(), c.Fell ? NPakrel::StandardPacketSize : NPakrel::JumboPacketSize);
    }
    // Standard packets never fall.
    TPacketSize standard = Standard();
    standard.LargeSent(1);
    standard.LargeLost();
    standard.LargeLost();
    standard.LargeLost();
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

    // A path that carried jumbo packets, then stopped: the schedule starts over.
    TPacketSize changed = Jumbo();
    changed.LargeSent(1);
    changed.LargeAcked();
    changed.LargeSent(9);
    changed.LargeLost();
    changed.LargeLost();
    changed.LargeLost();
    ASSERT_TRUE(changed.FellIntoBlackHole(10));
    EXPECT_EQ(probes(changed, 10), schedule);

    // A raise that no data confirmed (a reply forged during a Probe) goes
    // on where the schedule was: 4 s between its Probes.
    TPacketSize forged = Standard();
    EXPECT_EQ(probes(forged, 0), schedule);
    forged.ProbeSent(12, true);
    ASSERT_TRUE(forged.ProbeAnswered(12.1));
    forged.LargeSent(12.2);
    forged.LargeLost();
    forged.LargeLost();
    forged.LargeLost();
    ASSERT_TRUE(forged.FellIntoBlackHole(13.5));
    const std::vector<double> every4 = {4, 8};
    EXPECT_EQ(probes(forged, 13.5), every4);
}
