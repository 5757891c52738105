// What peers can make a sending host spend and wait for, on a step clock of
// the test's own: whatever a peer answers, each transfer ends within its
// deadline having sent at most its budget, slow peers give their share back,
// and others are served meanwhile.

#include <arpa/inet.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/v6/testing/fake_host.h"
#include "library/cpp/pakrel/v6/testing/raw_peer.h"

using namespace NPakrelTesting;

namespace {
    const NPakrel::NPrivate::THostBounds Defaults;

    // The most a transfer of `size` bytes may send.
    ui64 Budget(ui64 size) {
        return static_cast<ui64>(Defaults.SendFactor * static_cast<double>(size)) + Defaults.SendAllowance;
    }

    // A UDP port held on a loopback address, so that the host's probe of a
    // silent peer there meets no closed port.
    class TPortHolder {
    public:
        explicit TPortHolder(const char* host) : Fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, host, &a.sin_addr);
            bind(Fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            socklen_t length = sizeof(a);
            getsockname(Fd_, reinterpret_cast<sockaddr*>(&a), &length);
            Address = SourceAddress(host, ntohs(a.sin_port));
        }
        ~TPortHolder() { close(Fd_); }

        sockaddr_in6 Address;

    private:
        int Fd_;
    };

    // A data datagram the host sent.
    struct TData {
        int Id = 0;
        ui32 Attempt = 0;
        i32 Index = 0;
        bool Short = false;  // the last packet of its message
        TGUID MessageId;     // packet 0 only
    };

    // A peer of a fake host that answers by rules of the test's own: each
    // data datagram the host sends it goes to OnData, and Tick runs after
    // every step.
    struct TScriptedPeer {
        TScriptedPeer(TFakeHost& h, const char* host = "127.0.0.1") : H(h), Port(host), Address(Port.Address) {}

        TFakeHost& H;
        TPortHolder Port;
        sockaddr_in6 Address;
        std::function<void(TScriptedPeer&, const TData&)> OnData;
        std::function<void(TScriptedPeer&)> Tick;
        std::map<int, ui64> SentBytes;  // whole data datagrams, by transfer
        std::map<int, std::set<i32>> Seen;
        std::map<int, TGUID> MessageIds;
        std::map<int, i32> LastIndex;

        TUdpAddress Peer() const { return NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&Address)); }
        void Feed(const std::string& body) { H.Socket->Feed(std::string(4, '\0') + body, Address); }
        // Whether the peer holds every packet of transfer `id`.
        bool Whole(int id) {
            return LastIndex.contains(id) && Seen[id].size() == static_cast<size_t>(LastIndex[id]) + 1;
        }
        void Complete(int id, i32 index) { Feed(CompleteBody(static_cast<ui32>(id), &MessageIds[id], index)); }

        // Takes the data datagrams the host sent to this peer out of `sent`.
        void Take(std::vector<TSentDatagram>& sent) {
            std::vector<TSentDatagram> others;
            for (TSentDatagram& d : sent) {
                if (memcmp(&d.To.sin6_addr, &Address.sin6_addr, 16) != 0 || d.To.sin6_port != Address.sin6_port) {
                    others.push_back(std::move(d));
                    continue;
                }
                if (d.Bytes.size() < 17 || !IsDataPacket(d.Bytes[8])) {
                    continue;
                }
                TData data;
                data.Id = Get<int>(d.Bytes, 4);
                data.Attempt = Get<ui32>(d.Bytes, 9);
                data.Index = Get<i32>(d.Bytes, 13);
                const size_t header = data.Index == 0 ? FirstDataHeaderSize : DataHeaderSize;
                const size_t packet = d.Bytes[8] == DataJumbo ? 8800 : 1350;
                data.Short = d.Bytes.size() - header < packet;
                if (data.Index == 0) {
                    memcpy(&data.MessageId, d.Bytes.data() + 17, 16);
                    MessageIds[data.Id] = data.MessageId;
                }
                if (data.Short) {
                    LastIndex[data.Id] = data.Index;
                }
                SentBytes[data.Id] += d.Bytes.size();
                Seen[data.Id].insert(data.Index);
                if (OnData) {
                    OnData(*this, data);
                }
            }
            sent = std::move(others);
        }
    };

    // Steps the host in steps of `dt` for `seconds`, its peers answering;
    // the results of its transfers and when they came.
    struct TResults {
        std::map<int, bool> Success;
        std::map<int, double> At;
    };

    // A step of `dt`, what the host sent handed to its peers, their ticks,
    // and the results that came.
    void RunPeersOnce(TFakeHost& h, const std::vector<TScriptedPeer*>& peers, TResults& results, double dt = 0.01) {
        h.Step(dt);
        std::vector<TSentDatagram> sent = h.Socket->TakeSent();
        for (TScriptedPeer* peer : peers) {
            peer->Take(sent);
        }
        for (TScriptedPeer* peer : peers) {
            if (peer->Tick) {
                peer->Tick(*peer);
            }
        }
        TSendResult result;
        while (h.Host->GetSendResult(&result)) {
            results.Success[result.TransferId] = result.Success;
            results.At[result.TransferId] = h.Now;
        }
    }

    // Such steps for `seconds`, or until `done`.
    void RunPeers(TFakeHost& h, const std::vector<TScriptedPeer*>& peers, double seconds, TResults& results,
                  const std::function<bool()>& done = {}) {
        const double end = h.Now + seconds;
        while (h.Now < end && !(done && done())) {
            RunPeersOnce(h, peers, results);
        }
    }
}  // namespace

