// Two of our hosts over loopback, and our host against the independent Python peer.

#include "library/cpp/pakrel/v6/udp_host.h"

#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "library/cpp/pakrel/v6/testing/fake_socket.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "library/cpp/pakrel/v6/testing/long_wait_socket.h"
#include "library/cpp/pakrel/v6/testing/raw_peer.h"
#include "util/system/testing/program_path.h"

using namespace NPakrelTesting;

namespace {
    // The sockets are declared before the hosts, so they are initialized first and each host gets
    // a live socket.
    struct TPair {
        TIntrusivePtr<NPakrelSocket::TSocket> SocketA = OpenSocket();
        TIntrusivePtr<NPakrelSocket::TSocket> SocketB = OpenSocket();
        TIntrusivePtr<IUdpHost> A = CreateUdpHost(SocketA.Get());
        TIntrusivePtr<IUdpHost> B = CreateUdpHost(SocketB.Get());
    };

    // Sends `text` from one host to the other; the request received, or null.
    THolder<TUdpRequest> Transfer(IUdpHost& from, IUdpHost& to, int toPort, const TString& text, bool ipv6 = false,
                                  TSendResult* sent = nullptr) {
        TGUID id;
        // Priority 1; the transfer's GUID goes into id, to be matched against the received
        // request.
        const int transfer = SendText(from, Loopback(toPort, ipv6), text, 1, &id);
        THolder<TUdpRequest> got;
        TSendResult result;
        bool finished = false;
        // The receiver holds the message before its sender learns of it.
        StepUntil({&from, &to}, [&] {
            // Once the request is held, the poll stops calling NextRequest so it is not replaced.
            if (!got) {
                got = to.NextRequest();
            }
            if (!finished && from.GetSendResult(&result)) {
                finished = true;
            }
            // A failed send ends the wait even with no request, because none will arrive.
            // Otherwise both the delivery and the sender's result are needed.
            return finished && (got || !result.Success);
        });
        EXPECT_TRUE(finished);
        EXPECT_EQ(result.TransferId, transfer);
        EXPECT_TRUE(result.Success);
        if (got) {
            EXPECT_EQ(got->Guid, id);
        }
        if (sent) {
            *sent = result;
        }
        // Null when the send failed; the EXPECTs above have already recorded the failure.
        return got;
    }
}  // namespace

TEST(PakrelHost, MessagesOfEverySizeBothWays) {
    TPair pair;
    // The sizes sit on and around 1350 and 8800, the packet sizes the fake-socket tests below use,
    // plus empty, large and 1 MiB messages.
    const size_t sizes[] = {0, 1, 1349, 1350, 1351, 8800, 8801, 100000, 1 << 20};
    for (size_t size : sizes) {
        for (bool ipv6 : {false, true}) {
            // The second Pattern argument changes with size, so each size's content also changes.
            const TString text = Pattern(size, static_cast<ui32>(size));
            THolder<TUdpRequest> there = Transfer(*pair.A, *pair.B, pair.SocketB->GetPort(), text, ipv6);
            ASSERT_TRUE(there) << size;
            EXPECT_TRUE(Bytes(*there->Data) == text) << size;
            // The request's address is the sending host's own socket port, as seen by the
            // receiver.
            EXPECT_EQ(there->Address.Port, pair.SocketA->GetPort());
            THolder<TUdpRequest> back = Transfer(*pair.B, *pair.A, pair.SocketA->GetPort(), text, ipv6);
            ASSERT_TRUE(back) << size;
            EXPECT_TRUE(Bytes(*back->Data) == text) << size;
        }
    }
    // After every exchange has finished both ways, A must hold no pending inbound or outbound
    // transfer or byte.
    TPendingStats stats;
    pair.A->GetPendingStats(&stats);
    EXPECT_EQ(stats.InTransfers + stats.OutTransfers, 0u);
    EXPECT_EQ(stats.InBytes + stats.OutBytes, 0u);
}

