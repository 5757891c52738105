// Connect attempts, cancels and the single answer under races.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "library/cpp/dns/cache.h"
#include "library/cpp/http/misc/error_code.h"
#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/http/client_request.h"
#include "library/cpp/kiv/http/conn_manager.h"
#include "library/cpp/kiv/http/options.h"
#include "library/cpp/kiv/http/testing/peers.h"
#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/testing/sockets.h"
#include "util/system/sanitizers.h"

namespace {
    using namespace NKiv::NHttp;

    constexpr ui64 OneSecond = 1000000;

    std::string ErrorOf(const NKiv::TResponseRef& answer) {
        if (!answer) {
            return "no answer";
        }
        if (!answer->Error) {
            return "ok";
        }
        const NKiv::TResponseError& e = *answer->Error;
        return std::to_string(e.Type) + "/" + std::to_string(e.Code) + "/" + e.Text.c_str() + "/" +
               std::to_string(e.SystemCode);
    }

    TString Addr(ui16 port, const char* service = "x") {
        return TString("http://127.0.0.1:") + std::to_string(port).c_str() + "/" + service;
    }

    // Counts the answers of one handle.
    class TCountingCallback: public NKiv::IAnswerCallback {
    public:
        void OnAnswer(NKiv::THandle*) override { Answers.fetch_add(1); }
        void OnWaitDone() override {}
        void OnHandleDestroyed(NKiv::THandle*) override {}

        std::atomic<int> Answers{0};
    };

    // A listener whose accept queue one connect has filled: the kernel drops
    // the SYNs of later connects, which then neither succeed nor fail.
    class TBlackHole {
    public:
        TBlackHole()
            : Listener_(socket(AF_INET, SOCK_STREAM, 0)) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            bind(Listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            getsockname(Listener_, reinterpret_cast<sockaddr*>(&address), &length);
            listen(Listener_, 0);
            Port_ = ntohs(address.sin_port);
            Filler_ = NKivTesting::ConnectLoopback(Port_);
        }
        ui16 Port() const noexcept { return Port_; }
        int Listener() const noexcept { return Listener_; }

    private:
        TSocketHandle Listener_;
        TSocketHandle Filler_;
        ui16 Port_ = 0;
    };

    class HttpConnect: public testing::Test {
    protected:
        void TearDown() override {
            Http2Options.ConnectTimeout = 1000000;
            Http2Options.SymptomSlowConnect = 10000;
            Http2Options.InputDeadline = Max;
        }
    };

    NKiv::TResponseRef Wait(const NKiv::THandleRef& handle) {
        NKiv::TResponseRef answer;
        handle->Wait(answer, NKiv::DeadlineAfter(20 * OneSecond));
        return answer;
    }

    TEST_F(HttpConnect, ConnectTimesOut) {
        TBlackHole hole;
        Http2Options.ConnectTimeout = 300000;
        Http2Options.SymptomSlowConnect = OneSecond;
        const auto answer = Wait(NKiv::Request(NKiv::TMessage(Addr(hole.Port()), "")));
        EXPECT_EQ(ErrorOf(answer),
                  "0/0/" + std::string(ErrorCodeText(ETIMEDOUT).c_str()) + "/" + std::to_string(ETIMEDOUT));
    }

    // The primary attempt hangs; once the queue has room the second attempt
    // connects first and carries the request; the primary is closed.
    TEST_F(HttpConnect, SlowConnectSecondAttemptCarriesTheRequest) {
        TBlackHole hole;
        Http2Options.ConnectTimeout = 3 * OneSecond;
        Http2Options.SymptomSlowConnect = 200000;
        std::atomic<int> requests{0};
        std::thread server([&] {
            // Make room before the second attempt starts.
            usleep(50000);
            TSocketHandle filler(accept(hole.Listener(), nullptr, nullptr));
            const ui64 until = NKiv::DeadlineAfter(2 * OneSecond);
            while (NKiv::NowMicroSeconds() < until) {
                pollfd fd{hole.Listener(), POLLIN, 0};
                if (poll(&fd, 1, 50) != 1) {
                    continue;
                }
                TSocketHandle conn(accept(hole.Listener(), nullptr, nullptr));
                SetSocketTimeoutOption(conn, SO_RCVTIMEO, "receive time-out");
                char buf[4096];
                const ssize_t n = recv(conn, buf, sizeof(buf), 0);
                if (n > 0 && TStringBuf(buf, n).find("\r\n\r\n") != TStringBuf::npos) {
                    requests.fetch_add(1);
                    const TStringBuf reply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
                    NKivTesting::SendAll(conn, reply.data(), reply.size());
                }
            }
        });
        const auto answer = Wait(NKiv::Request(NKiv::TMessage(Addr(hole.Port()), "")));
        server.join();
        EXPECT_EQ(ErrorOf(answer), "ok");
        EXPECT_EQ(answer->Data, "ok");
        EXPECT_EQ(requests.load(), 1);
    }

