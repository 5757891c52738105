// The plain-HTTP client against real peers: nginx, Python's http.server and
// the raw socket peer of testing/raw_peer.py.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "library/cpp/dns/cache.h"
#include "library/cpp/http/misc/error_code.h"
#include "library/cpp/http/push_parser/http_parser.h"
#include "library/cpp/kiv/http/client_request.h"
#include "library/cpp/kiv/http/conn_manager.h"
#include "library/cpp/kiv/http/options.h"
#include "library/cpp/kiv/http/testing/peers.h"
#include "library/cpp/kiv/http/testing/server.h"
#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/testing/sockets.h"
#include "util/system/testing/heap.h"

namespace {
    using namespace NKiv::NHttp;
    using NHttpTesting::ConnectedTo;
    using NHttpTesting::TNginx;
    using NHttpTesting::TRawPeer;

    // Microseconds per second; the deadlines and connect options set below use the same unit.
    constexpr ui64 Second = 1000000;

    // maxAnswerBytes: the request's bound on the answer body, 0 for none.
    NKiv::TResponseRef Ask(const TString& addr, const TString& data = "", ui64 maxAnswerBytes = 0) {
        // The scheme in `addr` picks the request builder, and `data` becomes a query, a body or
        // the whole request text, as BuildersReachThePeerByteForByte shows.
        NKiv::TMessage message(addr, data);
        message.MaxAnswerBytes = maxAnswerBytes;
        NKiv::THandleRef handle = NKiv::Request(message);
        NKiv::TResponseRef answer;
        // A request with no answer within 20 s fails the expectation and gets an error record "no
        // answer", so later checks report a mismatch instead of dereferencing null.
        EXPECT_TRUE(handle->Wait(answer, NKiv::DeadlineAfter(20 * Second))) << addr;
        if (!answer) {
            answer = MakeHolder<NKiv::TResponse>();
            answer->Error = MakeHolder<NKiv::TResponseError>();
            answer->Error->Text = "no answer";
        }
        return answer;
    }

    TString Loopback(const char* scheme, ui16 port, const char* service) {
        return TString(scheme) + "://127.0.0.1:" + std::to_string(port).c_str() + "/" + service;
    }

    // The text an error record prints as, for compact expectations.
    std::string Error(const NKiv::TResponse& answer) {
        // A successful answer prints as "ok"; errors print as Type/Code/Text/SystemCode, for
        // example "2/404/request failed(HTTP/1.1 404 Not Found)/0".
        if (!answer.Error) {
            return "ok";
        }
        const NKiv::TResponseError& e = *answer.Error;
        return std::to_string(e.Type) + "/" + std::to_string(e.Code) + "/" + e.Text.c_str() + "/" +
               std::to_string(e.SystemCode);
    }

    // The options are process-wide atomics read by every request, so each test starts and ends
    // from the same values.
    class HttpClient: public testing::Test {
    protected:
        void SetUp() override { Reset(); }
        void TearDown() override { Reset(); }

        static void Reset() {
            THttp2Options& o = Http2Options;
            // Max deadlines: no read or write times out unless a test sets a deadline.
            o.InputDeadline = Max;
            o.OutputDeadline = Max;
            o.InputBufferSize = 16384;
            o.ConnectTimeout = 1000000;
            // A connect slower than 10 ms gets a second attempt; OneConnectAttempt raises this for
            // tests that count connections.
            o.SymptomSlowConnect = 10000;
            o.KeepInputBufferForCachedConnections = false;
            o.EnsureSendingCompleteByAck = false;
            o.UseResponseAsErrorMessage = false;
            o.FullHeadersAsErrorMessage = false;
            o.RedirectionNotError = false;
            o.AnyResponseIsNotError = false;
            o.TcpKeepAlive = false;
            o.QuickAck = false;
            o.UseAsyncSendRequest = false;
        }

        static ui64 Cached() { return THttpConnManager::Instance()->CachedConn.load(); }

        // The count of open connections once it is back at `total` (a failed
        // connection closes on its loop after the answer), or after two seconds.
        static ui64 OpenBecomes(ui64 total) {
            // At most 200 polls of 10 ms each, about two seconds.
            for (int i = 0; i < 200 && THttpConnManager::Instance()->TotalConn.load() > total; ++i) {
                usleep(10000);
            }
            return THttpConnManager::Instance()->TotalConn.load();
        }

