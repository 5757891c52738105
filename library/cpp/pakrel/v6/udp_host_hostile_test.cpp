// Datagrams from anyone who reaches the port: none may crash the host, make it
// read past a datagram, grow its memory without bound, attach someone else's
// shared memory or end the process.

#include <limits.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/v6/testing/fake_host.h"
#include "library/cpp/pakrel/v6/testing/fake_link.h"
#include "library/cpp/pakrel/v6/testing/fake_socket.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "library/cpp/pakrel/v6/testing/raw_peer.h"
#include "util/system/testing/heap.h"

using namespace NPakrelTesting;

namespace {
    std::string Header(ui32 id, char type) {
        std::string d(4, '\0');
        Put<ui32>(d, id);
        d.push_back(type);
        return d;
    }

    std::string DataDatagram(ui32 id, char type, ui32 attempt, i32 index, size_t dataBytes) {
        return std::string(4, '\0') + FillerDataBody(id, type, attempt, index, dataBytes);
    }

    const sockaddr_in6 LocalV4 = SourceAddress("127.0.0.1", 5000);
    const sockaddr_in6 LocalV6 = SourceAddress("::1", 5000);

    // Packet 0 of a standard transfer that names a segment.
    std::string FirstShmPacket(ui32 id, const TGUID& segment, i32 size, const std::string& data, ui32 checksum) {
        std::string d = Header(id, ShmDataStandard);
        Put<ui32>(d, 0);
        Put<i32>(d, 0);
        d.append(16, 'm');
        Put<ui32>(d, checksum);
        d.append(reinterpret_cast<const char*>(&segment), 16);
        Put<i32>(d, size);
        return d + data;
    }

    // A message id that no transfer carries.
    const char ForgedMessageId[] = "xxxxxxxxxxxxxxxx";

    // When forged datagrams go in: before the first data packet leaves the
    // sender (a datagram to the receiver then arrives before the real ones),
    // or in the round in which the first data packets went out, before the
    // receiver answers them.
    enum class EForgeAt {
        BeforeData,
        WithFirstData,
    };

    // Each attacked transfer ends within this much of the clock.
    constexpr double EndBound = 60;

    // Sends a 100 000-byte message over the link (12 packets of 8800 bytes,
    // or 75 of 1350), calls `forge` as `at` says, then a second message once
    // the first ended: whether the first ended within EndBound (arrived whole
    // and its sender learned of it, when `arrives`) and the second arrived.
    bool BothTransfersEnd(TFakeLink& link, const std::function<void(TFakeLink&, int)>& forge,
                          EForgeAt at = EForgeAt::WithFirstData, bool arrives = true) {
        const TString texts[2] = {Pattern(100000, 1), Pattern(20000, 2)};
        for (int n = 0; n < 2; ++n) {
            const int id = SendText(*link.Sender, link.ReceiverPeer(), texts[n]);
            if (n == 0 && at == EForgeAt::BeforeData) {
                forge(link, id);
            }
            if (n == 0 && at == EForgeAt::WithFirstData) {
                for (int i = 0; i < 100 && link.StepSender() == 0; ++i) {
                    link.StepReceiver();
                }
                forge(link, id);
                link.StepReceiver();
            }
            TSendResult result;
            if (!link.RunUntilResult(EndBound, &result) || result.TransferId != id) {
                return false;
            }
            THolder<TUdpRequest> got = link.Receiver->NextRequest();
            const bool whole = result.Success && got && Bytes(*got->Data) == texts[n];
            if (!whole && (n == 1 || arrives)) {
                return false;
            }
            while (got) {
                got = link.Receiver->NextRequest();
            }
        }
        return true;
    }

    // A few forged datagrams about transfer `id`, drawn from `random`: Acks,
    // Completes and Restarts to the sender and, with `data`, data packets of
    // any index, size, attempt and size class to the receiver; now and then
    // a round between them.
    std::function<void(TFakeLink&, int)> RandomForgeries(std::mt19937& random, bool data) {
        return [&random, data](TFakeLink& link, int id) {
            const int count = 1 + static_cast<int>(random() % 6);
            for (int n = 0; n < count; ++n) {
                const i32 index = static_cast<i32>(random() % 30) - 2;
                switch (random() % (data ? 4 : 3)) {
                    case 0:
                        link.Forge(AckBody(id, random() % 2, index, static_cast<ui32>(random())));
                        break;
                    case 1:
                        link.Forge(CompleteBody(id, ForgedMessageId, index));
                        break;
                    case 2:
                        link.Forge(RestartBody(static_cast<ui32>(id), random() % 3));
                        break;
                    default: {
                        const char type = random() % 2 ? DataJumbo : DataStandard;
                        const size_t full = type == DataJumbo ? 8800 : 1350;
                        std::string body = FillerDataBody(id, type, 0, index, random() % 2 ? full : random() % full);
                        body[5] = static_cast<char>(random() % 3 == 0);  // the attempt, mostly 0
                        link.ForgeToReceiver(body);
                        break;
                    }
                }
                if (random() % 2) {
                    link.Round();
                }
            }
        };
    }

    // Datagrams that are probes: dropped, they leave the sender with standard packets.
    bool IsProbe(const std::string& datagram) {
        return datagram.size() > 8 && datagram[8] == Probe;
    }
}  // namespace

TEST(PakrelHostile, EveryTypeShorterThanItsMinimumIsDropped) {
    TFakeHost h;
    const int minimum[11] = {17, 13, 29, 13, 17, 13, 9, 17, 17, 25, 13};
    for (int type = 0; type <= 10; ++type) {
        for (int length = 4; length < minimum[type]; ++length) {
            std::string d = Header(7, static_cast<char>(type));
            d.resize(static_cast<size_t>(length), '\x01');
            if (length < 9) {
                d.resize(static_cast<size_t>(length));
            }
            h.Socket->Feed(d, LocalV4);
        }
    }
    // Packet 0 needs its message id and checksum (and the segment's for types 7, 8) too.
    for (char type : {0, 4, 7, 8}) {
        const int needed = type >= 7 ? 57 : 37;
        for (int length = 17; length < needed; ++length) {
            std::string d = DataDatagram(7, type, 0, 1, 0);
            d.replace(13, 4, std::string(4, '\0'));  // index 0
            d.resize(static_cast<size_t>(length), 'x');
            h.Socket->Feed(d, LocalV4);
        }
    }
    h.Step();
    EXPECT_TRUE(h.SentTypes().empty());
    EXPECT_EQ(h.Stats().InTransfers, 0u);
}

TEST(PakrelHostile, BadIndicesSizesAndAttemptsOfDataPackets) {
    TFakeHost h;
    struct TCase {
        const char* Name;
        i32 Index;
        size_t DataBytes;
        char Type;
        ui32 InTransfers;
        ui64 InBytes;
    };
    const TCase cases[] = {
        {"negative index", -1, 10, 4, 0, 0},
        {"most negative index", INT_MIN, 10, 4, 0, 0},
        {"index past the largest message", static_cast<i32>(NPakrel::MaxMessageSize / 1350 + 1), 1350, 4, 0, 0},
        {"largest index", INT_MAX, 1350, 0, 0, 0},
        {"oversize data", 3, 1351, 4, 0, 0},
        {"jumbo oversize", 3, 8801, 0, 0, 0},
    };
    ui32 id = 100;
    for (const TCase& c : cases) {
        TFakeHost fresh;
        fresh.Socket->Feed(DataDatagram(++id, c.Type, 0, c.Index, c.DataBytes), LocalV4);
        fresh.Step();
        EXPECT_EQ(fresh.Stats().InTransfers, c.InTransfers) << c.Name;
        EXPECT_EQ(fresh.Stats().InBytes, c.InBytes) << c.Name;
    }

    // A packet of another attempt is answered with the transfer's own.
    h.Socket->Feed(DataDatagram(9, 4, 0, 2, 1350), LocalV4);
    h.Socket->Feed(DataDatagram(9, 4, 5, 3, 1350), LocalV4);
    h.Step();
    std::vector<TSentDatagram> sent = h.Socket->TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Bytes[8], Restart);
    EXPECT_EQ(Get<ui32>(sent[0].Bytes, 9), 0u);
    EXPECT_EQ(sent[1].Bytes[8], Ack);
    // Zero transfer ids are transfers like any other.
    h.Socket->Feed(DataDatagram(0, 4, 0, 1, 1350), LocalV4);
    h.Step();
    EXPECT_EQ(h.Stats().InTransfers, 2u);
}

