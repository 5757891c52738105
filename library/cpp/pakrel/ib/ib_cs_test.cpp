/*
 * Drives two or three client-servers on one test device through connecting, delivering small
 * messages and RDMA-written ones, send-queue limits, failures and memory bounds. Each test builds
 * a TPair, which creates A and B with pools of their own, and most then call Connect before
 * sending. Nothing moves until Pump or PumpUntil steps the client-servers, so posts, results and
 * states are read between explicit steps and compared with StandIn() call and object counters.
 * Holding a sender's pool lock stalls its copy thread, which lets tests order the copy against the
 * receiver's target or against a failure.
 */
#include "library/cpp/pakrel/ib/ib_cs.h"

#include <string.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/ib/testing/device.h"
#include "library/cpp/pakrel/v6/udp_host.h"
#include "util/system/cyclecount.h"

using namespace NPakrel;
using NPakrel::NTesting::StandIn;
using NPakrel::NTesting::TDevice;
using TClientServer = NPakrel::NTesting::TStandInTest;

namespace {
    // Only Words[0] varies with n, so a guid's index can be read back from Words[0], as the bounds
    // test does.
    TGUID Guid(ui32 n) {
        TGUID g;
        g.Words[0] = n;
        g.Words[3] = 0xabcdef;
        return g;
    }

    // Two client-servers on the stand-in's device, as two hosts would have.
    struct TPair {
        // B takes large messages within `boundsB`.
        explicit TPair(NPakrel::NPrivate::THostBounds boundsB = {}) {
            // Each side gets its own pool, so a test can hold A's pool lock to stall A's copies
            // while B still steps.
            PoolA = MakeIntrusive<TIBMemPool>(Device.Ctx);
            PoolB = MakeIntrusive<TIBMemPool>(Device.Ctx);
            A = CreateIBClientServer(Device.Port, PoolA);
            // Only B takes `boundsB`; A is made by the public factory, so the bounds tests
            // constrain what B receives.
            B = NPakrel::NPrivate::CreateIBClientServer(Device.Port, PoolB, boundsB);
            const ui8 local[4] = {127, 0, 0, 1};
            // The addresses only label the hosts: they go to ConnectPeer and come back as
            // TUdpRequest::Address, and ports 1000, 2000 and 3000 keep them apart.
            AddrA = MakeIPv4Address(local, 1000);
            AddrB = MakeIPv4Address(local, 2000);
        }

        // One round steps A, then B, then C once ConnectC has made it; Connect counts on the
        // default 20 rounds to bring A's peer to Connected.
        void Pump(int rounds = 20) {
            for (int i = 0; i < rounds; ++i) {
                A->Step(GetCycleCount());
                B->Step(GetCycleCount());
                if (C) {
                    C->Step(GetCycleCount());
                }
            }
        }