TEST(PakrelBudgetHost, WhateverThePeerAnswersATransferEndsWithinItsDeadlineAndBudget) {
    // A 1 MiB answer in packets of 1350 bytes (the probe goes unanswered).
    const size_t size = 1 << 20;
    struct TCase {
        const char* Name;
        std::function<void(TScriptedPeer&, const TData&)> OnData;
        std::function<void(TScriptedPeer&)> Tick;
    };
    const auto ackWhatArrives = [](TScriptedPeer& peer, const TData& data) {
        peer.Feed(AckBody(static_cast<ui32>(data.Id), data.Attempt, data.Index));
    };
    // Every so often, a Restart that names a new attempt.
    const auto restartEvery = [](double seconds) {
        return [seconds, ticks = 0, attempt = 0u](TScriptedPeer& peer) mutable {
            if (++ticks % static_cast<int>(seconds / 0.01) == 0) {
                for (const auto& [id, bytes] : peer.SentBytes) {
                    peer.Feed(RestartBody(static_cast<ui32>(id), ++attempt));
                }
            }
        };
    };
    const TCase cases[] = {
        {"acks everything every 20 ms without seeing it, never completes", {},
         [ticks = 0](TScriptedPeer& peer) mutable {
             if (++ticks % 2 == 0) {
                 for (const auto& [id, bytes] : peer.SentBytes) {
                     peer.Feed(BlindAck(id, 0, 1000));
                 }
             }
         }},
        {"acks what arrives, and a Restart of a new attempt every 5 s", ackWhatArrives, restartEvery(5)},
        {"acks what arrives, and a Restart of a new attempt every 0.1 s", ackWhatArrives, restartEvery(0.1)},
        {"acks what arrives, never completes", ackWhatArrives, {}},
        {"silent", {}, {}},
    };
    for (const TCase& c : cases) {
        TFakeHost h;
        TScriptedPeer peer(h);
        peer.OnData = c.OnData;
        peer.Tick = c.Tick;
        const int id = SendText(*h.Host, peer.Peer(), Pattern(size));
        const double start = h.Now;
        TResults results;
        RunPeers(h, {&peer}, 3 * Defaults.MaxStall, results, [&] { return results.At.contains(id); });
        ASSERT_TRUE(results.At.contains(id)) << c.Name;
        EXPECT_FALSE(results.Success[id]) << c.Name;
        // It had new packets acked only in its first 20 s or so.
        EXPECT_LT(results.At[id] - start, 2 * Defaults.MaxStall) << c.Name;
        EXPECT_LE(peer.SentBytes[id], Budget(size)) << c.Name;
    }
}