TEST(PakrelHostile, RepliesForOurTransfersWithForgedContents) {
    TFakeHost h;
    const TString text = Pattern(5000);
    const sockaddr_in6 peer = SourceAddress("127.0.0.1", 6000);
    const int id = h.StartTransfer(peer, PacketOf(text), DatagramChecksum(text.data(), text.size()));

    std::string ack = Header(static_cast<ui32>(id), Ack);
    Put<ui32>(ack, 0);
    for (i32 x : {-5, 4, 5, 1000000, INT_MAX, INT_MIN, 0}) {
        Put<i32>(ack, x);
        Put<ui32>(ack, 0xffffffffu);
    }
    h.Socket->Feed(ack, peer);
    std::string shortAck = Header(static_cast<ui32>(id), Ack);
    Put<ui32>(shortAck, 0);
    shortAck += "1234567";  // no whole entry
    h.Socket->Feed(shortAck, peer);
    // A Complete with another message id restarts; from another source it is not ours at all.
    std::string complete = Header(static_cast<ui32>(id), Complete);
    complete.append(16, 'x');
    Put<i32>(complete, -7);
    h.Socket->Feed(complete, peer);
    h.Socket->Feed(complete, SourceAddress("127.0.0.1", 6001));
    // ShmFailed for a transfer without a segment, and Restart with a huge attempt.
    std::string failed = Header(static_cast<ui32>(id), ShmFailed);
    Put<ui32>(failed, 0);
    h.Socket->Feed(failed, peer);
    std::string restart = Header(static_cast<ui32>(id), Restart);
    Put<ui32>(restart, 0xffffffffu);
    h.Socket->Feed(restart, peer);
    h.Step();
    TSendResult result;
    EXPECT_FALSE(h.Host->GetSendResult(&result));
    EXPECT_EQ(h.Stats().OutTransfers, 1u);

    // A ProbeReply of any length and family only sets the packet size.
    std::string reply = Header(0, ProbeReply);
    reply.append(40, 'i');
    sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    reply.append(reinterpret_cast<const char*>(&v4), sizeof(v4));
    reply.resize(77, '\0');
    h.Socket->Feed(reply, peer);
    h.Socket->Feed(Header(0, ProbeReply), SourceAddress("::1", 1));
    h.Socket->Feed(Header(0, 10), SourceAddress("::1", 1));
    h.Step();
}

TEST(PakrelHostile, ShmFailedEndsASegmentTransferWhoseReceiverRefusesPacket0Twice) {
    // Anyone can make a receiver answer ShmFailed (a packet 0 of its own
    // under the transfer's id): one that also acked packet 0 is not heeded,
    // and one that did not is heeded when packet 0, sent again, is refused
    // again.
    for (const bool acked : {false, true}) {
        TFakeHost h;
        const TString header = "payload";
        auto segment = MakeIntrusive<TSharedMemory>();
        ASSERT_TRUE(segment->Create(4096));
        const int handle = segment->GetHandle();
        auto packet = PacketOf(header);
        packet->SetSharedMemory(segment);
        segment = nullptr;
        const sockaddr_in6 peer = SourceAddress("127.0.0.1", 6000);
        const int id = h.StartTransfer(peer, std::move(packet), DatagramChecksum(header.data(), header.size()));
        std::string failed = Header(static_cast<ui32>(id), ShmFailed);
        Put<ui32>(failed, 1);  // another attempt: not this transfer's
        h.Socket->Feed(failed, peer);
        if (acked) {
            h.Socket->Feed(std::string(4, '\0') + AckBody(static_cast<ui32>(id), 0, 0), peer);
        }
        h.Step();
        TSendResult result;
        EXPECT_FALSE(h.Host->GetSendResult(&result));
        failed = Header(static_cast<ui32>(id), ShmFailed);
        Put<ui32>(failed, 0);
        h.Socket->Feed(failed, peer);
        h.Step(0.5);
        EXPECT_FALSE(h.Host->GetSendResult(&result)) << acked;
        const bool resent = !h.Socket->TakeSent().empty();
        h.Socket->Feed(failed, peer);
        h.Step();
        if (acked) {
            EXPECT_FALSE(h.Host->GetSendResult(&result));
            EXPECT_EQ(h.Stats().OutTransfers, 1u);
            continue;
        }
        EXPECT_TRUE(resent);
        ASSERT_TRUE(h.Host->GetSendResult(&result));
        EXPECT_EQ(result.TransferId, id);
        EXPECT_FALSE(result.Success);
        shmid_ds info;
        EXPECT_NE(shmctl(handle, IPC_STAT, &info), 0);  // the failed transfer left no segment
    }
}

TEST(PakrelHostile, SharedMemoryIsAttachedOnlyWhenSafe) {
    // Segments that must not be attached: another owner's, a short one.
    // Each segment can be attached once: the receiver marks it for removal at once.
    auto own = MakeIntrusive<TSharedMemory>();
    ASSERT_TRUE(own->Create(100));
    auto own6 = MakeIntrusive<TSharedMemory>();
    ASSERT_TRUE(own6->Create(100));
    auto foreign = MakeIntrusive<TSharedMemory>();
    ASSERT_TRUE(foreign->Create(4096));
    shmid_ds info;
    ASSERT_EQ(shmctl(foreign->GetHandle(), IPC_STAT, &info), 0);
    info.shm_perm.uid = 65534;
    ASSERT_EQ(shmctl(foreign->GetHandle(), IPC_SET, &info), 0);

    struct TCase {
        const char* Name;
        sockaddr_in6 Source;
        TGUID Id;
        i32 Size;
        bool Attached;
    };
    const TCase cases[] = {
        {"non-local source", SourceAddress("10.1.2.3", 7), own->GetId(), 100, false},
        {"zero id", LocalV4, TGUID(), 100, false},
        {"no such segment", LocalV4, TGUID{{1, 2, 3, 4}}, 100, false},
        {"an id whose key would make a new segment", LocalV4, TGUID{{1, 5, 2, 0u - 5}}, 1 << 20, false},
        {"another owner", LocalV4, foreign->GetId(), 4096, false},
        {"shorter than announced", LocalV4, own->GetId(), 1000, false},
        {"negative size", LocalV4, own->GetId(), -1, false},
        {"huge size", LocalV4, own->GetId(), INT_MAX, false},
        {"ours", LocalV4, own->GetId(), 100, true},
        {"ours over IPv6", SourceAddress("::1", 9), own6->GetId(), 50, true},
    };
    ui32 id = 1;
    for (const TCase& c : cases) {
        TFakeHost h;
        h.Socket->Feed(FirstShmPacket(++id, c.Id, c.Size, "", ~0u), c.Source);  // ~0: the checksum of no data
        h.Step();
        const std::vector<int> sent = h.SentTypes();
        if (c.Attached) {
            THolder<TUdpRequest> got = h.Host->NextRequest();
            ASSERT_TRUE(got) << c.Name;
            ASSERT_TRUE(got->Data->GetSharedMemory()) << c.Name;
            EXPECT_EQ(got->Data->GetSharedMemory()->GetSize(), c.Size);
            EXPECT_EQ(sent, std::vector<int>{Complete}) << c.Name;
        } else {
            EXPECT_FALSE(h.Host->NextRequest()) << c.Name;
            EXPECT_EQ(sent, std::vector<int>{ShmFailed}) << c.Name;
        }
    }
}