        // Steps both until `done` holds; false after about 10 seconds.
        bool PumpUntil(const std::function<bool()>& done) {
            // Up to 10000 rounds with a 1 ms sleep each, so waits on wall-clock timeouts can pass;
            // done is checked again after the loop so a condition met in the last round still
            // counts.
            for (int i = 0; i < 10000 && !done(); ++i) {
                Pump(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return done();
        }

        void Connect() {
            // A asks first and the pump finishes the handshake; B's ConnectPeer then returns the
            // peer B already made on accepting, so both asserts hold with no further pumping.
            PeerA = A->ConnectPeer(B->GetConnectInfo(), AddrB, AddrA);
            Pump();
            PeerB = B->ConnectPeer(A->GetConnectInfo(), AddrA, AddrB);
            ASSERT_EQ(PeerA->GetState(), IIBPeer::Connected);
            ASSERT_EQ(PeerB->GetState(), IIBPeer::Connected);
        }

        // A third client-server C, connected to B.
        void ConnectC() {
            PoolC = MakeIntrusive<TIBMemPool>(Device.Ctx);
            C = CreateIBClientServer(Device.Port, PoolC);
            const ui8 local[4] = {127, 0, 0, 1};
            AddrC = MakeIPv4Address(local, 3000);
            // C dials B, and PumpUntil keeps stepping A and B too, because B must answer C's
            // request.
            PeerC = C->ConnectPeer(B->GetConnectInfo(), AddrB, AddrC);
            ASSERT_TRUE(PumpUntil([&] { return PeerC->GetState() == IIBPeer::Connected; }));
        }

        // Drains every queued result from cs; each one is handed out once, so callers that poll
        // repeatedly keep their own list.
        TVector<TIBSendResult> Results(IIBClientServer& cs) {
            TVector<TIBSendResult> out;
            TIBSendResult r;
            while (cs.GetSendResult(&r)) {
                out.push_back(r);
            }
            return out;
        }

        TDevice Device;
        TIntrusivePtr<TIBMemPool> PoolA;
        TIntrusivePtr<TIBMemPool> PoolB;
        TIntrusivePtr<IIBClientServer> A;
        TIntrusivePtr<IIBClientServer> B;
        TUdpAddress AddrA;
        TUdpAddress AddrB;
        TIntrusivePtr<IIBPeer> PeerA;  // A's peer B
        TIntrusivePtr<IIBPeer> PeerB;  // B's peer A
        TIntrusivePtr<TIBMemPool> PoolC;
        TIntrusivePtr<IIBClientServer> C;
        TUdpAddress AddrC;
        TIntrusivePtr<IIBPeer> PeerC;  // C's peer B
    };

    // Copies the whole chain into one string, so a payload that spans several blocks compares as
    // one.
    std::string Text(const TDataPacket& packet) {
        std::string out(packet.GetSize(), '\0');
        TBlockChainReader reader(packet.GetChain());
        reader.Read(out.data(), out.size());
        return out;
    }

    // Each byte is seed plus 7 times its index, wrapping in char, so a shifted or cut copy
    // differs: with seed 'r', byte 1 is 'y'.
    std::string Bytes(size_t n, char seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) {
            s[i] = static_cast<char>(seed + i * 7);
        }
        return s;
    }
}  // namespace

TEST_F(TClientServer, ConnectsWithOneRequestForTwoConnectPeers) {
    TPair pair;
    const long posts = StandIn().Calls("post_send");
    pair.PeerA = pair.A->ConnectPeer(pair.B->GetConnectInfo(), pair.AddrB, pair.AddrA);
    // A second ConnectPeer for the same address returns the same peer and posts nothing, so
    // post_send grows by one, the single connect request.
    EXPECT_EQ(pair.A->ConnectPeer(pair.B->GetConnectInfo(), pair.AddrB, pair.AddrA), pair.PeerA);
    EXPECT_EQ(StandIn().Calls("post_send"), posts + 1);
    EXPECT_EQ(pair.PeerA->GetState(), IIBPeer::Connecting);
    TDataPacket data;
    // Send returns -1 both while the peer is still Connecting and for a null peer.
    EXPECT_EQ(pair.A->Send(pair.PeerA.Get(), &data, Guid(1)), -1);
    EXPECT_EQ(pair.A->Send(nullptr, &data, Guid(1)), -1);

    pair.Pump();
    EXPECT_EQ(pair.PeerA->GetState(), IIBPeer::Connected);
    // B made its peer when it accepted; asking for it sends nothing more.
    const long connected = StandIn().Calls("post_send");
    pair.PeerB = pair.B->ConnectPeer(pair.A->GetConnectInfo(), pair.AddrA, pair.AddrB);
    EXPECT_EQ(pair.PeerB->GetState(), IIBPeer::Connected);
    EXPECT_EQ(StandIn().Calls("post_send"), connected);
}

TEST_F(TClientServer, ARequestForAnotherClientServerIsIgnoredAndItsPeerTimesOut) {
    TPair pair;
    TIBConnectInfo info = pair.B->GetConnectInfo();
    // Flipping one bit of the guid gives a request that is not for B, so B answers nothing and
    // creates nothing.
    info.Guid.Words[1] ^= 1;
    const long live = StandIn().LiveObjects();
    pair.PeerA = pair.A->ConnectPeer(info, pair.AddrB, pair.AddrA);
    pair.Pump();
    EXPECT_EQ(pair.PeerA->GetState(), IIBPeer::Connecting);
    // B made nothing: only A's queue pair and the request's address handle exist.
    EXPECT_EQ(StandIn().LiveObjects(), live + 1);
    // After 1100 ms with no answer, the next step is expected to time the pending connection out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    pair.Pump(1);
    EXPECT_EQ(pair.PeerA->GetState(), IIBPeer::Failed);
}

TEST_F(TClientServer, AnIdlePeerGetsKeepAlivesAndStaysConnected) {
    TPair pair;
    pair.Connect();
    const long posts = StandIn().Calls("post_send");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    pair.Pump(1);
    // A's keep-alive reaches B before B's check, so B hears A and sends none.
    EXPECT_EQ(StandIn().Calls("post_send"), posts + 1);
    // A second round shows B, having heard A's keep-alive, posts none of its own.
    pair.Pump(1);
    EXPECT_EQ(StandIn().Calls("post_send"), posts + 1);
    EXPECT_EQ(pair.PeerA->GetState(), IIBPeer::Connected);
    EXPECT_EQ(pair.PeerB->GetState(), IIBPeer::Connected);
}

TEST_F(TClientServer, MessagesOfEverySizeArriveWholeWithTheirGuids) {
    struct TCase {
        size_t Size;
        bool Rdma;
    };
    // Sizes straddle the 4077-byte limit of one registered buffer: 0, 1 and 4077 go inline, while
    // 4078 and 1 MiB + 5 each take one RDMA write.
    const TCase cases[] = {{0, false}, {1, false}, {4077, false}, {4078, true}, {(1 << 20) + 5, true}};
    TPair pair;
    pair.Connect();
    i64 lastHandle = 1;
    for (const TCase& c : cases) {
        const long writes = StandIn().Calls("rdma_write");
        std::string payload = Bytes(c.Size, static_cast<char>(c.Size));
        TDataPacket data;
        // Splitting the payload over two references makes the send gather a chain; 4077 splits as
        // 2038 + 2039.
        data.AppendReference(payload.data(), payload.size() / 2);
        data.AppendReference(payload.data() + payload.size() / 2, payload.size() - payload.size() / 2);
        const i64 handle = pair.A->Send(pair.PeerA.Get(), &data, Guid(static_cast<ui32>(c.Size)));
        // Starting from lastHandle 1, the first handle is expected to be 2 and each later one one
        // more.
        EXPECT_EQ(handle, lastHandle + 1);
        lastHandle = handle;
        THolder<TUdpRequest> got;
        TVector<TIBSendResult> results;
        // Both the message at B and the result at A are polled each round, since they can come in
        // either order.
        ASSERT_TRUE(pair.PumpUntil([&] {
            if (!got) {
                got = pair.B->NextRequest();
            }
            for (const TIBSendResult& r : pair.Results(*pair.A)) {
                results.push_back(r);
            }
            return got && !results.empty();
        })) << c.Size;
        EXPECT_EQ(Text(*got->Data), payload) << c.Size;
        EXPECT_EQ(got->Guid, Guid(static_cast<ui32>(c.Size)));
        EXPECT_EQ(got->Address, pair.AddrA);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].Handle, handle);
        EXPECT_TRUE(results[0].Success);
        EXPECT_EQ(StandIn().Calls("rdma_write"), writes + (c.Rdma ? 1 : 0)) << c.Size;
    }
}

