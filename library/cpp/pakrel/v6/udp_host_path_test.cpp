// Two hosts over a fake link whose path the test shapes, on a clock of the
// test's own: one-way delays, the largest datagram that passes, pauses of a
// host. The packet size follows the path, and nothing a healthy path or a
// slow receiver does costs a message or holds it twice.

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/v6/testing/fake_link.h"

using namespace NPakrelTesting;

namespace {
    // What one host sent, in order: 'J' a jumbo data packet, 'S' a standard
    // one, 'P' a small Probe, 'Q' an 8900-byte one; and when each went.
    struct TSent {
        std::string Kinds;
        std::vector<double> At;
        ui64 DataBytes = 0;  // of its data datagrams
        int Count(char kind) const { return static_cast<int>(std::count(Kinds.begin(), Kinds.end(), kind)); }
        // When the first of `kind` went at or after `from` (negative: none).
        double First(char kind, double from = 0) const {
            for (size_t i = 0; i < Kinds.size(); ++i) {
                if (Kinds[i] == kind && At[i] >= from) {
                    return At[i];
                }
            }
            return -1;
        }
    };

    // Hosts 0 (the link's sender) and 1 over a path of `oneWay` seconds each
    // way, stepped `dt` apart; host 1 with `bounds`.
    struct TPath {
        explicit TPath(double oneWay, double dt, NPakrel::NPrivate::THostBounds bounds = {}) : Dt(dt) {
            Link.DelayToReceiver = Link.DelayToSender = oneWay;
            Link.Receiver = NPakrel::NPrivate::CreateUdpHost(
                Link.ReceiverSocket.Get(), [this] { return Link.Now; }, bounds);
            Link.DropToReceiver = [this](const std::string& d) { return Lost(0, d); };
            Link.DropToSender = [this](const std::string& d) { return Lost(1, d); };
        }

        IUdpHost& Host(int h) { return h == 0 ? *Link.Sender : *Link.Receiver; }
        TUdpAddress Peer(int h) const { return h == 0 ? Link.SenderPeer() : Link.ReceiverPeer(); }

        // A round: host 0 steps unless paused, what it sent goes on its way,
        // then host 1 likewise; results and messages are collected.
        void Round() {
            Link.Now += Dt;
            if (!Paused[0]) {
                Link.Sender->Step();
            }
            Link.DeliverToReceiver();
            if (!Paused[1]) {
                Link.Receiver->Step();
            }
            Link.DeliverToSender();
            for (int h = 0; h < 2; ++h) {
                TSendResult r;
                while (Host(h).GetSendResult(&r)) {
                    Results[h][r.TransferId] = r.Success;
                }
                while (THolder<TUdpRequest> got = Host(h).NextRequest()) {
                    Delivered[h].push_back(Bytes(*got->Data));
                }
            }
        }
        // Rounds until `done` or `seconds` of the clock passed; whether done.
        bool RunUntil(const std::function<bool()>& done, double seconds) {
            for (const double end = Link.Now + seconds; Link.Now < end;) {
                Round();
                if (done()) {
                    return true;
                }
            }
            return false;
        }
        void Run(double seconds) {
            RunUntil([] { return false; }, seconds);
        }
        // Sends `text` from host `h`; its transfer id.
        int Send(int h, const TString& text, int priority = 1) {
            return SendText(Host(h), Peer(1 - h), text, priority);
        }
        // Whether the transfer of host `h` ended, and how.
        bool Ended(int h, int id) const { return Results[h].contains(id); }
        bool Succeeded(int h, int id) const { return Ended(h, id) && Results[h].at(id); }
        // Sends `text` from host `h` and rounds until it ended; whether it got through whole.
        bool Carry(int h, const TString& text, double seconds = 600) {
            const int id = Send(h, text);
            const size_t before = Delivered[1 - h].size();
            return RunUntil([&] { return Ended(h, id); }, seconds) && Succeeded(h, id) &&
                   Delivered[1 - h].size() == before + 1 && Delivered[1 - h].back() == text;
        }
        // How many packets host 1 holds of host 0's transfer `id`.
        size_t Held(int id) {
            NPakrel::NPrivate::THeldPackets held;
            return NPakrel::NPrivate::HeldPackets(*Link.Receiver, Link.SenderPeer(), id, &held) ? held.Indices.size()
                                                                                                : 0;
        }

