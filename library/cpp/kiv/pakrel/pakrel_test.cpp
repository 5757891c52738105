// The "pakrel" transport as users call it: Request and Wait against a server
// made with CreateRequester, cancels from both sides, stopping, the client
// bus's rules, and many threads scheduling and cancelling at once.

#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "library/cpp/dns/cache.h"
#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/location.h"
#include "library/cpp/kiv/pakrel/pakrel.h"
#include "library/cpp/pakrel/socket/testing/child.h"
#include "library/cpp/pakrel/v6/testing/raw_peer.h"
#include "library/cpp/pakrel/v6/transfer_budget.h"

using namespace NKiv;

namespace {
    constexpr ui64 Second = 1000000;

    // Answers every request with "re:" and its data, or hands it to `Hold`.
    class TEcho: public IOnRequest {
    public:
        std::function<bool(IRequestRef&)> Hold;  // true: the test keeps the request

        void OnRequest(IRequestRef request) override {
            if (Hold && Hold(request)) {
                return;
            }
            const TString text = "re:" + TString(request->Data());
            IRequest::TData reply(text.begin(), text.end());
            request->SendReply(reply);
        }
    };

    struct TServerOn {
        explicit TServerOn(IOnRequest* callback, TStringBuf where = "pakrel://*:0")
            : Server(ProtocolFactory()->Protocol("pakrel")->CreateRequester(callback, TParsedLocation(where)))
            , Port(NPakRel::ServerPort(*Server)) {}

        TString Addr(TStringBuf host = "127.0.0.1", TStringBuf service = "svc") const {
            return "pakrel://" + TString(host) + ":" + TString(std::to_string(Port).c_str()) + "/" + TString(service);
        }

        IRequesterRef Server;
        int Port;
    };

    // Every request is answered, if only with its failure.
    TResponseRef Answer(THandleRef handle) {
        TResponseRef answer;
        EXPECT_TRUE(handle->Wait(answer, NoDeadline));
        return answer;
    }

    // Polls until `done` holds, or fails with the answer of `handle` when the
    // request ends first. The transport ends every request (its transfers by
    // their deadlines, a silent peer after its pings), however slow the
    // machine: the wait has no bound of its own.
    ::testing::AssertionResult Eventually(const THandleRef& handle, const std::function<bool()>& done) {
        while (!done()) {
            if (handle->IsAnswered() && !done()) {
                const TResponseRef answer = Answer(handle);
                return ::testing::AssertionFailure() << "the request ended first: "
                                                     << (!answer         ? TString("no answer")
                                                         : answer->Error ? answer->Error->Text
                                                                         : "answered " + answer->Data);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ::testing::AssertionSuccess();
    }
}  // namespace

TEST(PakrelProtocol, IsFirstInTheFactoryAndHasNoOptions) {
    IProtocol* pakrel = ProtocolFactory()->Protocol("pakrel");
    EXPECT_EQ(pakrel, NPakRel::PakrelProtocol());
    EXPECT_EQ(pakrel->Scheme(), "pakrel");
    EXPECT_FALSE(pakrel->SetOption("ConnectTimeout", "1s"));
    EXPECT_FALSE(pakrel->SetOption("", ""));
    EXPECT_EQ(static_cast<int>(EProtocolOrder::Pakrel), 0);
}

TEST(PakrelProtocol, RequestAndAnswer) {
    TEcho echo;
    TServerOn server(&echo);
    ASSERT_GT(server.Port, 0);
    for (const TString& data : {TString("hi"), TString(), TString(1001, 'x'), TString(70000, 'y')}) {
        TResponseRef answer = Answer(Request(TMessage(server.Addr(), data)));
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->Error) << answer->Error->Text;
        EXPECT_EQ(answer->Data, "re:" + data);
    }
}

TEST(PakrelProtocol, ServerRequestFields) {
    std::mutex lock;
    TVector<TString> seen;
    TEcho echo;
    echo.Hold = [&](IRequestRef& r) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(TString(r->Scheme()) + " " + r->RemoteHost() + " " + TString(r->Service()) + " " +
                       TString(std::to_string(r->RequestId().size()).c_str()) + " " + TString(r->Data()));
        return false;
    };
    TServerOn server(&echo);
    ASSERT_TRUE(Answer(Request(TMessage(server.Addr("127.0.0.1", "a/b?c"), "v4"))));
    ASSERT_TRUE(Answer(Request(TMessage(server.Addr("[::1]", "x"), "v6"))));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(seen, (TVector<TString>{"pakrel 127.0.0.1 a/b?c 16 v4", "pakrel [0:0:0:0:0:0:0:1] x 16 v6"}));
}