TEST(PakrelBudgetHost, SlowPeersGiveTheirShareBackAndAnotherHostIsServedMeanwhile) {
    // Six hosts ask for three answers each, more than the host holds for
    // all, and ack one new packet of them every 15 s.
    NPakrel::NPrivate::THostBounds bounds;
    bounds.PerSource = 1 << 20;
    bounds.Total = 3 << 20;
    TFakeHost h(bounds);
    std::deque<TScriptedPeer> slow;
    std::map<int, int> transfers;  // transfer id: the peer it goes to
    TResults results;
    for (int n = 0; n < 6; ++n) {
        const std::string host = "127.0.0." + std::to_string(n + 2);
        TScriptedPeer& peer = slow.emplace_back(h, host.c_str());
        peer.Tick = [next = std::map<int, i32>(), ticks = 0](TScriptedPeer& peer) mutable {
            if (++ticks % 1500 != 0) {
                return;
            }
            for (const auto& [id, seen] : peer.Seen) {
                if (seen.contains(next[id])) {
                    peer.Feed(AckBody(static_cast<ui32>(id), 0, next[id]++));
                }
            }
        };
        for (int answer = 0; answer < 3; ++answer) {
            const int id = SendText(*h.Host, peer.Peer(), Pattern(300000, static_cast<ui32>(answer)));
            transfers[id] = n;
        }
    }
    TSendResult result;
    while (h.Host->GetSendResult(&result)) {
        results.Success[result.TransferId] = result.Success;  // those that did not fit
    }
    EXPECT_LT(results.Success.size(), transfers.size());
    auto run = [&](TScriptedPeer* other, double seconds, const std::function<bool()>& done = {}) {
        std::vector<TScriptedPeer*> all;
        for (TScriptedPeer& peer : slow) {
            all.push_back(&peer);
        }
        if (other) {
            all.push_back(other);
        }
        RunPeers(h, all, seconds, results, done);
    };
    run(nullptr, 10);
    // Another host's 64 KiB answer, which it acks as it comes, is served.
    TScriptedPeer other(h, "127.0.0.9");
    other.OnData = [](TScriptedPeer& peer, const TData& data) {
        if (peer.Whole(data.Id)) {
            peer.Complete(data.Id, data.Index);
        } else {
            peer.Feed(AckBody(static_cast<ui32>(data.Id), data.Attempt, data.Index));
        }
    };
    const int answer = SendText(*h.Host, other.Peer(), Pattern(64 << 10));
    run(&other, 10, [&] { return results.At.contains(answer); });
    ASSERT_TRUE(results.At.contains(answer));
    EXPECT_TRUE(results.Success[answer]);
    // Every slow transfer ended within its deadline, taking its share with it.
    run(nullptr, 2 * bounds.MaxStall);
    for (const auto& [id, peer] : transfers) {
        ASSERT_TRUE(results.Success.contains(id)) << "peer " << peer;
        EXPECT_FALSE(results.Success[id]);
    }
    EXPECT_EQ(h.Stats().OutTransfers, 0u);
}

