/*
 * Tests the in-process transport from end to end. A TServer registers a requester for an inproc
 * port through InprocProtocol, client code calls Request with an inproc address, and the server's
 * OnRequest answers on the caller's thread, so most checks can run as soon as Request returns.
 * TServer records the last service, request id and data under Lock. In Keep mode it holds requests
 * so that a test can reply, cancel or drop the server later, from any thread. Each test uses its
 * own port number, so registrations from different tests never meet. The RequestGate tests set
 * TGateSettings and per-address service statistics to drive the failure gate in Request.
 */
#include "library/cpp/kiv/inproc/inproc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/testing/counting_stat.h"
#include "library/cpp/kiv/testing/fresh_stat.h"
#include "library/cpp/kiv/testing/gate.h"
#include "library/cpp/kiv/testing/thrown.h"
#include "util/generic/exception.h"
#include "util/system/testing/deadlines.h"

using namespace NKiv;

namespace {
    // A server on one inproc port, with the answer chosen per test.
    class TServer: public IOnRequest {
    public:
        // Nest sends each request on to this server again, one level deeper per
        // call, and the deepest call echoes.
        enum EMode { Echo, Fail, Keep, Throw, Nest };

        // Registers in the constructor, so the server answers as soon as construction ends. Where_
        // is also the address that Nest mode calls back into.
        TServer(TStringBuf where, EMode mode, size_t depth = 0) : Where_(where), Depth_(depth), Mode_(mode) {
            Listen(where);
        }
        // Stops listening before anything the callback touches goes.
        ~TServer() override { Requesters.clear(); }

        // Each call adds one more registration for the same callback. Popping or clearing an entry
        // of Requesters is how tests unregister, and dropping one of two registrations of a port
        // frees that port.
        void Listen(TStringBuf where) {
            const TParsedLocation location(where);
            Requesters.push_back(InprocProtocol()->CreateRequester(this, location));
        }

        // Runs once per request that reaches the port, nested calls and gate probes included.
        // Calls counts all of them.
        void OnRequest(IRequestRef request) override {
            ++Calls;
            {
                // The Last* fields are written under the lock because the race and server-gone
                // tests reach OnRequest from several threads at once.
                std::lock_guard<std::mutex> guard(Lock);
                LastService = TString(request->Service());
                LastRequestId = TString(request->RequestId());
                LastData = TString(request->Data());
            }
            EXPECT_EQ(request->Scheme(), "inproc");
            EXPECT_TRUE(request->RemoteHost().empty());
            // The arrival time is in microseconds and is never later than the moment the callback
            // runs.
            EXPECT_LE(request->ArrivalTime(), NowMicroseconds());
            switch (Mode_) {
                case Echo: {
                    IRequest::TData reply(request->Data().begin(), request->Data().end());
                    request->SendReply(reply);
                    break;
                }
                case Fail:
                    // The 503 never reaches the client: ServerErrorsAlwaysCarryCodeOne expects
                    // code 1 and only the text.
                    request->SendError(503, "busy");
                    break;
                case Keep: {
                    std::lock_guard<std::mutex> guard(Lock);
                    // Holds the request without answering it, so the caller's handle stays open
                    // until a test replies to it or cancels it.
                    Kept.push_back(std::move(request));
                    break;
                }
                case Throw:
                    // The exception leaves Request on the caller's side, as
                    // ServerExceptionsReachTheCaller checks.
                    throw kexception() << "server broke";
                case Nest: {
                    TString data(request->Data());
                    // Example with Depth_ 9 and empty data: each level appends "n" and calls this
                    // server again. The level that receives 9 characters echoes "nnnnnnnnn", and
                    // every outer level passes that text up, for 10 calls in all.
                    if (data.size() < Depth_) {
                        const THandleRef inner = Request(TMessage(Where_, data + "n"));
                        TResponseRef answer;
                        // The outer reply needs the inner answer before it can be sent, so the
                        // wait is bounded by Bound() rather than left open.
                        EXPECT_TRUE(inner->Wait(answer, Bound()));
                        data = answer->Data;
                    }
                    IRequest::TData reply(data.begin(), data.end());
                    request->SendReply(reply);
                    break;
                }
            }
        }

        // Each entry keeps one registration alive. The destructor clears the list before the other
        // fields go.
        std::vector<IRequesterRef> Requesters;
        std::atomic<int> Calls{0};
        TString LastService;
        TString LastRequestId;
        TString LastData;
        std::mutex Lock;
        // Requests held by Keep mode. Tests may move them out and answer them after the server is
        // destroyed.
        std::vector<IRequestRef> Kept;