TEST(PakrelHostile, AbortNeedsAConfiguredKeyAndALocalSource) {
    TAbortKey key;
    key.fill('k');
    auto abortDatagram = [](const TAbortKey& value, size_t extra) {
        std::string d = Header(0, Abort);
        d.append(value.data(), 16);
        d.append(extra, 'e');
        return d;
    };
    TAbortKey other = key;
    other[15] = 'x';
    {
        // Without a key nothing aborts.
        SetAbortKey(Nothing());
        TFakeHost h;
        h.Socket->Feed(abortDatagram(key, 0), LocalV4);
        h.Step();
        EXPECT_EQ(h.Host->SendAbortDatagram(Loopback(1)), 1);
        EXPECT_TRUE(h.SentTypes().empty());
    }
    SetAbortKey(key);
    {
        TFakeHost h;
        h.Socket->Feed(abortDatagram(other, 0), LocalV4);
        h.Socket->Feed(abortDatagram(key, 1), LocalV4);
        h.Socket->Feed(abortDatagram(key, 0), SourceAddress("10.1.2.3", 5));
        h.Step();
        EXPECT_EQ(h.Host->SendAbortDatagram(Loopback(1)), 0);
        const std::vector<TSentDatagram> sent = h.Socket->TakeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].Bytes.size(), 25u);
        EXPECT_EQ(sent[0].Bytes.substr(9), std::string(16, 'k'));
    }
    EXPECT_DEATH(
        {
            TFakeHost h;
            h.Socket->Feed(abortDatagram(key, 0), LocalV4);
            h.Step();
        },
        "");
    SetAbortKey(Nothing());
}

TEST(PakrelHostile, IncompleteTransfersAreBoundedPerSourceAndInAll) {
    NPakrel::NPrivate::THostBounds bounds;
    bounds.PerSource = 1 << 20;
    bounds.Total = 3 << 20;
    TFakeHost h(bounds);
    // 100 whole packets of a transfer that never completes.
    auto fill = [&h](ui32 id, const sockaddr_in6& from) {
        for (i32 index = 1; index <= 100; ++index) {
            h.Socket->Feed(DataDatagram(id, 4, 0, index, 1350), from);
        }
    };
    // One source fills its share and no more.
    for (ui32 id = 1; id <= 20; ++id) {
        fill(id, SourceAddress("127.0.0.1", 1000));
    }
    h.Step();
    const ui64 fromOne = h.Stats().InBytes;
    EXPECT_GT(fromOne, bounds.PerSource / 2);
    EXPECT_LE(fromOne, bounds.PerSource);
    // Many sources fill the total and no more.
    for (int source = 0; source < 50; ++source) {
        const std::string host = "::1:" + std::to_string(source + 1);
        fill(7, SourceAddress(host.c_str(), 1));
    }
    h.Step();
    EXPECT_GT(h.Stats().InBytes, bounds.Total / 2);
    EXPECT_LE(h.Stats().InBytes, bounds.Total);
    // Once the transfers went idle past 180 s the memory is free again.
    for (int i = 0; i < 7; ++i) {
        h.Step(30);
    }
    EXPECT_EQ(h.Stats().InTransfers, 0u);
    fill(1, SourceAddress("127.0.0.1", 1000));
    h.Step();
    EXPECT_EQ(h.Stats().InTransfers, 1u);
    EXPECT_EQ(h.Stats().InBytes, 100u * 1350);
}

TEST(PakrelHostile, DatagramsHoldAboutWhatTheyCarryWhateverIndexTheyName) {
    // Thousands of 18-byte datagrams from four sources, each with one data
    // byte: indices near the largest message, or short packets of a jumbo
    // transfer, which a real sender sends only once, as its last.
    const i32 lastStandard = static_cast<i32>(NPakrel::MaxMessageSize / 1350);
    const i32 lastJumbo = static_cast<i32>(NPakrel::MaxMessageSize / 8800);
    struct TCase {
        const char* Name;
        char Type;
        bool NewTransferEach;
        std::function<i32(int)> Index;  // of the n-th datagram of a source
    };
    const TCase cases[] = {
        {"far index, a new transfer each", 4, true, [=](int) { return lastStandard; }},
        {"far jumbo index, a new transfer each", 0, true, [=](int) { return lastJumbo; }},
        {"far indices of one transfer", 4, false, [=](int n) { return lastStandard - n; }},
        {"short jumbo packets of one transfer", 0, false, [](int n) { return n + 1; }},
    };
    const int perSource = 1000;
    const std::string message(3000, 'r');
    const ui32 sum = DatagramChecksum(message.data(), message.size());
    for (const TCase& c : cases) {
        TFakeHost h;
        h.Step();
        const size_t before = HeapInUse();
        for (int n = 0; n < perSource; ++n) {
            for (int source = 0; source < 4; ++source) {
                const ui32 id = c.NewTransferEach ? static_cast<ui32>(n * 4 + source) : 1;
                const std::string host = "127.0.0." + std::to_string(source + 2);
                h.Socket->Feed(DataDatagram(id, c.Type, 0, c.Index(n), 1), SourceAddress(host.c_str(), 5000));
            }
            if (n == perSource / 2) {
                // A real message from elsewhere meanwhile.
                for (int index : {0, 1, 2}) {
                    h.Socket->Feed(std::string(4, '\0') + DataBody(424242, 0, index, message, TGUIDBytes{}, sum),
                                   SourceAddress("127.0.0.1", 7777));
                }
            }
        }
        h.Step();
        h.Socket->TakeSent();
        const size_t held = HeapInUse() - before;
        EXPECT_EQ(h.Stats().InTransfers, c.NewTransferEach ? 4u * perSource : 4u) << c.Name;
        EXPECT_LT(held, 4u << 20) << c.Name << ": " << held << " bytes held for " << 4 * perSource << " datagrams";
        THolder<TUdpRequest> got = h.Host->NextRequest();
        ASSERT_TRUE(got) << c.Name;
        EXPECT_TRUE(Bytes(*got->Data) == TString(message.data(), message.size())) << c.Name;
    }
}

TEST(PakrelHostile, ASpoofedFloodDoesNotStopARealTransfer) {
    TFakeHost h;
    for (int source = 0; source < 1000; ++source) {
        const std::string host = "10.0." + std::to_string(source / 250) + "." + std::to_string(source % 250 + 1);
        const sockaddr_in6 from = SourceAddress(host.c_str(), 2000 + source);
        for (ui32 id = 0; id < 10; ++id) {
            h.Socket->Feed(DataDatagram(id * 1000 + static_cast<ui32>(source), 4, 0, 1, 1350), from);
        }
    }
    h.Step();
    EXPECT_EQ(h.Stats().InTransfers, 10000u);
    EXPECT_EQ(h.Stats().InBytes, 10000u * 1350);
    h.Socket->TakeSent();

    const std::string message(3000, 'r');
    const sockaddr_in6 real = SourceAddress("127.0.0.1", 7777);
    for (int index : {0, 1, 2}) {
        std::string d(4, '\0');
        d += DataBody(424242, 0, index, message, TGUIDBytes{}, DatagramChecksum(message.data(), message.size()));
        h.Socket->Feed(d, real);
    }
    h.Step();
    THolder<TUdpRequest> got = h.Host->NextRequest();
    ASSERT_TRUE(got);
    EXPECT_TRUE(Bytes(*got->Data) == TString(message.data(), message.size()));
}

TEST(PakrelHostile, OneForgedReplyStallsNeitherTheTransferNorTheNextToThatPeer) {
    struct TCase {
        const char* Name;
        std::function<void(TFakeLink&, int)> Forge;
    };
    const TCase cases[] = {
        // The Complete restarts the transfer; the receiver's Acks that follow
        // name packets not sent again yet.
        {"a Complete of another message id",
         [](TFakeLink& link, int id) { link.Forge(CompleteBody(id, ForgedMessageId)); }},
        // Packets 0 to 3 are in flight; the Ack names every one up to 22.
        {"an Ack of packets not sent yet", [](TFakeLink& link, int id) { link.Forge(AckBody(id, 0, 22, ~0u)); }},
    };
    for (const TCase& c : cases) {
        TFakeLink link;
        EXPECT_TRUE(BothTransfersEnd(link, c.Forge)) << c.Name;
    }
}

