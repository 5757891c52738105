/*
 * Exercises the "tcp" transport end to end: frame parsing and the bounded frame reader in memory,
 * the client against a peer server started as a child process, and the server against the peer's
 * client, this library's client and raw loopback sockets. TTestService answers on the server
 * thread according to the service name, and TPeerServer starts the peer and reads its port. Most
 * server tests build request frames by hand with Frame and Le32 and read each answer as a 20-byte
 * header followed by data, so they check the bytes on the wire and not only the library's view of
 * them.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/tcp/tcp.h"
#include "library/cpp/kiv/tcp/frame.h"
#include "library/cpp/kiv/tcp/testing/server.h"
#include "library/cpp/kiv/testing/thrown.h"
#include "util/ksaveload.h"
#include "util/stream/mem.h"
#include "util/string/hex.h"
#include "util/system/testing/deadlines.h"
#include "util/system/testing/program_path.h"

// Passed to posix_spawn so the peer inherits this process's environment.
extern char** environ;

namespace {
    using namespace NKivTesting;

    // Builds a whole request frame: a 24-byte header holding the payload length, the 16-byte id
    // and the service length, followed by the service and the data. With service "n" and data "5",
    // RequestPayloadLength gives 20 + 1 + 1 = 22, so the frame is 26 bytes. The id must have at
    // least 16 bytes, since memcpy reads 16.
    TString Frame(TStringBuf id, TStringBuf service, TStringBuf data) {
        char header[NKivTCP::RequestHeaderSize];
        NKivTCP::WriteLE32(header, NKivTCP::RequestPayloadLength(service.size(), data.size()));
        std::memcpy(header + 4, id.data(), 16);
        NKivTCP::WriteLE32(header + 20, static_cast<ui32>(service.size()));
        return TString(header, sizeof(header)) + service + data;
    }

    // Four little-endian bytes, used to write length fields by hand, including ones that overstate
    // or wrap.
    TString Le32(ui32 value) {
        char out[4];
        NKivTCP::WriteLE32(out, value);
        return TString(out, sizeof(out));
    }

    // The answer of one request, waited for with a generous bound.
    NKiv::TResponseRef Ask(const TString& addr, const TString& data) {
        // If the wait fails, the test is marked failed and the empty reference is returned, so
        // callers assert on it before using it.
        const NKiv::THandleRef handle = NKiv::Request(NKiv::TMessage(addr, data));
        NKiv::TResponseRef answer;
        EXPECT_TRUE(handle->Wait(answer, Bound()));
        return answer;
    }

    // The host is inserted as given, so an IPv6 host must already carry its brackets, as in
    // "[::1]"; an empty service gives a location that ends in "/".
    TString Addr(ui16 port, TStringBuf service, TStringBuf host = "127.0.0.1") {
        return TString("tcp://") + host + ":" + TString(std::to_string(port).c_str()) + "/" + service;
    }

    // Service "id": the request id; "big": 8 MiB; "silent": SendError (no
    // answer); "later": held until "release" answers the held ones in reverse
    // order, then itself; anything else: service + "|" + data.
    class TTestService: public NKiv::IOnRequest {
    public:
        // Every request is counted first, including held and silent ones, so tests can compare
        // Requests with the number of frames the server accepted.
        void OnRequest(NKiv::IRequestRef request) override {
            Requests.fetch_add(1);
            const TStringBuf service = request->Service();
            NKiv::IRequest::TData reply;
            if (service == "id") {
                reply.assign(request->RequestId().begin(), request->RequestId().end());
            } else if (service == "big") {
                reply.assign(8 << 20, 'b');
            } else if (service == "silent") {
                // On this server SendError sends nothing. When the request goes out of scope, its
                // destructor only tells the writer that the request ended, so the client never
                // gets an answer.
                request->SendError(1, "no");
                return;
            } else if (service == "later") {
                // Holding the reference keeps the request unanswered, and its connection's open
                // count stays up until "release" arrives.
                Held_.push_back(std::move(request));
                return;
            } else if (service == "release") {
                // The newest request is answered first, so the client can only pair answers with
                // handles by id; each held request gets its own data echoed back.
                while (!Held_.empty()) {
                    NKiv::IRequest::TData held(Held_.back()->Data().begin(), Held_.back()->Data().end());
                    Held_.back()->SendReply(held);
                    Held_.pop_back();
                }
                reply.assign(service.begin(), service.end());
            } else {
                const TString text = TString(service) + "|" + request->Data();
                reply.assign(text.begin(), text.end());
            }
            request->SendReply(reply);
        }

        std::atomic<ui64> Requests{0};

    private:
        // Touched on the server thread only.
        TVector<NKiv::IRequestRef> Held_;
    };

    // The Python peer as a server on its own port, killed with the object.
    class TPeerServer {
    public:
        // The peer prints the port it listens on to standard output, which is a pipe, and the
        // parent reads only that first number.
        TPeerServer() {
            int out[2];
            EXPECT_EQ(pipe(out), 0);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            // The child drops its copy of the read end, so only the parent holds it.
            posix_spawn_file_actions_addclose(&actions, out[0]);
            const std::string peer = ProgramRelativePath(TCP_PEER);
            char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(peer.c_str()),
                            const_cast<char*>("server"), nullptr};
            EXPECT_EQ(posix_spawn(&Pid_, argv[0], &actions, nullptr, argv, environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            // Closing the parent's copy of the write end lets fscanf see end of file if the child
            // dies before printing a port, instead of blocking.
            close(out[1]);
            FILE* lines = fdopen(out[0], "r");
            unsigned port = 0;
            EXPECT_EQ(fscanf(lines, "%u", &port), 1);
            fclose(lines);
            Port = static_cast<ui16>(port);
        }
        ~TPeerServer() { Kill(); }

        // Killing is idempotent: the pid is cleared after the child is reaped, so the destructor
        // does nothing after an explicit Kill.
        void Kill() {
            if (Pid_ > 0) {
                kill(Pid_, SIGKILL);
                waitpid(Pid_, nullptr, 0);
                Pid_ = -1;
            }
        }

        ui16 Port = 0;

    private:
        pid_t Pid_ = -1;
    };

    // This holds only when register.cpp is linked into the test binary, because the factory lookup
    // depends on that static registration.
    TEST(Tcp, IsRegisteredUnderItsScheme) {
        EXPECT_EQ(NKiv::ProtocolFactory()->Protocol("tcp"), NKiv::TcpProtocol());
        EXPECT_EQ(NKiv::TcpProtocol()->Scheme(), "tcp");
    }

    // A request payload is a 16-byte id and a 4-byte service length, then the service; whatever
    // follows the service is data. For "ping", 20 + 4 = 24 bytes fills the payload, so the data is
    // empty.
    TEST(TcpFrame, RequestPayloadsSplitOrFail) {
        const TString id(16, 'i');
        const TString good = id + Le32(4) + "ping";
        const NKivTCP::TRequestView ping = NKivTCP::ParseRequestPayload(good);
        EXPECT_EQ(ping.RequestId, id);
        EXPECT_EQ(ping.Service, "ping");
        EXPECT_EQ(ping.Data, "");

        const TString withData = id + Le32(1) + "sabc";
        const NKivTCP::TRequestView data = NKivTCP::ParseRequestPayload(withData);
        EXPECT_EQ(data.Service, "s");
        EXPECT_EQ(data.Data, "abc");

        // L = 19; L = 30 with S = 20; a service length that wraps a 32-bit sum; L = 0.
        for (const TString& payload : {id.substr(0, 16) + TString(3, '\0'), id + Le32(20) + "0123456789",
                                       id + Le32(0xFFFFFFF0) + "abcd", TString()}) {
            // In the wrapping case, 20 + 0xFFFFFFF0 computed in 32 bits is 4, which is at most the
            // 24-byte payload. The parser must still refuse it, so the check cannot be done in
            // ui32.
            EXPECT_EQ(ThrownMessage([&] { NKivTCP::ParseRequestPayload(payload); }), "invalid request (service len)");
        }
        // A response payload is the 16-byte id followed by data, so 15 bytes is refused and
        // exactly 16 bytes gives empty data.
        EXPECT_EQ(ThrownMessage([&] { NKivTCP::ParseResponsePayload(TString(15, 'x')); }), "invalid response (length)");
        EXPECT_EQ(NKivTCP::ParseResponsePayload(id).Data, "");
    }

    TEST(TcpFrame, ReaderBoundsWhatTheLengthClaims) {
        TVector<char> payload;
        struct TCase {
            TString Bytes;
            TString Thrown;  // empty: one frame, then the clean end
        };
        // "ab" fails while reading the 4-byte length; Le32(10) + "abc" reports the 10 claimed
        // bytes against the 3 that arrived; both oversized lengths are refused before any payload
        // byte is read.
        const TCase cases[] = {
            {Le32(3) + "abc", ""},
            {Le32(0), ""},
            {"ab", "can not load pod type(4, 2 bytes)"},
            {Le32(10) + "abc", "can not load frame(10, 3 bytes)"},
            {Le32(0xFFFFFFFF) + "abc", "frame too large"},
            {Le32(NKivTCP::MaxPayloadLength + 1), "frame too large"},
        };
        // Each case expects one frame and then a clean end. ThrownMessage's text must contain the
        // case's message, or "(nothing thrown)" when the case should read cleanly.
        for (const TCase& test : cases) {
            TMemoryInput in(test.Bytes);
            const TString thrown = ThrownMessage([&] {
                ASSERT_TRUE(NKivTCP::ReadFramePayload(in, payload));
                ASSERT_FALSE(NKivTCP::ReadFramePayload(in, payload));
            });
            EXPECT_NE(thrown.find(test.Thrown.empty() ? "(nothing thrown)" : test.Thrown), TString::npos)
                << thrown;
        }

        // A length just under the limit with a few bytes behind it allocates
        // about what arrived, not what it claims.
        const TString claim = Le32(NKivTCP::MaxPayloadLength) + TString(100, 'x');
        TMemoryInput in(claim);
        // The reader throws TLoadEOF here, the same exception a client closing mid-frame produces,
        // which the server's reader catches without logging.
        EXPECT_THROW(NKivTCP::ReadFramePayload(in, payload), TLoadEOF);
        EXPECT_LT(payload.capacity(), size_t(1) << 20);
    }

    // The peer's describe service answers with a record of the frame it received. The test checks
    // each field and compares the raw frame with one rebuilt from the reported id.
    TEST(TcpClient, FramesAreByteExactForThePeer) {
        TPeerServer peer;
        struct TCase {
            TString Service;
            TString Data;
        };
        const TCase cases[] = {
            {"describe", "abc"},
            {"describe", ""},
            {"describe" + TString(96, 'x'), "d"},   // 104 bytes: inside the header buffer
            {"describe" + TString(97, 'y'), "dd"},  // 105 bytes: a write part of its own
            {"describe", TString(100000, 'z')},
        };
        for (const TCase& test : cases) {
            const NKiv::TResponseRef answer = Ask(Addr(peer.Port, test.Service), test.Data);
            ASSERT_TRUE(answer);
            ASSERT_FALSE(answer->Error) << answer->Error->Text;
            const TString& record = answer->Data;
            const auto field = [&](const TString& name) {
                const size_t at = record.find("\"" + name + "\": ");
                EXPECT_NE(at, TString::npos) << name;
                // The value starts after the opening quote, the name, the closing quote, the colon
                // and the space, which is name.size() + 4 characters from the opening quote; for
                // "id" that is 6.
                const size_t start = at + name.size() + 4;
                // The value ends at the next comma or closing brace, whichever comes first;
                // surrounding quotes are stripped next.
                const size_t end = std::min(record.find(',', start), record.find('}', start));
                TString value = record.substr(start, end - start);
                if (value.StartsWith("\"")) {
                    value = value.substr(1, value.size() - 2);
                }
                return value;
            };
            const TString id = HexDecode(field("id"));
            ASSERT_EQ(id.size(), 16u);
            // The length field counts the 20 header bytes after itself plus the service and the
            // data, so describe with "abc" gives 20 + 8 + 3 = 31.
            EXPECT_EQ(field("length"), TString(std::to_string(20 + test.Service.size() + test.Data.size()).c_str()));
            EXPECT_EQ(field("service_length"), TString(std::to_string(test.Service.size()).c_str()));
            EXPECT_EQ(field("service"), test.Service);
            EXPECT_EQ(HexDecode(field("frame")), Frame(id, test.Service, test.Data));
        }
    }

    TEST(TcpClient, AnswersOutOfOrderAreMatchedById) {
        TPeerServer peer;
        TVector<NKiv::THandleRef> held;
        // Twenty requests wait at the peer until "flush" arrives; whatever order their answers
        // come in, each handle must get back its own data.
        for (int i = 0; i < 20; ++i) {
            held.push_back(NKiv::Request(NKiv::TMessage(Addr(peer.Port, "hold"), "held " + TString(std::to_string(i).c_str()))));
        }
        const NKiv::TResponseRef flushed = Ask(Addr(peer.Port, "flush"), "");
        ASSERT_TRUE(flushed && !flushed->Error);
        EXPECT_EQ(flushed->Data, "flushed");
        for (int i = 0; i < 20; ++i) {
            NKiv::TResponseRef answer;
            ASSERT_TRUE(held[i]->Wait(answer, Bound()));
            ASSERT_TRUE(answer && !answer->Error);
            EXPECT_EQ(answer->Data, "held " + TString(std::to_string(i).c_str()));
        }

        // An answer under an unknown id is dropped; the connection stays.
        const NKiv::TResponseRef stray = Ask(Addr(peer.Port, "stray"), "mine");
        ASSERT_TRUE(stray && !stray->Error);
        EXPECT_EQ(stray->Data, "mine");
        // This request succeeds after the stray answer, which shows the client kept serving rather
        // than failing on the unknown id.
        const NKiv::TResponseRef after = Ask(Addr(peer.Port, "echo"), "still here");
        ASSERT_TRUE(after && !after->Error);
        EXPECT_EQ(after->Data, "still here");
    }

    // A connection that closes or sends a bad answer is dropped: what was in
    // flight on it gets an error answer, and the next request connects afresh.
    TEST(TcpClient, ADeadConnectionFailsItsRequestsAndTheNextOneReconnects) {
        TPeerServer peer;
        struct TCase {
            const char* Service;
            const char* Error;
        };
        const TCase cases[] = {
            {"close", "service close connection"},  // closed without an answer
            {"half", "service close connection"},   // closed inside an answer frame
            {"short", "(kexception) invalid response (length)"},  // a length below the id
            {"huge", "(kexception) frame too large"},  // a length of 4 GiB, the connection left open
        };
        for (const TCase& test : cases) {
            // A request already in flight at the peer shows that the failure reaches every request
            // waiting for that destination, not only the one that caused it.
            const NKiv::THandleRef waiting = NKiv::Request(NKiv::TMessage(Addr(peer.Port, "hold"), "x"));
            const NKiv::TResponseRef closed = Ask(Addr(peer.Port, test.Service), "some answer data");
            ASSERT_TRUE(closed && closed->Error) << test.Service;
            EXPECT_EQ(closed->Error->Text, test.Error);
            EXPECT_EQ(closed->Data, "");
            NKiv::TResponseRef answer;
            ASSERT_TRUE(waiting->Wait(answer, Bound()));
            ASSERT_TRUE(answer && answer->Error);
            EXPECT_EQ(answer->Error->Text, test.Error);

            // After the bad connection is dropped, the next request must connect again and
            // succeed.
            const NKiv::TResponseRef again = Ask(Addr(peer.Port, "echo"), "again");
            ASSERT_TRUE(again && !again->Error) << again->Error->Text;
            EXPECT_EQ(again->Data, "again");
        }
    }

    TEST(TcpClient, AServerKilledMidAnswerGivesErrorAnswers) {
        TPeerServer peer;
        TVector<NKiv::THandleRef> waiting;
        for (int i = 0; i < 10; ++i) {
            waiting.push_back(NKiv::Request(NKiv::TMessage(Addr(peer.Port, "hold"), "x")));
        }
        // Written and in flight before the kill.
        const NKiv::TResponseRef echo = Ask(Addr(peer.Port, "echo"), "before");
        ASSERT_TRUE(echo && !echo->Error);
        // SIGKILL followed by reaping closes the peer's sockets, so the held requests lose their
        // connection while they wait.
        peer.Kill();
        for (const NKiv::THandleRef& handle : waiting) {
            NKiv::TResponseRef answer;
            ASSERT_TRUE(handle->Wait(answer, Bound()));
            ASSERT_TRUE(answer && answer->Error);
        }
        // Nobody listens any more: an error answer, not a hang.
        const NKiv::TResponseRef gone = Ask(Addr(peer.Port, "echo"), "after");
        ASSERT_TRUE(gone && gone->Error);
        EXPECT_NE(gone->Error->Text.find("can't connect"), TString::npos) << gone->Error->Text;
        // Besides the reason, the error text must carry the prefix that the client puts on connect
        // failures.
        EXPECT_NE(gone->Error->Text.find("library/cpp/kiv/tcp:459: "), TString::npos) << gone->Error->Text;
    }

    // The peer's client runs its own checks against this server and prints only "ok" when all of
    // them pass. Its standard error is merged into the output, so any failure text appears in the
    // assertion message.
    TEST(TcpServer, ThePeerClientGetsByteExactAnswers) {
        TTestService service;
        const TTcpServer server = StartTcpServer(&service);
        const std::string command =
            "/usr/bin/python3 " + ProgramRelativePath(TCP_PEER) + " client " + std::to_string(server.Port) + " 2>&1";
        FILE* peer = popen(command.c_str(), "r");
        ASSERT_TRUE(peer);
        char line[4096] = {};
        TString output;
        while (fgets(line, sizeof(line), peer)) {
            output += line;
        }
        EXPECT_EQ(pclose(peer), 0) << output;
        EXPECT_EQ(output, "ok\n");
    }

    TEST(TcpServer, OurClientAgainstOurServer) {
        EXPECT_EQ(NKiv::ProtocolFactory()->Protocol("tcp"), NKiv::TcpProtocol());
        EXPECT_EQ(NKiv::TcpProtocol()->Scheme(), "tcp");
        TTestService service;
        const TTcpServer server = StartTcpServer(&service);
        // Both families of the wildcard listener.
        for (const TStringBuf host : {"127.0.0.1", "[::1]", "localhost"}) {
            const NKiv::TResponseRef answer = Ask(Addr(server.Port, "svc", host), "payload");
            ASSERT_TRUE(answer && !answer->Error) << host;
            EXPECT_EQ(answer->Data, "svc|payload");
        }
        // The frames have no error answer: SendError leaves the request
        // unanswered and the connection serving.
        const NKiv::THandleRef silent = NKiv::Request(NKiv::TMessage(Addr(server.Port, "silent"), ""));
        // "after" goes out later and gets an answer, which shows that the connection kept serving
        // past the unanswered request.
        const NKiv::TResponseRef after = Ask(Addr(server.Port, "after"), "");
        ASSERT_TRUE(after && !after->Error);
        EXPECT_FALSE(silent->IsAnswered());

        // Replies in the reverse order of the requests.
        TVector<NKiv::THandleRef> later;
        // Thirty requests are held on the server thread. "release" answers them newest first, and
        // each handle must still receive its own number.
        for (int i = 0; i < 30; ++i) {
            later.push_back(NKiv::Request(NKiv::TMessage(Addr(server.Port, "later"), TString(std::to_string(i).c_str()))));
        }
        const NKiv::TResponseRef released = Ask(Addr(server.Port, "release"), "");
        ASSERT_TRUE(released && !released->Error);
        for (int i = 0; i < 30; ++i) {
            NKiv::TResponseRef answer;
            ASSERT_TRUE(later[i]->Wait(answer, Bound()));
            ASSERT_TRUE(answer && !answer->Error);
            EXPECT_EQ(answer->Data, TString(std::to_string(i).c_str()));
        }
    }

    // 100 connections with 100 requests each, all in flight at once: every
    // answer arrives exactly once on its own connection, and nothing after.
    TEST(TcpServer, HundredClientsTimesHundredRequests) {
        TTestService service;
        const TTcpServer server = StartTcpServer(&service);
        std::atomic<int> failures{0};
        TVector<std::thread> clients;
        for (int c = 0; c < 100; ++c) {
            // Each client writes all 100 frames on a raw socket with one send, then reads the
            // answers, which may come in any order.
            clients.emplace_back([&, c] {
                const TSocketHandle sock = ConnectLoopback(server.Port);
                TString frames;
                std::map<TString, TString> expected;
                for (int r = 0; r < 100; ++r) {
                    char text[17];
                    // The format prints 16 characters, for example "007-042.........", and the
                    // 17th byte holds the terminating nul, so each id is unique per client and
                    // request.
                    std::snprintf(text, sizeof(text), "%03d-%03d.........", c, r);
                    const TString id(text, 16);
                    const TString data = TString(std::to_string(c * 1000 + r).c_str());
                    frames += Frame(id, "n", data);
                    expected[id] = "n|" + data;
                }
                if (!SendAll(sock, frames.data(), frames.size())) {
                    ++failures;
                    return;
                }
                for (int r = 0; r < 100; ++r) {
                    char head[20];
                    if (!RecvAll(sock, head, sizeof(head))) {
                        ++failures;
                        return;
                    }
                    // An answer header is the length (16 + data size) followed by the 16-byte id,
                    // so the data is length - 16 bytes; for "n|7042" that is 6 bytes.
                    const size_t length = NKivTCP::ReadLE32(head);
                    std::string data(length - 16, '\0');
                    const TString id(head + 4, 16);
                    const auto found = expected.find(id);
                    if (!RecvAll(sock, data.data(), data.size()) || found == expected.end() ||
                        found->second != TString(data.data(), data.size())) {
                        ++failures;
                        return;
                    }
                    expected.erase(found);  // a second answer for the id would now fail
                }
                // Once the client is done sending and every request is
                // answered, the server ends the connection: nothing more comes.
                shutdown(sock, SHUT_WR);
                char extra;
                // recv must return 0, the orderly close that comes once the server's reader has
                // seen end of stream and no request is left open.
                if (recv(sock, &extra, 1, 0) != 0) {
                    ++failures;
                }
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        EXPECT_EQ(failures.load(), 0);
        // Every frame reached the callback exactly once: 100 clients times 100 requests.
        EXPECT_EQ(service.Requests.load(), 100u * 100u);
    }

    TEST(TcpServer, RestartedServerIsReachedAgain) {
        TTestService service;
        TTcpServer server = StartTcpServer(&service);
        const ui16 port = server.Port;
        ASSERT_FALSE(Ask(Addr(port, "a"), "1")->Error);

        // Resetting the requester runs the server's destructor, which cancels every coroutine
        // through the dispatcher and joins the thread; that takes down the listener and every
        // connection.
        server.Requester.Reset();
        // The dropped connection and the missing listener give errors, not hangs.
        const NKiv::TResponseRef down = Ask(Addr(port, "a"), "2");
        ASSERT_TRUE(down && down->Error);

        // The new server is started on the old port number.
        server = StartTcpServer(&service, port);
        NKiv::TResponseRef answer;
        // The first request may still meet the old connection before its end is seen.
        for (int attempt = 0; attempt < 3 && (!answer || answer->Error); ++attempt) {
            answer = Ask(Addr(port, "a"), "3");
        }
        ASSERT_TRUE(answer && !answer->Error) << answer->Error->Text;
        EXPECT_EQ(answer->Data, "a|3");
    }

    TEST(TcpServer, BindFailureIsThrownToTheCaller) {
        TTestService service;
        const TTcpServer server = StartTcpServer(&service);
        const TString where = Addr(server.Port, "");
        // A second server on the same port fails inside Start, which rethrows the bind error that
        // the server thread caught.
        const TString thrown = ThrownMessage([&] { NKiv::TcpProtocol()->CreateRequester(&service, NKiv::TParsedLocation(where)); });
        EXPECT_NE(thrown.find("bind failed"), TString::npos) << thrown;
        // The first server is unharmed.
        EXPECT_FALSE(Ask(Addr(server.Port, "x"), "y")->Error);
    }

    // Bad input on one connection ends that connection only: the server
    // closes it, delivers nothing from it and goes on serving the others.
    TEST(TcpServer, BadInputDropsOnlyThatConnection) {
        TTestService service;
        const TTcpServer server = StartTcpServer(&service);
        const TString id(16, 'q');
        std::string noise(4096, '\0');
        // The fixed seed gives the same noise on every run, and the top byte of each state becomes
        // one byte of noise.
        ui64 state = 12345;
        for (char& byte : noise) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            byte = static_cast<char>(state >> 56);
        }
        const TString random(noise.data(), noise.size());
        struct TCase {
            const char* Name;
            TString Bytes;
            bool EndsAlone;  // refused without waiting for more bytes
        };
        // EndsAlone cases carry a length or a payload that the server refuses as soon as the frame
        // arrives; the others need end of input first. The truncated frame is 30 of 4 + 20 + 3 + 4
        // = 31 bytes. In the overrunning case, a service length of 20 exceeds the 10 bytes after
        // the id.
        const TCase cases[] = {
            {"random bytes", random, false},
            {"truncated frame", Frame(id, "svc", "data").substr(0, 30), false},
            {"4 GiB length", Le32(0xFFFFFFFF) + TString(100, 'x'), true},
            {"zero length", Le32(0), true},
            {"service longer than the frame", Le32(30) + id + Le32(20) + "0123456789", true},
            {"service length wrapping", Le32(24) + id + Le32(0xFFFFFFFC) + "abcd", true},
        };
        // This connection is opened once and checked after every case, so it must survive each bad
        // neighbour.
        const TSocketHandle bystander = ConnectLoopback(server.Port);
        for (const TCase& test : cases) {
            const ui64 before = service.Requests.load();
            const TSocketHandle sock = ConnectLoopback(server.Port);
            ASSERT_TRUE(SendAll(sock, test.Bytes.data(), test.Bytes.size())) << test.Name;
            if (!test.EndsAlone) {
                shutdown(sock, SHUT_WR);
            }
            char byte;
            const ssize_t got = recv(sock, &byte, 1, 0);
            // Either an orderly close or a reset is accepted, because the server shuts the socket
            // down and a close with unread input may reach this side as a reset.
            EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << test.Name << " " << got;
            EXPECT_EQ(service.Requests.load(), before) << test.Name;

            const TString frame = Frame(id, "alive", "?");
            ASSERT_TRUE(SendAll(bystander, frame.data(), frame.size()));
            // A 20-byte answer header plus "alive|?" is 27 bytes.
            char answer[20 + 7];
            ASSERT_TRUE(RecvAll(bystander, answer, sizeof(answer))) << test.Name;
            EXPECT_EQ(TString(answer + 20, 7), "alive|?");
        }
    }

    TEST(TcpServer, AClientKilledMidRequestLeavesTheServerServing) {
        TTestService service;
        const TTcpServer server = StartTcpServer(&service);
        const TString half = Frame(TString(16, 'k'), "svc", TString(1000, 'd')).substr(0, 500);
        // The child connects, sends 500 of the frame's 1027 bytes and kills itself, so the server
        // sees the connection end in the middle of a frame.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const TSocketHandle sock = ConnectLoopback(server.Port);
            SendAll(sock, half.data(), half.size());
            raise(SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        const NKiv::TResponseRef answer = Ask(Addr(server.Port, "x"), "y");
        ASSERT_TRUE(answer && !answer->Error);
        // Only the later request is counted: the half frame never reached the callback.
        EXPECT_EQ(service.Requests.load(), 1u);
    }

    // An 8 MiB reply to a client that does not read for a while fills the
    // socket: the writer waits for room and then finishes, nothing lost.
    TEST(TcpServer, ASlowReaderGetsTheWholeReply) {
        TTestService service;
        const TTcpServer server = StartTcpServer(&service);
        const TSocketHandle sock = ConnectLoopback(server.Port);
        // The two frames are sent back to back, so "next" can only be read after the whole 8 MiB
        // reply.
        const TString frames = Frame(TString(16, 'b'), "big", "") + Frame(TString(16, 'n'), "next", "");
        ASSERT_TRUE(SendAll(sock, frames.data(), frames.size()));
        // The pause lets the server fill the socket buffers with the reply before anything is
        // read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        char head[20];
        ASSERT_TRUE(RecvAll(sock, head, sizeof(head)));
        EXPECT_EQ(NKivTCP::ReadLE32(head), 16u + (8u << 20));
        std::string data(8 << 20, '\0');
        ASSERT_TRUE(RecvAll(sock, data.data(), data.size()));
        EXPECT_EQ(data, std::string(8 << 20, 'b'));
        char next[20 + 5];
        ASSERT_TRUE(RecvAll(sock, next, sizeof(next)));
        EXPECT_EQ(TString(next + 20, 5), "next|");
    }

    TEST(TcpServer, ManyRequestsInFlightOnOneConnectionNoneLost) {
        TTestService service;
        const TTcpServer server = StartTcpServer(&service);
        const TString addr = Addr(server.Port, "load");
        constexpr int Total = 10000;
        constexpr int Window = 256;
        TVector<NKiv::THandleRef> handles(Total);
        int answered = 0;
        for (int i = 0; i < Total; ++i) {
            handles[i] = NKiv::Request(NKiv::TMessage(addr, TString(std::to_string(i).c_str())));
            // At most Window requests stay unanswered. Once i + 1 - answered reaches 256 (first at
            // i = 255), or at the last request, every request up to i is waited for in order.
            if (i + 1 - answered >= Window || i + 1 == Total) {
                for (; answered <= i; ++answered) {
                    NKiv::TResponseRef answer;
                    ASSERT_TRUE(handles[answered]->Wait(answer, Bound()));
                    ASSERT_TRUE(answer && !answer->Error);
                    ASSERT_EQ(answer->Data, "load|" + TString(std::to_string(answered).c_str()));
                    handles[answered].Reset();
                }
            }
        }
        // Every request reached the callback exactly once.
        EXPECT_EQ(service.Requests.load(), ui64(Total));
    }
}  // namespace
