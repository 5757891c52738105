// The receiving side driven datagram by datagram from a hand-built peer, on a
// step clock of the test's own (no sleeping for the long duties).

#include <gtest/gtest.h>

#include "library/cpp/pakrel/v6/testing/fake_link.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "library/cpp/pakrel/v6/testing/raw_peer.h"

using namespace NPakrelTesting;

namespace {
    struct THostOnClock {
        THostOnClock() = default;
        // On `socket`, opened.
        explicit THostOnClock(TIntrusivePtr<NPakrelSocket::TSocket> socket) : Socket(std::move(socket)) {}

        double Now = 1000;
        TIntrusivePtr<NPakrelSocket::TSocket> Socket = OpenSocket();
        TIntrusivePtr<IUdpHost> Host = NPakrel::NPrivate::CreateUdpHost(Socket.Get(), [this] { return Now; });

        int Port() const { return Socket->GetPort(); }
        // Advances the clock in steps of at most 30 s.
        void Pass(double seconds) {
            while (seconds > 0) {
                const double step = std::min(seconds, 30.0);
                Now += step;
                seconds -= step;
                Host->Step();
            }
        }
        ui32 InTransfers() {
            TPendingStats stats;
            Host->GetPendingStats(&stats);
            return stats.InTransfers;
        }
    };

    TGUIDBytes MessageId(char fill) {
        TGUIDBytes id;
        id.fill(fill);
        return id;
    }

    std::string Message(size_t size) {
        const TString text = Pattern(size, 5);
        return std::string(text.data(), text.size());
    }

    ui32 Sum(const std::string& message) {
        return DatagramChecksum(message.data(), message.size());
    }

    // The body of a Probe whose answer goes to `port`.
    std::string ProbeBody(int port) {
        std::string body;
        Put<ui32>(body, 0);
        body.push_back(Probe);
        Put<ui16>(body, htons(static_cast<ui16>(port)));
        Put<ui16>(body, 0);
        return body;
    }

    // A Probe padded with zeros to `size` bytes in all: zeros add nothing to
    // its checksum, so every part of it that holds the Probe is a valid one.
    std::string PaddedProbe(int port, size_t size) {
        std::string body = ProbeBody(port);
        body.resize(size - 4);
        return body;
    }

    // A socket that hands each datagram out in a buffer of its own.
    class TBufferSocket: public NPakrelSocket::TSocket {
    public:
        using TSocket::TSocket;
        bool HasDirectReceive() const override { return false; }
    };

    // A recvmmsg that a kernel without it, or a filter, refuses.
    int RefusedRecvMMsg(int, mmsghdr*, unsigned, int, timespec*) {
        errno = ENOSYS;
        return -1;
    }

    // The datagrams of `type` among those the peer got.
    std::vector<std::string> OfType(const std::vector<std::string>& got, char type) {
        std::vector<std::string> out;
        for (const std::string& d : got) {
            if (d.size() >= 9 && d[8] == type) {
                out.push_back(d);
            }
        }
        return out;
    }
}  // namespace

TEST(PakrelReceive, ReverseOrderCompletesWhenPacketZeroArrives) {
    THostOnClock h;
    TRawPeer peer;
    const std::string message = Message(3000);  // packets of 1350, 1350 and 300 bytes
    for (int index : {2, 1, 0}) {
        peer.Send(h.Port(), DataBody(77, 0, index, message, MessageId('m'), Sum(message)));
    }
    h.Host->Step();
    THolder<TUdpRequest> got = h.Host->NextRequest();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(Bytes(*got->Data).data(), message.size()), message);
    EXPECT_EQ(got->Address.Port, peer.Port());
    const std::vector<std::string> complete = OfType(peer.Drain(), Complete);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].size(), 29u);
    EXPECT_EQ(Get<ui32>(complete[0], 4), 77u);
    EXPECT_EQ(complete[0].substr(9, 16), std::string(16, 'm'));
    EXPECT_EQ(Get<i32>(complete[0], 25), 0);

    // A duplicate after completion is answered with its own index and not delivered again.
    peer.Send(h.Port(), DataBody(77, 0, 1, message, MessageId('m'), Sum(message)));
    h.Host->Step();
    EXPECT_FALSE(h.Host->NextRequest());
    const std::vector<std::string> again = OfType(peer.Drain(), Complete);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(Get<i32>(again[0], 25), 1);

    // Packet 0 with another message id under the same transfer id is a new transfer.
    const std::string second = Message(10);
    peer.Send(h.Port(), DataBody(77, 0, 0, second, MessageId('n'), Sum(second)));
    h.Host->Step();
    got = h.Host->NextRequest();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(Bytes(*got->Data).data(), second.size()), second);
}

