/*
 * Tests the tcp2 transport end to end. Client bytes are checked against a Python peer acting as
 * server, and server bytes against the peer acting as client. In-process runs with TTestServer
 * cover errors, cancels, closed peers, back-pressure, load and racing replies. Options change
 * through TOptionGuard, which restores each default so later tests see the usual values. Nearly
 * every wait is bounded at 20 or 30 seconds, so a hang fails a test instead of stalling the run.
 */
#include "library/cpp/kiv/tcp2/tcp2.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/tcp2/message.h"
#include "library/cpp/kiv/testing/sockets.h"
#include "util/generic/exception.h"
#include "util/system/sanitizers.h"
#include "util/system/testing/program_path.h"

using namespace NKiv;

namespace {
    // Deadlines and duration options are in microseconds, so one second is 1,000,000.
    constexpr ui64 Second = 1000000;

#if defined(VESKLER_ADDRESS_SANITIZER)
    // Address sanitizer slows every request, so the load test sends a tenth as many under it.
    constexpr int LoadRequests = 1000;
#else
    constexpr int LoadRequests = 10000;
#endif

    // An ASSERT here returns only from this helper, but the failure is still recorded for the
    // test.
    void SetOption(const char* name, const char* value) {
        ASSERT_TRUE(NKivTcp2::Tcp2Protocol()->SetOption(name, value)) << name;
    }

    // Puts an option back to its default when the test ends.
    class TOptionGuard {
    public:
        // The restore value must be the option's default, since the guard does not read the
        // current one.
        TOptionGuard(const char* name, const char* value, const char* restore) : Name_(name), Restore_(restore) {
            SetOption(name, value);
        }
        ~TOptionGuard() { SetOption(Name_, Restore_); }

    private:
        const char* Name_;
        const char* Restore_;
    };

    // `keep` gives the caller the handle to cancel or inspect. A lost answer fails the expectation
    // and returns a null answer after 20 s.
    TResponseRef Ask(const TString& addr, const TString& data, THandleRef* keep = nullptr) {
        THandleRef handle = NKiv::Request(TMessage(addr, data));
        if (keep) {
            *keep = handle;
        }
        TResponseRef answer;
        EXPECT_TRUE(handle->Wait(answer, DeadlineAfter(20 * Second)));
        return answer;
    }

    std::string DataOf(const TResponseRef& answer) {
        // A missing answer or an error becomes bracketed text that cannot equal any expected data.
        if (!answer) {
            return "(no answer)";
        }
        if (answer->Error) {
            return "(error " + std::string(answer->Error->Text) + ")";
        }
        return std::string(answer->Data);
    }

    // The Python peer, run with `args`; its standard output is read line by line.
    class TPeer {
    public:
        explicit TPeer(const std::string& args) {
            // exec replaces the shell, so pclose waits for Python itself and gets its exit status.
            const std::string command = "exec /usr/bin/python3 " + ProgramRelativePath(TCP2_PEER) + " " + args;
            Pipe_ = popen(command.c_str(), "r");
        }
        ~TPeer() {
            if (Pipe_) {
                Close();
            }
        }