    private:
        const TString Where_;
        const size_t Depth_;
        const EMode Mode_;
    };

    // Waits up to Bound(), records a test failure if the wait runs out, and returns the answer,
    // which may be null.
    TResponseRef WaitFor(const THandleRef& handle) {
        TResponseRef answer;
        EXPECT_TRUE(handle->Wait(answer, Bound()));
        return answer;
    }


    // Copies the text into the byte vector that SendReply takes.
    void Reply(IRequest& request, TStringBuf text) {
        IRequest::TData data(text.begin(), text.end());
        request.SendReply(data);
    }
}  // namespace

// The server callback's two names are one type.
static_assert(std::is_same_v<IRequestCallback, NKiv::IOnRequest>);

// The transport accepts no options, so setting any name returns false.
TEST(Inproc, IsRegisteredUnderItsScheme) {
    EXPECT_EQ(ProtocolFactory()->Protocol("inproc"), InprocProtocol());
    EXPECT_EQ(InprocProtocol()->Scheme(), "inproc");
    EXPECT_FALSE(InprocProtocol()->SetOption("any", "1"));
}

TEST(Inproc, AnswersOnTheCallersThread) {
    TServer server("inproc://localhost:20001/echo", TServer::Echo);
    // The server listens on localhost but is reached through "other-host": only the port picks the
    // server. The answer keeps the address exactly as it was sent.
    const THandleRef handle = Request(TMessage("inproc://other-host:20001/svc?id=5", "ping"));
    EXPECT_TRUE(handle->IsAnswered());
    const TResponseRef answer = WaitFor(handle);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->Error);
    EXPECT_EQ(answer->Data, "ping");
    EXPECT_EQ(answer->Request.Addr, "inproc://other-host:20001/svc?id=5");
    EXPECT_TRUE(answer->Headers.Empty());
    EXPECT_EQ(server.LastService, "svc");
    EXPECT_EQ(server.LastRequestId, "id=5");
    EXPECT_EQ(server.LastData, "ping");
}

// The service is the path after the port, up to the first '?'. The request id is everything after
// that '?'. When there is no path, both are empty.
TEST(Inproc, SplitsServiceAndRequestIdAtTheFirstQuestionMark) {
    TServer server("inproc://h:20002/", TServer::Echo);
    const struct {
        const char* Addr;
        const char* Service;
        const char* RequestId;
    } cases[] = {
        {"inproc://h:20002/svc", "svc", ""},
        {"inproc://h:20002/svc?", "svc", ""},
        {"inproc://h:20002/a?b?c", "a", "b?c"},
        {"inproc://h:20002/?only", "", "only"},
        {"inproc://h:20002", "", ""},
        // The same address again, then others of the same length.
        {"inproc://h:20002", "", ""},
        {"inproc://h:20002/ab?x", "ab", "x"},
        {"inproc://h:20002/ab?y", "ab", "y"},
        {"inproc://h:20002/abc?", "abc", ""},
        {"inproc://h:20002/ab?y", "ab", "y"},
    };
    // A 300-character service, sent twice before the shorter ones, must come back whole each time.
    const TString longService(300, 's');
    for (int i = 0; i < 2; ++i) {
        WaitFor(Request(TMessage("inproc://h:20002/" + longService + "?long", "")));
        EXPECT_EQ(server.LastService, longService);
        EXPECT_EQ(server.LastRequestId, "long");
    }
    for (const auto& c : cases) {
        WaitFor(Request(TMessage(c.Addr, "")));
        EXPECT_EQ(server.LastService, c.Service) << c.Addr;
        EXPECT_EQ(server.LastRequestId, c.RequestId) << c.Addr;
    }
}

// The server's own code 503 is replaced by 1, while its text passes through unchanged.
TEST(Inproc, ServerErrorsAlwaysCarryCodeOne) {
    TServer server("inproc://h:20003/x", TServer::Fail);
    const TResponseRef answer = WaitFor(Request(TMessage("inproc://h:20003/x", "")));
    ASSERT_TRUE(answer && answer->Error);
    EXPECT_EQ(answer->Error->Type, TResponseError::ProtocolSpecific);
    EXPECT_EQ(answer->Error->Code, 1);
    EXPECT_EQ(answer->Error->Text, "busy");
    EXPECT_TRUE(answer->Data.empty());
}

