// The HTTPS server against real clients: Python's ssl module for exact bytes
// and hostile input, curl and openssl s_client, with certificates made for
// the run.

#include <dirent.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/http/testing/peers.h"
#include "library/cpp/kiv/http/testing/server.h"
#include "library/cpp/kiv/http/write_stall.h"
#include "library/cpp/kiv/https/exception.h"
#include "library/cpp/kiv/https/options.h"
#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/https/reply.h"
#include "library/cpp/kiv/https/server.h"
#include "library/cpp/kiv/https/testing/cert_suite.h"
#include "library/cpp/kiv/testing/sockets.h"
#include "library/cpp/streams/lzma/lzma.h"
#include "util/generic/exception.h"
#include "util/system/testing/program_path.h"
#include "util/stream/str.h"

namespace {
    using namespace NKiv::NHttps;
    using NHttpsTesting::TCerts;

    std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Answers by the service: echo, drop, error/N, code/N, big, small, bulk/N
    // (N bytes; from a thread from LargeBulk on), fixed
    // (as nginx's /fixed), size (of the body), the header texts, hold (kept
    // for the test to look at), slow/N ("late" after N ms, from a thread).
    class TCallback: public NKiv::IOnRequest {
    public:
        static constexpr int LargeBulk = 1 << 20;

        void OnRequest(NKiv::IRequestRef request) override {
            auto& r = static_cast<NKiv::IHttpRequest&>(*request);
            const TString service(r.Service());
            {
                std::lock_guard guard(Lock);
                Seen.push_back(std::string(r.Method()) + " " + std::string(r.Service()) + "?" + std::string(r.Cgi()));
            }
            if (service.StartsWith("slow/")) {
                Late.Answer(std::move(request), std::atoi(service.c_str() + 5), "late");
                return;
            }
            if (const int size = service.StartsWith("bulk/") ? std::atoi(service.c_str() + 5) : 0; size >= LargeBulk) {
                Late.AnswerBulk(std::move(request), size, 'q');
                return;
            }
            NKiv::IRequest::TData data;
            const auto reply = [&](const TString& text, const TString& headers = "", i32 code = 200) {
                data.assign(text.begin(), text.end());
                r.SendReply(data, headers, code);
            };
            // A refused answer leaves the request unanswered; its end answers 503.
            try {
                Answer(r, service, reply);
            } catch (const kexception&) {
            }
            if (service == "hold") {
                std::lock_guard guard(Lock);
                Held.push_back(std::move(request));
            }
            // "drop" and anything else: released unanswered.
        }

        template <typename TReply>
        static void Answer(NKiv::IHttpRequest& r, const TString& service, TReply& reply) {
            if (service == "echo") {
                reply(TString(r.Method()) + " " + service + " " + TString(r.Cgi()) + " " + TString(r.Body()));
            } else if (service.StartsWith("error/")) {
                r.SendError(std::atoi(service.c_str() + 6), "details");
            } else if (service.StartsWith("code/")) {
                reply("c", "", std::atoi(service.c_str() + 5));
            } else if (service == "big") {
                TString text;
                for (int i = 0; i < 100; ++i) {
                    text += "repeated. ";
                }
                reply(text);
            } else if (service == "small") {
                reply("small");
            } else if (service.StartsWith("bulk/")) {
                reply(TString(std::atoi(service.c_str() + 5), 'q'));
            } else if (service == "fixed") {
                reply("fixed body");
            } else if (service == "size") {
                reply(TString(std::to_string(r.Body().size())));
            } else if (service == "headers") {
                reply("h", "X-A: 1\r\nX-B: 2\r\n", 201);
            } else if (service == "long-headers") {
                reply("h", "X-Long: " + TString(300, 'l') + "\r\n");
            } else if (service == "bad-headers") {
                reply("h", "X-A: 1\r\n\r\nInjected: 1\r\n");
            } else if (service == "leading-headers") {
                // The plain HTTP server's form is not this server's.
                reply("h", "\r\nX-A: 1");
            } else if (service == "error-headers") {
                r.SendError(NKiv::IRequest::TooManyRequests, {"not sent", "Retry-After: 5\r\n"});
            } else if (service == "bad-error-headers") {
                r.SendError(NKiv::IRequest::TooManyRequests, {"not sent", "Retry-After: 5\r\n\r\nX: 1\r\n"});
            }
        }

        // What Seen holds, each followed by ";"; Seen is emptied.
        std::string TakeSeen() {
            std::lock_guard guard(Lock);
            std::string text;
            for (const std::string& one : Seen) {
                text += one + ";";
            }
            Seen.clear();
            return text;
        }

        std::mutex Lock;
        TVector<NKiv::IRequestRef> Held;
        // The answers of slow/N, joined before the server goes.
        NHttpTesting::TLateAnswers Late;
        // Method, service and query of every request the callback was given.
        std::vector<std::string> Seen;
    };

    class HttpsServer: public NHttpsTesting::TCertSuite {
    protected:
        void SetUp() override {
            HttpsServerSettings()->StepTimeout.store(1000000);
            for (int attempt = 0; attempt < 5 && !Server_; ++attempt) {
                Port_ = NKivTesting::KernelPort();
                try {
                    Server_ = MakeHolder<TServer>(
                        &Callback_, NKiv::TParsedLocation(Location_ = "https://cert=localhost.pem;key=localhost.key@localhost:" +
                                                                     TString(std::to_string(Port_))));
                } catch (const TSystemError&) {
                }
            }
            ASSERT_TRUE(Server_);
        }
        void TearDown() override {
            Callback_.Late.Join();
            Callback_.Held.clear();
            Server_.reset();
            HttpsServerSettings()->StepTimeout.store(10000000);
        }

        // What the Python client receives for `request` (tls_client.py: all
        // until `idle` seconds pass without a byte, or the `due` bytes of a
        // reply the caller knows), and whether the server closed the
        // connection.
        std::pair<std::string, std::string> Exchange(const std::string& request, double idle = 0.5, bool notify = false,
                                                     size_t due = 0) {
            std::ofstream(Certs_->Path("request.bin"), std::ios::binary) << request;
            const std::string command =
                "/usr/bin/timeout 60 /usr/bin/python3 " + ProgramRelativePath(HTTPS_TLS_CLIENT) + " " +
                std::to_string(Port_) + " ca.pem " + std::to_string(idle) + (notify ? " notify" : "") +
                (due ? " due=" + std::to_string(due) : "") + " < request.bin > response.bin 2> state.txt";
            EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(Certs_->Path("state.txt"));
            std::string state = ReadFile(Certs_->Path("state.txt"));
            while (!state.empty() && state.back() == '\n') {
                state.pop_back();
            }
            return {ReadFile(Certs_->Path("response.bin")), state};
        }

        // A request the callback holds ("hold"), waiting at most 10 s for one.
        NKiv::IRequestRef TakeHeld() {
            for (int i = 0; i < 1000; ++i) {
                {
                    std::lock_guard guard(Callback_.Lock);
                    if (!Callback_.Held.empty()) {
                        NKiv::IRequestRef held = std::move(Callback_.Held.back());
                        Callback_.Held.pop_back();
                        return held;
                    }
                }
                // Not under the lock: the callback takes it to hand one over.
                usleep(10000);
            }
            return {};
        }

        // The reply to a GET of `target`, read until its `due` bytes have
        // come when the caller knows them.
        std::string Get(const std::string& target, const std::string& extra = "", size_t due = 0) {
            return Exchange("GET /" + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n", 0.5, false, due)
                .first;
        }

        TCallback Callback_;
        TString Location_;
        ui16 Port_ = 0;
        THolder<TServer> Server_;
    };

    std::string Head(const std::string& status, size_t length, const std::string& extra = "",
                     const std::string& connection = "Keep-Alive") {
        return "HTTP/1.1 " + status + "\r\nConnection: " + connection + "\r\nContent-Length: " +
               std::to_string(length) + "\r\n" + extra + "\r\n";
    }

    const std::string Dropped = "HTTP/1.1 503 Service unavailable\r\nContent-Length: 0\r\n\r\n";
    // The replies to GET /echo and GET /small.
    const std::string Echoed = Head("200 Ok", 10) + "GET echo  ";
    const std::string SmallReply = Head("200 Ok", 5) + "small";

