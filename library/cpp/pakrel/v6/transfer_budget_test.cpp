// The budget of a host driven alone: what a transfer may send, how long it
// may wait, what sources may hold, and which delivered keys are kept.

#include <gtest/gtest.h>

#include "library/cpp/pakrel/v6/datagram.h"
#include "library/cpp/pakrel/v6/transfer_budget.h"

using namespace NPakrel;

namespace {
    TUdpAddress Host(ui8 last, int port = 7000) {
        const ui8 bytes[4] = {10, 0, 0, last};
        return MakeIPv4Address(bytes, port);
    }

    TTransferKey Key(ui8 host, int id) {
        return TTransferKey{Host(host, 7000 + id), id};
    }
}  // namespace

TEST(PakrelBudget, ATransferSendsAtMostThriceItsSizeAndAnAllowance) {
    NPakrel::NPrivate::THostBounds bounds;
    TSendBudget budget;
    budget.Open(1000, bounds);
    EXPECT_EQ(budget.Left(), 3000u + (256 << 10));
    EXPECT_TRUE(budget.Spend(budget.Left() - 10));
    EXPECT_FALSE(budget.Spend(11));  // refused whole: nothing spent
    EXPECT_EQ(budget.Left(), 10u);
    EXPECT_TRUE(budget.Spend(10));
    EXPECT_FALSE(budget.Spend(1));
}

TEST(PakrelBudget, TheStallClockRunsWhileWaitingAndProgressGivesBackAQuarterUpToTheLimit) {
    TStallClock clock;
    clock.Start(20);
    EXPECT_EQ(clock.Expiry(), std::numeric_limits<double>::infinity());  // stopped: queued time is free
    clock.Run(100, true);
    EXPECT_EQ(clock.Expiry(), 120);
    clock.Run(112, false);  // 8 s left, and stopped
    EXPECT_EQ(clock.Slack(500), 8);
    clock.Run(500, true);
    clock.Progress(506, 1, 20);  // 2 s left, and 5 back
    EXPECT_EQ(clock.Expiry(), 513);
    clock.Progress(507, 100, 20);  // never beyond the limit
    EXPECT_EQ(clock.Expiry(), 527);
    // A datagram without new data gives nothing; a clock that ran out stays out.
    clock.Progress(520, 0, 20);
    EXPECT_EQ(clock.Expiry(), 527);
    EXPECT_FALSE(clock.Expired(526.9));
    EXPECT_TRUE(clock.Expired(527));
    clock.Progress(528, 3, 20);
    EXPECT_TRUE(clock.Expired(528));
    // Packets one per 6 s under a limit of 20 (5 s back each): it ends.
    constexpr double Limit = 20;
    constexpr double Every = 6;
    TStallClock slow;
    slow.Start(Limit);
    slow.Run(0, true);
    double t = 0;
    // Each packet nets Every - Limit / 4 seconds less, so the clock runs out
    // before Limit over that many packets have come; one that gave back more
    // would run for ever.
    const int most = static_cast<int>(Limit / (Every - Limit / 4));
    for (int packets = 0; !slow.Expired(t + Every); ++packets) {
        ASSERT_LT(packets, most) << "still running after " << packets << " packets, one per " << Every << " s";
        t += Every;
        slow.Progress(t, 1, Limit);
    }
    EXPECT_EQ(t, 84);  // each packet nets a second less: after 14 of them 6 s are left
}

TEST(PakrelBudget, TheStallLimitIsSoManyTimeoutsWithinItsBounds) {
    NPakrel::NPrivate::THostBounds bounds;
    TTransferBudget budget(bounds);
    const struct {
        double Timeout;
        double Limit;
    } cases[] = {{0.001, 20}, {0.5, 20}, {1, 32}, {1.25, 40}, {4, 40}};
    for (const auto& c : cases) {
        EXPECT_EQ(budget.StallLimit(c.Timeout), c.Limit) << c.Timeout;
    }
}

TEST(PakrelBudget, TheLargestMessageIsOneAReceiverWithTheSameBoundsCanHold) {
    NPakrel::NPrivate::THostBounds bounds;
    TTransferBudget budget(bounds);
    const ui64 largest = budget.LargestMessage();
    // Every packet of it held at once, in either size, fits one source's
    // share; a byte more does not, in one of them.
    auto held = [](ui64 size, int packet) {
        const ui64 whole = NCost::HeldPacket(packet == JumboPacketSize, static_cast<ui64>(packet));
        return NCost::IncomingTransfer + size / static_cast<ui64>(packet) * whole +
               NCost::HeldPacket(false, size % static_cast<ui64>(packet));
    };
    EXPECT_LE(held(largest, JumboPacketSize), bounds.PerSource);
    EXPECT_LE(held(largest, StandardPacketSize), bounds.PerSource);
    EXPECT_GT(std::max(held(largest + 1, JumboPacketSize), held(largest + 1, StandardPacketSize)), bounds.PerSource);
    // 255 MiB, which no receiver could take in, is refused at once.
    EXPECT_LT(largest, 267386880u);
    TTransferKey victim;
    EXPECT_EQ(budget.AdmitOutgoing(Host(1), 267386880, &victim), TOutgoingShares::EAdmit::No);
    EXPECT_EQ(budget.AdmitOutgoing(Host(1), largest, &victim), TOutgoingShares::EAdmit::Yes);
    EXPECT_EQ(budget.AdmitOutgoing(Host(1), largest + 1, &victim), TOutgoingShares::EAdmit::No);
}