        // The count of idle connections once it reaches `want` (a connection
        // joins the cache just after its answer), or after two seconds.
        static ui64 CachedBecomes(ui64 want) {
            // Waits for an exact count, so a count that overshoots also keeps the loop polling
            // until the two seconds run out.
            for (int i = 0; i < 200 && Cached() != want; ++i) {
                usleep(10000);
            }
            return Cached();
        }
    };

    // The raw peer reads each request by its own framing and sends it back.
    TEST_F(HttpClient, BuildersReachThePeerByteForByte) {
        // One inner list per connection the peer accepts, in order. Here a single connection reads
        // and echoes three requests, so all three cases must reuse one kept-alive connection.
        TRawPeer peer(HTTP_RAW_PEER, R"([[["read"], ["echo"], ["read"], ["echo"], ["read"], ["echo"]]])");
        const std::string port = std::to_string(peer.Port());
        struct TCase {
            TString Addr;
            TString Data;
            TString Sent;
        };
        // "http" puts the data into the query, "post" sends it as a body with Content-Length, and
        // "full2" sends it as the whole request, ignoring the path.
        const TCase cases[] = {
            {"http://127.0.0.1:" + TString(port) + "/p", "a=b",
             "GET /p?a=b HTTP/1.1\r\nHost: 127.0.0.1:" + TString(port) + "\r\n\r\n"},
            {"post://127.0.0.1:" + TString(port) + "/p", "xyz",
             "POST /p HTTP/1.1\r\nHost: 127.0.0.1:" + TString(port) + "\r\nContent-Length: 3\r\n\r\nxyz"},
            {"full2://127.0.0.1:" + TString(port) + "/ignored", "PUT /x HTTP/1.1\r\nContent-Length: 1\r\n\r\nz",
             "PUT /x HTTP/1.1\r\nContent-Length: 1\r\n\r\nz"},
        };
        for (const TCase& c : cases) {
            const auto answer = Ask(c.Addr, c.Data);
            // The echoed bytes come back as the body of a 200, so Data equals the request exactly
            // as the client wrote it.
            EXPECT_EQ(Error(*answer), "ok");
            EXPECT_EQ(answer->Data, c.Sent);
            EXPECT_EQ(answer->FirstLine, "HTTP/1.1 200 OK");
        }
    }

    // Each option picks another error for the same 404: the default "request failed(first line)",
    // the body, the full head, or no error at all.
    TEST_F(HttpClient, ErrorTextsOfA404) {
        struct TCase {
            std::atomic<bool>* Option;
            std::string Want;
        };
        const TCase cases[] = {
            {nullptr, "2/404/request failed(HTTP/1.1 404 Not Found)/0"},
            {&Http2Options.UseResponseAsErrorMessage, "2/404/nf/0"},
            {&Http2Options.FullHeadersAsErrorMessage, "2/404/HTTP/1.1 404 Not Found\r\nServer: x\r\n/0"},
            {&Http2Options.AnyResponseIsNotError, "ok"},
        };
        // A new peer for each case, since its script closes after one answer.
        for (const TCase& c : cases) {
            // The body runs to the end of the stream: the one header is Server.
            TRawPeer one(HTTP_RAW_PEER,
                         R"([[["read"], ["send", "HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\nnf"], ["close"]]])");
            // Reset clears the option the previous case turned on.
            Reset();
            if (c.Option) {
                *c.Option = true;
            }
            const auto answer = Ask(Loopback("http", one.Port(), "x"));
            EXPECT_EQ(Error(*answer), c.Want);
            // Every case, error or not, still carries the body and the status line.
            EXPECT_EQ(answer->Data, "nf");
            EXPECT_EQ(answer->FirstLine, "HTTP/1.1 404 Not Found");
        }
    }

    // Statuses from a real server: 404 and 301 are errors of type 2 with the status as code,
    // unless AnyResponseIsNotError or RedirectionNotError is on.
    TEST_F(HttpClient, RealServerStatuses) {
        TNginx nginx;
        struct TCase {
            const char* Service;
            std::atomic<bool>* Option;
            std::string Want;
        };
        const TCase cases[] = {
            {"fixed", nullptr, "ok"},
            {"missing", nullptr, "2/404/request failed(HTTP/1.1 404 Not Found)/0"},
            {"missing", &Http2Options.AnyResponseIsNotError, "ok"},
            {"moved", nullptr, "2/301/request failed(HTTP/1.1 301 Moved Permanently)/0"},
            {"moved", &Http2Options.RedirectionNotError, "ok"},
        };
        for (const TCase& c : cases) {
            Reset();
            if (c.Option) {
                *c.Option = true;
            }
            const auto answer = Ask(Loopback("http", nginx.Port(), c.Service));
            EXPECT_EQ(Error(*answer), c.Want) << c.Service;
        }
        // The "http2" and "post" schemes reach the same service and get its body.
        EXPECT_EQ(Ask(Loopback("http2", nginx.Port(), "fixed"))->Data, "fixed body");
        EXPECT_EQ(Ask(Loopback("post", nginx.Port(), "fixed"), "d")->Data, "fixed body");
    }