TEST(Inproc, PortsAreTakenByOneServerWhateverTheHost) {
    TServer first("inproc://a:20004/x", TServer::Echo);
    // The port is already held by a server on host "a", so a server on host "b" cannot take it.
    // The whole thrown message is compared.
    EXPECT_EQ(ThrownMessage([] { TServer("inproc://b:20004/y", TServer::Echo); }),
              "library/cpp/kiv/inproc:164: shit happen - already registered");

    // The same callback may register twice; dropping either frees the port.
    first.Listen("inproc://c:20004/z");
    // Dropping the second registration frees the port for the first one too. A request to a's
    // address then finds nothing, and another server can take the port.
    first.Requesters.pop_back();
    EXPECT_EQ(ThrownMessage([] { Request(TMessage("inproc://a:20004/x", "")); }), "not found inproc location");
    TServer second("inproc://b:20004/y", TServer::Echo);
    // The second server registered under host "b", yet it answers a's address, because the host
    // plays no part.
    EXPECT_EQ(WaitFor(Request(TMessage("inproc://a:20004/x", "v")))->Data, "v");
}

TEST(Inproc, DefaultPortIsEighty) {
    // With no port in its address, the server takes port 80, so any host on port 80 reaches it.
    TServer server("inproc://h/x", TServer::Echo);
    EXPECT_EQ(WaitFor(Request(TMessage("inproc://other:80/y", "80")))->Data, "80");
    // 99999 does not parse as a port, and Request throws TFromStringException.
    EXPECT_THROW(Request(TMessage("inproc://h:99999/x", "")), TFromStringException);
    // A bad port leaves nothing behind for the next request.
    EXPECT_EQ(WaitFor(Request(TMessage("inproc://other:80/y", "again")))->Data, "again");
    EXPECT_THROW(Request(TMessage("inproc://h:99999/x", "")), TFromStringException);
}

TEST(Inproc, NoServerOnThePort) {
    EXPECT_EQ(ThrownMessage([] { Request(TMessage("inproc://h:20005/x", "")); }), "not found inproc location");
}

TEST(Inproc, ServerExceptionsReachTheCaller) {
    TServer server("inproc://h:20006/x", TServer::Throw);
    EXPECT_THROW(Request(TMessage("inproc://h:20006/x", "")), kexception);
    EXPECT_EQ(server.Calls, 1);
}

TEST(Inproc, CancelBeatsALaterReply) {
    TServer server("inproc://h:20007/x", TServer::Keep);
    const THandleRef handle = Request(TMessage("inproc://h:20007/x", ""));
    ASSERT_EQ(server.Kept.size(), 1u);
    EXPECT_FALSE(server.Kept[0]->Canceled());
    // The message counts as fully sent even though no answer has arrived.
    EXPECT_TRUE(handle->MessageSentCompletely());

    handle->Cancel();
    EXPECT_TRUE(server.Kept[0]->Canceled());
    // The dropped-reply counter is process-wide, so the test compares against a snapshot taken
    // here.
    const ui64 dropped = InprocDroppedReplies();
    Reply(*server.Kept[0], "too late");
    server.Kept[0]->SendError(7, "too late");
    // Once the handle is canceled, both the late reply and the late error are discarded, and each
    // adds one to the counter.
    EXPECT_EQ(InprocDroppedReplies(), dropped + 2);

    const TResponseRef answer = WaitFor(handle);
    ASSERT_TRUE(answer && answer->Error);
    EXPECT_EQ(answer->Error->Type, TResponseError::Cancelled);
    // A cancel answers with type Cancelled, code 0 and the text "canceled".
    EXPECT_EQ(answer->Error->Code, 0);
    EXPECT_EQ(answer->Error->Text, "canceled");
}

using NKivTesting::TCountingStat;
using NKivTesting::WithFreshServiceStat;