TEST_F(TClientServer, TheThirtiethSendWaitsForTheFirstCompletion) {
    TPair pair;
    pair.Connect();
    std::string payload(100, 'p');
    TDataPacket data;
    data.AppendReference(payload.data(), payload.size());
    const long posts = StandIn().Calls("post_send");
    for (int i = 0; i < 30; ++i) {
        pair.A->Send(pair.PeerA.Get(), &data, Guid(static_cast<ui32>(i)));
    }
    // 29 of the 30 sends post at once; the 30th waits until a step of A reaps a completion, and
    // then posts.
    EXPECT_EQ(StandIn().Calls("post_send"), posts + 29);
    pair.A->Step(GetCycleCount());
    EXPECT_EQ(StandIn().Calls("post_send"), posts + 30);
    pair.Pump();
    EXPECT_EQ(pair.Results(*pair.A).size(), 30u);
    // B yields the 30 messages in the order they were sent.
    for (int i = 0; i < 30; ++i) {
        THolder<TUdpRequest> got = pair.B->NextRequest();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Guid, Guid(static_cast<ui32>(i)));
    }
}

TEST_F(TClientServer, OneRdmaWriteWhicheverOfTargetAndCopyComesSecond) {
    // Runs the large send twice: once with A's copy stalled so B's target arrives first, and once
    // with A stepped alone for about 100 ms so the copy can finish before B is pumped and answers.
    for (bool targetFirst : {true, false}) {
        TPair pair;
        pair.Connect();
        std::string payload = Bytes(100000, 'r');
        TDataPacket data;
        data.AppendReference(payload.data(), payload.size());
        const long writes = StandIn().Calls("rdma_write");
        if (targetFirst) {
            // The copy thread waits for the pool while the target comes and goes.
            TMutexGuard stall(pair.PoolA->GetLock());
            pair.A->Send(pair.PeerA.Get(), &data, Guid(5));
            pair.Pump();
            EXPECT_EQ(StandIn().Calls("rdma_write"), writes);
        } else {
            pair.A->Send(pair.PeerA.Get(), &data, Guid(5));
            for (int i = 0; i < 20; ++i) {
                pair.A->Step(GetCycleCount());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        THolder<TUdpRequest> got;
        ASSERT_TRUE(pair.PumpUntil([&] {
            if (!got) {
                got = pair.B->NextRequest();
            }
            return got != nullptr;
        }));
        EXPECT_EQ(Text(*got->Data), payload);
        pair.Pump();
        // Whichever came second, exactly one rdma_write was made.
        EXPECT_EQ(StandIn().Calls("rdma_write"), writes + 1) << targetFirst;
        TVector<TIBSendResult> results = pair.Results(*pair.A);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].Success);
    }
}

