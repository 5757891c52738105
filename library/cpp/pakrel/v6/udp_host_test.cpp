// Two of our hosts over loopback, and our host against the independent Python peer.

#include "library/cpp/pakrel/v6/udp_host.h"

#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "library/cpp/pakrel/v6/testing/fake_socket.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"

using namespace NPakrelTesting;

namespace {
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
        const int transfer = SendText(from, Loopback(toPort, ipv6), text, 1, &id);
        THolder<TUdpRequest> got;
        TSendResult result;
        bool finished = false;
        StepUntil({&from, &to}, [&] {
            if (!got) {
                got = to.NextRequest();
            }
            if (!finished && from.GetSendResult(&result)) {
                finished = true;
            }
            return got && finished;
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
        return got;
    }
}  // namespace

TEST(PakrelHost, MessagesOfEverySizeBothWays) {
    TPair pair;
    const size_t sizes[] = {0, 1, 1349, 1350, 1351, 8800, 8801, 100000, 1 << 20};
    for (size_t size : sizes) {
        for (bool ipv6 : {false, true}) {
            const TString text = Pattern(size, static_cast<ui32>(size));
            THolder<TUdpRequest> there = Transfer(*pair.A, *pair.B, pair.SocketB->GetPort(), text, ipv6);
            ASSERT_TRUE(there) << size;
            EXPECT_TRUE(Bytes(*there->Data) == text) << size;
            EXPECT_EQ(there->Address.Port, pair.SocketA->GetPort());
            THolder<TUdpRequest> back = Transfer(*pair.B, *pair.A, pair.SocketA->GetPort(), text, ipv6);
            ASSERT_TRUE(back) << size;
            EXPECT_TRUE(Bytes(*back->Data) == text) << size;
        }
    }
    TPendingStats stats;
    pair.A->GetPendingStats(&stats);
    EXPECT_EQ(stats.InTransfers + stats.OutTransfers, 0u);
    EXPECT_EQ(stats.InBytes + stats.OutBytes, 0u);
}

TEST(PakrelHost, SendToPortZeroFailsAtOnceAndFillsAnEmptyId) {
    TPair pair;
    TGUID id;
    const int transfer = SendText(*pair.A, Loopback(0), "x", 1, &id);
    EXPECT_GT(transfer, 0);
    EXPECT_FALSE(id.IsEmpty());
    TSendResult result;
    ASSERT_TRUE(pair.A->GetSendResult(&result));
    EXPECT_EQ(result.TransferId, transfer);
    EXPECT_FALSE(result.Success);
    EXPECT_FALSE(pair.A->GetSendResult(&result));
}

TEST(PakrelHost, WakeUpEndsAWaitFromAnotherThread) {
    TPair pair;
    pair.A->Step();
    usleep(20000);
    pair.A->Step();  // more than 10 ms of steps: waits may sleep
    pair.A->WakeUp();
    pair.A->Wait(600);  // returns at once: woken before
    std::thread waker([&] {
        usleep(50000);
        pair.A->WakeUp();
    });
    pair.A->Wait(0.9f);
    waker.join();
}

TEST(PakrelHost, ThePythonPeerReceivesAndSendsBack) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        const bool ipv6 = host[0] == ':';
        const std::string command = std::string("python3 ") + PAKREL_PEER + " echo " + host;
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_TRUE(pipe);
        int port = 0;
        ASSERT_EQ(fscanf(pipe, "%d", &port), 1);
        TIntrusivePtr<NPakrelSocket::TSocket> socket = OpenSocket();
        TIntrusivePtr<IUdpHost> ours = CreateUdpHost(socket.Get());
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
                return finished && back;
            });
            ASSERT_TRUE(finished) << host << " " << size;
            EXPECT_TRUE(result.Success);
            EXPECT_EQ(result.TransferId, transfer);
            ASSERT_TRUE(back) << host << " " << size;
            EXPECT_TRUE(Bytes(*back->Data) == text) << host << " " << size;
            EXPECT_EQ(back->Address.Port, port);
        }
        SendText(*ours, Loopback(port, ipv6), "quit");
        TSendResult result;
        StepUntil({ours.Get()}, [&] { return ours->GetSendResult(&result); });
        EXPECT_TRUE(result.Success);
        const int status = pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host;
    }
}