TEST(PakrelHost, SendToPortZeroFailsAtOnceAndFillsAnEmptyId) {
    TPair pair;
    TGUID id;
    // Sending to port 0 still gets a positive transfer id and a non-empty GUID.
    const int transfer = SendText(*pair.A, Loopback(0), "x", 1, &id);
    EXPECT_GT(transfer, 0);
    EXPECT_FALSE(id.IsEmpty());
    TSendResult result;
    // The failed result is ready without any Step, and only one is queued, so the second
    // GetSendResult finds nothing.
    ASSERT_TRUE(pair.A->GetSendResult(&result));
    EXPECT_EQ(result.TransferId, transfer);
    EXPECT_FALSE(result.Success);
    EXPECT_FALSE(pair.A->GetSendResult(&result));
}

TEST(PakrelHost, WakeUpEndsAWaitFromAnotherThread) {
    TIntrusivePtr<TLongWaitSocket> socket = OpenLongWaitSocket();
    TIntrusivePtr<IUdpHost> host = CreateUdpHost(socket.Get());
    host->Step();
    usleep(20000);
    host->Step();  // more than 10 ms of steps: waits may sleep
    EXPECT_TRUE(WaitEndsByEarlierWakeUp(*host, *socket))
        << "a WakeUp before Wait(600) did not make it return without sleeping within " << WakeUpBound << " s";
    EXPECT_TRUE(WaitEndsByWakeUp(*host, *socket))
        << "a WakeUp from another thread did not end a sleeping Wait within " << WakeUpBound << " s";
}

TEST(PakrelHost, AWakeUpThatEndsASleepIsSpentWithIt) {
    TPair pair;
    pair.A->Step();
    usleep(20000);
    pair.A->Step();
    std::atomic<bool> second{false};
    // The first WakeUp comes at about 50 ms and the second 50 ms later, with the flag set just
    // before it.
    std::thread waker([&] {
        usleep(50000);
        pair.A->WakeUp();
        usleep(50000);
        second.store(true);
        pair.A->WakeUp();
    });
    pair.A->Wait(0.9f);  // ended by the first wake-up
    pair.A->Step();      // takes the datagram that interrupted it
    pair.A->Wait(0.9f);  // sleeps on until the second
    // True only if the second Wait lasted until the second WakeUp. A first wake-up left unspent
    // would end it early, while the flag was still false.
    EXPECT_TRUE(second.load());
    waker.join();
}

TEST(PakrelHost, ThePythonPeerReceivesAndSendsBack) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        // An address starting with ':' is the IPv6 loopback.
        const bool ipv6 = host[0] == ':';
        const std::string command = "python3 " + ProgramRelativePath(PAKREL_PEER) + " echo " + host;
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_TRUE(pipe);
        int port = 0;
        // The peer's first output is the port it listens on; the test cannot go on without it.
        ASSERT_EQ(fscanf(pipe, "%d", &port), 1);
        TIntrusivePtr<NPakrelSocket::TSocket> socket = OpenSocket();
        TIntrusivePtr<IUdpHost> ours = CreateUdpHost(socket.Get());
        // Each element is cast to size_t so the braced list has one element type.
        for (size_t size : {size_t(0), size_t(1000), size_t(8800), size_t(200000)}) {
            const TString text = Pattern(size, static_cast<ui32>(size) + 3);
            const int transfer = SendText(*ours, Loopback(port, ipv6), text);
            THolder<TUdpRequest> back;
            TSendResult result;
            bool finished = false;
            StepUntil({ours.Get()}, [&] {
                if (!finished && ours->GetSendResult(&result)) {
                    finished = true;
                }
                if (!back) {
                    back = ours->NextRequest();
                }
                // As in Transfer, a failed send stops the wait without waiting for an echo.
                return finished && (back || !result.Success);
            });
            ASSERT_TRUE(finished) << host << " " << size;
            EXPECT_TRUE(result.Success);
            EXPECT_EQ(result.TransferId, transfer);
            ASSERT_TRUE(back) << host << " " << size;
            EXPECT_TRUE(Bytes(*back->Data) == text) << host << " " << size;
            // The echo must come from the same port the message was sent to.
            EXPECT_EQ(back->Address.Port, port);
        }
        // After this is delivered, the test expects the peer process to exit with status 0, which
        // pclose reports.
        SendText(*ours, Loopback(port, ipv6), "quit");
        TSendResult result;
        StepUntil({ours.Get()}, [&] { return ours->GetSendResult(&result); });
        EXPECT_TRUE(result.Success);
        const int status = pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host;
    }
}