TEST_F(TClientServer, ACopyFinishingAfterItsPeerFailedIsDroppedWithOneFailure) {
    TPair pair;
    pair.Connect();
    std::string payload = Bytes(50000, 'c');
    TDataPacket data;
    data.AppendReference(payload.data(), payload.size());
    const long writes = StandIn().Calls("rdma_write");
    i64 handle;
    {
        TMutexGuard stall(pair.PoolA->GetLock());
        handle = pair.A->Send(pair.PeerA.Get(), &data, Guid(9));
        // An error completion on A's connection queue pair fails PeerA while its copy is still
        // held up by the lock.
        ASSERT_EQ(StandIn().Inject(NPakrel::NPrivate::GetIBPeerQpn(pair.PeerA.Get()), 0, "", 0, IBV_WC_REM_ABORT_ERR), 0);
        pair.A->Step(GetCycleCount());
        EXPECT_EQ(pair.PeerA->GetState(), IIBPeer::Failed);
        // The copy still reads the data: no result yet, so the caller keeps it.
        EXPECT_TRUE(pair.Results(*pair.A).empty());
    }
    TVector<TIBSendResult> results;
    // Once the lock is released the copy finishes, the send is reported failed exactly once with
    // its handle, and no write is made.
    ASSERT_TRUE(pair.PumpUntil([&] {
        for (const TIBSendResult& r : pair.Results(*pair.A)) {
            results.push_back(r);
        }
        return !results.empty();
    }));
    pair.Pump();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Handle, handle);
    EXPECT_FALSE(results[0].Success);
    EXPECT_EQ(StandIn().Calls("rdma_write"), writes);
}

TEST_F(TClientServer, FailedPostsAndErrorCompletionsFailThePeer) {
    // The peer fails once through a refused post and once through an error completion; either way
    // the send gets one failed result with its handle, and a later Send returns -1.
    for (bool failPost : {true, false}) {
        TPair pair;
        pair.Connect();
        TDataPacket data;
        data.AppendReference("some bytes to send over", 23);
        TDataPacket queued;
        if (failPost) {
            StandIn().FailPosts(1);
        } else {
            StandIn().ErrorCompletions(1);
        }
        const i64 handle = pair.A->Send(pair.PeerA.Get(), &data, Guid(1));
        pair.Pump();
        EXPECT_EQ(pair.PeerA->GetState(), IIBPeer::Failed);
        TVector<TIBSendResult> results = pair.Results(*pair.A);
        ASSERT_EQ(results.size(), 1u) << failPost;
        EXPECT_EQ(results[0].Handle, handle);
        EXPECT_FALSE(results[0].Success);
        EXPECT_EQ(pair.A->Send(pair.PeerA.Get(), &data, Guid(2)), -1);
    }
}

