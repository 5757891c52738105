/*
 * Tests the udp transport end to end, along with its table of pending requests. Echo-server tests
 * send requests through the shared client workers and expect each reply to read service, then "|",
 * then payload. Loopback-socket tests play the far side by hand, building and reading datagrams
 * with the packet helpers. They check that only a response with a matching id and a good checksum
 * answers a request, that servers drop malformed datagrams, and that a stop datagram from a
 * foreign socket is ignored. Other tests drive a TProto worker or a TPendingTable directly, with
 * stamps set just either side of the request time-out.
 */
#include "library/cpp/kiv/udp/udp.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "library/cpp/kiv/testing/counting_stat.h"
#include "library/cpp/kiv/udp/testing/udp.h"
#include "library/cpp/kiv/udp/packet.h"

using namespace NUdp;

namespace {
    // Largest payloads whose request ("e" service) and "e|"-prefixed reply
    // still fit one datagram of each family.
    constexpr size_t MaxIPv4Payload = 65507 - 34;
    constexpr size_t MaxIPv6Payload = 65527 - 34;

    // Deterministic bytes that cover every byte value, zero included, because 7 is odd and so i *
    // 7 + 3 cycles through all 256 values. A round trip therefore proves that binary data and NUL
    // bytes survive.
    TString Binary(size_t size) {
        TString out;
        for (size_t i = 0; i < size; ++i) {
            out.push_back(static_cast<char>(i * 7 + 3));
        }
        return out;
    }

    using NKivTesting::TCountingStat;

    // A handle whose message is never sent; the tests only watch whether a table or a worker
    // answers it.
    TUdpHandleRef NewHandle() {
        return TUdpHandleRef(new TUdpHandle(NKiv::TMessage("udp://h:1/s", "d"), nullptr, NKiv::TServiceStatRef()));
    }

    // Builds the table record for `handle` under `id`. A record's age is now minus `stamp`, in the
    // units of TimeoutStamp and RequestTimeoutUnits.
    THolder<TPendingRequest> Pending(TStringBuf id, ui64 stamp, TUdpHandleRef handle) {
        auto request = MakeHolder<TPendingRequest>();
        request->RequestId = TString(id);
        request->Stamp = stamp;
        request->Handle = std::move(handle);
        return request;
    }

    // A hand-made datagram with its checksum put right, so it reaches the reader.
    TString Resealed(TString packet) {
        // With the checksum valid again, a truncated or altered packet gets past the checksum
        // test, so the packet's parsing is what must reject it.
        NUdp::WriteChecksum(packet);
        return packet;
    }
}  // namespace

// The factory's "udp" entry is the same singleton that UdpProtocol returns, and it refuses the
// option "any".
TEST(Udp, IsRegisteredUnderItsScheme) {
    EXPECT_EQ(NKiv::ProtocolFactory()->Protocol("udp"), UdpProtocol());
    EXPECT_EQ(UdpProtocol()->Scheme(), "udp");
    EXPECT_FALSE(UdpProtocol()->SetOption("any", "1"));
}

TEST(Udp, RoundTripsSmallEmptyBinaryAndLargestOverBothFamilies) {
    TUdpEchoServer server;
    struct TCase {
        int Family;
        TStringBuf Service;
        TString Payload;
    };
    // Covers an empty service with an empty payload, whose reply is just "|", 1000 binary bytes,
    // and the largest payload per family under the one-letter service "e".
    const TCase cases[] = {
        {AF_INET, "echo", "hi"},
        {AF_INET, "", ""},
        {AF_INET, "bin", Binary(1000)},
        {AF_INET, "e", Binary(MaxIPv4Payload)},
        {AF_INET6, "echo", "hi"},
        {AF_INET6, "e", Binary(MaxIPv6Payload)},
    };
    for (const TCase& c : cases) {
        const TString addr = server.Address(c.Family, c.Service);
        const NKiv::TResponseRef answer = UdpAnswer(UdpRequest(addr, c.Payload));
        ASSERT_TRUE(answer) << addr;
        EXPECT_FALSE(answer->Error) << addr;
        // The echo server answers with the service, "|" and the payload, so a reply for another
        // request or a truncated one fails here.
        EXPECT_EQ(answer->Data, TString(c.Service) + "|" + c.Payload) << addr << " " << c.Payload.size();
        EXPECT_EQ(answer->Request.Addr, addr);
        // Udp answers carry no first line.
        EXPECT_TRUE(answer->FirstLine.empty());
    }
}