TEST(PakrelHost, ASenderWhosePeerVanishedFails) {
    // The port is taken from a socket that is then closed, so nothing listens on it.
    TIntrusivePtr<NPakrelSocket::TSocket> gone = OpenSocket();
    const int port = gone->GetPort();
    gone->Close();
    TIntrusivePtr<NPakrelSocket::TSocket> socket = OpenSocket();
    TIntrusivePtr<IUdpHost> ours = CreateUdpHost(socket.Get());
    const int transfer = SendText(*ours, Loopback(port), Pattern(100000));
    TSendResult result;
    // StepUntil must return true, that is, a result must come at all; then that result must be a
    // failure.
    ASSERT_TRUE(StepUntil({ours.Get()}, [&] { return ours->GetSendResult(&result); }));
    EXPECT_EQ(result.TransferId, transfer);
    EXPECT_FALSE(result.Success);
}

TEST(PakrelHost, SixtyFourMebibytesBothWays) {
    TPair pair;
    const TString text = Pattern(64 << 20, 64);
    THolder<TUdpRequest> there = Transfer(*pair.A, *pair.B, pair.SocketB->GetPort(), text);
    ASSERT_TRUE(there);
    EXPECT_TRUE(Bytes(*there->Data) == text);
    // The first 64 MiB request is freed before the return trip, which goes over IPv6.
    there = nullptr;
    THolder<TUdpRequest> back = Transfer(*pair.B, *pair.A, pair.SocketA->GetPort(), text, true);
    ASSERT_TRUE(back);
    EXPECT_TRUE(Bytes(*back->Data) == text);
}

namespace {
    // A host on a fake socket and a step clock of the test's own, whose peer at
    // 127.0.0.1:6000 already answered the probe (jumbo packets).
    struct TJumboHost {
        // Starts at 10 and moves only when the test advances it, mostly 1 ms per StepData.
        double Now = 10;
        TIntrusivePtr<TFakeSocket> Socket;
        TIntrusivePtr<IUdpHost> Host;
        const TUdpAddress Peer = Loopback(6000);
        const sockaddr_in6 PeerSource = SourceAddress("127.0.0.1", 6000);

        TJumboHost() {
            UseLoopbackAsLocalAddresses();
            Socket = MakeIntrusive<TFakeSocket>();
            // The clock lambda captures this, so a TJumboHost must stay where it was built for as
            // long as Host lives.
            Host = NPakrel::NPrivate::CreateUdpHost(Socket.Get(), [this] { return Now; });
            // A first message, whose probe the peer answers, in a large
            // packet that it acknowledges: its packet size is jumbo, and
            // confirmed, from then on.
            TGUID id;
            const int first = SendText(*Host, Peer, Pattern(2000), 1, &id);
            // This step sends the probe, and the fed ProbeReply answers it.
            Host->Step();
            Socket->Feed(Header(0, NPakrel::ProbeReply), PeerSource);
            StepData();
            // Four zero bytes and then the completion body for the first transfer, carrying its id
            // and GUID.
            Socket->Feed(std::string(4, '\0') + CompleteBody(static_cast<ui32>(first), &id), PeerSource);
            StepData();
            TSendResult result;
            // Takes the first message's result so each test starts with an empty result queue. The
            // peer-stats test relies on this when it expects its own transfer's result first.
            Host->GetSendResult(&result);
        }

        // Builds nine bytes: four zero bytes, the id in host byte order, and the type byte.
        // Header(0, NPakrel::ProbeReply) is what the constructor feeds.
        static std::string Header(int id, char type) {
            std::string d(4, '\0');
            d.append(reinterpret_cast<const char*>(&id), 4);
            d.push_back(type);
            return d;
        }

        // What StepData reads back from one jumbo data datagram: transfer id, packet index and
        // payload length.
        struct TData {
            int Id = 0;
            int Index = 0;
            size_t DataBytes = 0;
        };