TEST_F(TClientServer, AHostilePeerFailsOnlyItsOwnConnection) {
    // A message is its type byte, then the fields' raw bytes in order, then `pad` filler bytes.
    auto message = [](ui8 type, std::initializer_list<std::pair<const void*, size_t>> fields, size_t pad) {
        std::string m(1, static_cast<char>(type));
        for (auto [p, n] : fields) {
            m.append(static_cast<const char*>(p), n);
        }
        return m + std::string(pad, 'z');
    };
    const TGUID unknown = Guid(77);
    // 4078 is one past the 4077 bytes a small message may carry.
    const ui16 tooMany = 4078;
    const ui16 hundred = 100;
    // Claimed sizes of 0, -1 and one past MaxMessageSize are each expected to fail the peer.
    const i64 sizes[] = {0, -1, static_cast<i64>(MaxMessageSize) + 1};
    const ui64 addr = 0x1000;
    const ui32 key = 5;
    struct TCase {
        const char* Name;
        std::string Bytes;
    };
    const TCase cases[] = {
        {"small data above 4077", message(3, {{&tooMany, 2}, {&unknown, 16}}, 4077)},
        {"small data above the bytes received", message(3, {{&hundred, 2}, {&unknown, 16}}, 50)},
        {"small data shorter than its header", message(3, {{&hundred, 1}}, 0)},
        {"big request of size 0", message(4, {{&sizes[0], 8}, {&unknown, 16}}, 0)},
        {"big request of negative size", message(4, {{&sizes[1], 8}, {&unknown, 16}}, 0)},
        {"big request above the largest message", message(4, {{&sizes[2], 8}, {&unknown, 16}}, 0)},
        {"big target for an unknown guid", message(5, {{&unknown, 16}, {&addr, 8}, {&key, 4}}, 0)},
        {"big done for an unknown guid", message(6, {{&unknown, 16}}, 8)},
        {"big request cut short", message(4, {{&sizes[0], 4}}, 0)},
    };
    for (const TCase& c : cases) {
        TPair pair;
        pair.Connect();
        // Each case is injected as a receive on B's connection queue pair, coming from A's queue
        // pair.
        const ui32 qpn = NPakrel::NPrivate::GetIBPeerQpn(pair.PeerB.Get());
        const ui32 src = NPakrel::NPrivate::GetIBPeerQpn(pair.PeerA.Get());
        ASSERT_EQ(StandIn().Inject(qpn, src, c.Bytes.data(), static_cast<unsigned>(c.Bytes.size()), IBV_WC_SUCCESS), 0)
            << c.Name;
        pair.Pump();
        EXPECT_EQ(pair.PeerB->GetState(), IIBPeer::Failed) << c.Name;
        EXPECT_FALSE(pair.B->NextRequest()) << c.Name;
        // Its late completions are ignored.
        EXPECT_EQ(StandIn().InjectSendCompletion(qpn, 5, IBV_WC_SUCCESS), 0);
        pair.Pump();
    }
}