TEST(PakrelBudget, OutgoingSharesTakeFromTheHostFurthestOverItsShare) {
    NPakrel::NPrivate::THostBounds bounds;
    bounds.PerSource = 1000;
    bounds.Total = 2000;
    TOutgoingShares shares(bounds);
    TOutgoingAccount accounts[8];
    int opened = 0;
    auto admit = [&](ui8 host, ui64 bytes, TTransferKey* victim = nullptr) {
        TTransferKey unused;
        return shares.Admit(Host(host), bytes, victim ? victim : &unused);
    };
    auto open = [&](ui8 host, ui64 bytes) {
        TOutgoingAccount& account = accounts[opened];
        shares.Open(account, Key(host, ++opened), bytes);
        return &account;
    };
    using EAdmit = TOutgoingShares::EAdmit;
    open(1, 400);
    TOutgoingAccount* pinned = open(1, 400);
    TOutgoingAccount* youngest = open(1, 200);
    EXPECT_EQ(admit(1, 1), EAdmit::No) << "past one host's bound";
    open(2, 600);
    open(2, 300);
    EXPECT_EQ(shares.Total(), 1900u);
    EXPECT_EQ(admit(2, 100), EAdmit::Yes);
    // Full: a third host under its share (666) is given room by host 1, the
    // furthest over its own, whose youngest transfer goes; then by host 2,
    // now the furthest.
    TTransferKey victim;
    ASSERT_EQ(admit(3, 500, &victim), EAdmit::Preempt);
    EXPECT_EQ(victim, youngest->Key);
    shares.Close(*youngest);
    ASSERT_EQ(admit(3, 500, &victim), EAdmit::Preempt);
    EXPECT_EQ(victim, Key(2, 5));
    shares.Close(accounts[4]);
    ASSERT_EQ(admit(3, 500), EAdmit::Yes);
    open(3, 500);
    // A transfer handed to another transport is never taken: the one
    // before it goes.
    pinned->Pinned = true;
    ASSERT_EQ(admit(4, 400, &victim), EAdmit::Preempt);
    EXPECT_EQ(victim, Key(1, 1));
    // Past its own share (a third of the total) a host gets nothing.
    EXPECT_EQ(admit(3, 300), EAdmit::No);
    EXPECT_EQ(shares.Of(HostOf(Host(1))), 800u);
    EXPECT_EQ(shares.Of(HostOf(Host(2))), 600u);
    EXPECT_EQ(shares.Total(), 1900u);
}

TEST(PakrelBudget, IncomingChargesAreBoundedPerSourceAndInAll) {
    NPakrel::NPrivate::THostBounds bounds;
    bounds.PerSource = NCost::IncomingTransfer + 3 * NCost::MostHeldPacket();
    bounds.Total = bounds.PerSource + NCost::IncomingTransfer + NCost::MostHeldPacket();
    TTransferBudget budget(bounds);
    EXPECT_TRUE(budget.MayStartIncoming(Host(1)));
    EXPECT_TRUE(budget.RechargeIncoming(Host(1), 0, bounds.PerSource));
    EXPECT_FALSE(budget.MayStartIncoming(Host(1)));
    EXPECT_FALSE(budget.RechargeIncoming(Host(1), bounds.PerSource, bounds.PerSource + 1));
    EXPECT_EQ(budget.Incoming().Of(HostOf(Host(1))), bounds.PerSource);  // a refusal changes nothing
    EXPECT_TRUE(budget.MayStartIncoming(Host(2)));
    EXPECT_TRUE(budget.RechargeIncoming(Host(2), 0, NCost::IncomingTransfer + NCost::MostHeldPacket()));
    EXPECT_FALSE(budget.MayStartIncoming(Host(3))) << "past the total";
    EXPECT_TRUE(budget.RechargeIncoming(Host(1), bounds.PerSource, 0));
    EXPECT_TRUE(budget.MayStartIncoming(Host(3)));
}