TEST(PakrelHost, ASenderWhosePeerVanishedFails) {
    TIntrusivePtr<NPakrelSocket::TSocket> gone = OpenSocket();
    const int port = gone->GetPort();
    gone->Close();
    TIntrusivePtr<NPakrelSocket::TSocket> socket = OpenSocket();
    TIntrusivePtr<IUdpHost> ours = CreateUdpHost(socket.Get());
    const int transfer = SendText(*ours, Loopback(port), Pattern(100000));
    TSendResult result;
    ASSERT_TRUE(StepUntil({ours.Get()}, [&] { return ours->GetSendResult(&result); }, 40000));
    EXPECT_EQ(result.TransferId, transfer);
    EXPECT_FALSE(result.Success);
}

TEST(PakrelHost, SixtyFourMebibytesBothWays) {
    TPair pair;
    const TString text = Pattern(64 << 20, 64);
    THolder<TUdpRequest> there = Transfer(*pair.A, *pair.B, pair.SocketB->GetPort(), text);
    ASSERT_TRUE(there);
    EXPECT_TRUE(Bytes(*there->Data) == text);
    there = nullptr;
    THolder<TUdpRequest> back = Transfer(*pair.B, *pair.A, pair.SocketA->GetPort(), text, true);
    ASSERT_TRUE(back);
    EXPECT_TRUE(Bytes(*back->Data) == text);
}

TEST(PakrelHost, LowPriorityListGoesFirstThenRegularThenHigh) {
    UseLoopbackAsLocalAddresses();
    double now = 10;
    TIntrusivePtr<TFakeSocket> socket = MakeIntrusive<TFakeSocket>();
    TIntrusivePtr<IUdpHost> host = NPakrel::NPrivate::CreateUdpHost(socket.Get(), [&now] { return now; });
    const TUdpAddress peer = Loopback(6000);
    // The peer's packet size comes first: it answers the probe.
    std::string reply(4, '\0');
    reply.append(4, '\0');
    reply.push_back(NPakrel::ProbeReply);
    socket->Feed(reply, SourceAddress("127.0.0.1", 6000));
    host->Step();
    socket->TakeSent();
    const TString texts[3] = {"list zero", "list one", "list two"};
    int ids[3];
    for (int priority : {0, 1, 2}) {
        ids[priority] = SendText(*host, peer, texts[priority], priority);
    }
    now += 0.001;
    host->Step();
    std::vector<int> order;
    for (const TSentDatagram& d : socket->TakeSent()) {
        if (d.Bytes.size() > 8 && d.Bytes[8] == NPakrel::DataJumbo) {
            int id;
            memcpy(&id, d.Bytes.data() + 4, 4);
            order.push_back(id);
        }
    }
    EXPECT_EQ(order, (std::vector<int>{ids[2], ids[1], ids[0]}));
}

TEST(PakrelHost, PassingSendFailuresWaitAndOthersFailTheTransfer) {
    struct TCase {
        int Error;
        bool Fails;
    };
    for (const TCase& c : {TCase{EAGAIN, false}, TCase{ENOBUFS, false}, TCase{EINTR, false}, TCase{EPERM, true},
                           TCase{EMSGSIZE, true}, TCase{ENETUNREACH, true}}) {
        UseLoopbackAsLocalAddresses();
        double now = 10;
        TIntrusivePtr<TFakeSocket> socket = MakeIntrusive<TFakeSocket>();
        TIntrusivePtr<IUdpHost> host = NPakrel::NPrivate::CreateUdpHost(socket.Get(), [&now] { return now; });
        // An empty message to a peer that never answers the probe: packets of 1350 bytes.
        const int id = SendText(*host, Loopback(6000), "", 1);
        now += 0.2;
        host->Step();
        now += 0.2;
        host->Step();
        socket->TakeSent();
        socket->FailSends(c.Error);
        now += 0.2;  // discovery gives up: the transfer starts in this step
        host->Step();
        TSendResult result;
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
        EXPECT_EQ(sent.back().Bytes[8], NPakrel::DataStandard);
        EXPECT_EQ(sent.back().Bytes.size(), 37u);
    }
}