    TEST_F(HttpConnect, CancelWhileConnectingAnswersOnce) {
        TBlackHole hole;
        Http2Options.ConnectTimeout = 5 * OneSecond;
        TCountingCallback callback;
        NKiv::THandleRef handle =
            NKiv::ProtocolFactory()->Protocol("http")->ScheduleRequest(NKiv::TMessage(Addr(hole.Port()), ""), &callback, nullptr);
        EXPECT_FALSE(handle->MessageSentCompletely());
        handle->Cancel();
        handle->Cancel();
        EXPECT_EQ(ErrorOf(Wait(handle)), "1/0/Canceled/0");
        usleep(100000);
        handle->Cancel();
        EXPECT_EQ(callback.Answers.load(), 1);
        EXPECT_FALSE(handle->MessageSentCompletely());
    }

    TEST_F(HttpConnect, OverTheHardLimitScheduleRequestThrows) {
        TBlackHole hole;
        Http2Options.ConnectTimeout = 5 * OneSecond;
        THttpConnManager& manager = *THttpConnManager::Instance();
        // One connection stays open while it connects.
        NKiv::THandleRef pending = NKiv::Request(NKiv::TMessage(Addr(hole.Port()), ""));
        const TConnLimits limits = manager.Limits;
        manager.Limits = TConnLimits{0, 0};
        try {
            NKiv::Request(NKiv::TMessage(Addr(hole.Port()), ""));
            ADD_FAILURE() << "no exception";
        } catch (const kexception& e) {
            EXPECT_NE(TStringBuf(e.what()).find("kiv::http2 output connections limit reached"), TStringBuf::npos);
        }
        manager.Limits = limits;
        pending->Cancel();
        EXPECT_EQ(ErrorOf(Wait(pending)), "1/0/Canceled/0");
    }

    TEST_F(HttpConnect, CancelAfterTheAnswerChangesNothing) {
        NHttpTesting::TNginx nginx;
        TCountingCallback callback;
        NKiv::THandleRef handle = NKiv::ProtocolFactory()->Protocol("http")->ScheduleRequest(
            NKiv::TMessage(Addr(nginx.Port(), "fixed"), ""), &callback, nullptr);
        const auto answer = Wait(handle);
        EXPECT_EQ(ErrorOf(answer), "ok");
        handle->Cancel();
        EXPECT_EQ(callback.Answers.load(), 1);
    }

    // A resolved record of two addresses: the entry of `first` in the DNS
    // cache gets `second` linked behind it. The linked list is never freed on
    // its own (the cache frees the chain at exit).
    void LinkNextAddress(ui16 first, addrinfo* next) {
        const TDnsCacheEntry* entry = ResolveCached("127.0.0.1", first);
        const_cast<addrinfo*>(entry->Addr.Info())->ai_next = next;
    }

    void LinkSecondAddress(ui16 first, ui16 second) {
        // Reachable until exit, never destroyed.
        static TVector<TNetworkAddress*>* const kept = new TVector<TNetworkAddress*>;
        kept->push_back(new TNetworkAddress("127.0.0.1", second));
        LinkNextAddress(first, const_cast<addrinfo*>(kept->back()->Info()));
    }

    // An entry of an address family no connection can be made for. One block,
    // as freeaddrinfo frees each entry of the chain at exit.
    addrinfo* UnusableAddress() {
        struct TEntry {
            addrinfo Info;
            sockaddr_storage Addr;
        };
        auto* entry = static_cast<TEntry*>(calloc(1, sizeof(TEntry)));
        entry->Addr.ss_family = 255;
        entry->Info.ai_family = 255;
        entry->Info.ai_socktype = SOCK_STREAM;
        entry->Info.ai_addr = reinterpret_cast<sockaddr*>(&entry->Addr);
        entry->Info.ai_addrlen = sizeof(sockaddr_in);
        return &entry->Info;
    }

