// UDP hosts with InfiniBand client-servers on the verbs stand-in, over
// loopback: the connection made from a probe reply, priority-1 messages over
// it, failed ones sent again over UDP, hostile replies and datagrams; and the
// requester's worker, which makes a client-server where a port is found.

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contrib/libs/ibdrv/impl.h"
#include "library/cpp/pakrel/ib/ib_cs.h"
#include "library/cpp/pakrel/ib/testing/device.h"
#include "library/cpp/pakrel/udp_http/payload.h"
#include "library/cpp/pakrel/udp_http/testing/waiting_collector.h"
#include "library/cpp/pakrel/udp_http/udp_http.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "library/cpp/pakrel/v6/testing/long_wait_socket.h"
#include "library/cpp/pakrel/v6/testing/raw_peer.h"
#include "util/system/cyclecount.h"
#include "util/system/testing/program_path.h"

using namespace NPakrel;
using namespace NPakrelTesting;
using NPakrel::NTesting::StandIn;
using NPakrel::NTesting::TDevice;
using TIBHost = NPakrel::NTesting::TStandInTest;

namespace {
    TGUID Guid(ui32 n) {
        return TGUID{{n, 0x1b1b, 0x2c2c, 0x3d3d}};
    }

    // A host on loopback, with a client-server (and a memory pool) of its own when `ib`.
    struct THostSide {
        THostSide(TDevice& device, bool ib, TIntrusivePtr<NPakrelSocket::TSocket> socket = OpenSocket())
            : Socket(std::move(socket)) {
            if (ib) {
                Pool = MakeIntrusive<TIBMemPool>(device.Ctx);
                CS = CreateIBClientServer(device.Port, Pool);
            }
            Host = CreateUdpHost(Socket.Get(), CS);
            Address = Loopback(Socket->GetPort());
        }

        // Takes what the host has finished and received.
        void Collect() {
            TSendResult r;
            while (Host->GetSendResult(&r)) {
                Results.push_back(r);
            }
            while (THolder<TUdpRequest> request = Host->NextRequest()) {
                Requests.push_back(std::move(request));
            }
        }

        TIntrusivePtr<NPakrelSocket::TSocket> Socket;
        TIntrusivePtr<TIBMemPool> Pool;
        TIntrusivePtr<IIBClientServer> CS;
        TIntrusivePtr<IUdpHost> Host;  // released first
        TUdpAddress Address;
        std::vector<TSendResult> Results;
        std::vector<THolder<TUdpRequest>> Requests;
    };

    // The state of `host`'s InfiniBand peer for `peer` as its debug text shows
    // it: -1 without one, -2 without a record of the peer.
    int IBState(IUdpHost& host, const TUdpAddress& peer) {
        const TString text = host.GetDebugText();
        const TString prefix = FormatUdpAddress(peer) + "\tIB: ";
        const size_t at = text.find(prefix);
        return at == TString::npos ? -2 : atoi(text.c_str() + at + prefix.size());
    }

    // Steps the hosts (collecting after each round) until `done` holds or
    // `seconds` of wall time passed.
    bool Step(std::initializer_list<THostSide*> sides, const std::function<bool()>& done, double seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            for (THostSide* side : sides) {
                side->Host->Step();
                side->Collect();
            }
            if (done()) {
                return true;
            }
            for (THostSide* side : sides) {
                side->Host->Wait(0.0005f);
            }
        }
        return false;
    }

    // A first message from a to b, over UDP: its probe's reply connects a to b.
    void ConnectByAFirstMessage(THostSide& a, THostSide& b) {
        const int id = SendText(*a.Host, b.Address, "first", 1);
        ASSERT_TRUE(Step({&a, &b}, [&] {
            return a.Results.size() == 1 && b.Requests.size() == 1 && IBState(*a.Host, b.Address) == IIBPeer::Connected;
        }));
        EXPECT_EQ(a.Results[0].TransferId, id);
        EXPECT_TRUE(a.Results[0].Success);
        EXPECT_EQ(Bytes(*b.Requests[0]->Data), "first");
        a.Results.clear();
        b.Requests.clear();
    }
}  // namespace