TEST(PakrelReceive, ACorruptedMessageIsRestartedAndThenDelivered) {
    THostOnClock h;
    TRawPeer peer;
    const std::string message = Message(2000);
    std::string corrupted = message;
    corrupted[1500] ^= 0x40;
    for (int index : {0, 1}) {
        peer.Send(h.Port(), DataBody(5, 0, index, corrupted, MessageId('c'), Sum(message)));
    }
    h.Host->Step();
    EXPECT_FALSE(h.Host->NextRequest());
    const std::vector<std::string> restart = OfType(peer.Drain(), Restart);
    ASSERT_EQ(restart.size(), 1u);
    EXPECT_EQ(restart[0].size(), 13u);
    EXPECT_EQ(Get<ui32>(restart[0], 9), 1u);

    // A packet of the old attempt is answered with the new one.
    peer.Send(h.Port(), DataBody(5, 0, 1, message, MessageId('c'), Sum(message)));
    h.Host->Step();
    ASSERT_EQ(OfType(peer.Drain(), Restart).size(), 1u);
    for (int index : {0, 1}) {
        peer.Send(h.Port(), DataBody(5, 1, index, message, MessageId('c'), Sum(message)));
    }
    h.Host->Step();
    THolder<TUdpRequest> got = h.Host->NextRequest();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(Bytes(*got->Data).data(), message.size()), message);
}

TEST(PakrelReceive, AcknowledgementsPackNearbyIndicesIntoMasks) {
    THostOnClock h;
    TRawPeer peer;
    const std::string message = Message(1350 * 60);
    for (int index : {41, 5, 40}) {
        peer.Send(h.Port(), DataBody(9, 0, index, message, MessageId('a'), Sum(message)));
    }
    h.Host->Step();
    const std::vector<std::string> acks = OfType(peer.Drain(), Ack);
    ASSERT_EQ(acks.size(), 1u);
    const std::string& ack = acks[0];
    ASSERT_EQ(ack.size(), 13u + 16);
    EXPECT_EQ(Get<ui32>(ack, 9), 0u);
    EXPECT_EQ(Get<i32>(ack, 13), 40);
    EXPECT_EQ(Get<ui32>(ack, 17), 0u);  // packet 5 lies beyond the mask's 32 packets
    EXPECT_EQ(Get<i32>(ack, 21), 41);
    EXPECT_EQ(Get<ui32>(ack, 25), 1u);  // packet 40
    h.Host->Step();
    EXPECT_TRUE(peer.Drain().empty());  // nothing new to acknowledge
}

TEST(PakrelReceive, AnIncompleteTransferEndsWhenItsDeadlineRunsOut) {
    // Fifty seconds from its first packet; each packet it did not hold gives
    // back a quarter of that, never beyond fifty.
    THostOnClock h;
    TRawPeer peer;
    const std::string message = Message(1350 * 5);  // packets 0 to 4 and an empty 5
    auto packet = [&](ui32 id, int index) { return DataBody(id, 0, index, message, MessageId('i'), Sum(message)); };
    // Packets it holds already, sent again and again, give nothing back.
    peer.Send(h.Port(), packet(3, 0));
    h.Host->Step();
    EXPECT_EQ(h.InTransfers(), 1u);
    for (int i = 0; i < 9; ++i) {
        h.Pass(5);
        peer.Send(h.Port(), packet(3, 0));
    }
    h.Pass(4);
    EXPECT_EQ(h.InTransfers(), 1u);
    h.Pass(2);
    EXPECT_EQ(h.InTransfers(), 0u);
    // A new packet at 40 s leaves 10 + 12.5 s; two at once at the start give
    // nothing beyond the fifty.
    peer.Send(h.Port(), packet(4, 0));
    peer.Send(h.Port(), packet(5, 0));
    peer.Send(h.Port(), packet(5, 1));
    h.Host->Step();
    h.Pass(40);
    peer.Send(h.Port(), packet(4, 1));
    h.Host->Step();
    h.Pass(9.5);
    EXPECT_EQ(h.InTransfers(), 2u);
    h.Pass(1);
    EXPECT_EQ(h.InTransfers(), 1u);
    h.Pass(11.5);
    EXPECT_EQ(h.InTransfers(), 1u);
    h.Pass(1);
    EXPECT_EQ(h.InTransfers(), 0u);
}