    TEST_F(HttpConnect, FailoverToTheNextAddress) {
        NHttpTesting::TNginx nginx;
        const ui16 refusedA = NKivTesting::KernelPort();
        const ui16 refusedB = NKivTesting::KernelPort();
        LinkSecondAddress(refusedA, nginx.Port());
        // No second attempt on a slow machine: it would go to the first address too.
        Http2Options.SymptomSlowConnect = OneSecond;
        const auto answer = Wait(NKiv::Request(NKiv::TMessage(Addr(refusedA, "fixed"), "")));
        EXPECT_EQ(ErrorOf(answer), "ok");
        EXPECT_EQ(answer->Data, "fixed body");

        const ui16 refusedC = NKivTesting::KernelPort();
        LinkSecondAddress(refusedC, refusedB);
        EXPECT_EQ(ErrorOf(Wait(NKiv::Request(NKiv::TMessage(Addr(refusedC), "")))),
                  "0/0/" + std::string(ErrorCodeText(ECONNREFUSED).c_str()) + "/" + std::to_string(ECONNREFUSED));
    }

    // The answers of a failover that cannot go on: the next connection is
    // refused by the manager, its connect cannot start, or a cancel has set
    // its flag (and not yet answered) when the next attempt has started.
    TEST_F(HttpConnect, FailoverAnswers) {
        Http2Options.SymptomSlowConnect = 10 * OneSecond;
        THttpConnManager& manager = *THttpConnManager::Instance();

        const ui16 refused = NKivTesting::KernelPort();
        LinkNextAddress(refused, UnusableAddress());
        const std::string notStarted = ErrorOf(Wait(NKiv::Request(NKiv::TMessage(Addr(refused), ""))));
        EXPECT_TRUE(notStarted.starts_with("0/0/")) << notStarted;
        EXPECT_NE(notStarted.find("endpoint can contain only"), std::string::npos) << notStarted;
        EXPECT_TRUE(notStarted.ends_with("/0")) << notStarted;

        // The first connect times out after the request has started, and
        // meanwhile the manager refuses new connections.
        TBlackHole hole;
        TBlackHole secondHole;
        LinkSecondAddress(hole.Port(), secondHole.Port());
        Http2Options.ConnectTimeout = 300000;
        NKiv::THandleRef handle = NKiv::Request(NKiv::TMessage(Addr(hole.Port()), ""));
        manager.SetRefusingForTests(true);
        const auto notCreated = Wait(handle);
        manager.SetRefusingForTests(false);
        EXPECT_EQ(ErrorOf(notCreated),
                  "0/0/" + std::string(ErrorCodeText(ETIMEDOUT).c_str()) + "/" + std::to_string(ETIMEDOUT));

        const ui16 refusedFirst = NKivTesting::KernelPort();
        LinkSecondAddress(refusedFirst, secondHole.Port());
        ClientTestHooks.FailoverStarted = [](THttpRequest& request) { request.Canceled = 1; };
        TCountingCallback callback;
        handle = NKiv::ProtocolFactory()->Protocol("http")->ScheduleRequest(NKiv::TMessage(Addr(refusedFirst), ""),
                                                                            &callback, nullptr);
        const auto canceled = Wait(handle);
        ClientTestHooks.FailoverStarted = nullptr;
        EXPECT_EQ(ErrorOf(canceled), "0/0/canceled/0");
        handle->Cancel();
        usleep(100000);
        EXPECT_EQ(callback.Answers.load(), 1);
    }

    // A cancelled direct write on a reused connection answers "request
    // canceled" and closes that connection.
    TEST_F(HttpConnect, CancelledDirectWriteOnAReusedConnection) {
        NHttpTesting::TNginx nginx;
        const NKiv::TMessage message(Addr(nginx.Port(), "conn"), "");
        const auto first = Wait(NKiv::Request(message));
        ASSERT_EQ(ErrorOf(first), "ok");
        THttpConnManager& manager = *THttpConnManager::Instance();
        const ui64 total = manager.TotalConn.load();
        ClientTestHooks.DirectWriteError = ECANCELED;
        const auto answer = Wait(NKiv::Request(message));
        ClientTestHooks.DirectWriteError = 0;
        EXPECT_EQ(ErrorOf(answer), "0/0/request canceled/0");
        for (int i = 0; i < 200 && manager.TotalConn.load() >= total; ++i) {
            usleep(10000);
        }
        EXPECT_LT(manager.TotalConn.load(), total);
        // The next request opens a new connection.
        const auto next = Wait(NKiv::Request(message));
        EXPECT_EQ(ErrorOf(next), "ok");
        EXPECT_NE(next->Data, first->Data);
    }