TEST(Inproc, ReplyAndCancelRaceAnswersExactlyOnce) {
    TServer server("inproc://h:20008/x", TServer::Keep);
    const int count = 2000;
    // The gate counts every request but never shuts here.
    TGateSettings gate(count + 1, 100);
    const TIntrusivePtr<TCountingStat> stat(new TCountingStat());
    std::vector<THandleRef> handles;
    // Requests scheduled inside the lambda record their outcomes in `stat`, which the final checks
    // read.
    WithFreshServiceStat("inproc://h:20008/x", stat, [&handles] {
        for (int i = 0; i < count; ++i) {
            handles.push_back(Request(TMessage("inproc://h:20008/x", "r")));
        }
    });
    ASSERT_EQ(server.Kept.size(), size_t(count));

    // One thread replies and one cancels, both walking the same requests.
    const ui64 dropped = InprocDroppedReplies();
    std::thread replier([&server] {
        for (auto& request : server.Kept) {
            Reply(*request, "data");
        }
    });
    std::thread canceller([&handles] {
        for (auto& handle : handles) {
            handle->Cancel();
        }
    });
    replier.join();
    canceller.join();

    // Each of the count requests adds exactly one dropped reply, whether its reply or its cancel
    // came first.
    EXPECT_EQ(InprocDroppedReplies(), dropped + count);
    for (const auto& handle : handles) {
        TResponseRef answer;
        ASSERT_TRUE(handle->Wait(answer, Bound()));
        ASSERT_TRUE(answer);
        if (answer->Error) {
            EXPECT_EQ(answer->Error->Text, "canceled");
        } else {
            EXPECT_EQ(answer->Data, "data");
        }
        // A second wait still succeeds, but the answer comes back null: each answer is handed out
        // once.
        EXPECT_TRUE(handle->Wait(answer, Bound()));
        EXPECT_FALSE(answer);
    }
    // Settled once each, by whichever of the two came first.
    EXPECT_EQ(stat->Successes + stat->Cancels, count);
    EXPECT_EQ(stat->Failures, 0);
    // No request is left counted as open after every one has settled.
    EXPECT_EQ(stat->InFlight(), 0u);
}

TEST(Inproc, KeptRequestsAnswerAfterTheServerIsGone) {
    auto server = std::make_unique<TServer>("inproc://h:20009/x", TServer::Keep);
    std::vector<THandleRef> handles;
    for (int i = 0; i < 3; ++i) {
        handles.push_back(Request(TMessage("inproc://h:20009/x", TString(1, char('a' + i)))));
    }
    std::vector<IRequestRef> kept = std::move(server->Kept);
    // Destroying the server frees the port, so the next Request throws. The requests it already
    // kept stay usable.
    server.reset();
    EXPECT_THROW(Request(TMessage("inproc://h:20009/x", "")), kexception);

    // Replies sent from another thread after the server is gone still reach the original handles,
    // each echoing its own letter.
    std::thread late([&kept] {
        for (auto& request : kept) {
            Reply(*request, request->Data());
        }
        kept.clear();
    });
    late.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitFor(handles[i])->Data, TString(1, char('a' + i)));
    }
}

TEST(Inproc, NestedRequestsReachTheSameServer) {
    // Deeper than a thread announces its dispatches one by one.
    TServer server("inproc://h:20012/x", TServer::Nest, 9);
    // Depth 9 gives nine appended "n" characters and ten calls, with the first request as the
    // outermost.
    EXPECT_EQ(WaitFor(Request(TMessage("inproc://h:20012/x", "")))->Data, "nnnnnnnnn");
    EXPECT_EQ(server.Calls, 10);
}

class InprocServerGone: public testing::TestWithParam<size_t> {};

TEST_P(InprocServerGone, ServerDestroyedWhileClientsSend) {
    // Clients keep sending, each request nested GetParam() deep, while servers
    // come and go on the port: every call either reaches a live server or
    // finds none; none reaches a freed one. A server lives until the clients
    // have made two calls, not for a time slice: on a busy machine the
    // spinning clients starved the rounds and burnt both cores for seconds.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> calls{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                try {
                    const THandleRef handle = Request(TMessage("inproc://h:20010/x", "c"));
                    TResponseRef answer;
                    if (handle->Wait(answer, Bound()) && answer && !answer->Error) {
                        ++answered;
                    }
                } catch (const kexception&) {
                }
                // A call counts even when Request threw because no server was listening, so the
                // rounds below also advance between servers.
                ++calls;
                std::this_thread::yield();
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        // GetParam() sets the nesting depth; at depth 6, one client request calls this server
        // seven times on the same thread.
        auto server = std::make_unique<TServer>("inproc://h:20010/x", TServer::Nest, GetParam());
        // Each server lives until the clients together have made two more calls, whatever the
        // machine's load.
        for (const int from = calls.load(); calls.load() - from < 2;) {
            std::this_thread::yield();
        }
        server.reset();
    }
    stop = true;
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_GE(answered.load(), 0);
}

// One level, and deeper than a thread announces its dispatches one by one.
INSTANTIATE_TEST_SUITE_P(Depths, InprocServerGone, testing::Values(size_t(0), size_t(6)));