    TEST_F(HttpsServer, RepliesByteExact) {
        const struct {
            std::string Target;
            std::string Expected;
        } cases[] = {
            {"echo?q=1", Head("200 Ok", 13) + "GET echo q=1 "},
            {"error/2", Head("404 Not found", 0)},
            {"error/8", Head("509 Bandwidth Limit Exceeded", 0)},
            {"error/9", Dropped},
            {"error/-1", Dropped},
            {"code/299", Head("299 Unknown HTTP code", 1) + "c"},
            {"code/404", Head("404 Not found", 1) + "c"},
            {"drop", Dropped},
            {"headers", Head("201 Created", 1, "X-A: 1\r\nX-B: 2\r\n") + "h"},
            {"long-headers", Head("200 Ok", 1, "X-Long: " + std::string(300, 'l') + "\r\n") + "h"},
            {"bad-headers", Dropped},
            {"leading-headers", Dropped},
            {"error-headers", Head("429 Too Many Requests", 0, "Retry-After: 5\r\n")},
            {"bad-error-headers", Dropped},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(Get(c.Target, "", c.Expected.size()), c.Expected) << c.Target;
        }
        EXPECT_EQ(Dropped.size(), 55u);
    }

    TEST_F(HttpsServer, BodiesAndPipelining) {
        const struct {
            std::string Name;
            std::string Request;
            std::string Expected;
        } cases[] = {
            {"post", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Head("200 Ok", 14) + "POST echo  abc"},
            {"chunked post", "POST /echo?x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
             Head("200 Ok", 15) + "POST echo x abc"},
            {"two in one record", "GET /echo?a HTTP/1.1\r\n\r\nGET /echo?b HTTP/1.1\r\n\r\n",
             Head("200 Ok", 11) + "GET echo a " + Head("200 Ok", 11) + "GET echo b "},
            {"get with a body", "GET /echo?a HTTP/1.1\r\nContent-Length: 25\r\n\r\nGET /echo?evil HTTP/1.1\r\n"
                                "GET /echo?b HTTP/1.1\r\n\r\n",
             Head("200 Ok", 11) + "GET echo a " + Head("200 Ok", 11) + "GET echo b "},
            {"put", "PUT /echo HTTP/1.1\r\nContent-Length: 1\r\n\r\nz", Head("200 Ok", 11) + "PUT echo  z"},
            // A request without Content-Length or chunks has no body, whatever its method.
            {"unknown method", "XGET /echo?a HTTP/1.1\r\nHost: y\r\n\r\nGET /echo?b HTTP/1.1\r\n\r\n",
             Head("200 Ok", 12) + "XGET echo a " + Head("200 Ok", 11) + "GET echo b "},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(Exchange(c.Request, 0.5, false, c.Expected.size()).first, c.Expected) << c.Name;
        }
    }

    TEST_F(HttpsServer, ConnectionCloseAndHttp10AreHonoured) {
        const struct {
            std::string Request;
            std::string Expected;
            std::string State;
        } cases[] = {
            {"GET /echo HTTP/1.1\r\n\r\n", Head("200 Ok", 10) + "GET echo  ", "open"},
            {"GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n", Head("200 Ok", 10, "", "close") + "GET echo  ",
             "closed"},
            {"GET /echo HTTP/1.0\r\n\r\n", Head("200 Ok", 10, "", "close") + "GET echo  ", "closed"},
            {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Head("200 Ok", 10) + "GET echo  ", "open"},
            // Framed both ways: answered, then closed.
            {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\n\r\n",
             Head("200 Ok", 12, "", "close") + "POST echo  q", "closed"},
        };
        for (const auto& c : cases) {
            const auto [bytes, state] = Exchange(c.Request);
            EXPECT_EQ(bytes, c.Expected) << c.Request;
            EXPECT_EQ(state, c.State) << c.Request;
        }
    }

    // An HTTP/1.0 client keeps a connection only when told it is kept: ab -k
    // and curl reuse theirs with us as with nginx.
    TEST_F(HttpsServer, Http10ClientsAreToldTheirConnectionIsKept) {
        NHttpsTesting::TSslNginx nginx(*Certs_);
        for (const ui16 port : {Port_, nginx.Port()}) {
            const std::string who = port == Port_ ? "ours" : "nginx";
            const std::string url = "https://localhost:" + std::to_string(port) + "/fixed";
            const std::string ab = NHttpTesting::Ab("-k -n 400 -c 4 " + url);
            EXPECT_NE(ab.find("Complete requests:      400\n"), std::string::npos) << who << ": " << ab;
            EXPECT_NE(ab.find("Failed requests:        0\n"), std::string::npos) << who << ": " << ab;
            EXPECT_NE(ab.find("Keep-Alive requests:    400\n"), std::string::npos) << who << ": " << ab;
            const std::string kept = NHttpTesting::RunCommand(
                "/usr/bin/timeout 30 /usr/bin/curl -sS -v --cacert ca.pem --http1.0 -H 'Connection: keep-alive' " +
                url + " " + url + " 2>&1");
            EXPECT_NE(kept.find("Re-using existing connection"), std::string::npos) << who << ": " << kept;
        }
    }

    TEST_F(HttpsServer, ContentEncodingChoice) {
        const struct {
            std::string Accept;
            bool Gzip;
        } cases[] = {
            {"gzip", true}, {"*", true}, {"br", false}, {"gzip;q=0", false}, {"gzip;q=0.5, br", true},
            {"*, gzip;q=0", false}, {"", false},
        };
        for (const auto& c : cases) {
            const std::string extra = c.Accept.empty() ? "" : "Accept-Encoding: " + c.Accept + "\r\n";
            const std::string bytes = Get("big", extra);
            EXPECT_EQ(bytes.find("Content-Encoding: gzip\r\n") != std::string::npos, c.Gzip) << c.Accept;
            if (!c.Gzip) {
                EXPECT_EQ(bytes, Head("200 Ok", 1000) + std::string(bytes.end() - 1000, bytes.end())) << c.Accept;
            }
        }
        // A body that gzip makes larger goes as it is.
        EXPECT_EQ(Get("small", "Accept-Encoding: gzip\r\n", SmallReply.size()), SmallReply);
    }

    TEST_F(HttpsServer, CurlFetchesAndGunzips) {
        const std::string command = "/usr/bin/timeout 30 /usr/bin/curl -s --compressed --cacert ca.pem "
                                    "https://localhost:" + std::to_string(Port_) + "/big -o curl.out "
                                    "&& /usr/bin/timeout 30 /usr/bin/curl -s --cacert ca.pem -d abc "
                                    "https://localhost:" + std::to_string(Port_) + "/echo -o curl-post.out";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(ReadFile(Certs_->Path("curl.out")).size(), 1000u);
        EXPECT_EQ(ReadFile(Certs_->Path("curl-post.out")), "POST echo  abc");
    }

    TEST_F(HttpsServer, ServerTraceWritesTheHandshakeStates) {
        for (const bool on : {false, true}) {
            HttpsOptions.EnableSslServerDebug.store(on);
            std::string reply;
            const std::string trace =
                NHttpsTesting::StandardErrorOf([&] { reply = Get("small", "", SmallReply.size()); });
            HttpsOptions.EnableSslServerDebug.store(false);
            EXPECT_EQ(reply, SmallReply);
            EXPECT_EQ(trace.find("SSL_accept:SSLv3/TLS read client hello\n") != std::string::npos, on) << trace;
            EXPECT_EQ(trace.find("SSL_accept:") != std::string::npos, on) << trace;
        }
    }