namespace {
    // In a process of its own: two requesters on loopback exchange requests of
    // `size` bytes until one of them took an RDMA write or 20 went by;
    // the exit code is the number of RDMA writes seen (at most 1), or 9 when a
    // request went unanswered.
    int RequestersInChild(size_t size) {
        NKivPakrel::NPrivate::SetSegmentsAllowed(false);
        NKivPakrel::IRequester* serverRaw = nullptr;
        auto serverCollector = MakeIntrusive<NUdpHttpTesting::TWaitingCollector>();
        serverCollector->OnRequest = [&serverRaw](NKivPakrel::TIncomingUdpRequest& request) {
            TVector<char> reply(request.Data.begin(), request.Data.end());
            serverRaw->SendResponse(request.ReqId, &reply);
        };
        auto server = NKivPakrel::CreateUdpHttp(0, serverCollector, -1);
        serverRaw = server.Get();
        auto collector = MakeIntrusive<NUdpHttpTesting::TWaitingCollector>();
        auto client = NKivPakrel::CreateUdpHttp(0, collector, -1);
        const TString data = Pattern(size);
        const long writesBefore = StandIn().Calls("rdma_write");
        for (ui32 i = 0; i < 20 && StandIn().Calls("rdma_write") == writesBefore; ++i) {
            client->SendRequest(Loopback(server->GetPort()), "/ib", data, Guid(i));
            collector->WaitFor([&] { return collector->Results.size() == i + 1; });
            std::lock_guard<std::mutex> g(collector->Lock());
            if (collector->Results.back()->Ok != NKivPakrel::TUdpRequestResult::Answered ||
                collector->Results.back()->Data != data) {
                return 9;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const int writes = StandIn().Calls("rdma_write") > writesBefore ? 1 : 0;
        client = nullptr;
        server = nullptr;
        return writes;
    }
}  // namespace

// Their children must open the library and decide the device themselves: a
// child forked after other tests of this process had would inherit both, so
// each runs as the program started afresh.
TEST(IBRequester, TheWorkerMakesAClientServerWhereAPortIsFound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct TCase {
        const char* Name;
        std::function<void()> Setup;
        int Writes;
    };
    const TCase cases[] = {
        {"one device", [] { StandIn().Reset(1); }, 1},
        {"no device", [] { StandIn().Reset(0); }, 0},
        {"LID 0", [] {
             StandIn().Reset(1);
             StandIn().SetPort(0, 1, IBV_PORT_ACTIVE, 0);
         }, 0},
    };
    for (const TCase& c : cases) {
        EXPECT_EXIT(
            {
                c.Setup();
                exit(RequestersInChild(100000));
            },
            ::testing::ExitedWithCode(c.Writes), "")
            << c.Name;
    }
}

TEST(IBRequester, AMissingEntryPointWhileTheClientServerIsMadeMeansUdpOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StandIn().Reset(1);
            NIbDrv::NPrivate::SetCandidatesForTests({TString(ProgramRelativePath(NO_SRQ_STAND_IN))});
            TIntrusivePtr<TIBPort> port = GetIBDevice();
            const bool udpOnly = port && !CreateIBClientServer(port, GetMemPool());
            port = nullptr;
            exit(udpOnly ? RequestersInChild(100000) : 8);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TIBHost, AProbeReplyOf77BytesConnectsAndPriorityOneGoesOverIt) {
    TDevice device;
    THostSide a(device, true);
    THostSide b(device, true);
    ConnectByAFirstMessage(a, b);

    const long writes = StandIn().Calls("rdma_write");
    struct TSent {
        size_t Size;
        int Priority;
    };
    // Priority 1 over the connection (4077 bytes fit one buffer, 4078 take an
    // RDMA write); priorities 0 and 2 stay on UDP whatever their size.
    const TSent sent[] = {{0, 1}, {100, 1}, {4077, 1}, {4078, 1}, {1 << 20, 1}, {20000, 0}, {20000, 2}};
    std::map<int, ui32> byId;
    for (ui32 i = 0; i < std::size(sent); ++i) {
        TGUID guid = Guid(i);
        byId[SendText(*a.Host, b.Address, Pattern(sent[i].Size, i), sent[i].Priority, &guid)] = i;
    }
    ASSERT_TRUE(Step({&a, &b}, [&] {
        return a.Results.size() == std::size(sent) && b.Requests.size() == std::size(sent);
    }));
    for (const TSendResult& r : a.Results) {
        EXPECT_TRUE(r.Success);
        EXPECT_EQ(byId.count(r.TransferId), 1u);
    }
    std::set<ui32> seen;
    for (const THolder<TUdpRequest>& request : b.Requests) {
        const ui32 i = request->Guid.Words[0];
        ASSERT_LT(i, std::size(sent));
        EXPECT_TRUE(seen.insert(i).second);
        EXPECT_EQ(request->Address, a.Address);
        EXPECT_TRUE(Bytes(*request->Data) == Pattern(sent[i].Size, i)) << sent[i].Size;
    }
    EXPECT_EQ(StandIn().Calls("rdma_write") - writes, 2);
}

TEST_F(TIBHost, AFailedTransferGoesAgainOverUdpAndAFailedPeerIsDropped) {
    for (size_t size : {1000, 100000}) {
        TDevice device;
        THostSide a(device, true);
        THostSide b(device, true);
        ConnectByAFirstMessage(a, b);

        StandIn().ErrorCompletions(1);
        TGUID guid = Guid(7);
        const int id = SendText(*a.Host, b.Address, Pattern(size), 1, &guid);
        ASSERT_TRUE(Step({&a, &b}, [&] { return a.Results.size() == 1 && b.Requests.size() == 1; })) << size;
        EXPECT_EQ(a.Results[0].TransferId, id);
        EXPECT_TRUE(a.Results[0].Success);
        EXPECT_EQ(b.Requests[0]->Guid, guid);
        EXPECT_TRUE(Bytes(*b.Requests[0]->Data) == Pattern(size));
        EXPECT_EQ(IBState(*a.Host, b.Address), IIBPeer::Failed);

        // The next one finds the connection failed: it drops it and goes over UDP.
        SendText(*a.Host, b.Address, "next", 1);
        EXPECT_EQ(IBState(*a.Host, b.Address), -1);
        ASSERT_TRUE(Step({&a, &b}, [&] { return a.Results.size() == 2 && b.Requests.size() == 2; }));
        EXPECT_TRUE(a.Results[1].Success);
        // Nothing came twice.
        Step({&a, &b}, [] { return false; }, 0.3);
        EXPECT_EQ(a.Results.size(), 2u);
        EXPECT_EQ(b.Requests.size(), 2u);
    }
}

TEST_F(TIBHost, AHostGoneWhileItsLargeMessageIsCopiedFreesItAfterTheCopy) {
    TDevice device;
    THostSide a(device, true);
    THostSide b(device, true);
    ConnectByAFirstMessage(a, b);
    // The copy thread reads the message while the host goes.
    SendText(*a.Host, b.Address, Pattern(8 << 20), 1);
    a.Host = nullptr;
}

TEST_F(TIBHost, WakeUpEndsAWaitCutIntoSlices) {
    TDevice device;
    TIntrusivePtr<TLongWaitSocket> socket = OpenLongWaitSocket();
    THostSide a(device, true, socket);
    a.Host->Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a.Host->Step();  // idle for more than 10 ms: waits may sleep
    a.Host->StepInfiniBand();
    EXPECT_TRUE(WaitEndsByEarlierWakeUp(*a.Host, *socket))
        << "a WakeUp before Wait(600) did not make it return without sleeping within " << WakeUpBound << " s";
    EXPECT_TRUE(WaitEndsByWakeUp(*a.Host, *socket))
        << "a WakeUp from another thread did not end a sliced Wait within " << WakeUpBound << " s";
}

TEST_F(TIBHost, UdpAloneWhenOneSideHasNoClientServer) {
    for (bool aHasIB : {true, false}) {
        TDevice device;
        THostSide a(device, aHasIB);
        THostSide b(device, !aHasIB);
        const long posts = StandIn().Calls("post_send");
        const long writes = StandIn().Calls("rdma_write");
        for (ui32 round = 0; round < 2; ++round) {
            for (size_t size : {100, 100000}) {
                SendText(*a.Host, b.Address, Pattern(size, round), 1);
            }
            ASSERT_TRUE(Step({&a, &b}, [&] { return a.Results.size() == 2 * (round + 1); }));
        }
        for (const TSendResult& r : a.Results) {
            EXPECT_TRUE(r.Success);
        }
        EXPECT_EQ(b.Requests.size(), 4u);
        EXPECT_EQ(IBState(*a.Host, b.Address), -1) << aHasIB;
        EXPECT_EQ(StandIn().Calls("post_send"), posts) << aHasIB;
        EXPECT_EQ(StandIn().Calls("rdma_write"), writes) << aHasIB;
    }
}

TEST_F(TIBHost, TheProbeReplyCarriesTheConnectRecordAndTheProbersAddress) {
    for (bool ib : {true, false}) {
        TDevice device;
        THostSide a(device, ib);
        TRawPeer peer;
        // A probe: transfer id 0, type 5, the port to answer to (network order).
        std::string probe(9, '\0');
        probe[4] = 5;
        const ui16 port = htons(static_cast<ui16>(peer.Port()));
        memcpy(probe.data() + 5, &port, 2);
        peer.Send(a.Socket->GetPort(), probe);
        std::vector<std::string> got;
        for (int i = 0; i < 1000 && got.empty(); ++i) {
            a.Host->Step();
            got = peer.Drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(got.size(), 1u);
        const std::string& reply = got[0];
        EXPECT_EQ(reply[8], 6);
        ASSERT_EQ(reply.size(), ib ? 77u : 9u);
        if (!ib) {
            continue;
        }
        EXPECT_EQ(memcmp(reply.data() + 9, &a.CS->GetConnectInfo(), 40), 0);
        sockaddr_in6 seen;
        memcpy(&seen, reply.data() + 49, 28);
        EXPECT_EQ(seen.sin6_family, AF_INET6);
        EXPECT_EQ(seen.sin6_port, port);
        in6_addr mapped;
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped);
        EXPECT_EQ(memcmp(&seen.sin6_addr, &mapped, 16), 0);
    }
}

TEST_F(TIBHost, HostileRepliesAndDatagramsEndNothing) {
    TDevice device;
    THostSide a(device, true);
    // The peer: a plain socket for its datagrams and a bare client-server.
    TRawPeer peer;
    auto peerPool = MakeIntrusive<TIBMemPool>(device.Ctx);
    TIntrusivePtr<IIBClientServer> peerCS = CreateIBClientServer(device.Port, peerPool);
    const TUdpAddress peerAddress = Loopback(peer.Port());
    auto reply = [&](const TIBConnectInfo& info, const void* own, TRawPeer& from) {
        std::string body(5, '\0');
        body[4] = 6;
        body.append(reinterpret_cast<const char*>(&info), sizeof(info));
        body.append(static_cast<const char*>(own), 28);
        from.Send(a.Socket->GetPort(), body);
    };
    sockaddr_in6 aSeen = {};
    aSeen.sin6_family = AF_INET6;
    aSeen.sin6_port = htons(static_cast<ui16>(a.Socket->GetPort()));
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &aSeen.sin6_addr);
    auto stepBoth = [&](const std::function<bool()>& done) {
        return Step({&a}, [&] {
            peerCS->Step(GetCycleCount());
            return done();
        });
    };

    // A reply we never asked for does nothing: the host keeps no record of the peer.
    reply(peerCS->GetConnectInfo(), &aSeen, peer);
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    stepBoth([&] { return std::chrono::steady_clock::now() > settled; });
    EXPECT_EQ(IBState(*a.Host, peerAddress), -2);
    // The reply to the probe of a first message connects; that message goes
    // over UDP, and the peer completes it.
    TGUID firstGuid = Guid(2);
    const int first = SendText(*a.Host, peerAddress, "first", 1, &firstGuid);
    ASSERT_TRUE(stepBoth([&] { return !peer.Drain().empty(); }));
    reply(peerCS->GetConnectInfo(), &aSeen, peer);
    ASSERT_TRUE(stepBoth([&] { return IBState(*a.Host, peerAddress) == IIBPeer::Connected; }));
    peer.Send(a.Socket->GetPort(), CompleteBody(static_cast<ui32>(first), &firstGuid));
    ASSERT_TRUE(stepBoth([&] { return a.Results.size() == 1; }));
    EXPECT_EQ(a.Results[0].TransferId, first);
    EXPECT_TRUE(a.Results[0].Success);
    a.Results.clear();

    // Over the connection; UDP completions and restarts for it are ignored,
    // and its one result comes from the connection.
    TGUID guid = Guid(3);
    const int id = SendText(*a.Host, peerAddress, "over the connection", 1, &guid);
    std::string complete(25, '\0');
    memcpy(complete.data(), &id, 4);
    complete[4] = 2;
    memcpy(complete.data() + 5, &guid, 16);
    std::string restart(9, '\0');
    memcpy(restart.data(), &id, 4);
    restart[4] = 3;
    restart[5] = 1;
    peer.Send(a.Socket->GetPort(), complete);
    peer.Send(a.Socket->GetPort(), restart);
    THolder<TUdpRequest> received;
    ASSERT_TRUE(stepBoth([&] {
        if (!received) {
            received = peerCS->NextRequest();
        }
        return received && a.Results.size() == 1;
    }));
    EXPECT_EQ(Bytes(*received->Data), "over the connection");
    EXPECT_EQ(received->Guid, guid);
    EXPECT_EQ(a.Results[0].TransferId, id);
    EXPECT_TRUE(a.Results[0].Success);

    // Replies of 77 bytes from other addresses: random bytes, our own record,
    // a record without LID and an address of no known family.
    TIBConnectInfo randomInfo;
    for (size_t i = 0; i < sizeof(randomInfo); ++i) {
        reinterpret_cast<ui8*>(&randomInfo)[i] = static_cast<ui8>(i * 37 + 11);
    }
    TIBConnectInfo noLid = peerCS->GetConnectInfo();
    noLid.Lid = 0;
    char noFamily[28];
    memset(noFamily, 0x5a, sizeof(noFamily));
    TRawPeer others[3];
    reply(randomInfo, noFamily, others[0]);
    reply(a.CS->GetConnectInfo(), &aSeen, others[1]);
    reply(noLid, noFamily, others[2]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
    stepBoth([&] { return std::chrono::steady_clock::now() > until; });

    // The host goes on: the connection still carries a message.
    SendText(*a.Host, peerAddress, "still", 1);
    received = nullptr;
    ASSERT_TRUE(stepBoth([&] {
        if (!received) {
            received = peerCS->NextRequest();
        }
        return received && a.Results.size() == 2;
    }));
    EXPECT_EQ(Bytes(*received->Data), "still");
    received = nullptr;
    a.Host = nullptr;
    peerCS = nullptr;
}