TEST(PakrelReceive, CompletedTransfersAreRememberedForTwoGenerations) {
    THostOnClock h;
    TRawPeer peer;
    const std::string message = Message(100);
    const std::string packet = DataBody(4, 0, 0, message, MessageId('g'), Sum(message));
    peer.Send(h.Port(), packet);
    h.Host->Step();
    ASSERT_TRUE(h.Host->NextRequest());
    peer.Drain();
    h.Pass(136);  // one generation change: still known
    peer.Send(h.Port(), packet);
    h.Host->Step();
    EXPECT_FALSE(h.Host->NextRequest());
    EXPECT_EQ(OfType(peer.Drain(), Complete).size(), 1u);
    h.Pass(136);  // the second change forgets it: the same datagram is a new message
    peer.Send(h.Port(), packet);
    h.Host->Step();
    EXPECT_TRUE(h.Host->NextRequest());
}

TEST(PakrelReceive, AServedPeerIsKeptIdle600SecondsAPeerThatOnlySentNot) {
    THostOnClock h;
    TRawPeer served;
    TRawPeer sender;
    const std::string message = Message(100);
    sender.Send(h.Port(), DataBody(8, 0, 0, message, MessageId('p'), Sum(message)));
    TGUID id;
    const int transfer = SendText(*h.Host, Loopback(served.Port()), "answer", 1, &id);
    // The probe goes unanswered: a standard packet follows.
    std::vector<std::string> data;
    for (int i = 0; i < 5 && data.empty(); ++i) {
        h.Pass(0.2);
        data = OfType(served.Drain(), DataStandard);
    }
    ASSERT_EQ(data.size(), 1u);
    ASSERT_TRUE(h.Host->NextRequest());
    served.Send(h.Port(), CompleteBody(static_cast<ui32>(transfer), &id));
    h.Host->Step();
    h.Host->Step();  // the served peer, without transfers now, moves to the idle map
    TSendResult result;
    ASSERT_TRUE(h.Host->GetSendResult(&result));
    EXPECT_TRUE(result.Success);
    const TString servedText = FormatUdpAddress(Loopback(served.Port()));
    const TString senderText = FormatUdpAddress(Loopback(sender.Port()));
    TString text = h.Host->GetDebugText();
    const size_t history = text.find("Congestion info history:");
    ASSERT_NE(history, TString::npos);
    EXPECT_NE(text.find(servedText.c_str(), history), TString::npos) << text;
    EXPECT_EQ(text.find(senderText.c_str()), TString::npos) << text;
    h.Pass(590);
    text = h.Host->GetDebugText();
    EXPECT_NE(text.find(servedText.c_str()), TString::npos);
    h.Pass(20);
    text = h.Host->GetDebugText();
    EXPECT_EQ(text.find(servedText.c_str()), TString::npos) << text;
}

TEST(PakrelReceive, ProbesAreAnsweredAtTheirPortField) {
    THostOnClock h;
    TRawPeer peer;
    TRawPeer other;
    peer.Send(h.Port(), ProbeBody(other.Port()));
    h.Host->Step();
    EXPECT_TRUE(peer.Drain().empty());
    const std::vector<std::string> replies = other.Drain();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].size(), 9u);
    EXPECT_EQ(replies[0][8], ProbeReply);
}