        // The data datagrams of the next step.
        std::vector<TData> StepData() {
            Now += 0.001;
            Host->Step();
            std::vector<TData> out;
            // TakeSent empties the socket's record, so each call sees only this step's datagrams.
            for (const TSentDatagram& d : Socket->TakeSent()) {
                // Only jumbo data datagrams are kept; probes, acknowledgements and standard
                // packets are dropped.
                if (d.Bytes.size() >= NPakrel::DataHeaderSize && d.Bytes[8] == NPakrel::DataJumbo) {
                    TData data;
                    // The id is at bytes 4 to 7 and the packet index at bytes 13 to 16.
                    memcpy(&data.Id, d.Bytes.data() + 4, 4);
                    memcpy(&data.Index, d.Bytes.data() + 13, 4);
                    // Packet 0 has the longer first header, so the payload length subtracts a
                    // header size that depends on the index.
                    const size_t header = data.Index == 0 ? NPakrel::FirstDataHeaderSize : NPakrel::DataHeaderSize;
                    data.DataBytes = d.Bytes.size() - header;
                    out.push_back(data);
                }
            }
            return out;
        }
    };
}  // namespace

TEST(PakrelHost, LowPriorityListGoesFirstThenRegularThenHigh) {
    TJumboHost h;
    const TString texts[3] = {"list zero", "list one", "list two"};
    int ids[3];
    for (int priority : {0, 1, 2}) {
        ids[priority] = SendText(*h.Host, h.Peer, texts[priority], priority);
    }
    std::vector<int> order;
    for (const TJumboHost::TData& sent : h.StepData()) {
        order.push_back(sent.Id);
    }
    // All three go out in one step: priority 2 first, then 1, then 0.
    EXPECT_EQ(order, (std::vector<int>{ids[2], ids[1], ids[0]}));
}

TEST(PakrelHost, TheLowPriorityListRotatesByOneEntryPerStep) {
    TJumboHost h;
    // 88000 bytes, ten jumbo packets' worth, so neither message fits in one step's window.
    const TString text = Pattern(8800 * 10);
    const int first = SendText(*h.Host, h.Peer, text, 2);
    const int second = SendText(*h.Host, h.Peer, text, 2);
    std::vector<int> leaders;
    for (int step = 0; step < 4; ++step) {
        const std::vector<TJumboHost::TData> sent = h.StepData();
        ASSERT_FALSE(sent.empty()) << step;
        // Only the first data datagram of each step is recorded as the leader.
        leaders.push_back(sent.front().Id);
        // Acknowledge all, so the peer's window is open again in the next step.
        for (const TJumboHost::TData& d : sent) {
            // The acknowledgement is the header with the data id and the Ack type, four zero
            // bytes, the packet index, and four more zero bytes.
            std::string ack = TJumboHost::Header(d.Id, NPakrel::Ack);
            ack.append(4, '\0');
            ack.append(reinterpret_cast<const char*>(&d.Index), 4);
            ack.append(4, '\0');
            h.Socket->Feed(ack, h.PeerSource);
        }
    }
    // The leader alternates between the two messages each step.
    EXPECT_EQ(leaders, (std::vector<int>{first, second, first, second}));
}

TEST(PakrelHost, AMessageIsCutIntoItsSizeOverThePacketSizePlusOnePackets) {
    struct TCase {
        size_t Size;
        std::vector<size_t> DataBytes;  // of the packets in index order
    };
    // The packet count is size / 8800 + 1. 17600 gives 2 + 1 = 3 packets, the last one empty; 0
    // gives one empty packet.
    const TCase cases[] = {
        {0, {0}}, {1, {1}}, {8799, {8799}}, {8800, {8800, 0}}, {8801, {8800, 1}}, {17600, {8800, 8800, 0}},
    };
    for (const TCase& c : cases) {
        TJumboHost h;
        const int id = SendText(*h.Host, h.Peer, Pattern(c.Size), 1);
        std::vector<size_t> got;
        for (const TJumboHost::TData& d : h.StepData()) {
            EXPECT_EQ(d.Id, id);
            // Packets come in index order from 0, all within a single step.
            EXPECT_EQ(d.Index, static_cast<int>(got.size())) << c.Size;
            got.push_back(d.DataBytes);
        }
        EXPECT_EQ(got, c.DataBytes) << c.Size;
    }
}