TEST_F(TClientServer, LargeMessagesPastTheReceiversBoundsFailAloneAndTheConnectionsStay) {
    // Messages of 1.5 MiB (2 MiB of registered memory each) announced at once
    // to B by A, or by A and a third client-server C.
    struct TCase {
        const char* Name;
        ui64 PerPeer;
        ui64 Total;
        std::vector<char> Senders;
        std::vector<bool> Success;
    };
    const ui64 MiB = 1 << 20;
    const TCase cases[] = {
        {"one peer past its share", 3 * MiB, 64 * MiB, {'A', 'A', 'A'}, {true, false, false}},
        {"two peers within their shares", 3 * MiB, 64 * MiB, {'A', 'C'}, {true, true}},
        {"a second peer past the total", 3 * MiB, 3 * MiB, {'A', 'C'}, {true, false}},
    };
    for (const TCase& c : cases) {
        NPakrel::NPrivate::THostBounds bounds;
        bounds.PerSource = c.PerPeer;
        bounds.Total = c.Total;
        TPair pair(bounds);
        pair.Connect();
        pair.ConnectC();
        auto sender = [&](char name) {
            return name == 'A' ? std::make_pair(pair.A.Get(), pair.PeerA.Get())
                               : std::make_pair(pair.C.Get(), pair.PeerC.Get());
        };

        // Each 1.5 MiB message takes 2 MiB of registered memory, so with 3 MiB per peer A's first
        // fits (2) and its second and third do not (4 > 3); with a 3 MiB total, C's after A's does
        // not fit either.
        const std::string payload = Bytes(3 * MiB / 2, 'b');
        TDataPacket data;
        data.AppendReference(payload.data(), payload.size());
        // Results by sender and handle.
        std::map<std::pair<char, i64>, bool> expected;
        for (size_t i = 0; i < c.Senders.size(); ++i) {
            auto [from, peer] = sender(c.Senders[i]);
            expected[{c.Senders[i], from->Send(peer, &data, Guid(static_cast<ui32>(i)))}] = c.Success[i];
        }
        // Then each sender sends one more, one after the other: the memory
        // of the delivered messages is no longer charged.
        std::map<std::pair<char, i64>, bool> got;
        std::vector<TGUID> delivered;
        // Done when every send has a result and B has delivered as many messages as the expected
        // successes.
        auto collect = [&] {
            for (char name : {'A', 'C'}) {
                for (const TIBSendResult& r : pair.Results(*sender(name).first)) {
                    got[{name, r.Handle}] = r.Success;
                }
            }
            while (THolder<TUdpRequest> m = pair.B->NextRequest()) {
                EXPECT_EQ(Text(*m->Data), payload) << c.Name;
                delivered.push_back(m->Guid);
            }
            size_t successes = 0;
            for (const auto& [key, success] : expected) {
                successes += success;
            }
            return got.size() == expected.size() && delivered.size() == successes;
        };
        ASSERT_TRUE(pair.PumpUntil(collect)) << c.Name;
        EXPECT_EQ(got, expected) << c.Name;
        std::set<ui32> wanted;
        std::set<ui32> arrived;
        for (size_t i = 0; i < c.Senders.size(); ++i) {
            if (c.Success[i]) {
                wanted.insert(static_cast<ui32>(i));
            }
        }
        for (const TGUID& g : delivered) {
            // Words[0] of each delivered guid holds the index of its send.
            arrived.insert(g.Words[0]);
        }
        EXPECT_EQ(arrived, wanted) << c.Name;
        for (char name : {'A', 'C'}) {
            auto [from, peer] = sender(name);
            EXPECT_EQ(peer->GetState(), IIBPeer::Connected) << c.Name << " " << name;
            // Guid 100 + 'A' is 165, which keeps these apart from the first round's indexes; each
            // send is waited for before the next.
            expected[{name, from->Send(peer, &data, Guid(100 + name))}] = true;
            ASSERT_TRUE(pair.PumpUntil(collect)) << c.Name;
        }
        EXPECT_EQ(got, expected) << c.Name;
        // Besides the first round's successes, one more message from A and one from C arrive,
        // since delivered messages no longer count against the bounds.
        EXPECT_EQ(delivered.size(), wanted.size() + 2) << c.Name;
        EXPECT_EQ(pair.PeerB->GetState(), IIBPeer::Connected) << c.Name;
    }
}