TEST(PakrelBudget, CompletedKeysGoForTheirOwnSourceOrPastTheirTimeNeverTheLastOfASource) {
    TCompletedKeys keys(3, 4, 80);
    const TGUID id{{1, 2, 3, 4}};
    auto held = [&](std::initializer_list<std::pair<ui8, int>> which) {
        for (const auto& [host, n] : which) {
            if (!keys.Find(Key(host, n))) {
                return false;
            }
        }
        return true;
    };
    // Past its own bound a source's oldest goes.
    for (int n = 1; n <= 4; ++n) {
        ASSERT_TRUE(keys.MayAdd(Key(1, n), 0));
        keys.Add(Key(1, n), id, 0);
    }
    EXPECT_FALSE(keys.Find(Key(1, 1)));
    // Newcomers take from the source with the most, down to a key each.
    for (ui8 host = 2; host <= 4; ++host) {
        ASSERT_TRUE(keys.MayAdd(Key(host, 1), host));
        keys.Add(Key(host, 1), id, host);
    }
    EXPECT_TRUE(held({{1, 4}, {2, 1}, {3, 1}, {4, 1}}));
    EXPECT_FALSE(keys.MayAdd(Key(5, 1), 10)) << "every source holds its last key";
    EXPECT_FALSE(keys.MayAdd(Key(2, 2), 10)) << "nor one more of a source";
    EXPECT_TRUE(keys.MayAdd(Key(1, 4), 10)) << "known already";
    // Past the retention the oldest of all may go.
    ASSERT_TRUE(keys.MayAdd(Key(5, 1), 80));
    keys.Add(Key(5, 1), id, 80);
    EXPECT_FALSE(keys.Find(Key(1, 4)));
    EXPECT_TRUE(held({{2, 1}, {3, 1}, {4, 1}, {5, 1}}));
    // Every key stays until the second generation change after it came.
    keys.NextGeneration();
    EXPECT_EQ(keys.Size(), 4u);
    keys.Add(Key(6, 1), id, 200);
    keys.NextGeneration();
    EXPECT_EQ(keys.Size(), 1u);
    EXPECT_TRUE(keys.Find(Key(6, 1)));
}

// The default bounds, with the figures the host's users are told: a source
// host keeps its last 32 768 keys, and once all 131 072 are kept a key goes
// for another source's only when it is 80 s old (while no source holds two
// more than the newcomer's).
TEST(PakrelBudget, OnTheDefaultBoundsASourceKeeps32768KeysAndAKeyIsKeptAtLeast80Seconds) {
    constexpr int PerSource = 32768;
    constexpr double Kept = 80;
    const NPakrel::NPrivate::THostBounds bounds;
    TTransferBudget budget(bounds);
    TCompletedKeys& keys = budget.Completed();
    const TGUID id{{1, 2, 3, 4}};
    // Keys of source `host` numbered from `first`, delivered at `at`.
    auto key = [](ui8 host, int n) { return TTransferKey{Host(host, 1 + n), n}; };
    auto add = [&](ui8 host, int first, int count, double at) {
        for (int n = first; n < first + count; ++n) {
            ASSERT_TRUE(keys.MayAdd(key(host, n), at)) << int(host) << " " << n;
            keys.Add(key(host, n), id, at);
        }
    };
    auto kept = [&](ui8 host, int n) { return keys.Find(key(host, n)) != nullptr; };

    add(1, 0, PerSource, 0);
    EXPECT_TRUE(kept(1, 0)) << "a source's 32 768th key pressed out its first";
    add(1, PerSource, 1, 1);
    EXPECT_FALSE(kept(1, 0));
    EXPECT_TRUE(kept(1, 1));
    EXPECT_EQ(keys.Size(), size_t(PerSource));

    // Every key kept: sources 2 and 3 as many as source 1, source 4 one
    // less, source 5 one. Source 4 gets room only from a key Kept seconds old
    // (source 1's oldest, of time 0); nobody holds two more than it.
    add(2, 0, PerSource, 10);
    add(3, 0, PerSource, 10);
    add(4, 0, PerSource - 1, 10);
    add(5, 0, 1, 10);
    ASSERT_EQ(keys.Size(), size_t(4 * PerSource));
    const TTransferKey newcomer = key(4, PerSource - 1);
    for (const double young : {10.0, Kept / 2, Kept - 1}) {
        EXPECT_FALSE(keys.MayAdd(newcomer, young)) << "a key " << young << " s old pressed out";
    }
    ASSERT_TRUE(keys.MayAdd(newcomer, Kept));
    keys.Add(newcomer, id, Kept);
    EXPECT_FALSE(kept(1, 1));
    EXPECT_TRUE(kept(1, 2));
    EXPECT_TRUE(kept(5, 0));
    EXPECT_EQ(keys.Size(), size_t(4 * PerSource));
}