TEST(PakrelProtocol, SecondReplyIsIgnoredAndErrorsAreNotSent) {
    TEcho echo;
    echo.Hold = [](IRequestRef& r) {
        IRequest::TData one{'1'}, two{'2'};
        if (r->Data() == "err") {
            r->SendError(500, "no");
            return true;  // and dropped unanswered
        }
        r->SendReply(one);
        r->SendReply(two);
        return false;
    };
    TServerOn server(&echo);
    TResponseRef answer = Answer(Request(TMessage(server.Addr(), "x")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Data, "1");

    // An error answer sends nothing: the client is still waiting.
    THandleRef waiting = Request(TMessage(server.Addr(), "err"));
    TResponseRef none;
    EXPECT_FALSE(waiting->Wait(none, DeadlineAfter(Second / 2)));
    waiting->Cancel();
    TResponseRef cancelled = Answer(waiting);
    ASSERT_TRUE(cancelled && cancelled->Error);
}

TEST(PakrelProtocol, ClientCancelReachesTheServerAndSilencesTheReply) {
    std::mutex lock;
    IRequestRef held;
    TEcho echo;
    echo.Hold = [&](IRequestRef& r) {
        std::lock_guard<std::mutex> g(lock);
        held = std::move(r);
        return true;
    };
    TServerOn server(&echo);
    THandleRef handle = Request(TMessage(server.Addr(), "c"));
    ASSERT_TRUE(Eventually(handle, [&] {
        std::lock_guard<std::mutex> g(lock);
        return held && handle->MessageSentCompletely();
    }));
    handle->Cancel();
    TResponseRef answer = Answer(handle);
    ASSERT_TRUE(answer && answer->Error);
    EXPECT_EQ(answer->Error->Type, TResponseError::Cancelled);
    EXPECT_EQ(answer->Error->Text, "request canceled: notify requested side");

    // The request has ended: what ends the wait for its cancel is the cancel's
    // own transfer, which reaches the server within its no-progress limit or
    // never (twice that, for a slow machine's passes).
    const double limit = 2 * NPakrel::NPrivate::THostBounds{}.MaxStall;
    const auto cancelled = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (held->Canceled()) {
                break;
            }
        }
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled).count();
        ASSERT_LT(waited, limit) << "the cancel did not reach the server";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> g(lock);
    IRequest::TData reply{'z'};
    held->SendReply(reply);
    EXPECT_EQ(reply.size(), 1u) << "a cancelled request is not answered";
}

TEST(PakrelProtocol, CancelDuringTransferAnswersBeforeAck) {
    // A port nobody listens on: the transfer stays open.
    TEcho echo;
    int deadPort = 0;
    {
        TServerOn gone(&echo);
        deadPort = gone.Port;
    }
    THandleRef handle = Request(TMessage("pakrel://127.0.0.1:" + TString(std::to_string(deadPort).c_str()) + "/x", "d"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(handle->MessageSentCompletely());
    handle->Cancel();
    TResponseRef answer = Answer(handle);
    ASSERT_TRUE(answer && answer->Error);
    EXPECT_EQ(answer->Error->Type, TResponseError::Failed);
    EXPECT_EQ(answer->Error->Text, "Canceled (before ack)");
}

TEST(PakrelProtocol, DroppingTheServerWaitsForARunningCallback) {
    std::atomic<bool> entered{false}, finished{false};
    TEcho echo;
    echo.Hold = [&](IRequestRef&) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        finished = true;
        return false;
    };
    auto server = std::make_unique<TServerOn>(&echo);
    THandleRef handle = Request(TMessage(server->Addr(), "slow"));
    ASSERT_TRUE(Eventually(handle, [&] { return entered.load(); }));
    server.reset();
    EXPECT_TRUE(finished.load());
    handle->Cancel();
    Answer(handle);
}

TEST(PakrelProtocol, BusyPortFailsAndDefaultPortIs80) {
    TEcho echo;
    TServerOn server(&echo);
    try {
        TServerOn second(&echo, "pakrel://*:" + TString(std::to_string(server.Port).c_str()));
        ADD_FAILURE() << "bound twice";
    } catch (const kexception& e) {
        EXPECT_NE(TString(e.what()).find("pakrel can't bind port=" + TString(std::to_string(server.Port).c_str())),
                  TString::npos);
    }
    EXPECT_EQ(TParsedLocation("pakrel://host/svc").GetPort(), 80);
}

// Runs only inside the child of BusThatCannotBeMadeIsMadeAgainByTheNextRequest:
// its descriptor table is full.
TEST(PakrelBusChild, OutOfDescriptors) {
    if (!getenv("PAKREL_BUS_CHILD")) {
        GTEST_SKIP() << "runs as a child process only";
    }
    TEcho echo;
    TServerOn server(&echo);
    ResolveCached("127.0.0.1", static_cast<ui16>(server.Port));  // the requests find it cached
    THandleRef handle;
    int failures = 0;
    {
        NPakrelTesting::TFullDescriptorTable table;
        // One slot more each time: four requesters take more than one, so
        // some attempts make a few and lose them again.
        for (size_t spare = 0; spare < 64 && !handle; ++spare) {
            ASSERT_TRUE(table.Free(spare ? 1 : 0));
            try {
                handle = Request(TMessage(server.Addr(), "after"));
            } catch (const kexception& e) {
                ++failures;
                EXPECT_STREQ(e.what(), "library/cpp/kiv/pakrel_udp_http:803: pakrel can't bind random port");
                EXPECT_EQ(NPakrelTesting::TFullDescriptorTable::FreeSlots(), spare)
                    << "a bus that failed kept descriptors";
            }
        }
    }
    EXPECT_GE(failures, 3);
    ASSERT_TRUE(handle);
    TResponseRef answer = Answer(handle);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->Error) << answer->Error->Text;
    EXPECT_EQ(answer->Data, "re:after");
}