    TEST_F(HttpsServer, HostileClientsAreClosedAndOthersServed) {
        const ui64 before = HttpsServerSettings()->Count.load();
        const struct {
            std::string Name;
            std::string Bytes;  // sent without TLS
        } raw[] = {
            {"plain http", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
            {"garbage", std::string(300, '\x17')},
            {"half a client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
        };
        {
            // A client that sends nothing holds no one up (the kernel keeps it
            // until it speaks: deferred accept).
            TSocketHandle silent = NKivTesting::ConnectLoopback(Port_);
            EXPECT_EQ(Get("echo", "", Echoed.size()), Echoed);
        }
        for (const auto& r : raw) {
            TSocketHandle socket = NKivTesting::ConnectLoopback(Port_);
            NKivTesting::SendAll(socket, r.Bytes.data(), r.Bytes.size());
            // Closed by the server within its step deadline (1 s here).
            timeval timeout{5, 0};
            setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            char buf[4096];
            ssize_t n = 0;
            while ((n = ::recv(socket, buf, sizeof(buf), 0)) > 0) {
            }
            EXPECT_EQ(n, 0) << r.Name;
            EXPECT_EQ(Get("echo", "", Echoed.size()), Echoed) << r.Name;
        }
        const struct {
            std::string Name;
            std::string Request;
            bool Notify;
        } tls[] = {
            {"half a head", "GET /echo HTTP/1.1\r\nHost: lo", false},
            {"half a body", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false},
            {"head over the limit", "GET /echo HTTP/1.1\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", false},
            {"body over the limit", "POST /echo HTTP/1.1\r\nContent-Length: 99999999999999\r\n\r\n", false},
            {"close_notify inside a request", "GET /echo HTTP/1.1\r\n", true},
            // A CR that some parsers take for a line end: two requests to them.
            {"bare CR", "GET /echo HTTP/1.1\r\nHost: x\r\n\rXGET /echo: HTTP/1.1\r\nHost: y\r\n\r\n", false},
            {"bare CR in a header value", "GET /echo HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", false},
            {"bare CR in the first line", "GET /echo\rx HTTP/1.1\r\nHost: x\r\n\r\n", false},
            {"header name no token", "GET /echo HTTP/1.1\r\nX(y): 1\r\n\r\n", false},
        };
        for (const auto& t : tls) {
            const auto [bytes, state] = Exchange(t.Request, 5, t.Notify);
            EXPECT_EQ(bytes, "") << t.Name;
            EXPECT_EQ(state, "closed") << t.Name;
            EXPECT_EQ(Get("echo", "", Echoed.size()), Echoed) << t.Name;
        }
        // Every connection has gone again.
        for (int i = 0; i < 500 && HttpsServerSettings()->Count.load() != before; ++i) {
            usleep(10000);
        }
        EXPECT_EQ(HttpsServerSettings()->Count.load(), before);
    }

    // What the plain server answers `bytes` sent on a new connection (its
    // sending side then ended with `halfClose`): the first byte or the close
    // waited for 10 s, as tls_client.py waits for the HTTPS server's, then
    // all until 1 s passes without a byte.
    NHttpTesting::TReceived PlainExchange(ui16 port, const std::string& bytes, bool halfClose = false) {
        TSocketHandle socket = NKivTesting::ConnectLoopback(port);
        NKivTesting::SendAll(socket, bytes.data(), bytes.size());
        if (halfClose) {
            ::shutdown(socket, SHUT_WR);
        }
        pollfd first{socket, POLLIN, 0};
        poll(&first, 1, 10000);
        return NHttpTesting::ReadAvailable(socket, 1000);
    }

    // The bodies of the replies in `replies`, each after a "|".
    std::string ReplyBodies(const std::string& replies) {
        std::string bodies;
        for (size_t at = 0; at < replies.size();) {
            const size_t end = replies.find("\r\n\r\n", at);
            const size_t length = replies.find("Content-Length: ", at);
            if (end == std::string::npos || length == std::string::npos || length > end) {
                bodies.append("|?").append(replies, at);
                return bodies;
            }
            const size_t n = std::stoul(replies.substr(length + 16));
            bodies.append("|").append(replies, end + 4, n);
            at = end + 4 + n;
        }
        return bodies;
    }

    // The plain and the HTTPS server take the same bytes as the same
    // requests: the callback is given the same ones, the same answers come
    // back, or both close the connection unanswered. Bytes that another
    // reader on the way frames as two messages never reach the callback.
    TEST_F(HttpsServer, TakesAndRefusesWhatThePlainServerDoes) {
        NHttpTesting::TServer plain([&](NKiv::IRequestRef request) { Callback_.OnRequest(std::move(request)); });
        const std::string evil = "Content-Length: 27\r\n\r\nGET /echo?evil HTTP/1.1\r\n\r\n";
        const std::string next = "GET /echo?b HTTP/1.1\r\n\r\n";
        const std::string eight = "\r\n\n\r\n\n\r\n\n\r\n\n";
        const struct {
            const char* Name;
            std::string Bytes;
            bool HalfClose;     // the client then ends its sending side
            std::string Seen;   // what the callback was given
            std::string Bodies; // of the replies
            bool Closed;
        } rows[] = {
            {"request", "GET /echo?a HTTP/1.1\r\nHost: x\r\n\r\n", false, "GET echo?a;", "|GET echo a ", false},
            {"pipelined pair", "GET /echo?a HTTP/1.1\r\n\r\nGET /echo?b HTTP/1.1\r\n\r\n", false,
             "GET echo?a;GET echo?b;", "|GET echo a |GET echo b ", false},
            {"status line 204", "HTTP/1.1 204 HTTP/1.1\r\n" + evil, false, "", "", true},
            {"status line 304", "HTTP/1.0 304 HTTP/1.1\r\n" + evil, false, "", "", true},
            {"status line 200", "HTTP/1.1 200 HTTP/1.1\r\nHost: x\r\n\r\n", false, "", "", true},
            {"blank in the target", "PUT /echo b HTTP/1.1\r\nContent-Length: 1\r\n\r\nz", false, "", "", true},
            {"other protocol", "GET /echo FOO/1.1\r\n\r\n", false, "", "", true},
            {"word after the version", "GET /echo HTTP/1.1 extra\r\n\r\n", false, "", "", true},
            {"two blanks", "GET  /echo HTTP/1.1\r\n\r\n", false, "", "", true},
            {"one word", "GARBAGE\r\n\r\n", false, "", "", true},
            {"head cut by the end of the stream", "GET /echo HTTP/1.1\r\nHost: x\r\n", true, "", "", true},
            {"bare CR in a header value", "GET /echo HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", false, "", "", true},
            {"bare CR in the first line", "GET /echo\rx HTTP/1.1\r\nHost: x\r\n\r\n", false, "", "", true},
            {"NUL in a header value", std::string("GET /echo HTTP/1.1\r\nX: a\0b\r\n\r\n", 30), false, "", "", true},
            // Connection is a list of options in any case: "close" anywhere
            // closes; HTTP/1.1 stays otherwise, HTTP/1.0 only with keep-alive.
            {"close among the options", "GET /echo?a HTTP/1.1\r\nConnection: TE, close\r\n\r\n" + next, false,
             "GET echo?a;", "|GET echo a ", true},
            {"close in a second field", "GET /echo?a HTTP/1.1\r\nConnection: TE\r\nConnection: Close\r\n\r\n" + next,
             false, "GET echo?a;", "|GET echo a ", true},
            {"keep-alive among the options", "GET /echo?a HTTP/1.1\r\nConnection: keep-alive, TE\r\n\r\n" + next, false,
             "GET echo?a;GET echo?b;", "|GET echo a |GET echo b ", false},
            {"another option", "GET /echo?a HTTP/1.1\r\nConnection: TE\r\n\r\n" + next, false, "GET echo?a;GET echo?b;",
             "|GET echo a |GET echo b ", false},
            {"HTTP/1.0, another option", "GET /echo?a HTTP/1.0\r\nConnection: TE\r\n\r\n" + next, false, "GET echo?a;",
             "|GET echo a ", true},
            {"HTTP/1.0, keep-alive among the options", "GET /echo?a HTTP/1.0\r\nConnection: TE,Keep-Alive\r\n\r\n" + next,
             false, "GET echo?a;GET echo?b;", "|GET echo a |GET echo b ", false},
            // Up to eight empty lines (CR LF or LF) before a request line are skipped.
            {"empty line first", "\r\n" + next, false, "GET echo?b;", "|GET echo b ", false},
            {"LF first", "\n" + next, false, "GET echo?b;", "|GET echo b ", false},
            {"empty line after a body", "POST /echo?a HTTP/1.1\r\nContent-Length: 1\r\n\r\nz\r\n" + next, false,
             "POST echo?a;GET echo?b;", "|POST echo a z|GET echo b ", false},
            {"eight empty lines", "GET /echo?a HTTP/1.1\r\n\r\n" + eight + next, false, "GET echo?a;GET echo?b;",
             "|GET echo a |GET echo b ", false},
            {"nine empty lines", "GET /echo?a HTTP/1.1\r\n\r\n" + eight + "\r\n" + next, false, "GET echo?a;",
             "|GET echo a ", true},
            {"empty line, then nothing", "GET /echo?a HTTP/1.1\r\n\r\n\r\n", false, "GET echo?a;", "|GET echo a ", false},
            // Where no content comes nothing is decoded, whatever the coding
            // names; content of a coding neither server knows is refused.
            {"coding named, length 0",
             "POST /echo?a HTTP/1.1\r\nContent-Encoding: br\r\nContent-Length: 0\r\n\r\n" + next, false,
             "POST echo?a;GET echo?b;", "|POST echo a |GET echo b ", false},
            {"coding named, no chunk",
             "POST /echo?a HTTP/1.1\r\nContent-Encoding: k-lzma\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
             false, "POST echo?a;GET echo?b;", "|POST echo a |GET echo b ", false},
            {"unknown coding, no content", "GET /echo?a HTTP/1.1\r\nContent-Encoding: zstd\r\n\r\n" + next, false,
             "GET echo?a;GET echo?b;", "|GET echo a |GET echo b ", false},
            // A body that came with its head needs no leave.
            {"asks for leave, body with it", "POST /echo?a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nz",
             false, "POST echo?a;", "|POST echo a z", false},
        };
        const auto seen = [&] { return Callback_.TakeSeen(); };
        for (const auto& row : rows) {
            seen();
            const NHttpTesting::TReceived overPlain = PlainExchange(plain.Port(), row.Bytes, row.HalfClose);
            EXPECT_EQ(seen(), row.Seen) << row.Name << " (plain)";
            EXPECT_EQ(ReplyBodies(overPlain.Text), row.Bodies) << row.Name << " (plain)";
            EXPECT_EQ(overPlain.Closed, row.Closed) << row.Name << " (plain)";

            const auto [overTls, state] = Exchange(row.Bytes, 1, row.HalfClose);
            EXPECT_EQ(seen(), row.Seen) << row.Name << " (https)";
            EXPECT_EQ(ReplyBodies(overTls), row.Bodies) << row.Name << " (https)";
            EXPECT_EQ(state, row.Closed ? "closed" : "open") << row.Name << " (https)";
        }
    }

    // The status lines of `replies`, each followed by ";" (the bodies hold no "HTTP/1.").
    std::string StatusLines(const std::string& replies) {
        std::string lines;
        for (size_t at = 0; (at = replies.find("HTTP/1.", at)) != std::string::npos; ++at) {
            lines += replies.substr(at, replies.find("\r\n", at) - at) + ";";
        }
        return lines;
    }

    // We speak HTTP/1.x, and say HTTP/1.1 (the plain server HTTP/1.0 to an
    // HTTP/1.0 request): a later HTTP/1.x is taken as HTTP/1.1 (RFC 9110
    // 2.5); a request of another major version, the HTTP/2 connection
    // preface among them, is answered 505, one of HTTP/1 in more digits 400,
    // and content in a coding we cannot decode 415 with the codings we can
    // (RFC 9110 15.5.16); the connection closes after the replies before it,
    // on both servers alike.
    TEST_F(HttpsServer, RefusalsSayWhyAlike) {
        NHttpTesting::TServer plain([&](NKiv::IRequestRef request) { Callback_.OnRequest(std::move(request)); });
        const std::string next = "GET /echo?b HTTP/1.1\r\n\r\n";
        const std::string refused = "HTTP/1.1 505 HTTP version not supported;";
        const std::string malformed = "HTTP/1.1 400 Bad request;";
        const std::string unsupported = "HTTP/1.1 415 Unsupported media type;";
        const struct {
            const char* Name;
            std::string Bytes;
            std::string Seen;    // what the callback was given
            std::string Status;  // the status lines of the replies
            bool Closed;
            std::string PlainStatus = "";  // where the plain server's differ
        } rows[] = {
            {"HTTP/1.1", "GET /echo?a HTTP/1.1\r\n\r\n" + next, "GET echo?a;GET echo?b;",
             "HTTP/1.1 200 Ok;HTTP/1.1 200 Ok;", false},
            {"HTTP/1.0, kept", "GET /echo?a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + next,
             "GET echo?a;GET echo?b;", "HTTP/1.1 200 Ok;HTTP/1.1 200 Ok;", false, "HTTP/1.0 200 Ok;HTTP/1.1 200 Ok;"},
            {"HTTP/1.9", "GET /echo?a HTTP/1.9\r\n\r\n" + next, "GET echo?a;GET echo?b;",
             "HTTP/1.1 200 Ok;HTTP/1.1 200 Ok;", false},
            {"HTTP/5.6", "GET /echo?a HTTP/5.6\r\nHost: x\r\n\r\n", "", refused, true},
            {"HTTP/2.0", "GET /echo?a HTTP/2.0\r\n\r\n" + next, "", refused, true},
            {"HTTP/0.9", "GET /echo?a HTTP/0.9\r\n\r\n", "", refused, true},
            {"HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "", refused, true},
            {"after a request", "GET /echo?a HTTP/1.1\r\n\r\nGET /echo?b HTTP/3.0\r\n\r\n", "GET echo?a;",
             "HTTP/1.1 200 Ok;" + refused, true},
            {"HTTP/10.1", "GET /echo?a HTTP/10.1\r\n\r\n" + next, "", refused, true},
            {"HTTP/1.10", "GET /echo?a HTTP/1.10\r\n\r\n" + next, "", malformed, true},
            {"HTTP/01.1 after a request", "GET /echo?a HTTP/1.1\r\n\r\nGET /echo?b HTTP/01.1\r\n\r\n", "GET echo?a;",
             "HTTP/1.1 200 Ok;" + malformed, true},
            {"unknown coding, content",
             "POST /echo?a HTTP/1.1\r\nContent-Encoding: zstd\r\nContent-Length: 1\r\n\r\nz" + next, "", unsupported, true},
            {"unknown coding, chunked content after a request",
             "GET /echo?a HTTP/1.1\r\n\r\nPOST /echo?b HTTP/1.1\r\nContent-Encoding: zstd\r\nTransfer-Encoding: "
             "chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
             "GET echo?a;", "HTTP/1.1 200 Ok;" + unsupported, true},
            {"two codings, one unknown",
             "PUT /echo?a HTTP/1.1\r\nContent-Encoding: gzip, zstd\r\nContent-Length: 1\r\n\r\nz", "", unsupported, true},
        };
        // A 415 names what the server reads.
        const auto accepts = [](const std::string& replies) {
            const size_t at = replies.find("Accept-Encoding: ");
            return at == std::string::npos ? std::string() : replies.substr(at, replies.find("\r\n", at) - at);
        };
        const std::string listed = "Accept-Encoding: identity, gzip, deflate, br, x-gzip, x-deflate, k-bzip2, k-lzma, z-";
        const auto seen = [&] { return Callback_.TakeSeen(); };
        for (const auto& row : rows) {
            seen();
            const NHttpTesting::TReceived overPlain = PlainExchange(plain.Port(), row.Bytes);
            EXPECT_EQ(seen(), row.Seen) << row.Name << " (plain)";
            EXPECT_EQ(StatusLines(overPlain.Text), row.PlainStatus.empty() ? row.Status : row.PlainStatus)
                << row.Name << " (plain)";
            EXPECT_EQ(overPlain.Closed, row.Closed) << row.Name << " (plain)";
            const bool coding = row.Status.find(" 415 ") != std::string::npos;
            EXPECT_EQ(accepts(overPlain.Text).starts_with(listed), coding) << row.Name << " (plain)";

            const auto [overTls, state] = Exchange(row.Bytes, 1);
            EXPECT_EQ(seen(), row.Seen) << row.Name << " (https)";
            EXPECT_EQ(StatusLines(overTls), row.Status) << row.Name << " (https)";
            EXPECT_EQ(state, row.Closed ? "closed" : "open") << row.Name << " (https)";
            EXPECT_EQ(accepts(overTls), accepts(overPlain.Text)) << row.Name << " (https)";
        }
    }

    // The answer to HEAD is the head of the answer to GET, its Content-Length
    // included, and no body: Python's http.client and curl then read the
    // next answer of the connection, from us as from nginx.
    TEST_F(HttpsServer, HeadAnswersHaveTheHeadOfGetAndNoBody) {
        NHttpsTesting::TSslNginx nginx(*Certs_);
        const auto sequence = [&](ui16 port) {
            return NHttpTesting::RunCommand("/usr/bin/timeout 60 /usr/bin/python3 " + ProgramRelativePath(HTTP_SERVER_CLIENT) +
                                            " sequence " + std::to_string(port) + " " + NHttpTesting::HeadAndGetSteps +
                                            " ca.pem");
        };
        EXPECT_EQ(sequence(Port_), NHttpTesting::HeadAndGetAnswers("Keep-Alive"));
        EXPECT_EQ(sequence(nginx.Port()), NHttpTesting::HeadAndGetAnswers("keep-alive"));
        for (const ui16 port : {Port_, nginx.Port()}) {
            const std::string url = " https://localhost:" + std::to_string(port) + "/fixed";
            const std::string out =
                NHttpTesting::RunCommand("/usr/bin/timeout 30 /usr/bin/curl -sS -v --cacert ca.pem -I" + url + url + " 2>&1");
            EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
            EXPECT_EQ(out.find("Excess"), std::string::npos) << out;
        }
        const std::string heads = Head("200 Ok", 10) + Head("200 Ok", 10) + "fixed body" + Dropped;
        EXPECT_EQ(Exchange("HEAD /fixed HTTP/1.1\r\n\r\nGET /fixed HTTP/1.1\r\n\r\nHEAD /drop HTTP/1.1\r\n\r\n", 0.5,
                           false, heads.size())
                      .first,
                  heads);
    }

    // An empty line after a body leaves the connection idle, not in the
    // middle of a request: it is not closed when a request's deadline (1 s
    // here) passes.
    TEST_F(HttpsServer, EmptyLinesAfterARequestLeaveTheConnectionIdle) {
        const auto [bytes, state] = Exchange("POST /echo HTTP/1.1\r\nContent-Length: 1\r\n\r\nz\r\n", 2.5);
        EXPECT_EQ(bytes, Head("200 Ok", 12) + "POST echo  z");
        EXPECT_EQ(state, "open");
    }

    // A request that asks for leave to send its body ("Expect:
    // 100-continue") behind a slow one is read once that one is answered,
    // and its "100 Continue" comes then: both are answered whatever the
    // first one's delay. Python's http.client reads the answers.
    TEST_F(HttpsServer, ALateContinueLosesNoRequest) {
        // Once the "100 Continue" is out the client has the step deadline to
        // send its body: room for its turn on a busy core. The first answer
        // comes before it and after it.
        constexpr int DeadlineMs = 3000;
        HttpsServerSettings()->StepTimeout.store(DeadlineMs * 1000);
        for (const int ms : {0, DeadlineMs * 7 / 10, DeadlineMs * 3 / 2}) {
            EXPECT_EQ(NHttpTesting::RunCommand(
                          "/usr/bin/timeout 60 /usr/bin/python3 " + ProgramRelativePath(HTTP_SERVER_CLIENT) +
                          " continue " + std::to_string(Port_) + " /slow/" + std::to_string(ms) + " /size ca.pem"),
                      "[[200, \"late\"], \"HTTP/1.1 100 Continue\", [200, \"3\"]]\n")
                << ms << " ms";
        }
    }

    // A request that names a content coding and carries no content (a
    // length of 0, no chunk, a GET) has nothing to decode: curl's requests
    // are answered, by us as by nginx, whatever the coding names.
    TEST_F(HttpsServer, NothingIsDecodedWhereNoContentComes) {
        NHttpsTesting::TSslNginx nginx(*Certs_);
        for (const std::string coding : {"br", "k-lzma", "zstd", "gzip"}) {
            for (const std::string body :
                 {"--data-binary ''", "-H 'Transfer-Encoding: chunked' --data-binary ''", ""}) {
                for (const ui16 port : {Port_, nginx.Port()}) {
                    EXPECT_EQ(NHttpTesting::RunCommand(
                                  "/usr/bin/timeout 30 /usr/bin/curl -sS --cacert ca.pem -w ' %{http_code}' "
                                  "-H 'Content-Encoding: " +
                                  coding + "' " + body + " https://localhost:" + std::to_string(port) + "/fixed 2>&1"),
                              "fixed body 200")
                        << coding << " " << body << (port == Port_ ? " (ours)" : " (nginx)");
                }
            }
        }
    }

    // curl asks for leave before it uploads more than 1 MiB ("Expect:
    // 100-continue"); told to wait 30 s for it, it gets it at once.
    TEST_F(HttpsServer, UploadsThatAskForLeaveGetItAtOnce) {
        std::ofstream("upload.bin", std::ios::binary) << std::string(3 << 20, 'u');
        const std::string out = NHttpTesting::RunCommand(
            "/usr/bin/timeout 60 /usr/bin/curl -sS -v --cacert ca.pem --expect100-timeout 30 -o answer.txt "
            "--data-binary @upload.bin https://localhost:" + std::to_string(Port_) + "/size 2>&1");
        EXPECT_NE(out.find("> Expect: 100-continue"), std::string::npos) << out;
        EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
        EXPECT_EQ(ReadFile(Certs_->Path("answer.txt")), "3145728") << out;
    }

    // An LZMA header whose literal table would be 6 MiB (lc 8, lp 4) is
    // refused before the rest of the body is waited for; one that encoders
    // write is decoded.
    TEST_F(HttpsServer, LzmaBodyHeaderThatAsksTooMuchIsRefusedAtOnce) {
        // Long enough that a server still waiting for the body is seen doing so.
        HttpsServerSettings()->StepTimeout.store(60000000);
        TString packed;
        {
            TStringOutput out(packed);
            TLzmaCompress lzma(&out);
            lzma.Write("abc", 3);
            lzma.Finish();
        }
        const struct {
            std::string Name;
            std::string Body;
            size_t Length;  // Content-Length
            std::string Expected;
            std::string State;
        } cases[] = {
            {"encoder's header", std::string(packed), packed.size(), Head("200 Ok", 14) + "POST echo  abc", "open"},
            {"lc 8, lp 4", std::string("\x2c\0\0\x01\0\0\0\0\0\0", 10), 1000, "", "closed"},
        };
        for (const auto& c : cases) {
            const auto [bytes, state] = Exchange("POST /echo HTTP/1.1\r\nContent-Encoding: k-lzma\r\nContent-Length: " +
                                                     std::to_string(c.Length) + "\r\n\r\n" + c.Body,
                                                 5);
            EXPECT_EQ(bytes, c.Expected) << c.Name;
            EXPECT_EQ(state, c.State) << c.Name;
        }
    }

    size_t OpenDescriptors() {
        size_t count = 0;
        if (DIR* dir = opendir("/proc/self/fd")) {
            while (readdir(dir)) {
                ++count;
            }
            closedir(dir);
        }
        return count;
    }

    // A connection whose client leaves closes its socket then, not when the
    // server next has something to do: each row ends with the server idle.
    // Each step has a deadline twice as long as the wait for the sockets, so
    // that neither a slow stage nor a server that lets go only at a deadline
    // passes for one that closes at the client's leave.
    TEST_F(HttpsServer, ConnectionsEndingAtAnyStageLeaveNoDescriptor) {
        constexpr ui64 Step = 60000000;
        NHttpTesting::TOptionScope<ui64> step(HttpsServerSettings()->StepTimeout, Step);
        const size_t before = OpenDescriptors();
        const ui64 connections = HttpsServerSettings()->Count.load();
        for (const char* stage : {"connect", "hello", "handshake", "head", "body", "unread", "reply", "close"}) {
            const std::string command = "/usr/bin/timeout 60 /usr/bin/python3 " + ProgramRelativePath(HTTPS_TLS_CHURN) + " " +
                                        std::to_string(Port_) + " ca.pem " + stage + " 5";
            EXPECT_EQ(std::system(command.c_str()), 0) << stage;
            // The socket is closed before the connection's count goes down.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::microseconds(Step / 2);
            size_t now = OpenDescriptors();
            while ((now != before || HttpsServerSettings()->Count.load() != connections) &&
                   std::chrono::steady_clock::now() < giveUp) {
                usleep(10000);
                now = OpenDescriptors();
            }
            EXPECT_EQ(now, before) << stage;
            EXPECT_EQ(HttpsServerSettings()->Count.load(), connections) << stage;
        }
    }

    TEST_F(HttpsServer, HardConnectionLimitClosesNewConnections) {
        // The process-wide count stands in for connections held elsewhere.
        THttpsServerSettings* settings = HttpsServerSettings();
        const struct {
            ui64 Others;
            std::string State;
        } cases[] = {
            {settings->Hard - 1, "open"},  // this one is the 15000th
            {settings->Hard, "closed"},    // the 15001st
        };
        for (const auto& c : cases) {
            settings->Count.fetch_add(c.Others);
            const auto [bytes, state] = Exchange("GET /echo HTTP/1.1\r\n\r\n");
            settings->Count.fetch_sub(c.Others);
            EXPECT_EQ(bytes, c.State == "open" ? Head("200 Ok", 10) + "GET echo  " : "") << c.Others;
            EXPECT_EQ(state, c.State) << c.Others;
        }
    }

    TEST_F(HttpsServer, HeldRequestSeesItsClientLeave) {
        TSocketHandle socket = NKivTesting::ConnectLoopback(Port_);
        // s_client sends the request and leaves.
        const std::string command = "printf 'GET /hold HTTP/1.1\\r\\n\\r\\n' | /usr/bin/timeout 30 /usr/bin/openssl "
                                    "s_client -quiet -no_ign_eof -connect 127.0.0.1:" + std::to_string(Port_) +
                                    " -CAfile ca.pem > /dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()) >= 0, true);
        NKiv::IRequestRef held = TakeHeld();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->Scheme(), "https");
        EXPECT_EQ(held->RemoteHost(), "127.0.0.1");
        for (int i = 0; i < 500 && !held->Canceled(); ++i) {
            usleep(10000);
        }
        EXPECT_TRUE(held->Canceled());
        NKiv::IRequest::TData data;
        held->SendReply(data);  // to a connection that has gone: nothing breaks
        EXPECT_FALSE(held->Canceled());
    }

    // What a server has handed its side of the loopback connection between
    // the two ports to a client that reads nothing more: the bytes that side
    // holds unacknowledged and the client's side holds unread, and whether
    // the server's side is still established (a server that lets a client
    // go leaves it closing). None when the server's side is not found.
    struct THanded {
        bool Held = false;
        ui64 Bytes = 0;
    };
    std::optional<THanded> HandedToIdleClient(ui16 serverPort, ui16 clientPort) {
        const std::optional<NKivTesting::TTcpSide> server = NKivTesting::LoopbackSide(serverPort, clientPort);
        if (!server) {
            return std::nullopt;
        }
        const std::optional<NKivTesting::TTcpSide> client = NKivTesting::LoopbackSide(clientPort, serverPort);
        return THanded{server->Established, server->Unacknowledged + (client ? client->Unread : 0)};
    }

    // The most a TCP socket's send buffer grows to by itself (the third
    // field of tcp_wmem).
    size_t SendBufferMost() {
        std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
        size_t least = 0, initial = 0, most = 0;
        in >> least >> initial >> most;
        return most;
    }

    // Runs lagging_client.py against `port` with `request`, over TLS when
    // `tls`, in `mode` with its arguments. It lives 60 s at most: longer
    // than a test waits for a server.
    std::unique_ptr<NHttpTesting::TChild> LaggingClient(const TCerts& certs, ui16 port, bool tls,
                                                        const std::string& request,
                                                        const std::vector<std::string>& mode) {
        static std::atomic<int> files{0};
        const std::string file = certs.Path("request-" + std::to_string(++files) + ".bin");
        std::ofstream(file, std::ios::binary) << request;
        std::vector<std::string> argv{"/usr/bin/timeout", "60", "/usr/bin/python3", ProgramRelativePath(HTTP_LAGGING_CLIENT)};
        if (tls) {
            argv.push_back("--tls");
            argv.push_back(certs.Path("ca.pem"));
        }
        argv.push_back(std::to_string(port));
        argv.push_back(file);
        argv.insert(argv.end(), mode.begin(), mode.end());
        return std::make_unique<NHttpTesting::TChild>(argv);
    }

    // A client that takes no byte of what it is sent is let go once the
    // stall time has passed without one, whether a 100 Continue is owed it
    // or reading has stopped for its piled-up replies, on both servers as
    // nginx lets it go at its send_timeout; a client that reads slowly but
    // steadily gets its whole reply, however long that takes.
    TEST_F(HttpsServer, ClientsThatTakeNothingAreLetGoSlowOnesServed) {
        constexpr ui64 Stall = 500000;
        NHttpTesting::TOptionScope<ui64> stall(NKiv::NHttp::ServerWriteStallTimeout, Stall);
        // A reply's write, not each of its steps, took at most this once.
        NHttpTesting::TOptionScope<ui64> step(HttpsServerSettings()->StepTimeout, 500000);
        NHttpTesting::TServer plain([&](NKiv::IRequestRef request) { Callback_.OnRequest(std::move(request)); });
        // The replies of each row are more than the server's socket takes
        // (as much as its send buffer grows to, and the client's small
        // window), so the server is left waiting on a full socket. The
        // small ones are few enough that a slow build writes them in
        // seconds: each request costs it far more than its bytes.
        const size_t bulk = SendBufferMost() * 3 / 2;
        constexpr size_t Small = 20000;
        NHttpTesting::TNginxProcess nginx([&](const std::string& d, ui16 port) {
            mkdir((d + "/bulk").c_str(), 0755);
            for (const size_t size : {bulk, Small}) {
                std::ofstream(d + "/bulk/" + std::to_string(size)) << std::string(size, 'q');
            }
            std::ofstream(d + "/nginx.conf") << NHttpTesting::NginxPreamble(d, 1) << "  send_timeout 500ms;\n"
                                             << "  server {\n    listen 127.0.0.1:" << port << ";\n"
                                             << "    location /bulk/ { alias " << d << "/bulk/; }\n"
                                             << "    location = /echo { return 200 \"e\"; }\n  }\n}\n";
        });
        const std::string large = "GET /bulk/" + std::to_string(bulk) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        std::string many;
        for (size_t i = 0; i < bulk / Small; ++i) {
            many += "GET /bulk/" + std::to_string(Small) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        }
        const std::string awaitsLeave = "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n";
        const struct {
            const char* Name;
            ui16 Port;
            bool Tls;
        } servers[] = {{"plain", plain.Port(), false}, {"https", Port_, true}, {"nginx", nginx.Port(), false}};
        const struct {
            const char* Name;
            std::string Request;
        } stopped[] = {
            {"a large reply, then leave asked for a body", large + awaitsLeave},
            {"many small replies, then leave asked for a body", many + awaitsLeave},
        };
        // The rule lets a client go within two stall times of its socket's
        // last byte taken; beyond that, room for a slow build's timers on a
        // busy core. The socket fills within the second bound, which holds
        // the slowest build's writes of the replies many times over; the
        // client lives longer than both (LaggingClient), so that only the
        // server can end the connection.
        using TClock = std::chrono::steady_clock;
        constexpr auto LetGo = std::chrono::microseconds(2 * Stall) + std::chrono::seconds(8);
        constexpr auto Fills = std::chrono::seconds(40);
        // All at once: each waits for its own end.
        std::vector<std::thread> runs;
        std::mutex lock;
        std::vector<std::string> failures;
        const auto fail = [&](const std::string& what) {
            std::lock_guard guard(lock);
            failures.push_back(what);
        };
        const auto seconds = [](TClock::duration d) {
            char text[32];
            std::snprintf(text, sizeof(text), "%.1f s", std::chrono::duration<double>(d).count());
            return std::string(text);
        };
        for (const auto& server : servers) {
            for (const auto& row : stopped) {
                runs.emplace_back([&, server, row] {
                    const std::string what = std::string(row.Name) + " (" + server.Name + ")";
                    auto client = LaggingClient(*Certs_, server.Port, server.Tls, row.Request, {"stop"});
                    const ui16 clientPort = ui16(std::atoi(client->Line().c_str() + 5));
                    if (clientPort == 0) {
                        fail(what + ": the client did not connect: " + client->Line());
                        return;
                    }
                    const TClock::time_point start = TClock::now();
                    TClock::time_point taken = start;
                    ui64 handed = 0;
                    // A server may have let go before the first look, on a
                    // busy core: then what the client holds tells the rest.
                    std::optional<THanded> look = HandedToIdleClient(server.Port, clientPort);
                    const bool seen = look.has_value();
                    bool handedAny = false;
                    for (; look && look->Held; look = HandedToIdleClient(server.Port, clientPort)) {
                        const TClock::time_point at = TClock::now();
                        handedAny = handedAny || look->Bytes > 0;
                        if (look->Bytes != handed) {
                            handed = look->Bytes;
                            taken = at;
                        }
                        if (at - taken > LetGo) {
                            fail(what + ": still held " + seconds(at - taken) +
                                 " after its socket took its last byte (" + std::to_string(handed) + " bytes)");
                            return;
                        }
                        if (at - start > Fills) {
                            fail(what + ": its socket still took bytes after " + seconds(at - start) + " (" +
                                 std::to_string(handed) + " bytes)");
                            return;
                        }
                        usleep(50000);
                    }
                    // What the client's side holds unread stays there, a
                    // reset kept: a server that let go before a look, or
                    // between two, still shows it.
                    client->CloseInput();
                    const std::string held = client->NextLine(30000);
                    const long long heldBytes = held.rfind("held ", 0) == 0 ? std::atoll(held.c_str() + 5) : 0;
                    if (!handedAny && !(look && look->Bytes > 0) && heldBytes <= 0) {
                        fail(what + (seen ? ": its socket never held a byte of its replies"
                                          : ": its connection is in neither /proc/net/tcp nor /proc/net/tcp6") +
                             " and its client holds none (" + held + ")");
                    }
                });
            }
            // nginx measures its send_timeout between writes, each of which
            // waits for half its socket's buffer to drain: 500 ms cut a
            // steady reader there.
            if (server.Port == nginx.Port()) {
                continue;
            }
            runs.emplace_back([&, server] {
                const std::string what = std::string("a steady reader (") + server.Name + ")";
                // More than the socket buffers hold, read in about 2.5 s: the
                // server's socket says it has room (half its buffer free)
                // less often than the stall time, and the write lasts longer
                // than the step time.
                constexpr size_t Steady = 6 << 20;
                auto client = LaggingClient(
                    *Certs_, server.Port, server.Tls,
                    "GET /bulk/" + std::to_string(Steady) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                    {"steady"});
                const std::string got = client->Line();
                const std::string want = "body " + std::to_string(Steady) + " of " + std::to_string(Steady);
                if (got != want) {
                    fail(what + ": " + got);
                }
            });
        }
        for (std::thread& run : runs) {
            run.join();
        }
        // The large answers' threads end before the plain server goes.
        Callback_.Late.Join();
        EXPECT_THAT(failures, testing::IsEmpty());
    }

    // A reply's write that waits on a full socket looks at it each stall
    // time, and the peer has taken a byte when the server wrote more into it
    // or its queue shrank. A client that reads too slowly for the socket to
    // say it has room (that takes a third of its buffer) still drains the
    // queue: it keeps its connection, on both servers, and gets its reply.
    TEST_F(HttpsServer, AWriteThatWaitsGoesOnWhileTheSocketsQueueShrinks) {
        // A tenth of the servers' own: the client reads within each, on a
        // busy core too. The second look, which finds the queue shrunk or
        // cuts the connection, comes two stall times after the write began
        // to wait.
        constexpr ui64 Stall = 1000000;
        NHttpTesting::TOptionScope<ui64> stall(NKiv::NHttp::ServerWriteStallTimeout, Stall);
        NHttpTesting::TServer plain([&](NKiv::IRequestRef request) { Callback_.OnRequest(std::move(request)); });
        // The reply is more than the server's socket takes (as much as its
        // send buffer grows to, and the client's small window). The client
        // reads 64 KiB a stall time, in 4 KiB steps, for four stall times:
        // a queue that shrinks at each look, by 256 KiB in all, while the
        // socket grew to megabytes of buffer on loopback (3.9 MB measured)
        // and says it has room only once a third of that drained.
        const size_t bulk = SendBufferMost() * 3 / 2;
        const std::string rate = std::to_string(64 << 10);
        const std::string seconds = std::to_string(4 * Stall / 1000000);
        const std::string request =
            "GET /bulk/" + std::to_string(bulk) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        const std::string want = "body " + std::to_string(bulk) + " of " + std::to_string(bulk);
        for (const auto& [name, port, tls] :
             {std::tuple{"plain", plain.Port(), false}, std::tuple{"https", Port_, true}}) {
            auto client = LaggingClient(*Certs_, port, tls, request, {"trickle", rate, seconds});
            EXPECT_EQ(client->Line(), want) << name;
        }
        // The large answers' threads end before the plain server goes.
        Callback_.Late.Join();
    }

    // The socket of a client that resets while the callback holds its
    // request is closed at once, on both servers; the late answer goes
    // nowhere and tells the callback nothing. A client that only ends its
    // sending side may still wait for its answer: it gets it.
    TEST_F(HttpsServer, AClientThatResetsIsLetGoAtOnce) {
        NHttpTesting::TServer plain([&](NKiv::IRequestRef request) { Callback_.OnRequest(std::move(request)); });
        for (const auto& [name, port, tls] : {std::tuple{"plain", plain.Port(), false}, std::tuple{"https", Port_, true}}) {
            for (const char* connection : {"", "Connection: close\r\n"}) {
                for (const char* mode : {"reset", "half"}) {
                    const std::string what = std::string(name) + " " + mode + (*connection ? " after close" : "");
                    auto client =
                        LaggingClient(*Certs_, port, tls,
                                      std::string("GET /hold HTTP/1.1\r\nHost: x\r\n") + connection + "\r\n", {mode});
                    ASSERT_EQ(client->Line(), "sent") << what;
                    NKiv::IRequestRef held = TakeHeld();
                    ASSERT_TRUE(held) << what;
                    const size_t holding = OpenDescriptors();
                    client->Say("go");
                    if (std::string(mode) == "reset") {
                        size_t now = holding;
                        for (int i = 0; i < 1000 && (now = OpenDescriptors()) >= holding; ++i) {
                            usleep(10000);
                        }
                        EXPECT_EQ(now, holding - 1) << what;
                    }
                    for (int i = 0; i < 1000 && !held->Canceled(); ++i) {
                        usleep(10000);
                    }
                    EXPECT_TRUE(held->Canceled()) << what;
                    NKiv::IRequest::TData body{'l', 'a', 't', 'e'};
                    EXPECT_NO_THROW(held->SendReply(body)) << what;
                    if (std::string(mode) == "half") {
                        EXPECT_EQ(client->NextLine(20000), "reply HTTP/1.1 200 Ok") << what;
                    }
                }
            }
        }
    }

    TEST_F(HttpsServer, OwnClientThroughTheThreeSchemes) {
        // A second server made by the protocol, as callers make it.
        const ui16 port = NKivTesting::KernelPort();
        NKiv::IRequesterRef server = NKiv::ProtocolFactory()->Protocol("fulls")->CreateRequester(
            &Callback_, NKiv::TParsedLocation("posts://cert=localhost.pem;key=localhost.key@x:" +
                                              TString(std::to_string(port))));
        const TString base = "://localhost:" + TString(std::to_string(port)) + "/";
        const struct {
            TString Addr;
            TString Data;
            TString Body;
            TString Error;
        } cases[] = {
            {"https" + base + "echo", "q=1", "GET echo q=1 ", ""},
            {"posts" + base + "echo", "abc", "POST echo  abc", ""},
            {"fulls" + base + "ignored", "PUT /echo?z HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy", "PUT echo z xy", ""},
            {"https" + base + "drop", "", "", "request failed(HTTP/1.1 503 Service unavailable)"},
            {"https" + base + "error/4", "", "", "request failed(HTTP/1.1 500 Internal server error)"},
        };
        for (const auto& c : cases) {
            NKiv::TResponseRef answer;
            ASSERT_TRUE(NKiv::Request(NKiv::TMessage(c.Addr, c.Data))->Wait(answer, NKiv::DeadlineAfter(20000000)));
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->Data, c.Body) << c.Addr;
            EXPECT_EQ(answer->Error ? answer->Error->Text : TString(), c.Error) << c.Addr;
        }
    }

    TEST_F(HttpsServer, CertificateAndKeyByEncodedAbsolutePaths) {
        const std::string encoded =
            "cert=" + Certs_->EncodedPath("localhost.pem") + ";key=" + Certs_->EncodedPath("localhost.key");
        const struct {
            std::string UserInfo;
            std::string Failure;  // empty: serves
        } cases[] = {
            {encoded, ""},
            // Unencoded, the first "/" ends the user information: there is none.
            {"cert=" + Certs_->Path("localhost.pem") + ";key=" + Certs_->Path("localhost.key"),
             "no certificate or private key is specified for server"},
            {"cert=localhost.pem;key=localhost%2key", "bad percent-encoding"},
        };
        for (const auto& c : cases) {
            const ui16 port = NKivTesting::KernelPort();
            const TString location =
                TString("https://") + c.UserInfo.c_str() + "@localhost:" + std::to_string(port).c_str();
            try {
                TServer server(&Callback_, NKiv::TParsedLocation(location));
                NKiv::TResponseRef answer;
                const TString addr = "https://localhost:" + TString(std::to_string(port)) + "/echo";
                ASSERT_TRUE(NKiv::Request(NKiv::TMessage(addr, "q"))->Wait(answer, NKiv::DeadlineAfter(20000000)));
                EXPECT_EQ(answer->Data, "GET echo q ") << c.UserInfo;
                EXPECT_EQ(c.Failure, "") << c.UserInfo;
            } catch (const kexception& e) {
                EXPECT_NE(c.Failure, "") << c.UserInfo << ": " << e.what();
                EXPECT_NE(std::string(e.what()).find(c.Failure), std::string::npos) << e.what();
            }
        }
    }

    // One TLS handshake with an openssl peer (s_client against our server,
    // s_server for our client), each side holding an RSA certificate so that
    // RSA key transport could be chosen.
    struct THandshake {
        const char* Name;
        std::vector<std::string> Options;  // the openssl peer's
        const char* Protocol;              // null: refused
        // The alert of a refusal, as OpenSSL names it. Old versions must be
        // refused for their version: a cipher list without suites for them
        // would refuse them too (a handshake failure).
        const char* Alert;
    };
    const THandshake Handshakes[] = {
        {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, nullptr, "alert protocol version"},
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, nullptr, "alert protocol version"},
        {"RSA key transport, GCM", {"-tls1_2", "-cipher", "AES128-GCM-SHA256:@SECLEVEL=0"}, nullptr,
         "alert handshake failure"},
        {"RSA key transport, CBC", {"-tls1_2", "-cipher", "AES256-SHA:@SECLEVEL=0"}, nullptr,
         "alert handshake failure"},
        {"TLS 1.2 ECDHE", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "TLSv1.2", nullptr},
        {"TLS 1.3", {"-tls1_3"}, "TLSv1.3", nullptr},
    };