TEST(PakrelReceive, ProbeFloodsDrawAtMostTheBoundOfRepliesAndDiscoveryIsStillAnswered) {
    const NPakrel::NPrivate::THostBounds bounds;
    struct TCase {
        const char* Name;
        ui32 Sources;  // the flood comes from so many hosts in turn
        double Rate;   // the most replies a second
        double Burst;
        bool DiscoverDuringFlood;  // else once it ended
    };
    // Past the rate in all, a new peer's Probe is answered as seldom as a
    // forger's: its discovery waits for the flood to end (or gives up, and
    // the peer sends standard packets).
    const TCase cases[] = {
        {"one source", 1, bounds.ProbeRatePerSource, bounds.ProbeBurstPerSource, true},
        {"many sources", 1000000, bounds.ProbeRate, bounds.ProbeBurst, false},
    };
    for (const TCase& c : cases) {
        TFakeLink link;
        int floodReplies = 0;
        // What the receiver sends to the sender's host reaches the sender
        // (a reply to its Probe goes to the port the Probe names); the rest
        // is a flood's reply.
        auto stepReceiver = [&] {
            link.Receiver->Step();
            for (TSentDatagram& d : link.ReceiverSocket->TakeSent()) {
                if (memcmp(&d.To.sin6_addr, &link.SenderAddress.sin6_addr, sizeof(in6_addr)) == 0) {
                    link.SenderSocket->Feed(std::move(d.Bytes), link.ReceiverAddress);
                } else {
                    floodReplies += d.Bytes.size() > 8 && d.Bytes[8] == ProbeReply;
                }
            }
        };
        char firstData = -1;
        link.DropToReceiver = [&](const std::string& d) {
            if (firstData < 0 && d.size() > 8 && IsDataPacket(d[8])) {
                firstData = d[8];
            }
            return false;
        };
        auto discover = [&] {
            SendText(*link.Sender, link.ReceiverPeer(), Pattern(20000));
        };
        // 2 s of 1 000 Probes each 10 ms, from hosts other than the link's.
        const double seconds = 2;
        ui32 source = 0;
        for (int round = 0; round < 200; ++round) {
            for (int i = 0; i < 1000; ++i) {
                const ui32 n = source++ % c.Sources;
                const std::string host = "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) +
                                         "." + std::to_string(n & 255);
                link.ReceiverSocket->Feed(std::string(4, '\0') + ProbeBody(9000), SourceAddress(host.c_str(), 9000));
            }
            if (round == 100 && c.DiscoverDuringFlood) {
                discover();
            }
            link.StepSender(0.01);
            stepReceiver();
        }
        EXPECT_LE(floodReplies, c.Burst + c.Rate * seconds) << c.Name;
        EXPECT_GE(floodReplies, c.Rate * seconds * 0.9) << c.Name;
        if (!c.DiscoverDuringFlood) {
            discover();
        }
        for (int round = 0; round < 10 && firstData < 0; ++round) {
            link.StepSender(0.01);
            stepReceiver();
        }
        EXPECT_EQ(firstData, DataJumbo) << c.Name << ": the peer's MTU discovery was answered";
    }
}