// Four threads send 50 requests each over AF_INET through the one shared client worker. Each
// payload t * 1000 + i is unique, so a reply routed to the wrong waiter is caught.
TEST(Udp, ThreadsShareOneClientSocketPerFamilyInItsPortRange) {
    TUdpEchoServer server;
    constexpr int Threads = 4;
    constexpr int PerThread = 50;
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                const TString payload = TString(std::to_string(t * 1000 + i).c_str());
                const NKiv::TResponseRef answer = UdpAnswer(UdpRequest(server.Address(AF_INET, "s"), payload));
                // Counts only answers that carry this thread's own payload; the total must reach
                // all 200.
                right += answer && !answer->Error && answer->Data == "s|" + payload;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(right.load(), Threads * PerThread);

    // The AF_INET client worker exists after use, and its bound port must lie in 5000..5999.
    const TProto* client = ClientProtos()->Find(AF_INET);
    ASSERT_NE(client, nullptr);
    const ui16 port = ntohs(reinterpret_cast<const sockaddr_in*>(client->LocalAddress().SockAddr())->sin_port);
    EXPECT_GE(port, 5000);
    EXPECT_LE(port, 5999);
    // Every request reached the server from loopback.
    for (const TString& host : server.Hosts()) {
        EXPECT_EQ(host, "127.0.0.1");
    }
    // Every request id is 16 bytes long, and after sorting, unique leaves the end unchanged only
    // when no id repeats.
    std::vector<TString> ids = server.Ids();
    for (const TString& id : ids) {
        EXPECT_EQ(id.size(), 16u);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(Udp, ResponseFindsItsRequestByIdAndEverythingElseIsIgnored) {
    // A bare loopback socket stands in for the server, so the test decides exactly which datagrams
    // reach the client.
    TLoopbackSocket peer(AF_INET);
    const TString addr = "udp://127.0.0.1:" + TString(std::to_string(peer.Port()).c_str()) + "/svc";
    const NKiv::THandleRef handle = UdpRequest(addr, "data");

    ui16 clientPort = 0;
    // Receive reports the client's source port, which is where the stray and the true responses
    // are sent.
    const TString request = peer.Receive(&clientPort);
    ASSERT_TRUE(ChecksumMatches(request));
    TPacketInput in(request);
    const TRequestPacket fields = ReadRequestPacket(in);
    EXPECT_EQ(fields.Service, "svc");
    EXPECT_EQ(fields.Data, "data");
    ASSERT_EQ(fields.RequestId.size(), 16u);

    TString damaged = UdpPacket(EPacketType::Response, {fields.RequestId, "damaged"});
    // Flipping the last byte leaves the right id in place but breaks the checksum, so this
    // response must be dropped.
    damaged.Detach()[damaged.size() - 1] ^= 1;
    // Each stray must be ignored: an unknown id, a bad checksum, a request sent to a client, and a
    // stop datagram from a foreign socket.
    const TString strays[] = {
        UdpPacket(EPacketType::Response, {TString(16, 'x'), "stranger"}),
        damaged,
        UdpPacket(EPacketType::Request, {fields.RequestId, "svc", "a request to a client"}),
        UdpPacket(EPacketType::Stop, {"stop packet"}),
    };
    for (const TString& stray : strays) {
        peer.SendTo(clientPort, stray);
    }
    // Only this datagram may answer; an answer of "right" shows the damaged response with the same
    // id was not taken.
    peer.SendTo(clientPort, UdpPacket(EPacketType::Response, {fields.RequestId, "right"}));

    const NKiv::TResponseRef answer = UdpAnswer(handle);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->Error);
    EXPECT_EQ(answer->Data, "right");

    // The stray stop datagram did not stop the client.
    TUdpEchoServer server;
    // A new request over the same shared client worker is still answered.
    const NKiv::TResponseRef next = UdpAnswer(UdpRequest(server.Address(AF_INET, "s"), "again"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Data, "s|again");
}

// Cancel settles the statistics at once, yet the request stays in the pending table, so a late
// response still answers the handle without counting as a success or a failure.
TEST(Udp, CancelSettlesTheStatisticsAndTheRequestStaysPending) {
    TLoopbackSocket peer(AF_INET);
    UdpClient();
    const NKiv::TServiceStatRef stat(new TCountingStat);
    auto& counts = static_cast<TCountingStat&>(*stat);
    const NKiv::TMessage message("udp://127.0.0.1:" + TString(std::to_string(peer.Port()).c_str()) + "/svc", "d");
    const NKiv::THandleRef handle = UdpProtocol()->ScheduleRequest(message, nullptr, stat);
    // Scheduling counts the request in flight before any datagram is sent.
    EXPECT_EQ(stat->InFlight(), 1u);

    handle->Cancel();
    EXPECT_EQ(counts.Cancels.load(), 1);
    EXPECT_EQ(stat->InFlight(), 0u);
    EXPECT_FALSE(handle->IsAnswered());

    ui16 clientPort = 0;
    const TString request = peer.Receive(&clientPort);
    TPacketInput in(request);
    // The late response reuses the id read from the captured request.
    peer.SendTo(clientPort, UdpPacket(EPacketType::Response, {ReadRequestPacket(in).RequestId, "late"}));
    const NKiv::TResponseRef answer = UdpAnswer(handle);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Data, "late");
    // The stat was already settled by Cancel, so the late answer adds nothing to it.
    EXPECT_EQ(counts.Successes.load(), 0);
    EXPECT_EQ(counts.Failures.load(), 0);
}

// For each family, feeds the server noise, truncations, a broken checksum, resealed prefixes,
// overlong length fields, an undefined type, a TimeoutMark and a response. A good request follows
// after every eighth bad datagram and after the last one, and its reply must carry its own id.
TEST(Udp, ServerDropsBadDatagramsAndKeepsServing) {
    TUdpEchoServer server;
    std::vector<TString> answered;
    for (const int family : {AF_INET, AF_INET6}) {
        TLoopbackSocket peer(family);
        const ui16 port = server.Port(family);
        const TString valid = UdpPacket(EPacketType::Request, {"valid-id", "svc", "x"});

        std::vector<TString> bad;
        // Seeded by family, so the noise is the same on every run.
        std::mt19937 random(family);
        for (int i = 0; i < 100; ++i) {
            TString noise;
            // Sizes run 0..1999, so an empty datagram is among them.
            for (size_t size = random() % 2000; noise.size() < size;) {
                noise.push_back(static_cast<char>(random()));
            }
            bad.push_back(noise);
        }
        // A 15-byte cut that is not resealed.
        bad.push_back(valid.substr(0, 15));
        TString wrongSum = valid;
        wrongSum.Detach()[0] ^= 1;
        bad.push_back(wrongSum);
        // Every prefix from 16 bytes up to one byte short of the whole packet, each resealed so it
        // fails only at parsing.
        for (size_t cut = 16; cut < valid.size(); ++cut) {
            bad.push_back(Resealed(valid.substr(0, cut)));
        }
        // Length fields that claim far more than the datagram holds.
        const TString huge[] = {
            TString("\0\0\0\0\x01\xF0\xFF\xFF\xFF", 9) + TString(20, 'a'),
            TString("\0\0\0\0\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 17) + TString(20, 'a'),
            TString("\0\0\0\0\x01\x02\0\0\0id\xFF\xFF\xFF\x7F", 15) + TString(20, 'a'),
        };
        // Resealed, so only the length fields are wrong.
        for (const TString& packet : huge) {
            bad.push_back(Resealed(packet));
        }
        // A type cast from 9 instead of a named EPacketType.
        bad.push_back(UdpPacket(static_cast<EPacketType>(9), {"valid-id", "svc", "x"}));
        bad.push_back(UdpPacket(EPacketType::TimeoutMark, {"valid-id", "svc", "x"}));
        // A response sent to a server, for which no request of that id exists.
        bad.push_back(UdpPacket(EPacketType::Response, {"valid-id", "no such request"}));

        // Datagrams from one socket arrive in order: once a good request
        // behind a few bad ones is answered, those were dropped. The pauses
        // keep the bursts inside the socket's receive buffer.
        for (size_t i = 0; i < bad.size(); ++i) {
            peer.SendTo(port, bad[i]);
            // Fires after bad items 7, 15, 23 and so on, and after the final one, so each burst
            // holds at most eight bad datagrams.
            if (i % 8 == 7 || i + 1 == bad.size()) {
                const TString id = TString("good-") + TString(std::to_string(i).c_str());
                peer.SendTo(port, UdpPacket(EPacketType::Request, {id, "svc", "x"}));
                const TString reply = peer.Receive();
                ASSERT_TRUE(ChecksumMatches(reply)) << family << " " << i;
                TPacketInput in(reply);
                const TResponsePacket response = ReadResponsePacket(in);
                EXPECT_EQ(response.RequestId, id);
                EXPECT_EQ(response.Data, "svc|x");
                answered.push_back(id);
            }
        }
    }
    // The echo server handled exactly the good ids, in order across both families, so no bad
    // datagram reached it as a request, not even those carrying "valid-id".
    EXPECT_EQ(server.Ids(), answered);
}

TEST(Udp, StopDatagramFromAnyoneElseDoesNotStopTheServer) {
    TUdpEchoServer server;
    for (const int family : {AF_INET, AF_INET6}) {
        TLoopbackSocket stranger(family);
        // A foreign stop datagram is followed by a request, and the server must still answer that
        // request.
        stranger.SendTo(server.Port(family), UdpPacket(EPacketType::Stop, {"stop packet"}));
        stranger.SendTo(server.Port(family), UdpPacket(EPacketType::Request, {"after-stop", "s", "x"}));
        const TString reply = stranger.Receive();
        ASSERT_TRUE(ChecksumMatches(reply)) << family;
        TPacketInput in(reply);
        EXPECT_EQ(ReadResponsePacket(in).RequestId, "after-stop");
    }
    // The server still answers the shared client after both stop datagrams.
    const NKiv::TResponseRef answer = UdpAnswer(UdpRequest(server.Address(AF_INET, "s"), "still"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Data, "s|still");
}

TEST(Udp, AStopDatagramFromTheWorkersOwnSocketCountsOnlyAfterStop) {
    TUdpEchoServer server;
    TVector<TBoundSocket> sockets = BindSockets(0);
    ASSERT_FALSE(sockets.empty());
    const int family = sockets[0].Family;
    // A worker built by hand on the first socket BindSockets(0) returns, with the echo server
    // handling its requests.
    const TProtoRef worker(new TProto(&server, std::move(sockets[0].Socket)));

    // The worker sends itself the very datagram Stop would send.
    auto stop = MakeHolder<TDatagram>(MakeHolder<NAddr::TOpaqueAddr>(worker->LocalAddress()));
    // Points a copy of the worker's own address at loopback, keeping its port, so the datagram
    // comes back to this socket.
    sockaddr* to = static_cast<NAddr::TOpaqueAddr&>(*stop->Address).MutableAddr();
    if (family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(to)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        reinterpret_cast<sockaddr_in6*>(to)->sin6_addr = in6addr_loopback;
    }
    // Addressed the same way; copied now, before `stop` is moved into SendPacket.
    auto request = MakeHolder<TDatagram>(MakeHolder<NAddr::TOpaqueAddr>(*stop->Address));
    TPacketOutput(*stop).Type(EPacketType::Stop).String("stop packet");
    worker->SendPacket(std::move(stop));
    // Sent after the stop datagram from the same socket, so it arrives after it.
    TPacketOutput(*request).Type(EPacketType::Request).String("after-own-stop").String("s").String("x");
    worker->SendPacket(std::move(request));
    // Polls every 10 ms, up to 3000 times (about 30 s), until the request reaches the echo server.
    for (int wait = 0; wait < 3000 && server.Ids().empty(); ++wait) {
        usleep(10000);
    }
    // The request sent after the worker's own stop datagram was handled, so that datagram did not
    // end the receive loop.
    EXPECT_EQ(server.Ids(), std::vector<TString>{"after-own-stop"});

    TLoopbackSocket peer(family);
    const sockaddr* local = worker->LocalAddress().SockAddr();
    const ui16 port = ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in*>(local)->sin_port
                                              : reinterpret_cast<const sockaddr_in6*>(local)->sin6_port);
    // A request from another socket is still served.
    peer.SendTo(port, UdpPacket(EPacketType::Request, {"still-serving", "s", "x"}));
    const TString reply = peer.Receive();
    ASSERT_TRUE(ChecksumMatches(reply));
    TPacketInput in(reply);
    EXPECT_EQ(ReadResponsePacket(in).RequestId, "still-serving");
    // Only Stop ends the worker; the earlier stop datagram did not.
    worker->Stop();
}

// Three rounds, each calling Stop while a thread floods the socket with 100-byte noise. If Stop
// never returns under a steady stream of datagrams, the test hangs.
TEST(Udp, StopReturnsWhileDatagramsPourIn) {
    for (int round = 0; round < 3; ++round) {
        TUdpEchoServer server;
        const ui16 port = server.Port(AF_INET);
        std::atomic<bool> done{false};
        std::thread flood([&] {
            TLoopbackSocket peer(AF_INET);
            const TString noise(100, 'n');
            while (!done.load()) {
                peer.SendTo(port, noise);
            }
        });
        // `done` is set only after Stop returns, so datagrams keep arriving for the whole of Stop.
        server.Stop();
        done = true;
        flood.join();
    }
}

// The callback keeps the request beyond the server's life. Two replies sent after the server is
// destroyed, and the release of the last reference, must simply return.
TEST(Udp, AServerKeepsARequestAndRepliesAfterItStopped) {
    class TKeeper: public IRequestCallback {
    public:
        void OnRequest(NKiv::IRequestRef request) override {
            Kept = std::move(request);
            Arrived.Signal();
        }
        NKiv::IRequestRef Kept;
        TEvent Arrived;
    } keeper;
    auto requester = UdpProtocol()->CreateRequester(&keeper, NKiv::TParsedLocation("udp://localhost:0/"));
    TLoopbackSocket peer(AF_INET);
    peer.SendTo(ServerPort(*requester, AF_INET), UdpPacket(EPacketType::Request, {"id", "s", "x"}));
    // Waits up to 30 s (the deadline is in microseconds) for the request to arrive.
    ASSERT_TRUE(keeper.Arrived.WaitUntil(NKiv::DeadlineAfter(30000000)));
    // Destroys the server while the request is still held.
    requester.Reset();
    NKiv::IRequest::TData reply{'r'};
    keeper.Kept->SendReply(reply);
    keeper.Kept->SendReply(reply);
    // Drops the last reference to the request after its server is gone.
    keeper.Kept.reset();
}

// Pending requests dated back past the time-out go when the receive thread
// next wakes, whatever wakes it: a response, any other datagram (one that
// comes each second keeps the socket from ever being quiet for a receive
// time-out), or the receive time-out of a quiet socket.
TEST(Udp, OldRequestsTimeOutWhateverWakesTheReceiver) {
    // The back-dated stamp below needs the clock to read more than the time-out.
    if (TimeoutStamp() < 2 * RequestTimeoutUnits) {
        GTEST_SKIP() << "the monotonic clock is too young to date a request back";
    }
    TVector<TBoundSocket> sockets = BindSockets(0);
    ASSERT_FALSE(sockets.empty());
    const int family = sockets[0].Family;
    // A worker with no request callback, used only to hold and expire pending records.
    const TProtoRef worker(new TProto(nullptr, std::move(sockets[0].Socket)));
    const sockaddr* local = worker->LocalAddress().SockAddr();
    const ui16 port = ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in*>(local)->sin_port
                                              : reinterpret_cast<const sockaddr_in6*>(local)->sin6_port);
    TLoopbackSocket peer(family);

    const struct {
        const char* Trigger;
        TString Datagram;  // empty: none, the socket stays quiet
    } cases[] = {
        {"response", UdpPacket(EPacketType::Response, {"unknown", "x"})},
        {"request to a client", UdpPacket(EPacketType::Request, {"id", "svc", "x"})},
        {"noise", "noise"},
        {"quiet", ""},
    };
    for (const auto& c : cases) {
        const TUdpHandleRef handle = NewHandle();
        // Stamped one unit past the time-out, so the record is already due when scheduled; the
        // trigger text serves as its id.
        worker->Schedule(Pending(c.Trigger, TimeoutStamp() - RequestTimeoutUnits - 1, handle));
        NKiv::TResponseRef answer;
        // The quiet case sends nothing and depends on the receive time-out to wake the thread.
        if (c.Datagram.empty()) {
            answer = UdpAnswer(handle);
        } else {
            // Resends once a second, up to UdpAnswerMicroseconds, so a lost datagram does not fail
            // the case; each try waits 1 s for the answer.
            for (ui64 waited = 0; !answer && waited < UdpAnswerMicroseconds; waited += 1000000) {
                peer.SendTo(port, c.Datagram);
                handle->Wait(answer, NKiv::DeadlineAfter(1000000));
            }
        }
        // Whatever woke the receiver, the expired record is answered with the error "request
        // timeout".
        ASSERT_TRUE(answer && answer->Error) << c.Trigger;
        EXPECT_EQ(answer->Error->Text, "request timeout") << c.Trigger;
    }
    worker->Stop();
}

// Records are added with stamps 100, 150 and 120. Expire walks them in order of addition and stops
// at the first record that is still young.
TEST(UdpPendingTable, ExpiresFromTheOldestUpToTheFirstYoungRecord) {
    const TUdpHandleRef handles[] = {NewHandle(), NewHandle(), NewHandle()};
    TPendingTable table;
    table.Add(Pending("a", 100, handles[0]));
    table.Add(Pending("b", 150, handles[1]));
    table.Add(Pending("c", 120, handles[2]));

    // "a" at 100 is kept at now 220 and dropped at 221, so a record goes only once it is more than
    // 120 units old.
    table.Expire(220);  // "a" is 120 units old: not yet
    EXPECT_EQ(table.Size(), 3u);
    table.Expire(221);
    EXPECT_EQ(table.Size(), 2u);
    EXPECT_TRUE(handles[0]->IsAnswered());

    // "b" is young, so "c" behind it waits although it is old enough.
    table.Expire(250);
    // At 250, "b" is 100 units old, so "c" (130 old) stays behind it.
    EXPECT_EQ(table.Size(), 2u);
    EXPECT_FALSE(handles[2]->IsAnswered());
    // At 271, "b" is 121 units old, so both "b" and "c" go.
    table.Expire(271);
    EXPECT_EQ(table.Size(), 0u);

    for (const TUdpHandleRef& handle : handles) {
        NKiv::TResponseRef answer;
        // Each handle is already answered, so a 1 µs deadline is enough.
        ASSERT_TRUE(handle->Wait(answer, NKiv::DeadlineAfter(1)));
        ASSERT_TRUE(answer && answer->Error);
        // An expired record is answered as Failed, with no data.
        EXPECT_EQ(answer->Error->Type, NKiv::TResponseError::Failed);
        EXPECT_EQ(answer->Error->Text, "request timeout");
        EXPECT_TRUE(answer->Data.empty());
    }
}

TEST(UdpPendingTable, AStampAheadOfNowStopsTheWalk) {
    const TUdpHandleRef handle = NewHandle();
    TPendingTable table;
    table.Add(Pending("a", 1000, handle));
    // At 999 the stamp is ahead of now, and at 1000 the age is 0; neither counts as old.
    table.Expire(999);
    table.Expire(1000);
    EXPECT_EQ(table.Size(), 1u);
    EXPECT_FALSE(handle->IsAnswered());
}

TEST(UdpPendingTable, ARepeatedIdReplacesTheOlderRecordUnanswered) {
    const TUdpHandleRef older = NewHandle();
    const TUdpHandleRef newer = NewHandle();
    {
        TPendingTable table;
        table.Add(Pending("same", 1, older));
        table.Add(Pending("same", 2, newer));
        // The second Add under "same" replaces the first record. The older handle is left
        // unanswered, with the test's reference as its only one.
        EXPECT_EQ(table.Size(), 1u);
        EXPECT_EQ(older->RefCount(), 1);
        EXPECT_FALSE(older->IsAnswered());

        // Take returns null for an unknown id, and for a known one removes the record and hands it
        // over.
        EXPECT_FALSE(table.Take("other"));
        const THolder<TPendingRequest> taken = table.Take("same");
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->Handle, newer);
        // Re-added under another id, so that ending the table is tested with a record still in it.
        table.Add(Pending("left", 3, newer));
    }
    // The table's end drops what it still held without an answer.
    EXPECT_EQ(newer->RefCount(), 1);
    EXPECT_FALSE(newer->IsAnswered());
}