TEST(PakrelHostile, ForgedRepliesOfEveryKindLetATransferEnd) {
    // Whatever Acks, Completes and Restarts are forged, a transfer whose
    // receiver answers ends: an Ack takes out of flight only a packet sent
    // since the tracker last started, and a packet acked is never sent again
    // in that run. Seeded, a few forgeries each.
    for (ui32 seed = 1; seed <= 25; ++seed) {
        std::mt19937 random(seed);
        TFakeLink link;
        EXPECT_TRUE(BothTransfersEnd(link, RandomForgeries(random, false))) << "seed " << seed;
    }
}

TEST(PakrelHostile, AForgerThatLearnsItsOwnTransferIdsNamesNoOtherTransfer) {
    // A forger that sees none of the traffic is given a transfer of the host
    // (here the one just before the real one), learns its id, and sends as
    // from the receiver, every round, a Complete of another message or a
    // Restart of another attempt for each of the 65 ids around it. From a
    // bare counter the real transfer's id was the next one: it went again
    // after every forged reply, and failed.
    for (const bool forged : {false, true}) {
        TFakeLink link;
        TSendResult result;
        const int learnt = link.Sender->Send(TUdpAddress(), MakeHolder<TDataPacket>(), 0, nullptr, 1);
        ASSERT_TRUE(link.Sender->GetSendResult(&result));
        const TString text = Pattern(100000, 1);
        const int id = SendText(*link.Sender, link.ReceiverPeer(), text);
        std::mt19937 random(1);
        int dataSent = 0;
        bool ended = false;
        for (const double end = link.Now + EndBound; !ended && link.Now < end;) {
            for (int near = learnt - 32; forged && near <= learnt + 32; ++near) {
                link.Forge(random() % 2 ? CompleteBody(static_cast<ui32>(near), ForgedMessageId, random() % 20)
                                        : RestartBody(static_cast<ui32>(near), static_cast<ui32>(random())));
            }
            dataSent += link.StepSender();
            link.StepReceiver();
            ended = link.Sender->GetSendResult(&result);
        }
        ASSERT_TRUE(ended) << forged;
        EXPECT_EQ(result.TransferId, id) << forged;
        EXPECT_TRUE(result.Success) << forged;
        THolder<TUdpRequest> got = link.Receiver->NextRequest();
        ASSERT_TRUE(got) << forged;
        EXPECT_TRUE(Bytes(*got->Data) == text) << forged;
        // Every packet went once, as without the forger.
        EXPECT_EQ(dataSent, 12) << forged;
    }
}

TEST(PakrelHostile, OneForgedDataPacketStallsNeitherTheTransferNorTheNextToThatPeer) {
    // One data packet of the transfer to the receiver.
    struct TCase {
        const char* Name;
        bool Standard;  // the sender's probes go unanswered: packets of 1350 bytes
        char Type;
        i32 Index;
        size_t Bytes;
    };
    const TCase cases[] = {
        // The message's 12 packets end at index 11.
        {"a whole packet past the message's end", false, DataJumbo, 40, 8800},
        {"a short packet past the message's end", false, DataJumbo, 40, 10},
        {"a short packet inside the message", false, DataJumbo, 5, 10},
        {"a whole standard packet where jumbo ones come", false, DataStandard, 1, 1350},
        {"a short standard packet where jumbo ones come", false, DataStandard, 1, 100},
        {"a short jumbo packet where standard ones come", true, DataJumbo, 1, 100},
        {"a first packet with another checksum", false, DataJumbo, 0, 8800},
    };
    for (const TCase& c : cases) {
        auto forge = [&c](TFakeLink& link, int id) {
            link.ForgeToReceiver(FillerDataBody(static_cast<ui32>(id), c.Type, 0, c.Index, c.Bytes));
        };
        for (EForgeAt at : {EForgeAt::BeforeData, EForgeAt::WithFirstData}) {
            TFakeLink link;
            if (c.Standard) {
                link.DropToReceiver = IsProbe;
            }
            EXPECT_TRUE(BothTransfersEnd(link, forge, at))
                << c.Name << (at == EForgeAt::BeforeData ? ", before" : ", with") << " the first data";
        }
    }
}

TEST(PakrelHostile, NothingPastTheShortLastPacketIsHeld) {
    // A 3000-byte message: standard packets 0, 1 and the short 2; a forged
    // whole packet 5 comes after the short one, or before it.
    const std::string message(3000, 'm');
    const ui32 sum = DatagramChecksum(message.data(), message.size());
    auto real = [&](int index) { return std::string(4, '\0') + DataBody(7, 0, index, message, TGUIDBytes{}, sum); };
    const std::string forged = DataDatagram(7, DataStandard, 0, 5, 1350);
    for (bool forgedFirst : {false, true}) {
        TFakeHost h;
        h.Socket->Feed(forgedFirst ? forged : real(2), LocalV4);
        h.Socket->Feed(forgedFirst ? real(2) : forged, LocalV4);
        h.Step();
        EXPECT_EQ(h.Stats().InBytes, 1350u) << forgedFirst;  // the short one alone
        for (const TSentDatagram& d : h.Socket->TakeSent()) {
            ASSERT_EQ(d.Bytes[8], Ack);
            EXPECT_EQ(Get<i32>(d.Bytes, 13), 2) << forgedFirst;
        }
        h.Socket->Feed(real(0), LocalV4);
        h.Socket->Feed(real(1), LocalV4);
        h.Step();
        THolder<TUdpRequest> got = h.Host->NextRequest();
        ASSERT_TRUE(got) << forgedFirst;
        EXPECT_TRUE(Bytes(*got->Data) == TString(message.data(), message.size())) << forgedFirst;
    }
}

TEST(PakrelHostile, AForgedAckOfALostPacketDoesNotKeepItFromTheReceiver) {
    // The first copy of packet 5 is lost, and an Ack of it arrives as from
    // the receiver before it would time out. Once every packet is acked and
    // no Complete comes, the sender sends them again: the receiver gets
    // packet 5 and the message is whole.
    TFakeLink link;
    bool lost = false;
    link.DropToReceiver = [&](const std::string& d) {
        if (!lost && d.size() > 17 && d[8] == DataJumbo && Get<i32>(d, 13) == 5) {
            link.Forge(AckBody(Get<int>(d, 4), 0, 5));
            return lost = true;
        }
        return false;
    };
    EXPECT_TRUE(BothTransfersEnd(link, [](TFakeLink&, int) {}));
    EXPECT_TRUE(lost);
}

TEST(PakrelHostile, ForgeriesBothWaysLetEachTransferEndAndTheNextArrive) {
    // Seeded, a few forged datagrams each, data packets to the receiver among
    // them, before or among the real ones.
    for (ui32 seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        TFakeLink link;
        const EForgeAt at = seed % 2 ? EForgeAt::BeforeData : EForgeAt::WithFirstData;
        EXPECT_TRUE(BothTransfersEnd(link, RandomForgeries(random, true), at, false)) << "seed " << seed;
    }
}

namespace {
    // A peer of a host on a fake socket that acknowledges by its own rules.
    // Each of its transfers it knows by id: `Slow` ones get one new packet
    // acked a second (the lowest not acked yet) and a Complete when that is
    // the last; `AckOnly` ones get every packet acked as it comes and never a
    // Complete. Any other gets nothing.
    struct TRulingPeer {
        explicit TRulingPeer(TFakeHost& h) : H(h) {}

        TFakeHost& H;
        TRawPeer Port;  // holds the port, so that a silent peer's probe meets no closed one
        sockaddr_in6 Address = SourceAddress("127.0.0.1", Port.Port());
        std::set<int> Slow;
        std::set<int> AckOnly;
        std::map<int, std::set<i32>> Seen;  // indices that arrived, by transfer
        std::map<int, i32> NextToAck;
        std::map<int, TGUID> MessageIds;
        std::map<int, i32> LastIndex;