TEST(PakrelReceive, DatagramsCutShortAreDroppedOnEveryReceivePath) {
    struct TCase {
        const char* Name;
        NPakrelSocket::TBatchEntryPoints Found;
        bool Buffers;  // the socket hands out buffers
    };
    const TCase cases[] = {
        {"recvmmsg", NPakrelSocket::LookUpBatchEntryPoints(nullptr), false},
        {"one recvmsg a call", {}, false},
        {"recvmmsg refused at run time", {nullptr, &RefusedRecvMMsg}, false},
        {"buffers handed out", {}, true},
    };
    for (const TCase& c : cases) {
        NPakrelSocket::TBatchCalls calls(c.Found);
        TIntrusivePtr<NPakrelSocket::TSocket> socket =
            c.Buffers ? new TBufferSocket(calls) : new NPakrelSocket::TSocket(calls);
        ASSERT_EQ(socket->Open(0), 0);
        THostOnClock h(socket);
        TRawPeer peer;
        // The largest datagram, a valid Probe: answered.
        ASSERT_EQ(peer.Send(h.Port(), PaddedProbe(peer.Port(), MaxDatagramSize)), MaxDatagramSize);
        h.Host->Step();
        EXPECT_EQ(OfType(peer.Drain(), ProbeReply).size(), 1u) << c.Name;
        // Longer ones whose first MaxDatagramSize bytes are that Probe are
        // not; a step takes them and the Probe behind them, which is.
        for (int size : {MaxDatagramSize + 1, 65507}) {
            ASSERT_EQ(peer.Send(h.Port(), PaddedProbe(peer.Port(), static_cast<size_t>(size))), size) << c.Name;
        }
        peer.Send(h.Port(), ProbeBody(peer.Port()));
        h.Host->Step();
        EXPECT_EQ(OfType(peer.Drain(), ProbeReply).size(), 1u) << c.Name;
    }
}

namespace {
    // A client (the link's sender) that sends 9000-byte messages (two jumbo
    // packets, or seven standard ones) to a server (the receiver) one after
    // another, in rounds of 10 ms of the link's clock, and what it sent.
    // While `Flood` holds, Probes forged under the client's host (from another
    // port, whose answers the client never sees) reach the server first in
    // every round, as many as its answers to one host at once: the server has
    // none left when the client's own come.
    struct TClientOfServer {
        TFakeLink Link;
        bool Flood = false;
        bool PathTakesJumbo = true;  // else datagrams past 1 500 bytes are lost
        // What the client sent, for the tests to read and reset.
        int Probes = 0;
        int Discovery = 0;  // Probes before any data packet
        int JumboData = 0;
        int StandardData = 0;
        int Delivered = 0;

        TClientOfServer() {
            Link.DropToReceiver = [this](const std::string& d) {
                const char type = d.size() > 8 ? d[8] : 0;
                Probes += type == Probe;
                Discovery += type == Probe && StandardData + JumboData == 0;
                JumboData += type == DataJumbo;
                StandardData += type == DataStandard;
                return !PathTakesJumbo && d.size() > 1500;
            };
        }

        // Rounds for `seconds`, a message in flight all along while `sending`
        // (one that is in flight ends either way); false as soon as `stop`
        // holds.
        bool Run(double seconds, bool sending, const std::function<bool()>& stop = {}) {
            const NPakrel::NPrivate::THostBounds bounds;
            const sockaddr_in6 forger = SourceAddress("127.0.0.1", ForgerPort);
            for (const double end = Link.Now + seconds; Link.Now < end - 1e-9;) {
                if (sending && !InFlight_) {
                    SendText(*Link.Sender, Link.ReceiverPeer(), Pattern(9000));
                    InFlight_ = true;
                }
                for (int i = 0; Flood && i < bounds.ProbeBurstPerSource; ++i) {
                    Link.ReceiverSocket->Feed(std::string(4, '\0') + ProbeBody(ForgerPort), forger);
                }
                Link.StepSender(0.01);
                Link.Receiver->Step();
                for (TSentDatagram& d : Link.ReceiverSocket->TakeSent()) {
                    if (ntohs(d.To.sin6_port) != ForgerPort) {
                        Link.SenderSocket->Feed(std::move(d.Bytes), Link.ReceiverAddress);
                    }
                }
                while (Link.Receiver->NextRequest()) {
                }
                TSendResult result;
                while (Link.Sender->GetSendResult(&result)) {
                    EXPECT_TRUE(result.Success);
                    InFlight_ = false;
                    Delivered += 1;
                }
                if (stop && stop()) {
                    return false;
                }
            }
            return true;
        }

        // Rounds until the message in flight ended (false when it did not
        // within the longest no-progress limit of a transfer).
        bool Finish() {
            return !Run(NPakrel::NPrivate::THostBounds().MaxStall, false, [this] { return !InFlight_; });
        }

        void Reset() { Probes = Discovery = JumboData = StandardData = Delivered = 0; }