    // Runs every handshake both ways in the certificate folder (the working
    // directory), whose ca.pem the client trusts.
    void CheckHandshakes(NKiv::IOnRequest* callback) {
        // The s_server peers start together, while the s_clients try our server.
        std::vector<std::unique_ptr<NHttpsTesting::TOpensslServer>> peers;
        for (const THandshake& h : Handshakes) {
            std::vector<std::string> options = {"-cert", "rsa.pem", "-key", "rsa.key"};
            options.insert(options.end(), h.Options.begin(), h.Options.end());
            peers.push_back(std::make_unique<NHttpsTesting::TOpensslServer>(options));
        }

        const ui16 serverPort = NKivTesting::KernelPort();
        TServer server(callback, NKiv::TParsedLocation("https://cert=rsa.pem;key=rsa.key@localhost:" +
                                                        TString(std::to_string(serverPort))));
        // And every s_client at once: "s_client-N.txt" holds the account of
        // row N, "s_client-N.rc" its exit status.
        std::string command;
        for (size_t row = 0; row < std::size(Handshakes); ++row) {
            const std::string n = std::to_string(row);
            command += "(echo | /usr/bin/timeout 30 /usr/bin/openssl s_client -brief -CAfile ca.pem";
            command += " -connect 127.0.0.1:";
            command += std::to_string(serverPort);
            for (const std::string& option : Handshakes[row].Options) {
                command += " '" + option + "'";
            }
            command += " > /dev/null 2> s_client-" + n + ".txt; echo $? > s_client-" + n + ".rc) & ";
        }
        ASSERT_EQ(std::system((command + "wait").c_str()), 0);
        for (size_t row = 0; row < std::size(Handshakes); ++row) {
            const THandshake& h = Handshakes[row];
            const std::string n = std::to_string(row);
            const std::string output = ReadFile("s_client-" + n + ".txt");
            EXPECT_EQ(ReadFile("s_client-" + n + ".rc") == "0\n", h.Protocol != nullptr)
                << "server, " << h.Name << ": " << output;
            if (h.Protocol) {
                EXPECT_NE(output.find(std::string("Protocol version: ") + h.Protocol), std::string::npos)
                    << "server, " << h.Name << ": " << output;
            } else {
                // The alert our server sent, as s_client reports it.
                EXPECT_NE(output.find(h.Alert), std::string::npos) << "server, " << h.Name << ": " << output;
            }
        }

        for (size_t row = 0; row < peers.size(); ++row) {
            const THandshake& h = Handshakes[row];
            const ui16 port = peers[row]->Port();
            NKiv::TResponseRef answer;
            const TString addr = "https://127.0.0.1:" + TString(std::to_string(port)) + "/x";
            ASSERT_TRUE(NKiv::Request(NKiv::TMessage(addr, ""))->Wait(answer, NKiv::DeadlineAfter(20000000)));
            const TString error = answer->Error ? answer->Error->Text : TString();
            EXPECT_EQ(error.empty(), h.Protocol != nullptr) << "client, " << h.Name << ": " << error;
            if (h.Protocol) {
                // s_server's page names the session: "New, TLSv1.2, Cipher is ...".
                EXPECT_NE(answer->Data.find(TString(", ") + h.Protocol + ", Cipher is "), TString::npos)
                    << "client, " << h.Name << ": " << answer->Data;
            } else {
                // The alert s_server sent for what our client offered.
                EXPECT_NE(error.find(h.Alert), TString::npos) << "client, " << h.Name << ": " << error;
            }
        }
    }