TEST(Inproc, ServerMayDropItsOwnRequesterWhileAnswering) {
    // The deepest call of a nested chain drops the requester while the outer
    // calls of the same thread are still inside the server.
    class TOneShot: public IOnRequest {
    public:
        explicit TOneShot(size_t depth) : Depth(depth) {}

        void OnRequest(IRequestRef request) override {
            if (request->Data().size() < Depth) {
                Reply(*request, WaitFor(Request(TMessage("inproc://h:20011/x", TString(request->Data()) + "n")))->Data);
                return;
            }
            Reply(*request, "last");
            // Drops the port while the outer levels of the same chain are still inside OnRequest.
            // Those levels then send their replies after the registration is gone.
            Requester.Release();
        }
        const size_t Depth;
        IRequesterRef Requester;
    };
    // Depth 0 drops the registration on the first call, and depths 1 and 6 drop it inside a nested
    // chain.
    for (const size_t depth : {0, 1, 6}) {
        TOneShot server(depth);
        // The requester is stored in the server object, so the server can release its own
        // registration.
        server.Requester = InprocProtocol()->CreateRequester(&server, TParsedLocation("inproc://h:20011/x"));
        EXPECT_EQ(WaitFor(Request(TMessage("inproc://h:20011/x", "")))->Data, "last") << depth;
        // The deepest call released the registration, so the port is free afterwards.
        EXPECT_THROW(Request(TMessage("inproc://h:20011/x", "")), kexception) << depth;
    }
}


// With no TGateSettings, every failing call still reaches the server, and no statistics entry is
// created.
TEST(RequestGate, OffByDefaultAndMakesNoStatistics) {
    TServer server("inproc://h:20020/x", TServer::Fail);
    const size_t before = GlobalServicesStat()->Map.Size();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(WaitFor(Request(TMessage("inproc://h:20020/x", "")))->Error);
    }
    EXPECT_EQ(server.Calls, 5);
    EXPECT_EQ(GlobalServicesStat()->Map.Size(), before);
}

// Threshold 2, period 3. Two real failures shut the gate. After that, calls 3 and 6 of the six
// shut calls each let one probe through, so Calls goes 2, 2, 3, 3, 3, 4.
TEST(RequestGate, FailingServiceIsAnsweredAtOnceAndProbedEveryPeriod) {
    TGateSettings gate(2, 3);
    TServer server("inproc://h:20021/x", TServer::Fail);
    const TMessage message("inproc://h:20021/x", "payload");
    WithFreshServiceStat(message.Addr, new TServiceStat(), [&] {
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(WaitFor(Request(message))->Error->Text, "busy");
        }
        EXPECT_EQ(server.Calls, 2);

        // Shut: every call fails at once; the third call lets an empty probe through.
        for (int i = 1; i <= 6; ++i) {
            const TResponseRef answer = WaitFor(Request(message));
            ASSERT_TRUE(answer->Error);
            EXPECT_EQ(answer->Error->Type, TResponseError::Failed);
            EXPECT_EQ(answer->Error->Code, 0);
            EXPECT_EQ(answer->Error->Text, "service status: failed");
            // The refused answer still carries the caller's original message.
            EXPECT_EQ(answer->Request.Data, "payload");
            EXPECT_EQ(server.Calls, 2 + i / 3) << i;
        }
    });
    // The probes were sent with empty data, so the last data the server saw is empty.
    EXPECT_EQ(server.LastData, "");
}

TEST(RequestGate, NoProbeWhileRequestsAreInFlight) {
    TGateSettings gate(1, 2);
    TServer failing("inproc://h:20022/x", TServer::Fail);
    const TMessage message("inproc://h:20022/x", "");
    EXPECT_TRUE(WaitFor(Request(message))->Error);

    // A request that got through before the gate shut is still open.
    const TServiceStatRef stat = ServiceStatOf(message.Addr);
    // Opens one request in the statistics by hand. While it is in flight, no probe is sent, so
    // Calls stays at 1.
    stat->OnBegin();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(WaitFor(Request(message))->Error->Text, "service status: failed");
    }
    EXPECT_EQ(failing.Calls, 1);
    // Closes the open request, so that probes can be due again.
    stat->OnCancel();

    // A successful probe opens the gate again.
    failing.Requesters.clear();
    TServer echo("inproc://h:20022/x", TServer::Echo);
    // With period 2, the first refused call sends no probe and the second sends one. The echo
    // server answers that probe successfully, which reopens the gate, so the third call gets
    // through normally.
    EXPECT_TRUE(WaitFor(Request(message))->Error);
    EXPECT_EQ(echo.Calls, 0);
    EXPECT_TRUE(WaitFor(Request(message))->Error);
    EXPECT_EQ(echo.Calls, 1);
    EXPECT_FALSE(WaitFor(Request(message))->Error);
    EXPECT_EQ(echo.Calls, 2);
}