        TUdpAddress Peer() const { return NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&Address)); }

        // A second of the clock in steps of 0.1 s.
        void Second() {
            for (int i = 0; i < 10; ++i) {
                H.Step(0.1);
                for (const TSentDatagram& d : H.Socket->TakeSent()) {
                    if (d.Bytes.size() < 17 || !IsDataPacket(d.Bytes[8])) {
                        continue;
                    }
                    const int id = Get<int>(d.Bytes, 4);
                    const i32 index = Get<i32>(d.Bytes, 13);
                    const size_t header = index == 0 ? FirstDataHeaderSize : DataHeaderSize;
                    if (index == 0) {
                        memcpy(&MessageIds[id], d.Bytes.data() + 17, 16);
                    }
                    if (d.Bytes.size() - header < 1350) {
                        LastIndex[id] = index;
                    }
                    Seen[id].insert(index);
                    if (AckOnly.contains(id)) {
                        H.Socket->Feed(std::string(4, '\0') + AckBody(id, 0, index), Address);
                    }
                }
            }
            for (int id : Slow) {
                i32& next = NextToAck[id];
                if (!Seen[id].contains(next)) {
                    continue;
                }
                if (LastIndex.contains(id) && next == LastIndex[id]) {
                    H.Socket->Feed(std::string(4, '\0') + CompleteBody(static_cast<ui32>(id), &MessageIds[id], next),
                                   Address);
                } else {
                    H.Socket->Feed(std::string(4, '\0') + AckBody(id, 0, next), Address);
                }
                ++next;
            }
        }
    };
}  // namespace

TEST(PakrelHostile, ATransferWithoutProgressEndsWhileOthersToItsPeerGoOn) {
    TFakeHost h;
    TRulingPeer peer(h);
    // Standard packets: the peer leaves the probe unanswered.
    const int stalled = SendText(*h.Host, peer.Peer(), Pattern(2000, 1));
    const int slow = SendText(*h.Host, peer.Peer(), Pattern(1350 * 60, 2));
    const int behind = SendText(*h.Host, peer.Peer(), Pattern(3000, 3));
    peer.AckOnly = {stalled, behind};
    peer.Slow = {slow};
    std::map<int, double> ended;
    std::map<int, bool> success;
    const double start = h.Now;
    while (h.Now - start < 200 && ended.size() < 3) {
        peer.Second();
        TSendResult result;
        while (h.Host->GetSendResult(&result)) {
            ended[result.TransferId] = h.Now - start;
            success[result.TransferId] = result.Success;
        }
        if (ended.contains(slow)) {
            peer.Slow.insert(behind);  // now it is acked as it comes
            peer.AckOnly.erase(behind);
        }
    }
    // Every packet of it acked, no Complete, and whatever else the peer
    // sends: the transfer fails once it waited 20 s on the peer without
    // progress (while the window let it send nothing, it did not wait).
    ASSERT_TRUE(ended.contains(stalled));
    EXPECT_FALSE(success[stalled]);
    EXPECT_GT(ended[stalled], 19.0);
    EXPECT_LT(ended[stalled], 40.0);
    // The slow one gains a packet a second for a minute; the one behind it
    // waits without a packet in flight for all that time, and then goes.
    ASSERT_TRUE(ended.contains(slow));
    EXPECT_TRUE(success[slow]);
    EXPECT_GT(ended[slow], 55.0);
    ASSERT_TRUE(ended.contains(behind));
    EXPECT_TRUE(success[behind]);
}

TEST(PakrelHostile, APeerThatAcksNothingNewEndsItsTransfersWhateverElseItSends) {
    TFakeHost h;
    TRawPeer port;
    const sockaddr_in6 peer = SourceAddress("127.0.0.1", port.Port());
    const TUdpAddress to = NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&peer));
    // A hundred answers it never acknowledges.
    for (int n = 0; n < 100; ++n) {
        SendText(*h.Host, to, Pattern(60, static_cast<ui32>(n)));
    }
    // Meanwhile it sends: a new message every second, probes, and Acks of
    // packets not sent to it.
    const std::string one = "x";
    int failed = 0;
    double last = 0;
    for (int second = 0; second < 40; ++second) {
        h.Socket->Feed(std::string(4, '\0') + DataBody(static_cast<ui32>(second + 1), 0, 0, one, TGUIDBytes{},
                                                       DatagramChecksum(one.data(), one.size())),
                       peer);
        h.Socket->Feed(Header(0, Probe) + std::string(4, '\0'), peer);
        h.Socket->Feed(std::string(4, '\0') + AckBody(12345, 0, 0), peer);
        for (int i = 0; i < 10; ++i) {
            h.Step(0.1);
        }
        h.Socket->TakeSent();
        while (h.Host->NextRequest()) {
        }
        TSendResult result;
        while (h.Host->GetSendResult(&result)) {
            EXPECT_FALSE(result.Success);
            ++failed;
            last = second + 1;
        }
    }
    EXPECT_EQ(failed, 100);
    EXPECT_GE(last, 20);
    EXPECT_LE(last, 22);
    EXPECT_EQ(h.Stats().OutTransfers, 0u);
    EXPECT_EQ(h.Stats().OutBytes, 0u);
}

namespace {
    // The peer records the host keeps, active and idle: a line each in its debug text.
    size_t PeerRecords(IUdpHost& host) {
        const TString text = host.GetDebugText();
        size_t count = 0;
        for (size_t at = text.find("\tIB: "); at != TString::npos; at = text.find("\tIB: ", at + 1)) {
            ++count;
        }
        return count;
    }

    // Sends a short message to `peer` that answers the probe and the data:
    // the host then keeps the peer's record, with packets of 8800 bytes.
    void Serve(TFakeHost& h, const sockaddr_in6& peer) {
        TGUID id;
        const TString text = "answer";
        const int transfer = h.Host->Send(NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&peer)),
                                          PacketOf(text), DatagramChecksum(text.data(), text.size()), &id, 1);
        h.Step();
        h.Socket->Feed(Header(0, ProbeReply), peer);
        h.Step();
        h.Socket->Feed(std::string(4, '\0') + CompleteBody(static_cast<ui32>(transfer), &id), peer);
        h.Step();
        h.Step();
        TSendResult result;
        h.Host->GetSendResult(&result);
        h.Socket->TakeSent();
    }
}  // namespace

TEST(PakrelHostile, DatagramsThatStartNoKeptTransferLeaveNoPeerRecord) {
    TFakeHost h;
    const sockaddr_in6 served = SourceAddress("127.0.0.1", 6000);
    Serve(h, served);
    ASSERT_EQ(PeerRecords(*h.Host), 1u);
    const std::string one = "x";
    const std::string finished =
        std::string(4, '\0') + DataBody(0, 0, 0, one, TGUIDBytes{}, DatagramChecksum(one.data(), one.size()));
    ASSERT_EQ(finished.size(), 38u);
    struct TCase {
        const char* Name;
        std::string Datagram;
        size_t MostPerDatagram;  // bytes held
    };
    const TCase cases[] = {
        {"unasked ProbeReplies", Header(0, ProbeReply), 8},
        // The record of a completed transfer stays (it answers duplicates
        // for 135 to 270 s): an entry in a map and in its generation's list,
        // about 150 bytes.
        {"one-packet messages", finished, 192},
    };
    const int count = 20000;
    for (const TCase& c : cases) {
        const size_t before = HeapInUse();
        for (int n = 0; n < count; ++n) {
            // As many (address, port) pairs, on 100 addresses.
            const std::string host = "127.0.1." + std::to_string(n % 100 + 1);
            h.Socket->Feed(c.Datagram, SourceAddress(host.c_str(), 10000 + n / 100));
            if (n % 1000 == 999) {
                h.Step();
                while (h.Host->NextRequest()) {
                }
                h.Socket->TakeSent();
            }
        }
        EXPECT_EQ(PeerRecords(*h.Host), 1u) << c.Name;
        const size_t after = HeapInUse();
        const size_t held = after > before ? after - before : 0;
        EXPECT_LT(held, count * c.MostPerDatagram) << c.Name << ": " << held << " bytes held";
    }
    // The served peer kept what was learned of it: data at once, no probe.
    const TString text = Pattern(20000);
    h.Host->Send(NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&served)), PacketOf(text),
                 DatagramChecksum(text.data(), text.size()), nullptr, 1);
    h.Step();
    const std::vector<int> sent = h.SentTypes();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), DataJumbo);
}