        std::string Line() {
            char buf[256];
            // An empty string means end of output; a line longer than 255 bytes comes back in
            // pieces.
            if (!fgets(buf, sizeof(buf), Pipe_)) {
                return std::string();
            }
            std::string line(buf);
            while (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            return line;
        }

        // The rest of the output; the exit status.
        int Close(std::vector<std::string>* rest = nullptr) {
            // Reading stops at end of output or at the first empty line.
            for (std::string line = Line(); !line.empty(); line = Line()) {
                if (rest) {
                    rest->push_back(line);
                }
            }
            const int status = pclose(Pipe_);
            Pipe_ = nullptr;
            // A peer killed by a signal gives -1, never a valid exit code.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }

    private:
        FILE* Pipe_ = nullptr;
    };

    // A server on a free port; another is tried when the port was taken meanwhile.
    IRequesterRef StartServer(IOnRequest* callback, ui16& port) {
        // Any error other than EADDRINUSE throws at once. The twelfth EADDRINUSE, with attempt at
        // 11, is rethrown too.
        for (int attempt = 0;; ++attempt) {
            port = NKivTesting::KernelPort();
            const TString addr = TString("tcp2://*:") + std::to_string(port).c_str();
            try {
                return NKivTcp2::Tcp2Protocol()->CreateRequester(callback, TParsedLocation(addr));
            } catch (const TSystemError& e) {
                if (e.Status() != EADDRINUSE || attempt > 10) {
                    throw;
                }
            }
        }
    }

    struct TCallbackError: std::exception {
        const char* what() const noexcept override { return "thrown by the callback"; }
    };

    // Answers "srv:" + service + ":" + data; "noreply" goes unanswered, "throw"
    // throws from the callback, "wait"
    // answers "cancelled" once the client cancels, "hold" keeps the request.
    class TTestServer: public IOnRequest {
    public:
        void OnRequest(IRequestRef request) override {
            const TString service(request->Service());
            if (service == "noreply") {
                return;
            }
            if (service == "throw") {
                throw TCallbackError();
            }
            if (service == "hold") {
                std::lock_guard<std::mutex> guard(Lock_);
                Held.push_back(std::move(request));
                return;
            }
            if (service == "wait") {
                std::lock_guard<std::mutex> guard(Lock_);
                // The request moves into a shared_ptr so the lambda can be copied into
                // std::thread. The thread polls Canceled every millisecond for at most 20 s, then
                // replies either way.
                Waiters_.emplace_back([r = std::shared_ptr<IRequest>(request.release())] {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                    while (!r->Canceled() && std::chrono::steady_clock::now() < until) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    IRequest::TData reply{'c', 'a', 'n', 'c', 'e', 'l', 'l', 'e', 'd'};
                    r->SendReply(reply);
                });
                return;
            }
            const std::string text = "srv:" + std::string(service) + ":" + std::string(request->Data());
            IRequest::TData reply(text.begin(), text.end());
            request->SendReply(reply);
            // The second call finds the request already replied and sends nothing, so the client
            // sees one answer.
            request->SendReply(reply);  // a second reply is not sent
        }

        ~TTestServer() override {
            // Waiter threads own their requests and must end before the callback does; each one
            // ends within 20 s.
            for (auto& t : Waiters_) {
                t.join();
            }
        }

        size_t HeldCount() {
            std::lock_guard<std::mutex> guard(Lock_);
            return Held.size();
        }

        // Read without the lock once HeldCount shows all expected requests arrived and no more
        // will come.
        std::vector<IRequestRef> Held;

    private:
        std::mutex Lock_;
        std::vector<std::thread> Waiters_;
    };

    // Strings, not pointers, so that the cases print the same on every run.
    class TTcp2DirectWrite: public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};
}  // namespace

// Every parameterized test runs over IPv4 and IPv6 loopback, with direct writes on and off: four
// cases.
INSTANTIATE_TEST_SUITE_P(Tcp2, TTcp2DirectWrite,
                         ::testing::Combine(::testing::Values("127.0.0.1", "::1"), ::testing::Values("1", "0")));

TEST_P(TTcp2DirectWrite, ClientBytesCheckedByThePeer) {
    const auto [host, direct] = GetParam();
    TOptionGuard option("ClientUseDirectWrite", direct.c_str(), "1");
    TPeer peer(std::string("server ") + host);
    const std::string portLine = peer.Line();
    // rfind at position 0 checks that the line starts with "port "; substr(5) is then the number.
    ASSERT_EQ(portLine.rfind("port ", 0), 0u) << portLine;
    // An IPv6 literal needs brackets in the location, so the port can follow it.
    const std::string hostText = host == "::1" ? "[::1]" : host;
    const TString base = TString("tcp2://") + hostText.c_str() + ":" + portLine.substr(5).c_str() + "/";

    EXPECT_EQ(DataOf(Ask(base + "echo", "hi")), "peer:hi");
    // More than the socket buffers hold: the direct write runs into a full
    // buffer and the loop finishes it.
    EXPECT_EQ(DataOf(Ask(base + "echo", TString(8 << 20, 'z'))), "peer:" + std::string(8 << 20, 'z'));
    // A 40-byte service name checks the header's service field against the peer; the empty data
    // checks a zero-length body.
    EXPECT_EQ(DataOf(Ask(base + std::string(40, 'l').c_str(), "")), "service:" + std::string(40, 'l'));
    const struct {
        const char* Service;
        i32 Type;
        i32 Code;
        const char* Text;
    } errors[] = {
        {"empty", TResponseError::ProtocolSpecific, 1, "empty reply"},
        {"err", TResponseError::ProtocolSpecific, 42, "tcp2 err_code=42"},
    };
    // The peer answers these services with error codes: code 1 reads "empty reply" and other codes
    // "tcp2 err_code=N".
    for (const auto& e : errors) {
        const TResponseRef answer = Ask(base + e.Service, "");
        ASSERT_TRUE(answer && answer->Error) << e.Service;
        EXPECT_EQ(answer->Error->Type, e.Type);
        EXPECT_EQ(answer->Error->Code, e.Code);
        EXPECT_EQ(answer->Error->Text, e.Text);
    }

    // Answers in the other order reach their own requests.
    THandleRef first = NKiv::Request(TMessage(base + "reorder", "one"));
    THandleRef second = NKiv::Request(TMessage(base + "reorder", "two"));
    TResponseRef a, b;
    ASSERT_TRUE(first->Wait(a, DeadlineAfter(20 * Second)));
    ASSERT_TRUE(second->Wait(b, DeadlineAfter(20 * Second)));
    EXPECT_EQ(DataOf(a), "one");
    EXPECT_EQ(DataOf(b), "two");

    // A cancelled request is answered "canceled" at once; the peer sees one
    // cancel header and its late answer is dropped.
    THandleRef held = NKiv::Request(TMessage(base + "hold", "h"));
    // The cancel waits until the request is fully sent, so the peer has it and then receives the
    // cancel header.
    while (!held->MessageSentCompletely()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    held->Cancel();
    TResponseRef cancelled;
    ASSERT_TRUE(held->Wait(cancelled, DeadlineAfter(20 * Second)));
    ASSERT_TRUE(cancelled && cancelled->Error);
    EXPECT_EQ(cancelled->Error->Type, TResponseError::Cancelled);
    EXPECT_EQ(cancelled->Error->Text, "canceled");
    // The cancel left the connection usable for the next request.
    EXPECT_EQ(DataOf(Ask(base + "echo", "after")), "peer:after");

    // A request message from the server fails the connection; the next
    // request opens a new one.
    const TResponseRef wrong = Ask(base + "type1", "");
    // The peer sends a message of type 1 to the client, which rejects it with that byte in the
    // text.
    ASSERT_TRUE(wrong && wrong->Error);
    EXPECT_NE(std::string(wrong->Error->Text).find("unsupported message type: \x01"), std::string::npos)
        << wrong->Error->Text;

    // A peer that closes fails what is in flight with "tcp conn. closed".
    THandleRef inFlight = NKiv::Request(TMessage(base + "hold", ""));
    // The held request shares the connection that "close" shuts, so both fail with the same text.
    const TResponseRef closed = Ask(base + "close", "");
    TResponseRef lost;
    ASSERT_TRUE(inFlight->Wait(lost, DeadlineAfter(20 * Second)));
    // const_cast only adds const, giving both pointers one type for the initializer list.
    for (const TResponseRef* r : {&closed, const_cast<const TResponseRef*>(&lost)}) {
        ASSERT_TRUE(*r && (*r)->Error);
        EXPECT_EQ((*r)->Error->Text, "tcp conn. closed");
    }

    EXPECT_EQ(DataOf(Ask(base + "quit", "")), "bye");
    std::vector<std::string> rest;
    EXPECT_EQ(peer.Close(&rest), 0);
    // The one line left after "bye" is the peer's record of the single cancel it received.
    EXPECT_EQ(rest, std::vector<std::string>({"cancel 8"}));
}

TEST_P(TTcp2DirectWrite, ServerBytesCheckedByThePeer) {
    const auto [host, direct] = GetParam();
    TOptionGuard option("ServerUseDirectWrite", direct.c_str(), "1");
    TTestServer callback;
    ui16 port = 0;
    IRequesterRef server = StartServer(&callback, port);
    // The peer connects to our server, sends its own requests and prints "OK" only when every
    // reply's bytes match.
    TPeer peer(std::string("client ") + host + " " + std::to_string(port));
    std::vector<std::string> out;
    EXPECT_EQ(peer.Close(&out), 0);
    EXPECT_EQ(out, std::vector<std::string>({"OK"}));
}

TEST(Tcp2, IsRegisteredUnderItsScheme) {
    // The registration unit filed the same singleton under "tcp2".
    EXPECT_EQ(ProtocolFactory()->Protocol("tcp2"), NKivTcp2::Tcp2Protocol());
    EXPECT_EQ(NKivTcp2::Tcp2Protocol()->Scheme(), "tcp2");
}

TEST(Tcp2, FailuresReachTheCaller) {
    // Nobody listens: the connect error answers the request.
    const TResponseRef refused =
        Ask(TString("tcp2://127.0.0.1:") + std::to_string(NKivTesting::KernelPort()).c_str() + "/x", "");
    ASSERT_TRUE(refused && refused->Error);
    EXPECT_EQ(refused->Error->Type, TResponseError::Failed);
    // A refused connection carries its system error code.
    EXPECT_NE(refused->Error->SystemCode, 0);
    // Bad addresses throw on the caller's thread.
    EXPECT_THROW(NKiv::Request(TMessage("tcp2://127.0.0.1:99999/x", "")), kexception);
    EXPECT_THROW(NKiv::Request(TMessage("tcp2://127.0.0.1:1/" + TString(32000, 's'), "")), kexception);
}

TEST(Tcp2, AServerThatNeverAcceptsTimesTheConnectOut) {
    // 200ms keeps the test short; 300ms is the default restored afterwards.
    TOptionGuard option("ConnectTimeout", "200ms", "300ms");
    // A listener whose accept queue is full: further handshakes are dropped.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    // A backlog of 0 plus four non-blocking connects fill the accept queue, so the kernel drops
    // the client's handshake.
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof(sin);
    getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        fillers.push_back(fd);
    }
    // Lets the filler handshakes settle before the client tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const TResponseRef answer =
        Ask(TString("tcp2://127.0.0.1:") + std::to_string(ntohs(sin.sin_port)).c_str() + "/x", "");
    ASSERT_TRUE(answer && answer->Error);
    // The client gives up through ConnectTimeout, with ETIMEDOUT, rather than being refused.
    EXPECT_EQ(answer->Error->SystemCode, ETIMEDOUT) << answer->Error->Text;
    for (int fd : fillers) {
        close(fd);
    }
    close(listener);
}

TEST(Tcp2, ACallbackThatThrowsLeavesTheServerRunning) {
    TTestServer callback;
    ui16 port = 0;
    IRequesterRef server = StartServer(&callback, port);
    const TString base = TString("tcp2://127.0.0.1:") + std::to_string(port).c_str() + "/";
    // The throwing callback drops the request, whose destructor answers "empty reply"; the next
    // request shows the server still runs.
    const TResponseRef thrown = Ask(base + "throw", "");
    ASSERT_TRUE(thrown && thrown->Error);
    EXPECT_EQ(thrown->Error->Text, "empty reply");
    EXPECT_EQ(DataOf(Ask(base + "echo", "x")), "srv:echo:x");
}

TEST(Tcp2, RepliesAfterTheServerIsGoneAreDropped) {
    TTestServer callback;
    ui16 port = 0;
    IRequesterRef server = StartServer(&callback, port);
    const TString addr = TString("tcp2://127.0.0.1:") + std::to_string(port).c_str() + "/hold";
    THandleRef handle = NKiv::Request(TMessage(addr, "kept"));
    while (callback.HeldCount() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Destroying the server stops its life while the held request is still alive.
    server.Reset();
    IRequest::TData reply{'x'};
    // Neither this reply nor the destructor's error reply below is sent, since Queue drops both.
    callback.Held[0]->SendReply(reply);
    callback.Held.clear();
    // The client learns of the closed connection instead.
    TResponseRef answer;
    ASSERT_TRUE(handle->Wait(answer, DeadlineAfter(20 * Second)));
    ASSERT_TRUE(answer && answer->Error);
}

TEST(Tcp2, APeerThatStopsReadingIsCutOff) {
    // 300ms lets the unread reply write expire quickly; 10s is the default restored afterwards.
    TOptionGuard option("ServerOutputDeadline", "300ms", "10s");
    TTestServer callback;
    ui16 port = 0;
    IRequesterRef server = StartServer(&callback, port);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    // Requests with large answers, never read: the server stops reading
    // until its answers drain, so what we can push in stays bounded.
    const std::string payload(60000, 'p');
    // One request's wire bytes, built with the transport's own batch and id 1; resending them
    // repeats the id, and each copy replaces the earlier state.
    std::string one;
    {
        NKivTcp2::TOutputBatch batch;
        batch.AddRequest(1, "echo", TStringBuf(payload.data(), payload.size()), nullptr);
        const TIoVector* vec = batch.Vector();
        for (size_t i = 0; i < vec->Count; ++i) {
            one.append(static_cast<const char*>(vec->Parts[i].Buf), vec->Parts[i].Len);
        }
    }
    size_t sent = 0;
    bool cutOff = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cutOff && std::chrono::steady_clock::now() < until) {
        // The 100 ms poll timeout lets the loop check its 20-second limit while the socket is
        // full.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        // MSG_NOSIGNAL makes a reset connection return an error instead of raising SIGPIPE in the
        // test.
        const ssize_t n = send(fd, one.data(), one.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // Any error but EAGAIN means the server closed the connection after its reply write missed
        // the 300ms deadline.
        if (n < 0 && errno != EAGAIN) {
            cutOff = true;
        } else if (n > 0) {
            sent += size_t(n);
        }
        // With input paused behind pending replies, far less than 512 MiB can be pushed in before
        // the cut.
        ASSERT_LT(sent, size_t(512) << 20);
    }
    EXPECT_TRUE(cutOff);
    close(fd);
    // Others are still served.
    EXPECT_EQ(DataOf(Ask(TString("tcp2://127.0.0.1:") + std::to_string(port).c_str() + "/echo", "x")),
              "srv:echo:x");
}

TEST(Tcp2, LoadFromEightThreads) {
    TTestServer callback;
    ui16 port = 0;
    IRequesterRef server = StartServer(&callback, port);
    const TString base = TString("tcp2://127.0.0.1:") + std::to_string(port).c_str() + "/echo";
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread keeps at most 64 requests in flight and waits for the oldest first.
            constexpr int Window = 64;
            std::vector<std::pair<THandleRef, std::string>> inFlight;
            auto settle = [&](size_t keep) {
                while (inFlight.size() > keep) {
                    TResponseRef answer;
                    if (!inFlight.front().first->Wait(answer, DeadlineAfter(30 * Second)) ||
                        DataOf(answer) != "srv:echo:" + inFlight.front().second) {
                        wrong.fetch_add(1);
                    }
                    inFlight.erase(inFlight.begin());
                }
            };
            for (int i = 0; i < LoadRequests; ++i) {
                const std::string data = std::to_string(t) + "." + std::to_string(i);
                inFlight.emplace_back(NKiv::Request(TMessage(base, data.c_str())), data);
                settle(Window);
            }
            // Waits for everything still in flight before the thread ends.
            settle(0);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Replies from another thread race with those the loop makes while reading,
// on one connection, with each way of writing server batches.
TEST(Tcp2, RepliesFromTheLoopAndFromAnotherThreadMix) {
    for (const char* direct : {"1", "0"}) {
        // Two rounds: first with direct writes from the replying thread, then with every such
        // batch handed to the executor.
        TOptionGuard option("ServerUseDirectWrite", direct, "1");
        TTestServer callback;
        ui16 port = 0;
        IRequesterRef server = StartServer(&callback, port);
        const TString base = TString("tcp2://127.0.0.1:") + std::to_string(port).c_str() + "/";
        constexpr size_t HeldRequests = 300;
        std::vector<THandleRef> held;
        for (size_t i = 0; i < HeldRequests; ++i) {
            held.push_back(NKiv::Request(TMessage(base + "hold", std::to_string(i).c_str())));
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (callback.HeldCount() < HeldRequests && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(callback.HeldCount(), HeldRequests);
        // Replies to and destroys each held request off the loop. Queue's queued path and
        // Finished's FinishedIds_ path then race with the echo replies the loop writes directly.
        std::thread replier([&] {
            for (IRequestRef& request : callback.Held) {
                const std::string text = "late:" + std::string(request->Data());
                IRequest::TData reply(text.begin(), text.end());
                request->SendReply(reply);
                request.reset();
            }
        });
        int wrong = 0;
        std::vector<std::pair<THandleRef, std::string>> echoes;
        for (int i = 0; i < 3000; ++i) {
            const std::string data = std::to_string(i);
            echoes.emplace_back(NKiv::Request(TMessage(base + "echo", data.c_str())), data);
            // Echoes go in batches of 64; i == 2999 waits for the last 56, as 3000 = 46 × 64 + 56.
            if (echoes.size() == 64 || i == 2999) {
                for (auto& [handle, sent] : echoes) {
                    TResponseRef answer;
                    // The bool adds 1 for each missing or wrong answer.
                    wrong += !handle->Wait(answer, DeadlineAfter(20 * Second)) || DataOf(answer) != "srv:echo:" + sent;
                }
                echoes.clear();
            }
        }
        replier.join();
        for (size_t i = 0; i < HeldRequests; ++i) {
            TResponseRef answer;
            // Each held request must get its own late reply, matched by the index sent as its
            // data.
            wrong += !held[i]->Wait(answer, DeadlineAfter(20 * Second)) || DataOf(answer) != "late:" + std::to_string(i);
        }
        EXPECT_EQ(wrong, 0) << "ServerUseDirectWrite=" << direct;
    }
}

TEST(Tcp2, OptionsByName) {
    const struct {
        const char* Name;
        const char* Value;
        const char* Default;
    } known[] = {
        {"ConnectTimeout", "250ms", "300ms"},     {"InputBufferSize", "16000", "16000"},
        {"AsioClientThreads", "4", "4"},          {"AsioServerThreads", "4", "4"},
        {"Backlog", "-5", "100"},                 {"ClientUseDirectWrite", "yes", "1"},
        {"ServerUseDirectWrite", "on", "1"},      {"ServerInputDeadline", "1h", "1h"},
        {"ServerOutputDeadline", "10", "10s"},
    };
    IProtocol* protocol = ProtocolFactory()->Protocol("tcp2");
    EXPECT_EQ(protocol, NKivTcp2::Tcp2Protocol());
    EXPECT_EQ(protocol->Scheme(), "tcp2");
    for (const auto& o : known) {
        // Each known name accepts a sample value and then its default, leaving the process as it
        // was: "yes" and "on" for flags, "-5" for the signed Backlog.
        EXPECT_TRUE(protocol->SetOption(o.Name, o.Value)) << o.Name;
        EXPECT_TRUE(protocol->SetOption(o.Name, o.Default)) << o.Name;
    }
    // Names are case-sensitive: the lower-case spelling is unknown and changes nothing.
    EXPECT_FALSE(protocol->SetOption("connecttimeout", "1"));
    EXPECT_FALSE(protocol->SetOption("Unknown", "1"));
    // The same "-5" that Backlog accepts throws for InputBufferSize; unparsable duration or flag
    // text throws as well.
    EXPECT_THROW(protocol->SetOption("InputBufferSize", "-5"), kexception);
    EXPECT_THROW(protocol->SetOption("ConnectTimeout", "soon"), kexception);
    EXPECT_THROW(protocol->SetOption("ClientUseDirectWrite", "maybe"), kexception);
}
