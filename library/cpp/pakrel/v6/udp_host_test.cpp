// Two of our hosts over loopback, and our host against the independent Python peer.

#include "library/cpp/pakrel/v6/udp_host.h"

#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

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