TEST(PakrelBudgetHost, TimeQueuedBehindAnotherTransferToThePeerDoesNotCount) {
    // A slow answer of high priority takes the peer's window: the peer acks
    // one new packet of it a second. An answer of lower priority behind it
    // gets no packet out until then, and is acked as it comes: queued before
    // it started, or started and then passed by the slow one. Only the
    // peer's clock runs while it waits there.
    for (const bool startedFirst : {false, true}) {
        TFakeHost h;
        TScriptedPeer peer(h);
        int slow = 0;
        int behind = 0;
        peer.OnData = [&](TScriptedPeer& p, const TData& data) {
            if (data.Id == behind) {
                p.Whole(data.Id) ? p.Complete(data.Id, data.Index) : p.Feed(AckBody(behind, 0, data.Index));
            }
        };
        peer.Tick = [&, next = 0, ticks = 0](TScriptedPeer& p) mutable {
            if (slow == 0 || ++ticks % 100 != 0 || !p.Seen[slow].contains(next)) {
                return;
            }
            p.LastIndex.contains(slow) && next == p.LastIndex[slow] ? p.Complete(slow, next)
                                                                    : p.Feed(AckBody(slow, 0, next));
            ++next;
        };
        const double start = h.Now;
        TResults results;
        if (startedFirst) {
            behind = SendText(*h.Host, peer.Peer(), Pattern(1350 * 40, 2), 1);
            RunPeers(h, {&peer}, 10, results, [&] { return peer.Seen[behind].size() >= 3; });
            ASSERT_LT(peer.Seen[behind].size(), 41u);
        }
        slow = SendText(*h.Host, peer.Peer(), Pattern(1350 * 60, 1), 2);
        if (!startedFirst) {
            behind = SendText(*h.Host, peer.Peer(), Pattern(3000, 2), 1);
        }
        RunPeers(h, {&peer}, 200, results, [&] { return results.At.size() == 2; });
        ASSERT_TRUE(results.At.contains(slow)) << startedFirst;
        EXPECT_TRUE(results.Success[slow]) << startedFirst;
        EXPECT_GT(results.At[slow] - start, 55) << startedFirst;
        ASSERT_TRUE(results.At.contains(behind)) << startedFirst;
        EXPECT_TRUE(results.Success[behind]) << startedFirst;
        EXPECT_GT(results.At[behind] - start, 55) << startedFirst;
    }
}

TEST(PakrelBudgetHost, ALostCompleteCostsOneDatagram) {
    // Three packets, each acked as it comes, and the Complete that followed
    // lost. The sender sends the last packet again, alone, and the
    // receiver's answer to it, a Complete, ends the transfer.
    TFakeHost h;
    TScriptedPeer peer(h);
    int completes = 0;
    std::map<int, int> sentWhole;  // data datagrams sent once the peer held all
    peer.OnData = [&](TScriptedPeer& p, const TData& data) {
        if (!p.Whole(data.Id)) {
            p.Feed(AckBody(static_cast<ui32>(data.Id), data.Attempt, data.Index));
            return;
        }
        if (completes++ > 0) {
            sentWhole[data.Id] += 1;
            p.Complete(data.Id, data.Index);
        } else {
            p.Feed(AckBody(static_cast<ui32>(data.Id), data.Attempt, data.Index));
        }
    };
    const int id = SendText(*h.Host, peer.Peer(), Pattern(1350 * 2 + 100));
    TResults results;
    RunPeers(h, {&peer}, Defaults.MinStall, results, [&] { return results.At.contains(id); });
    ASSERT_TRUE(results.At.contains(id));
    EXPECT_TRUE(results.Success[id]);
    EXPECT_EQ(peer.Seen[id].size(), 3u);
    EXPECT_EQ(sentWhole[id], 1);
}

TEST(PakrelBudgetHost, TheNoProgressLimitIsSoManyRetransmissionTimeoutsOfThePath) {
    // A peer answers each packet a round trip after it went out, the round
    // trip growing slowly to its mark, and falls silent for 30 s once there.
    // On a path of 1.25 s round trips the limit is 40 s and the transfer
    // lives through the silence; on a fast one it is 20 s and the transfer
    // ends.
    const struct {
        double RoundTrip;
        bool Survives;
    } cases[] = {{0.01, false}, {1.25, true}};
    for (const auto& c : cases) {
        TFakeHost h;
        TScriptedPeer peer(h);
        std::deque<std::pair<double, std::string>> replies;  // when each goes, and what
        double roundTrip = std::min(c.RoundTrip, 0.2);
        int atMark = 0;
        double silentUntil = 0;
        peer.OnData = [&](TScriptedPeer& p, const TData& data) {
            if (h.Now < silentUntil) {
                return;
            }
            const bool whole = p.Whole(data.Id);
            replies.emplace_back(h.Now + roundTrip,
                                 whole ? CompleteBody(static_cast<ui32>(data.Id), &p.MessageIds[data.Id], data.Index)
                                       : AckBody(static_cast<ui32>(data.Id), data.Attempt, data.Index));
            roundTrip = std::min(c.RoundTrip, roundTrip * 1.005);
            if (roundTrip == c.RoundTrip && ++atMark == 20) {
                silentUntil = h.Now + 30;
            }
        };
        peer.Tick = [&](TScriptedPeer& p) {
            while (!replies.empty() && replies.front().first <= h.Now) {
                p.Feed(replies.front().second);
                replies.pop_front();
            }
        };
        const int id = SendText(*h.Host, peer.Peer(), Pattern(1350 * 1000));
        TResults results;
        RunPeers(h, {&peer}, 1000, results, [&] { return results.At.contains(id); });
        ASSERT_TRUE(results.At.contains(id)) << c.RoundTrip;
        EXPECT_EQ(results.Success[id], c.Survives) << c.RoundTrip;
    }
}