TEST(PakrelHostile, OutgoingTransfersAreBoundedPerPeerHostAndShareTheTotal) {
    NPakrel::NPrivate::THostBounds bounds;
    bounds.PerSource = 1 << 20;
    bounds.Total = 2 << 20;
    TFakeHost h(bounds);
    const TString text = Pattern(300000);  // about 0.29 MiB held each
    // The transfers that failed, in order, as results came.
    std::vector<int> failed;
    // The transfer's id, or -1 when it failed at once.
    auto send = [&](const char* host, int port, TGUID* id = nullptr) {
        const sockaddr_in6 to = SourceAddress(host, port);
        const int transfer =
            SendText(*h.Host, NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&to)), text, 1, id);
        TSendResult result;
        while (h.Host->GetSendResult(&result)) {
            EXPECT_FALSE(result.Success);
            failed.push_back(result.TransferId);
        }
        if (!failed.empty() && failed.back() == transfer) {
            failed.pop_back();
            return -1;
        }
        return transfer;
    };
    TGUID first;
    const int kept = send("127.0.0.2", 6000, &first);
    EXPECT_GT(kept, 0);
    EXPECT_GT(send("127.0.0.2", 6001), 0);
    const int youngestOfTwo = send("127.0.0.2", 6002);
    EXPECT_GT(youngestOfTwo, 0);
    EXPECT_EQ(send("127.0.0.2", 6003), -1) << "past what one host is sent";
    int youngestOfThree = 0;
    for (int n = 0; n < 3; ++n) {
        youngestOfThree = send("127.0.0.3", 6000 + n);
        EXPECT_GT(youngestOfThree, 0);
    }
    EXPECT_TRUE(failed.empty());
    // The total is full. A host under its share (a third of it) gets room,
    // from the youngest transfer of the host furthest over its own.
    EXPECT_GT(send("127.0.0.4", 6000), 0);
    EXPECT_EQ(failed, std::vector<int>{youngestOfTwo});
    EXPECT_GT(send("127.0.0.4", 6001), 0);
    EXPECT_EQ(failed, (std::vector<int>{youngestOfTwo, youngestOfThree}));
    EXPECT_EQ(send("127.0.0.4", 6002), -1) << "past its share";
    EXPECT_EQ(h.Stats().OutTransfers, 6u);
    // Once one of them ended, there is room again, taken from nobody.
    h.Step();
    h.Socket->Feed(std::string(4, '\0') + CompleteBody(static_cast<ui32>(kept), &first),
                   SourceAddress("127.0.0.2", 6000));
    h.Step();
    TSendResult result;
    ASSERT_TRUE(h.Host->GetSendResult(&result));
    EXPECT_TRUE(result.Success);
    EXPECT_GT(send("127.0.0.2", 6003), 0);
    EXPECT_EQ(failed.size(), 2u);
}

namespace {
    // What a host did with a copy of a one-packet message.
    enum class EFate {
        Answered,   // Complete, not delivered: the key is known
        Delivered,  // Complete, and handed out
        Waits,      // acknowledged only: no room to remember its key yet
    };

    // One-packet messages of sources to a fake host: message n of a source
    // comes from a port of its own, under transfer id n.
    struct TOnePacketMessages {
        TFakeHost& H;
        const std::string One = "x";

        void Feed(const char* host, ui32 n) {
            H.Socket->Feed(std::string(4, '\0') + DataBody(n, 0, 0, One, TGUIDBytes{},
                                                           DatagramChecksum(One.data(), One.size())),
                           SourceAddress(host, 7000 + static_cast<int>(n)));
        }
        // Messages 1 to `count` of a source, taken in.
        void Many(const char* host, ui32 count) {
            for (ui32 n = 1; n <= count; ++n) {
                Feed(host, n);
            }
            H.Step();
            while (H.Host->NextRequest()) {
            }
            H.Socket->TakeSent();
        }
        EFate Send(const char* host, ui32 n) {
            H.Socket->TakeSent();
            Feed(host, n);
            H.Step();
            const std::vector<int> sent = H.SentTypes();
            const bool delivered = H.Host->NextRequest() != nullptr;
            if (sent == std::vector<int>{Complete}) {
                return delivered ? EFate::Delivered : EFate::Answered;
            }
            EXPECT_EQ(sent, std::vector<int>{Ack}) << host << " " << n;
            EXPECT_FALSE(delivered);
            return EFate::Waits;
        }
    };
}  // namespace

TEST(PakrelHostile, CompletedKeysAreBoundedPerSourceAndShareTheTotal) {
    NPakrel::NPrivate::THostBounds bounds;
    bounds.CompletedPerSource = 4;
    bounds.CompletedTotal = 6;
    TFakeHost h(bounds);
    TOnePacketMessages m{h};
    m.Many("127.0.0.2", 6);
    // Past its own bound a source's oldest keys went: 3, 4, 5 and 6 are kept.
    EXPECT_EQ(m.Send("127.0.0.2", 1), EFate::Delivered);  // and 3 goes
    EXPECT_EQ(m.Send("127.0.0.2", 5), EFate::Answered);
    EXPECT_EQ(m.Send("127.0.0.2", 4), EFate::Answered);
    // Another source fills the total: it takes room from the one holding
    // the most while that one holds two more.
    m.Many("127.0.0.3", 2);
    EXPECT_EQ(m.Send("127.0.0.3", 3), EFate::Delivered);  // and 4 of .2 goes
    EXPECT_EQ(m.Send("127.0.0.2", 5), EFate::Answered);
    // Three each: neither forgets a key for the other, and a new message
    // waits, acknowledged, until room is made.
    EXPECT_EQ(m.Send("127.0.0.2", 4), EFate::Waits);
    EXPECT_EQ(m.Send("127.0.0.3", 4), EFate::Waits);
    EXPECT_EQ(m.Send("127.0.0.4", 1), EFate::Delivered);  // a source with none takes from the most
    // Once the oldest keys are past the time their senders may resend them,
    // they make room.
    h.Step(2 * bounds.MaxStall);
    EXPECT_EQ(m.Send("127.0.0.2", 4), EFate::Delivered);
    EXPECT_EQ(m.Send("127.0.0.2", 1), EFate::Answered);
    EXPECT_EQ(m.Send("127.0.0.3", 3), EFate::Answered);
}

TEST(PakrelHostile, ManyFinishedMessagesHoldBoundedMemory) {
    // 200 000 one-packet messages from 4 (address, port) pairs: the keys kept
    // for their duplicates stay within their bounds.
    TFakeHost h;
    const std::string one = "x";
    const ui32 sum = DatagramChecksum(one.data(), one.size());
    const sockaddr_in6 pairs[4] = {SourceAddress("127.0.0.2", 7000), SourceAddress("127.0.0.2", 7001),
                                   SourceAddress("127.0.0.3", 7000), SourceAddress("::1", 7000)};
    h.Step();
    const size_t before = HeapInUse();
    for (ui32 n = 1; n <= 200000; ++n) {
        h.Socket->Feed(std::string(4, '\0') + DataBody(n, 0, 0, one, TGUIDBytes{}, sum), pairs[n % 4]);
        if (n % 1000 == 0) {
            h.Step();
            while (h.Host->NextRequest()) {
            }
            h.Socket->TakeSent();
        }
    }
    const size_t after = HeapInUse();
    const size_t held = after > before ? after - before : 0;
    // Three source hosts, at most 32768 keys each, about 125 bytes a key.
    EXPECT_LT(held, size_t(3) * 32768 * 150) << held << " bytes held";
    // The newest are still known.
    h.Socket->Feed(std::string(4, '\0') + DataBody(200000, 0, 0, one, TGUIDBytes{}, sum), pairs[0]);
    h.Step();
    EXPECT_FALSE(h.Host->NextRequest());
}

