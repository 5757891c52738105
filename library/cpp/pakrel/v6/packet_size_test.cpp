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

TEST(PakrelPacketSize, EightRoundsOfLargePacketsLostToALivePeerMakeItStandard) {
    // A path whose retransmission timeout is half a second, on jumbo packets
    // that data confirmed. Events: a large packet times out ('L'), the peer
    // shows itself alive by something small ('A'), a large packet is acked
    // ('K').
    const double timeout = 0.5;
    struct TEvent {
        char What;
        double At;
    };
    // `count` rounds from `from`, each answered a tenth of a second in.
    auto rounds = [](double from, int count, bool answered = true) {
        std::vector<TEvent> events;
        for (int r = 0; r < count; ++r) {
            events.push_back({'L', from + r * 0.5});
            if (answered) {
                events.push_back({'A', from + r * 0.5 + 0.1});
            }
        }
        return events;
    };
    auto join = [](std::vector<TEvent> a, const std::vector<TEvent>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct TCase {
        const char* Name;
        std::vector<TEvent> Events;
        int Rounds;  // begun: each sends a small Probe
        bool OneAtATime;
        bool Fell;
    };
    const TCase cases[] = {
        {"eight rounds, each answered", rounds(1, 8), 8, true, true},
        {"seven", rounds(1, 7), 7, true, false},
        {"eight, the last a little short of a timeout after the one before",
         join(rounds(1, 7), {{'L', 4.49}, {'A', 4.6}}),
         7,
         true,
         false},
        {"two", rounds(1, 2), 2, true, false},
        {"many losses in one timeout", {{'L', 1}, {'L', 1.1}, {'L', 1.3}, {'A', 1.35}, {'L', 1.49}}, 1, false, false},
        {"an Ack among them", join(join(rounds(1, 7), {{'K', 4.2}}), rounds(4.5, 2)), 9, true, false},
        {"an Ack, then eight", join(join(rounds(1, 2), {{'K', 2}}), rounds(2.5, 8)), 10, true, true},
        // A peer that stalls, or is gone, answers nothing.
        {"eight rounds, none answered", rounds(1, 8, false), 8, false, false},
        {"many rounds, none answered, then the peer acks", join(rounds(1, 40, false), {{'K', 21}}), 40, false,
         false},
        {"a sign of life only before each round began", join({{'A', 0.5}}, rounds(1, 8, false)), 8, false, false},
        {"five unanswered, then eight answered", join(rounds(1, 5, false), rounds(3.5, 8)), 13, true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPacketSize size = Jumbo();
        size.LargeAcked();
        int began = 0;
        bool episode = false;  // the first round of one tells to keep the window
        for (const TEvent& e : c.Events) {
            if (e.What == 'L') {
                const TPacketSize::ELoss loss = size.LargeLost(e.At, timeout);
                if (loss != TPacketSize::ELoss::None) {
                    EXPECT_EQ(loss == TPacketSize::ELoss::FirstRound, !episode) << e.At;
                    episode = true;
                    began += 1;
                }
            } else if (e.What == 'A') {
                size.Alive();
            } else {
                size.LargeAcked();
                episode = false;
            }
        }
        EXPECT_EQ(began, c.Rounds);
        EXPECT_FALSE(size.Provisional());
        EXPECT_EQ(size.OneAtATime(), c.OneAtATime);
        EXPECT_EQ(size.FellIntoBlackHole(10), c.Fell);
        EXPECT_EQ(size.Get(), c.Fell ? NPakrel::StandardPacketSize : NPakrel::JumboPacketSize);
        EXPECT_FALSE(c.Fell && size.OneAtATime()) << "standard packets go as the window lets them";
    }
    // Standard packets never fall.
    TPacketSize standard = Standard();
    for (const TEvent& e : rounds(1, 8)) {
        e.What == 'L' ? void(standard.LargeLost(e.At, timeout)) : standard.Alive();
    }
    EXPECT_FALSE(standard.FellIntoBlackHole(10));
}

TEST(PakrelPacketSize, ARaiseNoDataConfirmedFallsAtItsFirstLargePacketLost) {
    // A reply to our 8900-byte Probe raises the size on probation: large
    // packets go one at a time, and the first that times out (no sign of
    // congestion) makes it standard again. An Ack of one confirms it.
    struct TCase {
        const char* Name;
        bool AckedFirst;   // a large packet acked before the loss
        bool AckedAfter;   // one acked after it (a late Ack), before the host looks
        bool Fell;
    };
    const TCase cases[] = {
        {"lost at once", false, false, true},
        {"an Ack came late", false, true, false},
        {"confirmed first", true, false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPacketSize size = Jumbo(10);
        EXPECT_TRUE(size.Provisional());
        EXPECT_TRUE(size.OneAtATime());
        if (c.AckedFirst) {
            size.LargeAcked();
            EXPECT_FALSE(size.Provisional());
            EXPECT_FALSE(size.OneAtATime());
        }
        EXPECT_EQ(size.LargeLost(11, 0.5) != TPacketSize::ELoss::None, c.AckedFirst) << "a round begins once confirmed";
        if (c.AckedAfter) {
            size.LargeAcked();
        }
        EXPECT_EQ(size.FellIntoBlackHole(11.01), c.Fell);
        EXPECT_EQ(size.Get(), c.Fell ? NPakrel::StandardPacketSize : NPakrel::JumboPacketSize);
    }
}

TEST(PakrelPacketSize, AfterAFallJumboPacketsAreOfferedAgainOnTheRaiseSchedule) {
    // Times of the next Probes for jumbo packets after a fall at 10: 1 s,
    // 3 s after, then every 4 s.
    // Data goes to the peer all the while: Probes may go.
    auto probes = [](TPacketSize& size, double from) {
        std::vector<double> at;
        for (double t = from; t < from + 12; t += 0.125) {
            size.DataSent(1 << 20);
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
            size.Alive();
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

TEST(PakrelPacketSize, ProbesCostAtMostATenthOfTheDataSent) {
    // The first is free; each next one needs ten times its 8900 bytes
    // sent since, and no more than one may be saved up.
    TPacketSize size;
    EXPECT_TRUE(size.MayProbe());
    size.ProbeSent(0, false);
    EXPECT_TRUE(size.MayProbe()) << "a small Probe costs nothing";
    size.ProbeSent(0, true);
    EXPECT_FALSE(size.MayProbe());
    size.DataSent(88999);
    EXPECT_FALSE(size.MayProbe());
    size.DataSent(1);
    EXPECT_TRUE(size.MayProbe());
    size.DataSent(100 << 20);
    size.ProbeSent(1, true);
    EXPECT_FALSE(size.MayProbe()) << "one saved up at most";

    // On standard packets a raise Probe due waits for its credit, and goes
    // as soon as data sent gives it.
    TPacketSize standard = Standard();
    EXPECT_TRUE(standard.RaiseDue(1));
    standard.ProbeSent(1, true);
    EXPECT_FALSE(standard.RaiseDue(3.5));
    EXPECT_EQ(standard.RaiseAt(), std::numeric_limits<double>::infinity());
    standard.DataSent(89000);
    EXPECT_EQ(standard.RaiseAt(), 3);
    EXPECT_TRUE(standard.RaiseDue(3.5));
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