TEST(PakrelBudgetHost, AMessageNoReceiverCanHoldFailsAtOnce) {
    // 255 MiB, for whose packets a receiver with the same bounds would charge
    // more than a source may hold; the largest one it can hold goes.
    TFakeHost h;
    TScriptedPeer peer(h);
    static const TString block = Pattern(1 << 20);
    auto message = [&](ui64 size) {
        auto packet = MakeHolder<TDataPacket>();
        for (ui64 at = 0; at < size; at += block.size()) {
            packet->AppendReference(block.data(), std::min<ui64>(block.size(), size - at));
        }
        return packet;
    };
    const int refused = h.Host->Send(peer.Peer(), message(267386880), 0, nullptr, 1);
    TSendResult result;
    ASSERT_TRUE(h.Host->GetSendResult(&result));
    EXPECT_EQ(result.TransferId, refused);
    EXPECT_FALSE(result.Success);
    const NPakrel::TTransferBudget budget(Defaults);
    h.Host->Send(peer.Peer(), message(budget.LargestMessage()), 0, nullptr, 1);
    EXPECT_FALSE(h.Host->GetSendResult(&result));
    EXPECT_EQ(h.Stats().OutTransfers, 1u);
}

TEST(PakrelBudgetHost, AStepSendsAndRunsItsTimersUnderAFlood) {
    // Far more datagrams than a step takes keep coming: the transfer's
    // packets go out all the same, and go again when they time out. A
    // datagram the socket cut counts among what a step takes, as any other.
    std::string junk(4, '\0');
    Put<ui32>(junk, 0);
    junk.push_back(11);  // of no type: dropped once its checksum was read
    // A Probe padded with zeros past the largest datagram: the zeros add
    // nothing to its checksum, so the part that fits is a valid Probe.
    std::string cut(4, '\0');
    Put<ui32>(cut, 0);
    cut.push_back(Probe);
    Put<ui16>(cut, htons(5000));
    cut.resize(NPakrel::MaxDatagramSize + 1);
    // (Fewer of the long ones: were they not counted, a step would copy
    // them all.)
    for (const auto& [datagram, flood] : {std::pair<std::string, size_t>{junk, 10000000}, {cut, 100000}}) {
        TFakeHost h;
        TScriptedPeer peer(h);
        const int id = SendText(*h.Host, peer.Peer(), Pattern(20000));
        h.Socket->Flood(datagram, SourceAddress("10.9.8.7", 5000), flood);
        int firstPackets = 0;
        int probeReplies = 0;
        for (int step = 0; step < 5; ++step) {
            h.Now += 0.5;
            h.Host->Step();
            for (const TSentDatagram& d : h.Socket->TakeSent()) {
                firstPackets += d.Bytes.size() > 17 && IsDataPacket(d.Bytes[8]) && Get<int>(d.Bytes, 4) == id &&
                                Get<i32>(d.Bytes, 13) == 0;
                probeReplies += d.Bytes.size() > 8 && d.Bytes[8] == ProbeReply;
            }
        }
        EXPECT_GE(firstPackets, 2) << datagram.size();
        EXPECT_GE(h.Socket->Queued(), flood - 5 * static_cast<size_t>(Defaults.ReceivesPerStep)) << datagram.size();
        EXPECT_EQ(probeReplies, 0) << datagram.size();
    }
}