TEST(PakrelHostile, IdleRecordsAreBoundedTheOldestGoFirst) {
    NPakrel::NPrivate::THostBounds bounds;
    bounds.IdlePeers = 3;
    TFakeHost h(bounds);
    auto peer = [](int n) { return SourceAddress("127.0.0.1", 6000 + n); };
    auto kept = [&h](int n) {
        const TString text = h.Host->GetDebugText();
        return text.find(":" + std::to_string(6000 + n) + "\t") != TString::npos;
    };
    for (int n = 1; n <= 5; ++n) {
        Serve(h, peer(n));
        EXPECT_LE(PeerRecords(*h.Host), 3u) << n;
    }
    EXPECT_FALSE(kept(1));
    EXPECT_FALSE(kept(2));
    EXPECT_TRUE(kept(3) && kept(4) && kept(5));
    // Served again, peer 3 is the youngest idle record: 4 goes next.
    Serve(h, peer(3));
    Serve(h, peer(6));
    EXPECT_FALSE(kept(4));
    EXPECT_TRUE(kept(3) && kept(5) && kept(6));
}

namespace {
    // The process's resident pages of shared memory.
    size_t ResidentSharedMemory() {
        FILE* status = fopen("/proc/self/status", "r");
        size_t kib = 0;
        char line[256];
        while (status && fgets(line, sizeof(line), status)) {
            sscanf(line, "RssShmem: %zu kB", &kib);
        }
        if (status) {
            fclose(status);
        }
        return kib << 10;
    }

    // Whether the host attached the segment beside the test's own attachment.
    bool AttachedTwice(const TSharedMemory& segment) {
        shmid_ds info;
        return shmctl(segment.GetHandle(), IPC_STAT, &info) == 0 && info.shm_nattch == 2;
    }
}  // namespace

TEST(PakrelHostile, ANamedSegmentCountsNothingAgainstTheBoundsAndIsNotReadBeforeTheMessageIsWhole) {
    // A segment's pages are its sender's: segments larger than what a source
    // may hold, or than the host holds in all, are attached as any other.
    NPakrel::NPrivate::THostBounds bounds;
    bounds.PerSource = 32 << 20;
    bounds.Total = 48 << 20;
    TFakeHost h(bounds);
    // Segments that their sender never writes.
    std::map<std::string, TIntrusivePtr<TSharedMemory>> segments;
    for (const auto& [name, mib] : std::map<std::string, int>{{"A", 24}, {"B", 16}, {"C", 24}, {"D", 64}}) {
        segments[name] = MakeIntrusive<TSharedMemory>();
        ASSERT_TRUE(segments[name]->Create(mib << 20)) << name;
    }
    const std::string data = std::string(1350, 'd') + "last bytes";
    const ui32 sum = DatagramChecksum(data.data(), data.size());
    const std::string packet = data.substr(0, 1350);
    const size_t residentBefore = ResidentSharedMemory();
    struct TCase {
        ui32 Id;
        const char* Segment;
        sockaddr_in6 Source;
    };
    const TCase cases[] = {{1, "D", LocalV4}, {2, "A", LocalV4}, {3, "B", LocalV4}, {4, "C", LocalV6}};
    for (const TCase& c : cases) {
        const TSharedMemory& segment = *segments[c.Segment];
        h.Socket->Feed(FirstShmPacket(c.Id, segment.GetId(), segment.GetSize(), packet, sum), c.Source);
        h.Step();
        EXPECT_TRUE(AttachedTwice(segment)) << c.Segment;
        EXPECT_EQ(h.SentTypes(), std::vector<int>{Ack}) << c.Segment;
    }
    EXPECT_EQ(h.Stats().InTransfers, 4u);
    EXPECT_LT(ResidentSharedMemory(), residentBefore + (8 << 20));

    // The largest one arrives whole.
    std::string last = Header(1, ShmDataStandard);
    Put<ui32>(last, 0);
    Put<i32>(last, 1);
    last += data.substr(1350);
    h.Socket->Feed(last, LocalV4);
    h.Step();
    THolder<TUdpRequest> got = h.Host->NextRequest();
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->Data->GetSharedMemory());
    EXPECT_EQ(got->Data->GetSharedMemory()->GetSize(), 64 << 20);
    got = nullptr;
    h.Socket->TakeSent();

    // With the source's share full (a new transfer of it is refused), a
    // segment no message can be in is refused at once all the same, so that
    // its sender fails at once.
    for (ui32 id = 100;; ++id) {
        const ui32 before = h.Stats().InTransfers;
        for (i32 index = 1; index <= 100; ++index) {
            h.Socket->Feed(DataDatagram(id, DataStandard, 0, index, 1350), LocalV4);
        }
        h.Step();
        if (h.Stats().InTransfers == before) {
            break;
        }
    }
    h.Socket->TakeSent();
    h.Socket->Feed(FirstShmPacket(9, segments["B"]->GetId(), INT_MAX, packet, sum), LocalV4);
    h.Step();
    const std::vector<TSentDatagram> sent = h.Socket->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Bytes[8], ShmFailed);
    EXPECT_EQ(Get<ui32>(sent[0].Bytes, 4), 9u);
}

namespace {
    // A message of 4 whole jumbo packets and a short fifth, as its sender
    // sends it (message id of 'm's).
    struct TJumboMessage {
        const std::string Bytes = std::string(Pattern(8800 * 4 + 100, 7).data(), 8800 * 4 + 100);
        std::string Packet(int index, ui32 attempt = 0) const {
            TGUIDBytes id;
            id.fill('m');
            return std::string(4, '\0') +
                   DataBody(31, attempt, index, Bytes, id, DatagramChecksum(Bytes.data(), Bytes.size()), DataJumbo);
        }
    };
}  // namespace

TEST(PakrelHostile, NeitherARefusedPacketNorOneOfTheOtherSizeDropsWhatWasAcknowledged) {
    // Packets arrive and are acknowledged (0 to 3, unless a case says
    // otherwise); forged datagrams come in one step; then the real packets
    // not held, the short last one last: their sender, which never sends an
    // acknowledged packet again, has the message delivered at once.
    struct TCase {
        const char* Name;
        std::vector<std::string> Forged;
        std::vector<int> Answer;  // what the forged datagrams are answered with
        std::vector<int> Held = {0, 1, 2, 3};
        std::vector<int> Rest = {4};
    };
    auto header0 = [](char type, ui32 attempt) {
        std::string d = DataDatagram(31, type, attempt, 0, type == DataJumbo ? 8800 : 1350);
        d.replace(17, 16, std::string(16, 'x'));  // another message id, checksum 0
        return d;
    };
    const TJumboMessage m;
    const TCase cases[] = {
        {"a whole packet of the other size", {DataDatagram(31, DataStandard, 0, 2, 1350)}, {Ack}},
        {"a short packet of the other size", {DataDatagram(31, DataStandard, 0, 1, 100)}, {Ack}},
        {"a packet 0 of another attempt and message", {header0(DataJumbo, 1)}, {Restart}},
        // Held apart: the message is still checked against the held packet 0's id and checksum.
        {"a packet 0 of the other size and another message", {header0(DataStandard, 0)}, {Ack}},
        // The copy was acknowledged before: the short packet, which would
        // end the message before it, does not drop it.
        {"a copy of an acknowledged packet, then a short one before it",
         {m.Packet(3), DataDatagram(31, DataJumbo, 0, 2, 100)},
         {Ack},
         {0, 3},
         {2, 1, 4}},
    };
    for (const TCase& c : cases) {
        TFakeHost h;
        for (int index : c.Held) {
            h.Socket->Feed(m.Packet(index), LocalV4);
        }
        h.Step();
        ASSERT_EQ(h.SentTypes(), std::vector<int>{Ack}) << c.Name;
        for (const std::string& forged : c.Forged) {
            h.Socket->Feed(forged, LocalV4);
        }
        h.Step();
        EXPECT_EQ(h.SentTypes(), c.Answer) << c.Name;
        for (int index : c.Rest) {
            h.Socket->Feed(m.Packet(index), LocalV4);
        }
        h.Step();
        const std::vector<TSentDatagram> sent = h.Socket->TakeSent();
        ASSERT_EQ(sent.size(), 1u) << c.Name;
        EXPECT_EQ(sent[0].Bytes[8], Complete) << c.Name;
        EXPECT_EQ(sent[0].Bytes.substr(9, 16), std::string(16, 'm')) << c.Name;
        THolder<TUdpRequest> got = h.Host->NextRequest();
        ASSERT_TRUE(got) << c.Name;
        EXPECT_EQ(std::string(Bytes(*got->Data).data(), m.Bytes.size()), m.Bytes) << c.Name;
    }
}