TEST_F(TClientServer, APeerWhoseConnectionFailsGivesBackItsShareOfTheTotal) {
    // B takes 5 MiB of large messages in all. A announces two of 1.5 MiB
    // (2 MiB of registered memory each), whose copies wait, then its
    // connection fails; C's message of the same size is refused while A's
    // are charged and goes through once A's connection is gone.
    const ui64 MiB = 1 << 20;
    NPakrel::NPrivate::THostBounds bounds;
    bounds.PerSource = 5 * MiB;
    bounds.Total = 5 * MiB;
    TPair pair(bounds);
    pair.Connect();
    pair.ConnectC();
    const std::string payload = Bytes(3 * MiB / 2, 'f');
    TDataPacket data;
    data.AppendReference(payload.data(), payload.size());
    // Sends from C: whether the send succeeded, B then holding it whole.
    auto sendFromC = [&](ui32 guid) {
        pair.C->Send(pair.PeerC.Get(), &data, Guid(guid));
        TVector<TIBSendResult> results;
        EXPECT_TRUE(pair.PumpUntil([&] {
            for (const TIBSendResult& r : pair.Results(*pair.C)) {
                results.push_back(r);
            }
            return !results.empty();
        })) << guid;
        pair.Pump();
        const bool success = results.size() == 1 && results[0].Success;
        THolder<TUdpRequest> got = pair.B->NextRequest();
        EXPECT_EQ(!!got, success) << guid;
        if (got) {
            EXPECT_EQ(got->Guid, Guid(guid));
            EXPECT_EQ(Text(*got->Data), payload);
        }
        return success;
    };
    TVector<TIBSendResult> resultsA;
    {
        TMutexGuard stall(pair.PoolA->GetLock());
        pair.A->Send(pair.PeerA.Get(), &data, Guid(1));
        pair.A->Send(pair.PeerA.Get(), &data, Guid(2));
        pair.Pump();
        // A's two messages hold 4 MiB of B's 5 MiB total, so C's 2 MiB (4 + 2 > 5) is refused.
        EXPECT_FALSE(sendFromC(3));
        // Failing B's connection to A is meant to give A's 4 MiB back to the total.
        ASSERT_EQ(StandIn().Inject(NPakrel::NPrivate::GetIBPeerQpn(pair.PeerB.Get()), 0, "", 0, IBV_WC_REM_ABORT_ERR),
                  0);
        pair.Pump();
        EXPECT_EQ(pair.PeerB->GetState(), IIBPeer::Failed);
        // The test's reference to the failed peer is dropped before C's next send is expected to
        // get through.
        pair.PeerB = nullptr;  // as the host lets go of a failed peer
    }
    // With A's share given back, C's 2 MiB fits within the 5 MiB total.
    EXPECT_TRUE(sendFromC(4));
    EXPECT_EQ(pair.PeerC->GetState(), IIBPeer::Connected);
    // A's messages fail: the memory they were to be written into is gone.
    ASSERT_TRUE(pair.PumpUntil([&] {
        for (const TIBSendResult& r : pair.Results(*pair.A)) {
            resultsA.push_back(r);
        }
        return resultsA.size() == 2;
    }));
    EXPECT_FALSE(resultsA[0].Success);
    EXPECT_FALSE(resultsA[1].Success);
}

TEST_F(TClientServer, AClaimOfTheLargestMessageRegistersNothingAndFailsNothing) {
    TPair pair;
    pair.Connect();
    std::string request(1, '\x04');
    // A claim of exactly MaxMessageSize is within range: no reg_mr call is made for it and the
    // peer stays Connected.
    const i64 size = static_cast<i64>(MaxMessageSize);
    request.append(reinterpret_cast<const char*>(&size), 8);
    const TGUID guid = Guid(4);
    request.append(reinterpret_cast<const char*>(&guid), 16);
    const long registered = StandIn().Calls("reg_mr");
    ASSERT_EQ(StandIn().Inject(NPakrel::NPrivate::GetIBPeerQpn(pair.PeerB.Get()),
                               NPakrel::NPrivate::GetIBPeerQpn(pair.PeerA.Get()), request.data(),
                               static_cast<unsigned>(request.size()), IBV_WC_SUCCESS),
              0);
    pair.B->Step(GetCycleCount());
    EXPECT_EQ(StandIn().Calls("reg_mr"), registered);
    EXPECT_EQ(pair.PeerB->GetState(), IIBPeer::Connected);
}

TEST_F(TClientServer, BadDatagramsAreDropped) {
    TPair pair;
    pair.Connect();
    const long live = StandIn().LiveObjects();
    const ui32 udQpn = static_cast<ui32>(pair.B->GetConnectInfo().Qpn);
    std::string shortRequest(48, '\0');  // a connect request lacks its last byte
    // B's guid goes in at offset 9 so that, apart from its length, the request is for B.
    memcpy(&shortRequest[9], &pair.B->GetConnectInfo().Guid, 16);
    ASSERT_EQ(StandIn().Inject(udQpn, 1, shortRequest.data(), 48, IBV_WC_SUCCESS), 0);
    ASSERT_EQ(StandIn().Inject(udQpn, 1, "\x01", 1, IBV_WC_SUCCESS), 0);
    ASSERT_EQ(StandIn().Inject(udQpn, 1, "", 0, IBV_WC_GENERAL_ERR), 0);
    pair.Pump();
    // No queue pair or address handle is left behind by any of the three.
    EXPECT_EQ(StandIn().LiveObjects(), live);
    EXPECT_EQ(pair.PeerB->GetState(), IIBPeer::Connected);

    // The receives were given back: the connection still carries messages.
    TDataPacket data;
    data.AppendReference("after", 5);
    pair.A->Send(pair.PeerA.Get(), &data, Guid(3));
    pair.Pump();
    THolder<TUdpRequest> got = pair.B->NextRequest();
    ASSERT_TRUE(got);
    EXPECT_EQ(Text(*got->Data), "after");
}