    private:
        static constexpr int ForgerPort = 9000;
        bool InFlight_ = false;
    };

    // The retry schedule after a fall-back to standard packets, as operators
    // are told it: 1 s and 3 s after it, then every RetryEvery seconds.
    constexpr double FirstRetry = 1;
    constexpr double RetryEvery = 4;

    // The Probes a client that fell back to standard packets sends in
    // `seconds` of sending after it, one at each retry: the first FirstRetry
    // after the fall-back, each next after twice the last delay, at most
    // RetryEvery.
    int Retries(double seconds) {
        int retries = 0;
        for (double delay = FirstRetry, at = delay; at <= seconds;
             delay = std::min(2 * delay, RetryEvery), at += delay) {
            retries += 1;
        }
        return retries;
    }
}  // namespace

TEST(PakrelReceive, AClientHeldOnStandardPacketsByForgedProbesIsBackOnJumboOnesSoonAfterTheFlood) {
    TClientOfServer c;
    c.Flood = true;
    c.Run(1, true);
    EXPECT_GT(c.StandardData, 0) << "the client's discovery got no answer and fell back";
    EXPECT_EQ(c.JumboData, 0);
    // While the flood lasts, every retry is refused like the forger's
    // Probes. It ends just after one: the worst case.
    c.Run(30, true);
    const int refused = c.Probes;
    EXPECT_FALSE(c.Run(RetryEvery + 1, true, [&] { return c.Probes > refused; }));
    EXPECT_EQ(c.JumboData, 0);
    EXPECT_GT(c.Delivered, 0);
    c.Reset();

    // Once it ends, the next retry comes within the schedule's longest delay;
    // the message in flight then keeps its size, and the next is jumbo.
    c.Flood = false;
    const double ended = c.Link.Now;
    const double bound = RetryEvery + 1;
    ASSERT_FALSE(c.Run(bound, true, [&] { return c.JumboData > 0; }))
        << "still on standard packets " << bound << " s after the flood";
    EXPECT_EQ(c.Probes, 1);
    const double back = c.Link.Now;
    c.Reset();
    c.Run(5, true);
    EXPECT_EQ(c.StandardData, 0) << "back on jumbo packets " << back - ended << " s after the flood, for good";
    EXPECT_EQ(c.Probes, 0);
    EXPECT_GT(c.Delivered, 0);
}

TEST(PakrelReceive, APathWithoutJumboDatagramsIsProbedOnItsScheduleAndOnlyWhileSending) {
    // The client's discovery sends an 8900-byte Probe each 0.05 s at most,
    // for 0.3 s.
    const int discovery = 7;
    const double seconds = 30;
    for (const bool takesJumbo : {true, false}) {
        SCOPED_TRACE(takesJumbo ? "a path that takes jumbo datagrams" : "a path that drops them");
        TClientOfServer c;
        c.PathTakesJumbo = takesJumbo;
        c.Run(seconds, true);
        EXPECT_GT(c.Delivered, 0);
        if (takesJumbo) {
            // One Probe, answered: nothing more goes to a peer whose path works.
            EXPECT_EQ(c.Probes, 1);
            EXPECT_EQ(c.StandardData, 0);
        } else {
            // Its discovery, then the retries of the time after the fall-back
            // (each may come a round late, which may leave the last out).
            const int retries = Retries(seconds - 0.3);
            EXPECT_LE(c.Discovery, discovery);
            EXPECT_LE(c.Probes - c.Discovery, retries);
            EXPECT_GE(c.Probes - c.Discovery, retries - 1);
            EXPECT_EQ(c.JumboData, 0);
        }
        ASSERT_TRUE(c.Finish());
        c.Reset();
        // Idle for three retries' time: no Probe, whatever is due.
        c.Run(3 * RetryEvery, false);
        EXPECT_EQ(c.Probes, 0);
        // Sending again: the retry due goes with it, the next no sooner than the schedule's.
        c.Run(RetryEvery - 0.1, true);
        EXPECT_EQ(c.Probes, takesJumbo ? 0 : 1);
    }
}
