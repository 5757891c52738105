// Connect attempts, cancels and the single answer under races.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "library/cpp/dns/cache.h"
#include "library/cpp/http/misc/error_code.h"
#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/http/conn_manager.h"
#include "library/cpp/kiv/http/options.h"
#include "library/cpp/kiv/http/testing/peers.h"
#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/testing/sockets.h"
#include "util/system/sanitizers.h"

namespace {
    using namespace NKiv::NHttp;

    constexpr ui64 Second = 1000000;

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
        handle->Wait(answer, NKiv::DeadlineAfter(20 * Second));
        return answer;
    }

    TEST_F(HttpConnect, ConnectTimesOut) {
        TBlackHole hole;
        Http2Options.ConnectTimeout = 300000;
        Http2Options.SymptomSlowConnect = Second;
        const auto answer = Wait(NKiv::Request(NKiv::TMessage(Addr(hole.Port()), "")));
        EXPECT_EQ(ErrorOf(answer),
                  "0/0/" + std::string(ErrorCodeText(ETIMEDOUT).c_str()) + "/" + std::to_string(ETIMEDOUT));
    }

    // The primary attempt hangs; once the queue has room the second attempt
    // connects first and carries the request; the primary is closed.
    TEST_F(HttpConnect, SlowConnectSecondAttemptCarriesTheRequest) {
        TBlackHole hole;
        Http2Options.ConnectTimeout = 3 * Second;
        Http2Options.SymptomSlowConnect = 200000;
        std::atomic<int> requests{0};
        std::thread server([&] {
            // Make room before the second attempt starts.
            usleep(50000);
            TSocketHandle filler(accept(hole.Listener(), nullptr, nullptr));
            const ui64 until = NKiv::DeadlineAfter(2 * Second);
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
        Http2Options.ConnectTimeout = 5 * Second;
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
        Http2Options.ConnectTimeout = 5 * Second;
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
    void LinkSecondAddress(ui16 first, ui16 second) {
        const TDnsCacheEntry* entry = ResolveCached("127.0.0.1", first);
        // Reachable until exit, never destroyed.
        static TVector<TNetworkAddress*>* const kept = new TVector<TNetworkAddress*>;
        kept->push_back(new TNetworkAddress("127.0.0.1", second));
        const_cast<addrinfo*>(entry->Addr.Info())->ai_next = const_cast<addrinfo*>(kept->back()->Info());
    }

    TEST_F(HttpConnect, FailoverToTheNextAddress) {
        NHttpTesting::TNginx nginx;
        const ui16 refusedA = NKivTesting::KernelPort();
        const ui16 refusedB = NKivTesting::KernelPort();
        LinkSecondAddress(refusedA, nginx.Port());
        // No second attempt on a slow machine: it would go to the first address too.
        Http2Options.SymptomSlowConnect = Second;
        const auto answer = Wait(NKiv::Request(NKiv::TMessage(Addr(refusedA, "fixed"), "")));
        EXPECT_EQ(ErrorOf(answer), "ok");
        EXPECT_EQ(answer->Data, "fixed body");

        const ui16 refusedC = NKivTesting::KernelPort();
        LinkSecondAddress(refusedC, refusedB);
        EXPECT_EQ(ErrorOf(Wait(NKiv::Request(NKiv::TMessage(Addr(refusedC), "")))),
                  "0/0/" + std::string(ErrorCodeText(ECONNREFUSED).c_str()) + "/" + std::to_string(ECONNREFUSED));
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
        // Each cancel lands 0 to 300 microseconds after its request started:
        // before the connection, while it writes, while it reads, or after.
        std::thread canceller([&] {
            std::mt19937 random(7);
            for (size_t i = 0; i < Requests; ++i) {
                while (scheduled.load() <= i) {
                    std::this_thread::yield();
                }
                const ui64 at = started[i] + random() % 300;
                while (NKiv::NowMicroSeconds() < at) {
                }
                handles[i]->Cancel();
                cancelled.store(i + 1);
            }
        });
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