TEST(PakrelBus, BusThatCannotBeMadeIsMadeAgainByTheNextRequest) {
    const NPakrelTesting::TChildRun run =
        NPakrelTesting::RunTestInChild("PakrelBusChild.OutOfDescriptors", {"PAKREL_BUS_CHILD=1"});
    EXPECT_TRUE(run.Passed) << run.Output;
}

TEST(PakrelBus, SlotsByHostIdAndIPv6First) {
    const size_t slots[] = {0, 1, 2, 3, 0};
    for (ui64 id = 0; id < 5; ++id) {
        EXPECT_EQ(NPakRel::NPrivate::SlotOf(id), slots[id]);
    }

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(7);
    v4.sin_addr.s_addr = htonl(0x7f000001);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(8);
    v6.sin6_addr.s6_addr[15] = 1;
    addrinfo second{};
    second.ai_family = AF_INET6;
    second.ai_addr = reinterpret_cast<sockaddr*>(&v6);
    addrinfo first{};
    first.ai_family = AF_INET;
    first.ai_addr = reinterpret_cast<sockaddr*>(&v4);
    first.ai_next = &second;
    NPakrel::TUdpAddress picked;
    ASSERT_TRUE(NPakRel::NPrivate::PickAddress(&first, &picked));
    EXPECT_EQ(NPakrel::FormatUdpAddress(picked), "[0:0:0:0:0:0:0:1]:8");
    first.ai_next = nullptr;
    ASSERT_TRUE(NPakRel::NPrivate::PickAddress(&first, &picked));
    EXPECT_EQ(NPakrel::FormatUdpAddress(picked), "127.0.0.1:7");
    first.ai_family = AF_UNIX;
    EXPECT_FALSE(NPakRel::NPrivate::PickAddress(&first, &picked));
}

TEST(PakrelBus, RecentAckCountsAsSentAtOnce) {
    // A peer that never answers: no ack can arrive, so whether a request counts
    // as sent depends on the ack table alone.
    NPakrelTesting::TRawPeer silent;
    const TString silentAddr = "pakrel://127.0.0.1:" + TString(std::to_string(silent.Port()).c_str()) + "/svc";
    const ui64 silentHost = ResolveCached("127.0.0.1", static_cast<ui16>(silent.Port()))->Id;

    NPakRel::NPrivate::SetLastAckTime(silentHost, NowMicroSeconds() - 10 * Second);
    THandleRef recent = Request(TMessage(silentAddr, "a"));
    EXPECT_TRUE(recent->MessageSentCompletely());
    NPakRel::NPrivate::SetLastAckTime(silentHost, NowMicroSeconds() - 31 * Second);
    THandleRef stale = Request(TMessage(silentAddr, "b"));
    EXPECT_FALSE(stale->MessageSentCompletely());

    // A peer that answers: its ack marks a stale request sent and the table
    // recent. The server holds the request until the ack is in: an answer that
    // reaches the requester in the same pass as the ack goes first, and the
    // request, finished, has no ack left to report.
    std::mutex lock;
    IRequestRef held;
    TEcho echo;
    echo.Hold = [&](IRequestRef& r) {
        std::lock_guard<std::mutex> g(lock);
        held = std::move(r);
        return true;
    };
    TServerOn server(&echo);
    const ui64 host = ResolveCached("127.0.0.1", static_cast<ui16>(server.Port))->Id;
    NPakRel::NPrivate::SetLastAckTime(host, NowMicroSeconds() - 31 * Second);
    const ui64 requested = NowMicroSeconds();
    THandleRef acked = Request(TMessage(server.Addr(), "c"));
    ASSERT_TRUE(Eventually(acked, [&] { return acked->MessageSentCompletely(); }));
    EXPECT_GE(NPakRel::NPrivate::LastAckTime(host), requested);
    ASSERT_TRUE(Eventually(acked, [&] {
        std::lock_guard<std::mutex> g(lock);
        return held != nullptr;
    }));
    {
        std::lock_guard<std::mutex> g(lock);
        IRequest::TData reply{'o', 'k'};
        held->SendReply(reply);
    }
    TResponseRef answer = Answer(acked);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Data, "ok");

    EXPECT_FALSE(stale->MessageSentCompletely());
    for (THandleRef h : {recent, stale}) {
        h->Cancel();
        Answer(h);
    }
}