TEST(PakrelHost, PeerQueueStatsFollowThePeersTransfers) {
    TJumboHost h;
    const TUdpAddress other = Loopback(6001);
    // Made before the address has a record: attached when the record is made.
    TIntrusivePtr<IPeerQueueStats> before = h.Host->GetPeerQueueStats(other);
    EXPECT_EQ(before->GetTransferCount(), 0);
    SendText(*h.Host, other, "three", 2);
    EXPECT_EQ(before->GetTransferCount(), 1);
    // A second request for the same address returns the same object.
    EXPECT_EQ(h.Host->GetPeerQueueStats(other), before);
    // Made while the peer has transfers: starts from their count.
    TGUID id;
    const int ended = SendText(*h.Host, h.Peer, "one", 1, &id);
    SendText(*h.Host, h.Peer, "two", 0);
    TIntrusivePtr<IPeerQueueStats> after = h.Host->GetPeerQueueStats(h.Peer);
    // Two transfers to the jumbo peer are queued, "one" and "two", so the new object starts at 2.
    EXPECT_EQ(after->GetTransferCount(), 2);

    h.Socket->Feed(std::string(4, '\0') + CompleteBody(static_cast<ui32>(ended), &id), h.PeerSource);
    h.StepData();
    TSendResult result;
    ASSERT_TRUE(h.Host->GetSendResult(&result));
    EXPECT_EQ(result.TransferId, ended);
    EXPECT_TRUE(result.Success);
    // Completing "one" lowers only h.Peer's count; the count for the other address stays at 1.
    EXPECT_EQ(before->GetTransferCount(), 1);
    EXPECT_EQ(after->GetTransferCount(), 1);
}

TEST(PakrelHost, PassingSendFailuresWaitAndOthersFailTheTransfer) {
    struct TCase {
        int Error;
        bool Fails;
    };
    // EAGAIN, ENOBUFS and EINTR are expected to only delay the send, while the other three fail
    // the transfer in the same step.
    for (const TCase& c : {TCase{EAGAIN, false}, TCase{ENOBUFS, false}, TCase{EINTR, false}, TCase{EPERM, true},
                           TCase{EMSGSIZE, true}, TCase{ENETUNREACH, true}}) {
        // Each case builds its own clock, socket and host, so no state carries between cases.
        UseLoopbackAsLocalAddresses();
        double now = 10;
        TIntrusivePtr<TFakeSocket> socket = MakeIntrusive<TFakeSocket>();
        TIntrusivePtr<IUdpHost> host = NPakrel::NPrivate::CreateUdpHost(socket.Get(), [&now] { return now; });
        // An empty message to a peer that never answers the probe: packets of 1350 bytes.
        const int id = SendText(*host, Loopback(6000), "", 1);
        // Two 0.2 s steps with the probe unanswered.
        now += 0.2;
        host->Step();
        now += 0.2;
        host->Step();
        // Discards the probes sent so far, so the later TakeSent holds only what is sent after the
        // failure ends.
        socket->TakeSent();
        // Every send from here on fails with this case's error, starting with the step where the
        // transfer starts.
        socket->FailSends(c.Error);
        now += 0.2;  // discovery gives up: the transfer starts in this step
        host->Step();
        TSendResult result;
        // A passing error must leave no result, and any other error must produce one at once.
        ASSERT_EQ(host->GetSendResult(&result), c.Fails) << c.Error;
        if (c.Fails) {
            EXPECT_EQ(result.TransferId, id);
            EXPECT_FALSE(result.Success);
            continue;
        }
        socket->FailSends(0);
        now += 0.001;
        host->Step();  // the packet goes out in the next step
        const std::vector<TSentDatagram> sent = socket->TakeSent();
        ASSERT_FALSE(sent.empty()) << c.Error;
        // Byte 8 is the data type: standard, not jumbo, because no probe was answered.
        EXPECT_EQ(sent.back().Bytes[8], NPakrel::DataStandard);
        EXPECT_EQ(sent.back().Bytes.size(), 37u);
    }
}