        const double Dt;
        TFakeLink Link{true};  // the network form: no shared-memory segments
        // Datagrams of host h longer than this are lost (0: none are).
        size_t Most[2] = {0, 0};
        // Loses a datagram of host h when it says so.
        std::function<bool(const std::string&)> Drop[2];
        bool Paused[2] = {false, false};
        TSent Sent[2];
        std::map<int, bool> Results[2];
        std::vector<TString> Delivered[2];

    private:
        bool Lost(int h, const std::string& d) {
            const char type = d.size() > 8 ? d[8] : -1;
            const char kind = type == NPakrel::DataJumbo       ? 'J'
                              : type == NPakrel::DataStandard  ? 'S'
                              : type != NPakrel::Probe         ? 0
                              : d.size() == NPakrel::ProbeSize ? 'P'
                                                               : 'Q';
            if (kind) {
                Sent[h].Kinds.push_back(kind);
                Sent[h].At.push_back(Link.Now);
            }
            if (kind == 'J' || kind == 'S') {
                Sent[h].DataBytes += d.size();
            }
            return (Most[h] != 0 && d.size() > Most[h]) || (Drop[h] && Drop[h](d));
        }
    };

    // What a path that drops IP fragments, or one through a tunnel, carries.
    constexpr size_t Narrow = 1400;

    // A path's retransmission timeout, as a host works it out from round
    // trips that all take `rtt`: three times the least spread (a
    // millisecond, or a twentieth of the round trip) more.
    double TimeoutOf(double rtt) {
        return rtt + 3 * std::max(0.001, 0.05 * rtt);
    }
}  // namespace

TEST(PakrelHostPath, APathThatStopsCarryingJumboDatagramsIsToldInNineRoundsOneLargePacketEachAtTheEnd) {
    // Each host in turn sends 4 MiB on a path of 5 ms each way that stops
    // carrying large datagrams while it goes.
    for (int from = 0; from < 2; ++from) {
        SCOPED_TRACE(from);
        TPath p(0.005, 0.001);
        ASSERT_TRUE(p.Carry(from, Pattern(64 << 10, 1)));
        ASSERT_GT(p.Sent[from].Count('J'), 0);
        const TString message = Pattern(4 << 20, 2);
        const int id = p.Send(from, message);
        p.Run(0.05);
        const double change = p.Link.Now;
        p.Most[0] = p.Most[1] = Narrow;
        ASSERT_TRUE(p.RunUntil([&] { return p.Sent[from].Count('S') > 0; }, 5));
        // From the first large packet lost, 8 rounds, the first beginning a
        // timeout after it: each round a timeout, and at most a round trip
        // (the window's jitter changes once in one) until its large packet
        // goes, and a step or two for each.
        const double rtt = 2 * 0.005 + p.Dt;
        const double firstLost = p.Sent[from].First('J', change);
        const double fell = p.Sent[from].First('S');
        EXPECT_LE(fell - firstLost, (NPakrel::TPacketSize::BlackHoleRounds + 1) * (TimeoutOf(rtt) + rtt + 2 * p.Dt))
            << "lost from " << firstLost << ", fell at " << fell;

        // Each round began with a small Probe; from the third on, its large
        // packets went one at a time: a round, one.
        const TSent& sent = p.Sent[from];
        int probes = 0;
        int large = 0;
        for (size_t i = 0; i < sent.Kinds.size() && sent.At[i] < fell; ++i) {
            if (sent.At[i] < change) {
                continue;
            }
            if (sent.Kinds[i] == 'P') {
                probes += 1;
                large = 0;
            } else if (sent.Kinds[i] == 'J' && probes >= 3) {
                EXPECT_LE(++large, 1) << "in round " << probes;
            }
        }
        EXPECT_GE(probes, NPakrel::TPacketSize::BlackHoleRounds);
        // The message goes on in standard packets and arrives.
        ASSERT_TRUE(p.RunUntil([&] { return p.Ended(from, id); }, 600));
        EXPECT_TRUE(p.Succeeded(from, id));
        ASSERT_FALSE(p.Delivered[1 - from].empty());
        EXPECT_EQ(p.Delivered[1 - from].back(), message);
    }
}