namespace {
    TSourceHost SourceHost(ui32 n) {
        return TSourceHost{0, 0xffff0000ull | static_cast<ui64>(n) << 32};
    }

    // Probes from `source` at `now`, counted as answered.
    int Answered(TProbeReplies& replies, const TSourceHost& source, double now, int probes) {
        int answered = 0;
        for (int i = 0; i < probes; ++i) {
            answered += replies.Take(source, now);
        }
        return answered;
    }
}  // namespace

TEST(PakrelBudget, ProbesAreAnsweredAtABoundedRatePerSourceHostAndInAll) {
    const NPakrel::NPrivate::THostBounds bounds;
    TProbeReplies replies(bounds);
    const TSourceHost flood = SourceHost(1);
    // A burst at once, then one each 1/256 s; a refused Probe takes nothing.
    EXPECT_EQ(Answered(replies, flood, 10, 1000), 64);
    EXPECT_EQ(Answered(replies, flood, 10 + 0.5 / 256, 1000), 0);
    EXPECT_EQ(Answered(replies, flood, 10 + 1.0 / 256, 1000), 1);
    int answered = 0;
    for (int ms = 1; ms <= 2000; ++ms) {
        answered += Answered(replies, flood, 10 + ms * 0.001, 100);
    }
    EXPECT_GE(answered, 2 * 256 - 2);
    EXPECT_LE(answered, 2 * 256);
    // Another host has a bucket of its own; ports of one host share theirs.
    EXPECT_EQ(Answered(replies, SourceHost(2), 12, 1000), 64);
    NPakrel::NPrivate::THostBounds few;
    few.ProbeBurstPerSource = 2;
    TTransferBudget budget(few);
    EXPECT_TRUE(budget.AnswerProbe(Host(3, 1000), 0));
    EXPECT_TRUE(budget.AnswerProbe(Host(3, 2000), 0));
    EXPECT_FALSE(budget.AnswerProbe(Host(3, 3000), 0));
    EXPECT_TRUE(budget.AnswerProbe(Host(4, 1000), 0));
    // In all: 512 sources at once, then 2048 a second, however many send.
    TProbeReplies all(bounds);
    ui32 source = 100;
    answered = 0;
    for (int i = 0; i < 1000; ++i) {
        answered += all.Take(SourceHost(++source), 20);
    }
    EXPECT_EQ(answered, 512);
    answered = 0;
    for (int ms = 1; ms <= 1000; ++ms) {
        for (int i = 0; i < 100; ++i) {
            answered += all.Take(SourceHost(++source), 20 + ms * 0.001);
        }
    }
    EXPECT_GE(answered, 2048 - 2);
    EXPECT_LE(answered, 2048);
}

TEST(PakrelBudget, MtuDiscoveriesAreAnsweredBesideAFloodFromAnotherHost) {
    const NPakrel::NPrivate::THostBounds bounds;
    TProbeReplies replies(bounds);
    const TSourceHost flood = SourceHost(1);
    const TSourceHost peers = SourceHost(2);  // 64 peers of one host (16 client buses)
    const TSourceHost sender = SourceHost(3);  // re-probes of a host sending 10 GB/s
    std::vector<double> next(64, 1.0);  // each peer's next Probe, until one is answered
    int refused = 0;
    int reprobes = 0;
    int flooded = 0;
    for (int ms = 0; ms < 3000; ++ms) {
        const double now = ms * 0.001;
        flooded += Answered(replies, flood, now, 100);  // 100 000 a second
        if (ms % 5 == 0) {
            refused += !replies.Take(sender, now);
            ++reprobes;
        }
        // Together, and again a second later.
        for (double& at : next) {
            if (at <= now) {
                const bool answered = replies.Take(peers, now);
                refused += !answered;
                at = answered ? (now < 2 ? 2.0 : 1e9) : now + 0.05;
            }
        }
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(reprobes, 600);
    EXPECT_LE(flooded, 64 + 3 * 256);
}

TEST(PakrelBudget, WhatProbesKeepOfTheirSourcesIsBoundedByTheRates) {
    const NPakrel::NPrivate::THostBounds bounds;
    TProbeReplies replies(bounds);
    // A forger sending from a new address each time, a million a second.
    EXPECT_EQ(replies.MostSources(), 1025u);
    size_t most = 0;
    ui32 source = 0;
    for (int ms = 0; ms < 2000; ++ms) {
        for (int i = 0; i < 1000; ++i) {
            replies.Take(SourceHost(++source), ms * 0.001);
        }
        most = std::max(most, replies.Sources());
    }
    EXPECT_LE(most, replies.MostSources());
    EXPECT_GE(most, 512u);
    // A quarter of a second later every bucket is full again: none is kept.
    replies.Take(SourceHost(1), 2.25);
    EXPECT_EQ(replies.Sources(), 1u);
}