    TEST_F(HttpsServer, TlsFloorOnBothSides) {
        CheckHandshakes(&Callback_);
        // Again with OpenSSL's configuration lowered to security level 0 and
        // TLS 1.0: in a child, since a process reads it once.
        std::ofstream(Certs_->Path("seclevel0.cnf")) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                                                        "system_default = sys\n[sys]\nMinProtocol = TLSv1\n"
                                                        "CipherString = DEFAULT:@SECLEVEL=0\n";
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        std::string command = "/usr/bin/env OPENSSL_CONF=seclevel0.cnf HTTPS_FLOOR_CHILD=1 /usr/bin/timeout 120 ";
        command += self;
        command += " --gtest_filter=HttpsServerChild.* > floor-child.txt 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        const std::string output = ReadFile(Certs_->Path("floor-child.txt"));
        EXPECT_NE(output.find("[       OK ] HttpsServerChild.TlsFloorAtSecurityLevelZero"), std::string::npos)
            << output;
    }

    // Runs only inside the child of TlsFloorOnBothSides, in its certificate folder.
    TEST(HttpsServerChild, TlsFloorAtSecurityLevelZero) {
        if (!getenv("HTTPS_FLOOR_CHILD")) {
            GTEST_SKIP() << "runs as a child process only";
        }
        // The configuration took: a context made without our settings would
        // speak TLS 1.0 at security level 0.
        SSL_CTX* plain = SSL_CTX_new(TLS_server_method());
        ASSERT_TRUE(plain);
        EXPECT_EQ(SSL_CTX_get_security_level(plain), 0);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(plain), TLS1_VERSION);
        SSL_CTX_free(plain);
        ASSERT_TRUE(SetHttpsOption("CAFile", "ca.pem"));
        TCallback callback;
        CheckHandshakes(&callback);
    }