TEST(PakrelHostPath, AReceiverThatPausesIsNoBlackHole) {
    // A receiver that does not step for a while (descheduled, a pause of its
    // process, a busy thread) answers nothing, small or large: its sender
    // keeps its jumbo packets, whatever their timeouts meanwhile.
    struct TPathCase {
        const char* Name;
        double OneWay;
        double Dt;
        size_t Size;  // of the message under way, paused at a quarter
    };
    const TPathCase paths[] = {
        {"1 ms round trips", 0, 0.001, 8 << 20},
        {"300 ms round trips", 0.145, 0.01, 1 << 20},
    };
    for (const TPathCase& path : paths) {
        for (const double pause : {0.05, 0.2, 1.0, 5.0}) {
            SCOPED_TRACE(std::string(path.Name) + ", a pause of " + std::to_string(pause) + " s");
            TPath p(path.OneWay, path.Dt);
            ASSERT_TRUE(p.Carry(0, Pattern(64 << 10, 1)));
            const TString message = Pattern(path.Size, 3);
            const int id = p.Send(0, message);
            const size_t packets = path.Size / NPakrel::JumboPacketSize + 1;
            ASSERT_TRUE(p.RunUntil([&] { return p.Held(id) >= packets / 4; }, 60));
            const int probes = p.Sent[0].Count('P');
            p.Paused[1] = true;
            p.Run(pause);
            p.Paused[1] = false;
            // Its large packets timed out: rounds began, unanswered.
            const double rtt = 2 * path.OneWay + path.Dt;
            if (pause > 2 * TimeoutOf(rtt)) {
                EXPECT_GT(p.Sent[0].Count('P'), probes);
            }
            ASSERT_TRUE(p.RunUntil([&] { return p.Ended(0, id); }, 600));
            EXPECT_TRUE(p.Succeeded(0, id));
            EXPECT_EQ(p.Sent[0].Count('S'), 0) << "fell back to standard packets";
            ASSERT_FALSE(p.Delivered[1].empty());
            EXPECT_EQ(p.Delivered[1].back(), message);
        }
    }
}

namespace {
    // A message of `size` half delivered in jumbo packets when the path stops
    // carrying them: it goes on in standard packets and arrives, and so does
    // the next message of its host; the receiver holds it once.
    void HalfDeliveredWhenThePathChanges(size_t size, NPakrel::NPrivate::THostBounds bounds) {
        TPath p(0, 0.001, bounds);
        ASSERT_TRUE(p.Carry(0, Pattern(64 << 10, 1)));
        const TString message = Pattern(size, 4);
        const int id = p.Send(0, message);
        const size_t packets = size / NPakrel::JumboPacketSize + 1;
        ASSERT_TRUE(p.RunUntil([&] { return p.Held(id) >= packets / 2; }, 600));
        p.Most[0] = p.Most[1] = Narrow;
        ASSERT_TRUE(p.RunUntil([&] { return p.Ended(0, id); }, 600));
        EXPECT_TRUE(p.Succeeded(0, id));
        EXPECT_GT(p.Sent[0].Count('S'), 0);
        ASSERT_EQ(p.Delivered[1].size(), 2u);
        EXPECT_TRUE(p.Delivered[1].back() == message);
        EXPECT_TRUE(p.Carry(0, Pattern(1000, 5))) << "the next message of its host";
    }
}  // namespace