TEST(PakrelHostile, ADeliveredKeyIsKeptWhateverComesUnderItAndFromOtherSources) {
    // A delivered message's copies (its sender did not hear its Complete)
    // are answered, not delivered again: after a forged packet 0 of another
    // message under its key, and after 199 other source hosts delivered more
    // messages than the host keeps keys for in all.
    NPakrel::NPrivate::THostBounds bounds;
    bounds.CompletedTotal = 2000;
    const TJumboMessage m;
    struct TCase {
        const char* Name;
        std::function<void(TFakeHost&)> Meanwhile;
    };
    const TCase cases[] = {
        {"a forged packet 0 of another message", [](TFakeHost& h) {
             std::string d = DataDatagram(31, DataJumbo, 0, 0, 8800);
             d.replace(17, 16, std::string(16, 'x'));
             h.Socket->Feed(d, LocalV4);
             h.Step();
         }},
        {"other sources' messages", [](TFakeHost& h) {
             const std::string one = "x";
             for (int n = 0; n < 10000; ++n) {
                 const std::string host = "10.0." + std::to_string(n % 199 / 100) + "." + std::to_string(n % 199 % 100 + 1);
                 h.Socket->Feed(std::string(4, '\0') + DataBody(static_cast<ui32>(n), 0, 0, one, TGUIDBytes{},
                                                                DatagramChecksum(one.data(), one.size())),
                                SourceAddress(host.c_str(), 7000));
                 if (n % 1000 == 999) {
                     h.Step();
                     while (h.Host->NextRequest()) {
                     }
                 }
             }
         }},
    };
    for (const TCase& c : cases) {
        TFakeHost h(bounds);
        for (int index = 0; index < 5; ++index) {
            h.Socket->Feed(m.Packet(index), LocalV4);
        }
        h.Step();
        ASSERT_TRUE(h.Host->NextRequest()) << c.Name;
        c.Meanwhile(h);
        h.Socket->TakeSent();
        for (int index : {1, 2, 3, 4, 0}) {
            h.Socket->Feed(m.Packet(index), LocalV4);
        }
        h.Step(1);
        EXPECT_FALSE(h.Host->NextRequest()) << c.Name;
        int completes = 0;
        for (const TSentDatagram& d : h.Socket->TakeSent()) {
            completes += d.Bytes[8] == Complete && d.Bytes.substr(9, 16) == std::string(16, 'm');
        }
        EXPECT_GE(completes, 1) << c.Name;
    }
}

TEST(PakrelHostile, ACopyOfADeliveredMessageIsDeliveredAgainOnlyOnceItsKeyWasPressedOut) {
    // The victim host holds as many keys as a source may: those of its
    // 5-packet message (its oldest) and of its one-packet messages 1 to 3.
    // Spoofed sources fill the rest of the total with young keys, or none do;
    // a message of a spoofed source or of the victim's host needs room; then
    // the victim's message is replayed datagram for datagram, at once and
    // again once the oldest key of all is past the time a sender resends
    // (80 s). A copy is delivered again exactly when its key was pressed out,
    // as the README says: by its own host past its bound, or by a source two
    // keys short of the victim's while the total is full of young keys.
    NPakrel::NPrivate::THostBounds bounds;
    bounds.CompletedPerSource = 4;
    bounds.CompletedTotal = 8;
    const sockaddr_in6 victim = SourceAddress("127.0.0.2", 6000);
    const TJumboMessage m;
    struct TCase {
        const char* Name;
        std::vector<std::pair<const char*, ui32>> Spoofed;  // sources, and the messages each delivers
        const char* Presser;                                // the source of the message that needs room
        EFate Pressed;                                      // what became of that message
        EFate Replayed;                                     // of the victim's message replayed then
        EFate Later;                                        // and replayed past the 80 s
    };
    const TCase cases[] = {
        {"a spoofed source one key short of the victim",
         {{"10.0.0.1", 3}, {"10.0.0.2", 1}},
         "10.0.0.1",
         EFate::Waits,
         EFate::Answered,
         EFate::Answered},
        {"a spoofed source two keys short of the victim",
         {{"10.0.0.1", 3}, {"10.0.0.2", 1}},
         "10.0.0.2",
         EFate::Delivered,
         EFate::Waits,
         EFate::Delivered},
        {"the victim's host from another port, past its bound",
         {},
         "127.0.0.2",
         EFate::Delivered,
         EFate::Delivered,
         EFate::Answered},
    };
    for (const TCase& c : cases) {
        TFakeHost h(bounds);
        TOnePacketMessages one{h};
        // The victim's message, datagram for datagram: what became of it.
        auto send = [&] {
            h.Socket->TakeSent();
            for (int index = 0; index < 5; ++index) {
                h.Socket->Feed(m.Packet(index), victim);
            }
            h.Step();
            int completes = 0;
            for (const TSentDatagram& d : h.Socket->TakeSent()) {
                completes += d.Bytes[8] == Complete;
            }
            THolder<TUdpRequest> got = h.Host->NextRequest();
            if (got) {
                EXPECT_EQ(std::string(Bytes(*got->Data).data(), m.Bytes.size()), m.Bytes) << c.Name;
            }
            EXPECT_TRUE(completes > 0 || !got) << c.Name;
            return completes == 0 ? EFate::Waits : got ? EFate::Delivered : EFate::Answered;
        };
        ASSERT_EQ(send(), EFate::Delivered) << c.Name;
        one.Many("127.0.0.2", 3);
        std::map<std::string, ui32> delivered = {{"127.0.0.2", 3}};
        for (const auto& [host, count] : c.Spoofed) {
            one.Many(host, count);
            delivered[host] = count;
        }
        EXPECT_EQ(one.Send(c.Presser, delivered[c.Presser] + 1), c.Pressed) << c.Name;
        EXPECT_EQ(send(), c.Replayed) << c.Name;
        h.Step(2 * bounds.MaxStall);
        EXPECT_EQ(send(), c.Later) << c.Name;
    }
}

TEST(PakrelHostile, TheSegmentOfAMessageIsTheOneItsPacket0Names) {
    // A packet 0 planted under a transfer id before its sender uses it names
    // a segment of the planter's; the real one names another. What is
    // delivered is the real one's.
    auto planted = MakeIntrusive<TSharedMemory>();
    auto real = MakeIntrusive<TSharedMemory>();
    ASSERT_TRUE(planted->Create(100));
    ASSERT_TRUE(real->Create(100));
    memset(planted->GetPtr(), 'p', 100);
    memset(real->GetPtr(), 'r', 100);
    const std::string header = "a header";
    const ui32 sum = DatagramChecksum(header.data(), header.size());
    TFakeHost h;
    h.Socket->Feed(FirstShmPacket(40, planted->GetId(), 100, std::string(1350, 'h'), sum), LocalV4);
    h.Step();
    h.Socket->Feed(FirstShmPacket(40, real->GetId(), 100, header, sum), LocalV4);
    h.Step();
    THolder<TUdpRequest> got = h.Host->NextRequest();
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->Data->GetSharedMemory());
    EXPECT_EQ(got->Data->GetSharedMemory()->GetId(), real->GetId());
    EXPECT_EQ(static_cast<const char*>(got->Data->GetSharedMemory()->GetPtr())[0], 'r');
}