    TEST(HttpsServerSetup, NeedsCertificateAndKey) {
        TCallback callback;
        try {
            TServer server(&callback, NKiv::TParsedLocation("https://localhost:1"));
            ADD_FAILURE() << "made a server without a certificate";
        } catch (const TSslException& e) {
            EXPECT_STREQ(e.what(), "library/cpp/kiv/https:750: no certificate or private key is specified for server");
        }
    }

    TEST(HttpsServerSetup, IdleWait) {
        const struct {
            ui64 Count;
            ui32 Seconds;
        } cases[] = {
            {0, 120}, {10000, 120}, {10001, 119}, {12500, 59}, {14541, 11}, {14542, 10}, {15000, 10}, {99999, 10},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(IdleWaitSeconds(c.Count), c.Seconds) << c.Count;
        }
    }

    TEST(HttpsServerSetup, ReplyHeads) {
        TReplyHead plain;
        plain.BodySize = 4;
        EXPECT_EQ(std::string(ReplyHead(plain)), Head("200 Ok", 4));
        TReplyHead error;
        error.IsError = true;
        error.ErrorKind = 3;
        EXPECT_EQ(std::string(ReplyHead(error)), Head("429 Too Many Requests", 0));
        TReplyHead gzip;
        gzip.Code = 200;
        gzip.Encoding = "gzip";
        gzip.BodySize = 2;
        EXPECT_EQ(ReplyHead(gzip),
                  "HTTP/1.1 200 Ok\r\nContent-Encoding: gzip\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\n");
        for (const i32 kind : {-1, 9, 1000}) {
            EXPECT_THROW(ErrorKindStatus(kind), kexception) << kind;
        }
    }
}  // namespace