    // A keep-alive response that completes while the manager refuses (as it
    // does from the start of its destruction) closes its connection.
    TEST_F(HttpConnect, KeepAliveResponseWhileTheManagerRefuses) {
        NHttpTesting::TRawPeer peer(HTTP_RAW_PEER,
                                    R"([[["read"], ["sleep", 0.3], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nold"],
                                         ["read"]],
                                        [["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew"]]])");
        THttpConnManager& manager = *THttpConnManager::Instance();
        NKiv::THandleRef handle = NKiv::Request(NKiv::TMessage(Addr(peer.Port()), ""));
        manager.SetRefusingForTests(true);
        const auto answer = Wait(handle);
        manager.SetRefusingForTests(false);
        EXPECT_EQ(ErrorOf(answer), "ok");
        EXPECT_EQ(answer->Data, "old");
        // Not cached: the next request is the peer's second connection.
        EXPECT_EQ(Wait(NKiv::Request(NKiv::TMessage(Addr(peer.Port()), "")))->Data, "new");
    }

    // Every request is cancelled at a random moment from another thread: each
    // gets exactly one answer, the cancel's or the server's.
    TEST_F(HttpConnect, ExactlyOneAnswerUnderCancelRaces) {
#if defined(VESKLER_ADDRESS_SANITIZER) || defined(VESKLER_THREAD_SANITIZER)
        constexpr size_t Requests = 1000;
#else
        constexpr size_t Requests = 10000;
#endif
        constexpr size_t InFlight = 64;
        NHttpTesting::TNginx nginx;
        const NKiv::TMessage message(Addr(nginx.Port(), "fixed"), "");
        NKiv::IProtocol* http = NKiv::ProtocolFactory()->Protocol("http");
        TVector<TCountingCallback> callbacks(Requests);
        TVector<NKiv::THandleRef> handles(Requests);
        TVector<ui64> started(Requests);
        std::atomic<size_t> scheduled{0};
        std::atomic<size_t> cancelled{0};
        std::atomic<bool> stop{false};
        // Each cancel lands 0 to 300 microseconds after its request started:
        // before the connection, while it writes, while it reads, or after.
        std::thread canceller([&] {
            std::mt19937 random(7);
            for (size_t i = 0; i < Requests; ++i) {
                while (scheduled.load() <= i) {
                    if (stop.load()) {
                        return;
                    }
                    std::this_thread::yield();
                }
                const ui64 at = started[i] + random() % 300;
                while (NKiv::NowMicroSeconds() < at) {
                }
                handles[i]->Cancel();
                cancelled.store(i + 1);
            }
        });
        // Joined also when an assertion below ends the test early.
        struct TJoin {
            std::atomic<bool>& Stop;
            std::thread& Thread;
            ~TJoin() {
                Stop.store(true);
                if (Thread.joinable()) {
                    Thread.join();
                }
            }
        } join{stop, canceller};
        size_t answered = 0;
        size_t canceled = 0;
        for (size_t i = 0; i < Requests; ++i) {
            if (i >= InFlight) {
                const auto answer = Wait(handles[i - InFlight]);
                ASSERT_TRUE(answer) << i - InFlight;
                (answer->Error && answer->Error->Type == NKiv::TResponseError::Cancelled ? canceled : answered) += 1;
            }
            // The canceller stays close behind, so its moments stay random.
            while (cancelled.load() + 4 < i) {
                std::this_thread::yield();
            }
            started[i] = NKiv::NowMicroSeconds();
            handles[i] = http->ScheduleRequest(message, &callbacks[i], nullptr);
            scheduled.store(i + 1);
        }
        for (size_t i = Requests - InFlight; i < Requests; ++i) {
            const auto answer = Wait(handles[i]);
            ASSERT_TRUE(answer) << i;
            (answer->Error && answer->Error->Type == NKiv::TResponseError::Cancelled ? canceled : answered) += 1;
        }
        canceller.join();
        usleep(200000);
        for (size_t i = 0; i < Requests; ++i) {
            ASSERT_EQ(callbacks[i].Answers.load(), 1) << i;
        }
        EXPECT_EQ(answered + canceled, Requests);
        std::printf("%zu answered by the server, %zu cancelled first\n", answered, canceled);
    }
}  // namespace