TEST(PakrelHostPath, AMessageHalfDeliveredWhenThePathChangesArrivesAndTheNextToo) {
    // A share of 4 MiB a source: the message and the half of it that came in
    // jumbo packets would not fit together.
    NPakrel::NPrivate::THostBounds bounds;
    bounds.PerSource = 4 << 20;
    HalfDeliveredWhenThePathChanges(3 << 20, bounds);
}

TEST(PakrelHostPath, TwoHundredMebibytesHalfDeliveredWhenThePathChangesArriveOnTheDefaultBounds) {
    HalfDeliveredWhenThePathChanges(200 << 20, {});
}

TEST(PakrelHostPath, AnAckOfJumboPacketsThatComesAfterTheFallBackCountsForNothing) {
    // 40 jumbo packets on a path of 5 ms each way; an Ack of some of them is
    // held back until the transfer went on in standard packets, whose packet
    // 1 is lost once. The late Ack names that index, in the old size.
    TPath p(0.005, 0.001);
    ASSERT_TRUE(p.Carry(0, Pattern(64 << 10, 1)));
    const TString message = Pattern(40 * NPakrel::JumboPacketSize, 6);
    const int id = p.Send(0, message);
    std::string late;
    p.Drop[1] = [&](const std::string& d) {
        if (late.empty() && d[8] == NPakrel::Ack && Get<int>(d, 4) == id && d.size() > NPakrel::AckHeaderSize) {
            late = d.substr(4);
            return true;
        }
        return false;
    };
    ASSERT_TRUE(p.RunUntil([&] { return !late.empty(); }, 10));
    ASSERT_GE(Get<i32>(late, NPakrel::AckHeaderSize - 4), 1) << "it names packet 1 or more";
    p.Most[0] = p.Most[1] = Narrow;
    int copiesOf1 = 0;
    p.Drop[0] = [&](const std::string& d) {
        return d[8] == NPakrel::DataStandard && Get<int>(d, 4) == id && Get<i32>(d, 13) == 1 && copiesOf1++ == 0;
    };
    ASSERT_TRUE(p.RunUntil([&] { return copiesOf1 > 0 && p.Sent[0].Count('S') > 4; }, 10));
    // The late Ack alone in a step (one first takes what came before): it
    // gives the transfer no progress.
    p.Link.Now += p.Dt;
    p.Link.Sender->Step();
    const ui64 progress = NPakrel::NPrivate::PeerProgress(*p.Link.Sender, p.Link.ReceiverPeer());
    p.Link.Forge(late);
    p.Link.Now += p.Dt;
    p.Link.Sender->Step();
    EXPECT_EQ(NPakrel::NPrivate::PeerProgress(*p.Link.Sender, p.Link.ReceiverPeer()), progress);
    // Standard packet 1 goes again after its own timeout, not after a
    // resend of everything.
    const double rtt = 2 * 0.005 + p.Dt;
    const double lost = p.Link.Now;
    ASSERT_TRUE(p.RunUntil([&] { return copiesOf1 > 1; }, 10));
    EXPECT_LE(p.Link.Now - lost, 2 * (TimeoutOf(rtt) + rtt));
    ASSERT_TRUE(p.RunUntil([&] { return p.Ended(0, id); }, 600));
    EXPECT_TRUE(p.Succeeded(0, id));
    EXPECT_TRUE(p.Delivered[1].back() == message);
}