    TEST_F(HttpClient, ChunkedAndGzipBodiesFromNginx) {
        TNginx nginx;
        // The "full" scheme sends this text as the request, so the test can ask for gzip itself.
        const TString text = "GET /files/big.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
        const auto gz = Ask(Loopback("full", nginx.Port(), ""), text);
        ASSERT_EQ(Error(*gz), "ok");
        // The body arrives chunked and gzipped, and Data holds it decoded and joined.
        EXPECT_EQ(gz->Data, TString(200000, 'b'));
        bool chunked = false;
        bool gzip = false;
        for (const auto& header : gz->Headers) {
            chunked |= header.Name() == "Transfer-Encoding" && header.Value() == "chunked";
            gzip |= header.Name() == "Content-Encoding" && header.Value() == "gzip";
        }
        EXPECT_TRUE(chunked);
        EXPECT_TRUE(gzip);
        // A small receive buffer: many receives per answer.
        Http2Options.InputBufferSize = 1;
        // With a one-byte buffer, a 200000-byte body takes at least that many receives.
        EXPECT_EQ(Ask(Loopback("http", nginx.Port(), "files/big.txt"))->Data, TString(200000, 'b'));
        EXPECT_EQ(Ask(Loopback("http", nginx.Port(), "fixed"))->Data, "fixed body");
    }

    TEST_F(HttpClient, KeepAliveReusesTheConnection) {
        // The server here closes a connection after three requests; the "conn" service answers
        // with a value that differs between connections.
        TNginx nginx(3);
        const TString conn = Loopback("http", nginx.Port(), "conn");
        TVector<TString> seen;
        for (int i = 0; i < 5; ++i) {
            const auto answer = Ask(conn);
            ASSERT_EQ(Error(*answer), "ok");
            seen.push_back(answer->Data);
        }
        // Three requests per connection, then nginx says "Connection: close".
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(seen[1], seen[2]);
        // The fourth request finds no idle connection, since the third answer closed it, so it
        // opens a new one.
        EXPECT_NE(seen[2], seen[3]);
        EXPECT_EQ(seen[3], seen[4]);
    }

    TEST_F(HttpClient, PythonServerOneZeroIsNotCachedOneOneIs) {
        NHttpTesting::TTempDir dir;
        std::ofstream(dir.Path() + "/f") << "file";
        // An HTTP/1.0 server closes after each answer, so nothing is cached; HTTP/1.1 keeps the
        // connection, so the idle count grows by one.
        for (const char* protocol : {"HTTP/1.0", "HTTP/1.1"}) {
            NHttpTesting::TChild server({"/usr/bin/timeout", "60", "/usr/bin/python3", "-u", "-m", "http.server",
                                         "--bind", "127.0.0.1", "--directory", dir.Path(), "--protocol", protocol,
                                         "0"});
            // "Serving HTTP on 127.0.0.1 port N (...) ..."
            const std::string& line = server.Line();
            const size_t at = line.find(" port ");
            ASSERT_NE(at, std::string::npos) << line;
            // The port number is read just past " port " in the server's first output line.
            const ui16 port = static_cast<ui16>(std::atoi(line.c_str() + at + 6));
            const ui64 before = Cached();
            const auto answer = Ask(Loopback("http", port, "f"));
            EXPECT_EQ(Error(*answer), "ok");
            EXPECT_EQ(answer->Data, "file");
            const ui64 want = before + (TStringBuf(protocol) == "HTTP/1.1" ? 1 : 0);
            // The pause makes the HTTP/1.0 case wait long enough for an idle connection to show if
            // one were cached; otherwise CachedBecomes would return at once.
            usleep(100000);
            EXPECT_EQ(CachedBecomes(want), want) << protocol;
        }
    }