TEST_F(TClientServer, OversizeDatagramsFailOnlyTheirConnection) {
    // A datagram past what the adapter carries: the connect request completes
    // with an error, and the peer it was for times out.
    {
        TPair pair;
        // 48 bytes is one short of a connect request, so A's request completes with an error and B
        // never sees it.
        StandIn().SetMaxDatagram(48);
        pair.PeerA = pair.A->ConnectPeer(pair.B->GetConnectInfo(), pair.AddrB, pair.AddrA);
        pair.Pump();
        EXPECT_EQ(pair.PeerA->GetState(), IIBPeer::Connecting);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        pair.Pump(1);
        EXPECT_EQ(pair.PeerA->GetState(), IIBPeer::Failed);
        // Puts back the 4096-byte limit for the rest of the test.
        StandIn().SetMaxDatagram(4096);
    }
    // Received ones larger than a receive buffer: dropped on the datagram
    // queue pair, the end of the connection they came over.
    TPair pair;
    pair.Connect();
    const std::string big(4096, '\0');
    // 4096 bytes on the datagram queue pair is dropped without touching the connection.
    ASSERT_EQ(StandIn().Inject(static_cast<ui32>(pair.B->GetConnectInfo().Qpn), 1, big.data(), 4096, IBV_WC_SUCCESS), 0);
    pair.Pump();
    EXPECT_EQ(pair.PeerB->GetState(), IIBPeer::Connected);
    // 4097 bytes over B's connection fails B's peer alone; A's side still reports Connected.
    ASSERT_EQ(StandIn().Inject(NPakrel::NPrivate::GetIBPeerQpn(pair.PeerB.Get()), 1, big.data(), 4097, IBV_WC_SUCCESS), 0);
    pair.Pump();
    EXPECT_EQ(pair.PeerB->GetState(), IIBPeer::Failed);
    EXPECT_EQ(pair.PeerA->GetState(), IIBPeer::Connected);
}

TEST_F(TClientServer, RefusedObjectsMeanNoClientServer) {
    TDevice device;
    auto pool = MakeIntrusive<TIBMemPool>(device.Ctx);
    // Each object is refused once in turn, and reset with 0 before the next, so each failure is
    // tested alone.
    for (const char* what : {"create_cq", "create_srq", "create_qp", "reg_mr"}) {
        StandIn().FailCreate(what, 1);
        EXPECT_FALSE(CreateIBClientServer(device.Port, pool)) << what;
        StandIn().FailCreate(what, 0);
    }
    // A null port gives no client-server either, while the same pool with a real port gives one.
    EXPECT_FALSE(CreateIBClientServer(nullptr, pool));
    EXPECT_TRUE(CreateIBClientServer(device.Port, pool));
}

TEST_F(TClientServer, MoreMessagesThanPostedReceivesAllArriveInOrder) {
    // The sender drains its queue within one step; the receiver's 10000
    // receives run out, and the connection waits for more (as hardware
    // retries) instead of failing.
    TPair pair;
    pair.Connect();
    TDataPacket data;
    data.AppendReference("m", 1);
    // 10100 messages are 100 more than the 10000 receives B has posted.
    const int count = 10100;
    for (int i = 0; i < count; ++i) {
        pair.A->Send(pair.PeerA.Get(), &data, Guid(static_cast<ui32>(i)));
    }
    int received = 0;
    size_t results = 0;
    ASSERT_TRUE(pair.PumpUntil([&] {
        while (THolder<TUdpRequest> got = pair.B->NextRequest()) {
            // Every message arrives once, in send order, so none was lost or repeated while
            // receives ran out.
            EXPECT_EQ(got->Guid, Guid(static_cast<ui32>(received)));
            ++received;
        }
        for (const TIBSendResult& r : pair.Results(*pair.A)) {
            EXPECT_TRUE(r.Success);
            ++results;
        }
        return received == count && results == static_cast<size_t>(count);
    }));
    EXPECT_EQ(pair.PeerA->GetState(), IIBPeer::Connected);
}