TEST(PakrelHostPath, SmallMessagesServedFirstLeaveTheLargeOnesQueuedBehindThemTheirDeadlines) {
    // 340 ms round trips; 30 small messages a second on the list served
    // first (as pings are: a thousand pending requests ping 67 times a
    // second) for 10 s, and three of 20 KB on the regular list, the first of
    // which loses its first whole packets: each waits its turn, and all
    // arrive.
    TPath p(0.17, 0.01);
    ASSERT_TRUE(p.Carry(0, Pattern(64 << 10, 1)));
    std::vector<int> large;
    std::vector<TString> texts;
    std::map<std::pair<int, i32>, int> copies;  // of the first's data packets
    p.Drop[0] = [&](const std::string& d) {
        if (large.empty() || !NPakrel::IsDataPacket(d[8]) || Get<int>(d, 4) != large[0]) {
            return false;
        }
        const i32 index = Get<i32>(d, 13);
        const int header = index == 0 ? NPakrel::FirstDataHeaderSize : NPakrel::DataHeaderSize;
        const bool whole = static_cast<int>(d.size()) - header ==
                           (d[8] == NPakrel::DataJumbo ? NPakrel::JumboPacketSize : NPakrel::StandardPacketSize);
        return whole && copies[{d[8], index}]++ == 0;
    };
    for (ui32 n = 0; n < 3; ++n) {
        texts.push_back(Pattern(20000, 7 + n));
        large.push_back(p.Send(0, texts.back()));
    }
    p.Round();
    ASSERT_GT(copies.size(), 0u) << "the first went out";
    for (int small = 0; small < 300; ++small) {
        p.Send(0, Pattern(100, 1000 + small), 2);
        p.Run(1.0 / 30);
    }
    ASSERT_TRUE(p.RunUntil(
        [&] { return std::all_of(large.begin(), large.end(), [&](int id) { return p.Ended(0, id); }); }, 600));
    for (size_t n = 0; n < large.size(); ++n) {
        EXPECT_TRUE(p.Succeeded(0, large[n])) << n;
        EXPECT_NE(std::find(p.Delivered[1].begin(), p.Delivered[1].end(), texts[n]), p.Delivered[1].end()) << n;
    }
}

TEST(PakrelHostPath, AFirstDiscoveryAnsweredAfterItGaveUpLiftsTheTransferJustStarted) {
    // 200 ms each way: the answer to the first 8900-byte Probe comes after
    // the discovery gave up (0.3 s) and the first message started in
    // standard packets. It goes on in jumbo ones.
    TPath p(0.2, 0.01);
    const TString message = Pattern(1 << 20, 8);
    const int id = p.Send(0, message);
    ASSERT_TRUE(p.RunUntil([&] { return p.Ended(0, id); }, 600));
    EXPECT_TRUE(p.Succeeded(0, id));
    ASSERT_FALSE(p.Delivered[1].empty());
    EXPECT_TRUE(p.Delivered[1].back() == message);
    EXPECT_GT(p.Sent[0].Count('S'), 0) << "it started in standard packets";
    EXPECT_LT(p.Sent[0].Count('S'), 20) << "a round trip's worth of them";
    EXPECT_GE(p.Sent[0].Count('J'), static_cast<int>(message.size() / NPakrel::JumboPacketSize));
}

TEST(PakrelHostPath, OnASlowPathProbesTakeATenthOfWhatItCarries) {
    // 3 KB/s from host 1 (a server behind a slow link): an 8900-byte Probe
    // takes 3 s of it, and what comes after waits behind.
    const double rate = 3000;
    TPath p(0.005, 0.01);
    p.Link.RateToSender = rate;
    // A first small message waits behind the one Probe of the discovery at
    // most (it starts when the discovery gives up, 0.3 s in), and a second.
    const TString small = Pattern(50, 9);
    const double start = p.Link.Now;
    ASSERT_TRUE(p.Carry(1, small, 600));
    EXPECT_LE(p.Link.Now - start, 0.3 + 2 * NPakrel::MaxDatagramSize / rate + 1);
    // Messages of 64 KiB one after another: the Probes went on the raise
    // schedule only as the data sent allowed.
    const double end = p.Link.Now + 300;
    while (p.Link.Now < end) {
        ASSERT_TRUE(p.Carry(1, Pattern(64 << 10, static_cast<ui32>(p.Link.Now)), 600));
    }
    const int probes = p.Sent[1].Count('Q');
    EXPECT_GT(probes, 1);
    EXPECT_LE(probes * NPakrel::MaxDatagramSize,
              NPakrel::MaxDatagramSize + 0.1 * static_cast<double>(p.Sent[1].DataBytes));
}