    // The first connection is cached after "a", then the peer closes it; the watched socket sees
    // the end of stream and leaves the cache, and the second request opens a new connection served
    // by the second script.
    TEST_F(HttpClient, IdleConnectionClosedByTheServerLeavesTheCache) {
        TRawPeer peer(HTTP_RAW_PEER, R"([[["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"],
                                          ["sleep", 0.1], ["close"]],
                                         [["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"]]])");
        const TString addr = Loopback("http", peer.Port(), "x");
        const ui64 before = Cached();
        EXPECT_EQ(Ask(addr)->Data, "a");
        EXPECT_EQ(CachedBecomes(before + 1), before + 1);
        EXPECT_EQ(CachedBecomes(before), before);
        const auto second = Ask(addr);
        EXPECT_EQ(Error(*second), "ok");
        EXPECT_EQ(second->Data, "b");
    }

    // A 200 ms InputDeadline also applies to idle cached connections: the connection leaves the
    // cache, and the next answer comes from a new one with a different value.
    TEST_F(HttpClient, FiniteInputDeadlineClosesIdleConnections) {
        TNginx nginx;
        Http2Options.InputDeadline = 200000;
        const TString conn = Loopback("http", nginx.Port(), "conn");
        const ui64 before = Cached();
        const TString first = Ask(conn)->Data;
        EXPECT_EQ(CachedBecomes(before + 1), before + 1);
        EXPECT_EQ(CachedBecomes(before), before);
        const auto second = Ask(conn);
        EXPECT_EQ(Error(*second), "ok");
        EXPECT_NE(second->Data, first);
    }

    TEST_F(HttpClient, FailuresAfterSetUp) {
        // A port the last expectation treats as refusing connections.
        const int refused = NKivTesting::KernelPort();
        struct TCase {
            const char* Name;
            const char* Script;
            ui64 InputDeadline;
            std::string Want;
        };
        // A read timeout and an early close both end with SystemCode 0; only the refused connect,
        // answered by OnConnectFailed, carries its error number.
        const TCase cases[] = {
            {"silent server", R"([[["read"]]])", 300000, "0/0/" + std::string(ErrorCodeText(ETIMEDOUT).c_str()) + "/0"},
            {"closed mid-body",
             R"([[["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"], ["close"]]])", Max,
             "0/0/(THttpException) incompleted http response/0"},
            {"closed before any byte", R"([[["read"], ["close"]]])", Max,
             "0/0/(THttpException) incompleted http response/0"},
        };
        for (const TCase& c : cases) {
            TRawPeer peer(HTTP_RAW_PEER, c.Script);
            Http2Options.InputDeadline = c.InputDeadline;
            const auto answer = Ask(Loopback("http", peer.Port(), "x"));
            EXPECT_EQ(Error(*answer), c.Want) << c.Name;
        }
        Http2Options.InputDeadline = Max;
        const auto answer = Ask(Loopback("http", refused, "x"));
        EXPECT_EQ(Error(*answer),
                  "0/0/" + std::string(ErrorCodeText(ECONNREFUSED).c_str()) + "/" + std::to_string(ECONNREFUSED));
    }

    // The replies are embedded in a JSON string, so "\\r\\n" in the C++ source reaches the peer
    // script as a JSON escape.
    TEST_F(HttpClient, BadResponses) {
        const std::string bigHead = "HTTP/1.1 200 OK\\r\\nX: " + std::string(70000, 'h') + "\\r\\n\\r\\n";
        struct TCase {
            const char* Name;
            std::string Reply;
            std::string Want;  // "ok:" + data, or a part of the error text
        };
        // An empty Want matches any text, since find("") returns 0; those cases check only that an
        // error of type 0 came and that the connection was closed.
        const TCase cases[] = {
            {"head over the limit", bigHead, "too"},
            {"body claim over the limit", "HTTP/1.1 200 OK\\r\\nContent-Length: 4294967296\\r\\n\\r\\nx", "too large"},
            {"chunk size overflow",
             "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\nFFFFFFFFFFFFFFFFFFFF\\r\\nx", ""},
            {"chunks win over a length",
             "HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n5\\r\\nhello\\r\\n0\\r\\n\\r\\n",
             "ok:hello"},
            {"interim responses skipped",
             "HTTP/1.1 100 Continue\\r\\n\\r\\nHTTP/1.1 103 Early Hints\\r\\nLink: </s>\\r\\n\\r\\n"
             "HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok",
             "ok:ok"},
            {"not http", "SSH-2.0-x\\r\\n\\r\\n", ""},
        };
        for (const TCase& c : cases) {
            TRawPeer peer(HTTP_RAW_PEER, R"([[["read"], ["send", ")" + c.Reply + R"("]]])");
            // Taken before the request, so OpenBecomes can show that the failed connection closed
            // rather than being cached.
            const ui64 total = THttpConnManager::Instance()->TotalConn.load();
            const auto answer = Ask(Loopback("http", peer.Port(), "x"));
            if (c.Want.starts_with("ok:")) {
                EXPECT_EQ(Error(*answer), "ok") << c.Name;
                EXPECT_EQ(answer->Data, TString(c.Want.substr(3).c_str())) << c.Name;
            } else {
                ASSERT_TRUE(answer->Error) << c.Name;
                EXPECT_EQ(answer->Error->Type, 0) << c.Name;
                EXPECT_NE(answer->Error->Text.find(c.Want), TString::npos) << c.Name << ": " << answer->Error->Text;
                // The connection is closed, not cached.
                EXPECT_EQ(OpenBecomes(total), total) << c.Name;
            }
        }
    }

    // Bodies that grow past the limits without claiming a size: a small gzip
    // body that inflates to far more, and bodies that never end. The request
    // bounds its answer to 1 MiB here; the peers go well past that.
    TEST_F(HttpClient, EndlessAndExpandingBodiesStopAtTheLimits) {
        // A chunk header of 1000 (hex) announces 4096 bytes, matching the 4096 'c's that follow;
        // 1024 repeats send 4 MiB.
        const std::string chunk = "1000\\r\\n" + std::string(4096, 'c') + "\\r\\n";
        const std::string block(4096, 'e');
        struct TCase {
            const char* Name;
            std::string Script;
            const char* Want;
        };
        const TCase cases[] = {
            {"gzip bomb", R"([[["read"], ["gzip", 16777216]]])", "answer too large"},
            {"endless chunks",
             R"([[["read"], ["send", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"], ["repeat", ")" + chunk +
                 R"(", 1024]]])",
             "answer too large"},
            {"endless body to the end of the stream",
             R"([[["read"], ["send", "HTTP/1.1 200 OK\r\n\r\n"], ["repeat", ")" + block + R"(", 1024]]])",
             "answer too large"},
        };
        for (const TCase& c : cases) {
            TRawPeer peer(HTTP_RAW_PEER, c.Script);
            const ui64 total = THttpConnManager::Instance()->TotalConn.load();
            // 1 << 20 bytes is the 1 MiB answer bound; every case goes past it, and the request
            // fails instead of buffering the rest.
            const auto answer = Ask(Loopback("http", peer.Port(), "x"), "", 1 << 20);
            ASSERT_TRUE(answer->Error) << c.Name;
            EXPECT_EQ(answer->Error->Type, 0) << c.Name;
            EXPECT_NE(answer->Error->Text.find(c.Want), TString::npos) << c.Name << ": " << answer->Error->Text;
            EXPECT_EQ(OpenBecomes(total), total) << c.Name;
        }
    }

    TEST_F(HttpClient, UnixSockets) {
        TNginx nginx;
        const TString path = nginx.UnixSocket().c_str();
        // With "full+unix" the bracketed path addresses the socket and the data is the whole
        // request.
        const auto answer = Ask("full+unix://[" + path + "]/", "GET /fixed HTTP/1.1\r\nHost: u\r\n\r\n");
        EXPECT_EQ(Error(*answer), "ok");
        EXPECT_EQ(answer->Data, "fixed body");
        // The Host line carries the bracketed path as the address spelled it.
        NHttpTesting::TTempDir dir;
        const TString socketPath = (dir.Path() + "/echo.sock").c_str();
        TRawPeer echo(HTTP_RAW_PEER, R"([[["read"], ["echo"], ["read"], ["echo"]]])", socketPath.c_str());
        EXPECT_EQ(Ask("http+unix://[" + socketPath + "]/x")->Data,
                  "GET /x HTTP/1.1\r\nHost: [" + socketPath + "]\r\n\r\n");
        EXPECT_EQ(Ask("post+unix://[" + socketPath + "]/y", "d")->Data,
                  "POST /y HTTP/1.1\r\nHost: [" + socketPath + "]\r\nContent-Length: 1\r\n\r\nd");
        EXPECT_THROW(
            {
                try {
                    // The path inside the brackets is over the limit, and Request throws before
                    // any answer.
                    NKiv::Request(NKiv::TMessage("http+unix://[/" + TString(120, 'p') + "]/x", ""));
                } catch (const kexception& e) {
                    EXPECT_NE(TStringBuf(e.what()).find("Unix socket path more than 108"), TStringBuf::npos);
                    throw;
                }
            },
            kexception);
    }

    // Idle connections are kept per address record: a unix socket record never
    // shares its id, and so its idle connections, with a host.
    TEST_F(HttpClient, UnixSocketAndTcpNeverShareIdleConnections) {
        // Each peer serves two requests on one connection. If an idle connection crossed between
        // TCP and the unix socket, a request would get the other peer's body or no answer.
        NHttpTesting::TTempDir dir;
        const std::string socketPath = dir.Path() + "/peer.sock";
        const char* tcpScript = R"([[["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntcp"],
                                     ["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntcp"]]])";
        const char* unixScript = R"([[["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nunix"],
                                      ["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nunix"]]])";
        TRawPeer tcp(HTTP_RAW_PEER, tcpScript);
        TRawPeer unix(HTTP_RAW_PEER, unixScript, socketPath);
        const TString tcpAddr = Loopback("http", tcp.Port(), "x");
        const TString unixAddr = "http+unix://[" + TString(socketPath.c_str()) + "]/x";
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(Ask(tcpAddr)->Data, "tcp");
            EXPECT_EQ(Ask(unixAddr)->Data, "unix");
        }
        // The record ids, which key the idle buckets, differ between a TCP address and a socket
        // path, and between two paths.
        const ui64 tcpId = ResolveCached("127.0.0.1", tcp.Port())->Id;
        EXPECT_NE(ResolveUnixSocket(socketPath.c_str())->Id, tcpId);
        EXPECT_NE(ResolveUnixSocket(socketPath.c_str())->Id, ResolveUnixSocket("/tmp/other")->Id);
    }

    // No second connect attempt on a slow machine: the tests below look at
    // the one connection to their peer.
    void OneConnectAttempt() { Http2Options.SymptomSlowConnect = Http2Options.ConnectTimeout.load(); }

    // One connection that serves two requests; the tests use it to watch a single connection
    // across reuse.
    const char* const TwoAnswers = R"([[["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"],
                                       ["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"]]])";

    TEST_F(HttpClient, SocketOptionsReachTheConnectionsDescriptor) {
        struct TCase {
            const char* Name;
            std::atomic<bool>* Option;
            int Level;
            int Id;
            bool CheckOff;
        };
        // Before the second request the test puts the connection into delayed-ACK
        // mode; QuickAck takes it out when the answer arrives. The kernel leaves
        // that mode by itself only when a delayed ACK falls due (40 ms on), so
        // without the option the state right after the answer is not pinned.
        const TCase cases[] = {
            {"TcpKeepAlive", &Http2Options.TcpKeepAlive, SOL_SOCKET, SO_KEEPALIVE, true},
            {"QuickAck", &Http2Options.QuickAck, IPPROTO_TCP, TCP_QUICKACK, false},
        };
        for (const TCase& c : cases) {
            for (const bool on : {false, true}) {
                if (!on && !c.CheckOff) {
                    continue;
                }
                Reset();
                OneConnectAttempt();
                c.Option->store(on);
                TRawPeer peer(HTTP_RAW_PEER, TwoAnswers);
                const TString addr = Loopback("http", peer.Port(), "x");
                EXPECT_EQ(Ask(addr)->Data, "a");
                // The descriptors in this process connected to the peer's port; with one connect
                // attempt there is exactly one, the client's socket.
                const std::vector<int> fds = ConnectedTo(peer.Port());
                ASSERT_EQ(fds.size(), 1u) << c.Name;
                const int zero = 0;
                // Puts the socket into delayed-ACK mode before the second request, so only
                // QuickAck can bring the value back to on.
                ASSERT_EQ(setsockopt(fds[0], IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof(zero)), 0);
                EXPECT_EQ(Ask(addr)->Data, "b");
                int value = -1;
                socklen_t length = sizeof(value);
                ASSERT_EQ(getsockopt(fds[0], c.Level, c.Id, &value, &length), 0);
                EXPECT_EQ(value != 0, on) << c.Name << " " << on;
            }
        }
    }

    TEST_F(HttpClient, KeepInputBufferForCachedConnectionsHoldsTheBufferWhileIdle) {
        // A 64 MiB input buffer: heap growth of more than 32 MiB after the answer shows whether
        // the idle connection kept its buffer.
        Http2Options.InputBufferSize = 64 << 20;
        const size_t start = HeapInUse();
        for (const bool keep : {false, true}) {
            Http2Options.KeepInputBufferForCachedConnections = keep;
            ui16 port = 0;
            {
                TRawPeer peer(HTTP_RAW_PEER, TwoAnswers);
                port = peer.Port();
                const size_t before = HeapInUse();
                // The connection is idle in the cache before its answer is handed over.
                EXPECT_EQ(Ask(Loopback("http", peer.Port(), "x"))->Data, "a");
                const size_t after = HeapInUse();
                // Without the option, the buffer is freed when the connection goes idle; with it,
                // the buffer stays while the connection is cached.
                EXPECT_EQ(after > before + (32 << 20), keep) << keep << ": " << before << " -> " << after;
            }
            // The peer has gone: the connection reads the end of its stream
            // into a new buffer and closes; the next row measures without it.
            for (int i = 0; i < 500 && !ConnectedTo(port).empty(); ++i) {
                usleep(10000);
            }
            EXPECT_TRUE(ConnectedTo(port).empty()) << "the connection closed within 5 s";
            // Its buffer goes with the connection object, which may outlive
            // the socket a little on a busy machine.
            for (int i = 0; i < 500 && HeapInUse() > start + (32 << 20); ++i) {
                usleep(10000);
            }
            EXPECT_LE(HeapInUse(), start + (32 << 20)) << "the closed connection gave its buffer back within 5 s";
        }
    }

    TEST_F(HttpClient, EnsureSendingCompleteByAckWaitsUntilThePeerHasTheBytes) {
        OneConnectAttempt();
        for (const bool ensure : {false, true}) {
            Http2Options.EnsureSendingCompleteByAck = ensure;
            // A small receive window and no reading for 1.5 s: the request is
            // written into the socket but the peer does not have it yet.
            TRawPeer peer(HTTP_RAW_PEER, R"([[["sleep", 1.5], ["read"]]])", std::vector<std::string>{"--rcvbuf", "4096"});
            NKiv::THandleRef handle =
                NKiv::Request(NKiv::TMessage(Loopback("post", peer.Port(), "x"), TString(256 << 10, 'p')));
            // What the socket holds that the peer has not acknowledged; -1 before it connects.
            const auto queued = [&] {
                const std::vector<int> fds = ConnectedTo(peer.Port());
                int bytes = -1;
                return fds.size() == 1 && ioctl(fds[0], TIOCOUTQ, &bytes) == 0 ? bytes : -1;
            };
            bool sent = false;
            bool heldBack = false;  // not sent while the peer lacked bytes
            int queuedWhenSent = -1;
            // Polls up to 10000 times about 1 ms apart, roughly ten seconds, recording whether
            // "not sent" was ever seen while the client's send queue held bytes.
            for (int i = 0; i < 10000 && !sent; ++i) {
                sent = handle->MessageSentCompletely();
                const int bytes = queued();
                heldBack = heldBack || (!sent && bytes > 0);
                if (sent) {
                    queuedWhenSent = bytes;
                } else {
                    usleep(1000);
                }
            }
            EXPECT_TRUE(sent) << "the whole request, read by the peer within 10 s";
            // With the option, the request counts as sent only once the peer has acknowledged
            // every byte; without it, as soon as the socket took the request, with bytes still
            // queued.
            if (ensure) {
                EXPECT_TRUE(heldBack);
                EXPECT_EQ(queuedWhenSent, 0);
            } else {
                EXPECT_GT(queuedWhenSent, 0);
            }
            // Cancelling answers the request so the next row starts with no request in flight.
            handle->Cancel();
        }
    }

    TEST_F(HttpClient, RequestsWrittenThroughTheLoopAndTheirDeadline) {
        // A direct write that fails shows that it was tried.
        ClientTestHooks.DirectWriteError = EPIPE;
        for (const bool async : {false, true}) {
            Http2Options.UseAsyncSendRequest = async;
            TRawPeer peer(HTTP_RAW_PEER, R"([[["read"], ["echo"]]])");
            const auto answer = Ask(Loopback("post", peer.Port(), "x"), "body");
            if (async) {
                EXPECT_EQ(Error(*answer), "ok");
                EXPECT_TRUE(answer->Data.EndsWith("\r\n\r\nbody")) << answer->Data;
            } else {
                EXPECT_EQ(Error(*answer), "0/0/" + std::string(ErrorCodeText(EPIPE).c_str()) + "/0");
            }
        }
        ClientTestHooks.DirectWriteError = 0;
        // A peer that reads nothing: what the socket does not take waits for
        // the loop's write until OutputDeadline passes.
        Http2Options.OutputDeadline = 300000;
        for (const bool async : {false, true}) {
            Http2Options.UseAsyncSendRequest = async;
            TRawPeer peer(HTTP_RAW_PEER, R"([[["sleep", 60]]])", std::vector<std::string>{"--rcvbuf", "4096"});
            const auto answer = Ask(Loopback("post", peer.Port(), "x"), TString(16 << 20, 'p'));
            EXPECT_EQ(Error(*answer), "0/0/" + std::string(ErrorCodeText(ETIMEDOUT).c_str()) + "/0") << async;
        }
    }

    // Runs only inside the child of PurgePassClosesIdleConnections: the
    // manager's limits stay lowered until the process ends, so no test after
    // it meets them and nothing writes them while a pass may read them.
    TEST(HttpClientChild, Purge) {
        // Without the variable set by the parent test, this test is skipped in ordinary runs.
        if (!getenv("HTTP_CLIENT_PURGE_CHILD")) {
            GTEST_SKIP() << "runs as a child process only";
        }
        OneConnectAttempt();
        // Eight requests at once, answered after all have connected: eight idle connections.
        TRawPeer peer(HTTP_RAW_PEER,
                      R"([[["read"], ["sleep", 0.5], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"]]])",
                      std::vector<std::string>{"--report-eof"});
        const TString addr = Loopback("http", peer.Port(), "x");
        std::vector<NKiv::THandleRef> handles;
        // All eight are sent before any answer comes, so each needs its own connection; the script
        // answers after half a second.
        for (int i = 0; i < 8; ++i) {
            handles.push_back(NKiv::Request(NKiv::TMessage(addr, "")));
        }
        for (const NKiv::THandleRef& handle : handles) {
            NKiv::TResponseRef answer;
            ASSERT_TRUE(handle->Wait(answer, NKiv::DeadlineAfter(20 * Second)));
            ASSERT_EQ(Error(*answer), "ok");
        }
        // Waits until all eight connections are idle and still connected to the peer.
        for (int i = 0; i < 200 && ConnectedTo(peer.Port()).size() != 8; ++i) {
            usleep(10000);
        }
        ASSERT_EQ(ConnectedTo(peer.Port()).size(), 8u);
        // Over a soft limit of 1, the next new connection asks for a pass that
        // closes a share of every address's idle connections.
        THttpConnManager::Instance()->Limits = TConnLimits{1, 1000000};
        TRawPeer other(HTTP_RAW_PEER, TwoAnswers);
        ASSERT_EQ(Ask(Loopback("http", other.Port(), "x"))->Data, "a");
        // The peer sees the end of the stream of the first one it loses.
        const std::string eof = peer.NextLine(10000);
        size_t left = 8;
        for (int i = 0; i < 200 && (left = ConnectedTo(peer.Port()).size()) == 8; ++i) {
            usleep(10000);
        }
        // The parent looks for this line: whether the peer saw an end of stream, and how many of
        // the eight connections are left.
        std::cout << "outcome: peer saw \"" << eof << "\"; " << left << " of 8 left" << std::endl;
    }

    TEST_F(HttpClient, PurgePassClosesIdleConnections) {
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        // Runs this same executable with the environment variable and a filter for the child test,
        // under a 60-second timeout.
        const std::string out =
            NHttpTesting::RunCommand(std::string("/usr/bin/env HTTP_CLIENT_PURGE_CHILD=1 /usr/bin/timeout 60 ") + self +
                                     " --gtest_filter=HttpClientChild.Purge 2>&1");
        const size_t at = out.find("outcome: peer saw \"eof\"; ");
        ASSERT_NE(at, std::string::npos) << out;
        // A share of the eight, at least one and not necessarily all.
        EXPECT_LT(std::atoi(out.c_str() + at + 25), 8) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    }

    TEST_F(HttpClient, SetUpFailuresThrow) {
        // Port 65536 does not fit in 16 bits, "8a" is not a port, and a .invalid host never
        // resolves; each throws from Request, with no answer.
        for (const char* addr : {"http://127.0.0.1:65536/x", "http://127.0.0.1:8a/x", "http://no-such-host.invalid/x"}) {
            EXPECT_ANY_THROW(NKiv::Request(NKiv::TMessage(addr, ""))) << addr;
        }
    }
}  // namespace
