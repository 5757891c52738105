// The HTTP server against real clients: curl, Python's http.client and raw
// sockets (testing/server_client.py), and raw sockets of the test itself.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <mutex>
#include <random>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/cpp/kiv/http/options.h"
#include "library/cpp/kiv/http/server.h"
#include "library/cpp/kiv/http/testing/server.h"
#include "util/network/socket.h"
#include "util/system/testing/heap.h"
#include "util/system/testing/program_path.h"
#include "util/system/testing/syscall_filter.h"

namespace {
    using namespace NKiv::NHttp;
    using NHttpTesting::Exchange;
    using NHttpTesting::RunCommand;
    using NHttpTesting::TOptionScope;
    using NHttpTesting::TServer;
    using testing::HasSubstr;

    // How long a read waits for the next byte of a reply it knows: room for
    // a slow build on a busy core, waited out only when the reply is wrong.
    constexpr int ReplyWaitMs = 10000;

    std::string Peer(const std::string& args) {
        return RunCommand("/usr/bin/timeout 60 /usr/bin/python3 " + ProgramRelativePath(HTTP_SERVER_CLIENT) + " " + args);
    }

    std::string Curl(ui16 port, const std::string& args) {
        return RunCommand("/usr/bin/timeout 60 /usr/bin/curl -sS " + args + " 2>&1 | sed \"s/" + std::to_string(port) +
                   "/PORT/g\"");
    }

    // Answers with what the request object tells.
    void Describe(NKiv::IRequestRef request) {
        auto& http = static_cast<NKiv::IHttpRequest&>(*request);
        std::string text = std::string(http.Method()) + "|" + std::string(http.Service()) + "|" +
                           std::string(http.Cgi()) + "|" + std::string(http.Data()) + "|" +
                           std::string(http.Body()) + "|" + http.RemoteHost().c_str() + "|" +
                           std::string(http.Scheme());
        for (const THttpHeaderField& field : http.Headers()) {
            if (field.Name() == "X-Test") {
                text += "|" + std::string(field.Value());
            }
        }
        NKiv::IRequest::TData body(text.begin(), text.end());
        http.SendReply(body);
    }

    std::string Port(ui16 port) { return std::to_string(port); }

    TEST(HttpServer, RequestObjectsThroughCurl) {
        TServer server(&Describe);
        const std::string url = "http://127.0.0.1:" + Port(server.Port());
        struct TRow {
            std::string Args;
            std::string Expected;
        } rows[] = {
            {"-H 'X-Test: t1' '" + url + "/search?text=a?b'", "GET|search|text=a?b|text=a?b||127.0.0.1|http|t1"},
            {"-X DELETE '" + url + "/item?id=7'", "DELETE|item|id=7|id=7||127.0.0.1|http"},
            {"--data-binary 'a=1&b=2' '" + url + "/form?q'", "POST|form|q|a=1&b=2|a=1&b=2|127.0.0.1|http"},
            {"-X PUT --data-binary put-body '" + url + "/p'", "PUT|p||put-body|put-body|127.0.0.1|http"},
            {"-X PATCH --data-binary patch-body '" + url + "/p'", "PATCH|p||patch-body|patch-body|127.0.0.1|http"},
            {"-H 'Transfer-Encoding: chunked' --data-binary chunked-body '" + url + "/up'",
             "POST|up||chunked-body|chunked-body|127.0.0.1|http"},
            {"--http1.0 '" + url + "/old'", "GET|old||||127.0.0.1|http"},
            {"-g 'http://[::1]:" + Port(server.Port()) + "/six'", "GET|six||||[::1]|http"},
        };
        for (const TRow& row : rows) {
            EXPECT_EQ(Curl(server.Port(), row.Args), row.Expected) << row.Args;
        }
    }

    TEST(HttpServer, EverySchemeMakesTheSameTcpServer) {
        for (const char* scheme : {"http", "post", "full", "http2", "post2", "full2", "http+unix", "post+unix", "full+unix"}) {
            TServer server(&Describe, scheme);
            EXPECT_EQ(Curl(server.Port(), "http://127.0.0.1:" + Port(server.Port()) + "/s"), "GET|s||||127.0.0.1|http")
                << scheme;
        }
    }

    TEST(HttpServer, KeepAliveAndConnectionHeadersThroughCurl) {
        TServer server(&Describe);
        const std::string url = "http://127.0.0.1:" + Port(server.Port());
        // Three URLs on one connection: one connect.
        EXPECT_EQ(Curl(server.Port(), "-o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' " + url + "/a " +
                                          url + "/b " + url + "/c"),
                  "1 0 0 ");
        const std::string eleven = Curl(server.Port(), "-i " + url + "/x");
        EXPECT_THAT(eleven, HasSubstr("HTTP/1.1 200 Ok\r\nContent-Length: 23\r\nConnection: Keep-Alive\r\n\r\n"));
        const std::string ten = Curl(server.Port(), "-i --http1.0 " + url + "/x");
        EXPECT_THAT(ten, HasSubstr("HTTP/1.0 200 Ok\r\nContent-Length: 23\r\nConnection: close\r\n\r\n"));
    }

    TEST(HttpServer, GzipRepliesReadByPython) {
        const std::string long_(300, 'g');
        TServer server([&](NKiv::IRequestRef request) {
            NKiv::IRequest::TData body(long_.begin(), long_.end());
            request->SendReply(body);
        });
        const std::string port = Port(server.Port());
        const std::string gz = Peer("request " + port + " GET /g '' 'Accept-Encoding: br, gzip'");
        EXPECT_THAT(gz, HasSubstr("\"gzipped\": true"));
        EXPECT_THAT(gz, HasSubstr("\"body\": \"" + long_ + "\""));
        for (const char* accept : {"br", "deflate", "identity"}) {
            const std::string plain = Peer("request " + port + " GET /g '' 'Accept-Encoding: " + accept + "'");
            EXPECT_THAT(plain, testing::Not(HasSubstr("gzipped"))) << accept;
            EXPECT_THAT(plain, HasSubstr("[\"Content-Length\", \"300\"]")) << accept;
        }
        EXPECT_EQ(Curl(server.Port(), "--compressed http://127.0.0.1:" + port + "/g"), long_);
    }

    // Answers held requests from other threads in the given order.
    void AnswerInOrder(std::vector<NKiv::IRequestRef>& held, const std::vector<size_t>& order) {
        std::vector<std::thread> threads;
        for (const size_t i : order) {
            threads.emplace_back([&held, i] {
                const TString service(held[i]->Service());
                NKiv::IRequest::TData body(service.begin(), service.end());
                held[i]->SendReply(body);
            });
            threads.back().join();
        }
    }

    TEST(HttpServer, PipelinedRepliesComeBackInRequestOrder) {
        constexpr size_t N = 100;
        for (const bool direct : {false, true}) {
            for (const bool reverse : {true, false}) {
                TOptionScope<bool> option(Http2Options.ServerUseDirectWrite, direct);
                std::mutex lock;
                std::vector<NKiv::IRequestRef> held;
                std::atomic<bool> all{false};
                TServer server([&](NKiv::IRequestRef request) {
                    std::lock_guard guard(lock);
                    held.push_back(std::move(request));
                    if (held.size() == N) {
                        all = true;
                    }
                });
                std::string result;
                std::thread client([&] { result = Peer("pipeline " + Port(server.Port()) + " 100"); });
                while (!all) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                std::vector<size_t> order(N);
                for (size_t i = 0; i < N; ++i) {
                    order[i] = reverse ? N - 1 - i : i;
                }
                if (!reverse) {
                    std::shuffle(order.begin(), order.end(), std::mt19937(7));
                }
                AnswerInOrder(held, order);
                client.join();
                std::string expected = "[";
                for (size_t i = 0; i < N; ++i) {
                    expected += (i ? ", [200, \"" : "[200, \"") + std::to_string(i) + "\", \"Keep-Alive\"]";
                }
                expected += "]\n";
                EXPECT_EQ(result, expected) << "direct " << direct << " reverse " << reverse;
            }
        }
    }
}  // namespace

namespace {
    // Requests the callback saw, by service.
    class TSeen {
    public:
        void Add(TStringBuf service) {
            std::lock_guard guard(Lock_);
            Services_.push_back(std::string(service));
        }
        std::vector<std::string> Get() {
            std::lock_guard guard(Lock_);
            return Services_;
        }

    private:
        std::mutex Lock_;
        std::vector<std::string> Services_;
    };

    TEST(HttpServer, HostileRequestsAreDroppedOrFramedOnce) {
        TSeen seen;
        TServer server([&](NKiv::IRequestRef request) {
            seen.Add(request->Service());
            Describe(std::move(request));
        });
        const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
        const auto closingReply = [](const std::string& text) {
            return "HTTP/1.1 200 Ok\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" +
                   text;
        };
        const std::string bothReply = closingReply("POST|a||hello|hello|127.0.0.1|http");
        struct TRow {
            std::string Name;
            std::string Bytes;
            std::string Reply;  // empty: dropped without a reply
        } rows[] = {
            {"one word", "GET\r\n\r\n", ""},
            {"no version", "GET /a\r\n\r\n", ""},
            {"bad version", "GET /a HTTX/1.1\r\n\r\n", ""},
            {"version with three parts", "GET /a HTTP/1.1.1\r\n\r\n", ""},
            {"header without colon", "GET /a HTTP/1.1\r\nNo colon\r\n\r\n", ""},
            {"length then chunked",
             "POST /a HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled,
             bothReply},
            {"chunked then length",
             "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled,
             bothReply},
            {"chunked, identity", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ""},
            {"blank before colon", "POST /a HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ""},
            {"two lengths", "POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", ""},
            {"signed length", "POST /a HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", ""},
            {"chunk size overflow", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nx", ""},
            {"head over the limit", "GET /a HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", ""},
            {"body over the limit", "POST /a HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\nabc", ""},
            // A CR that some parsers take for a line end: two requests to them.
            {"bare CR", "GET /a HTTP/1.1\r\nHost: x\r\n\rXGET /a: HTTP/1.1\r\nHost: y\r\n\r\n", ""},
            {"bare CR in a header value", "GET /a HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", ""},
            {"bare CR in the first line", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", ""},
            {"header name no token", "GET /a HTTP/1.1\r\nX(y): 1\r\n\r\n", ""},
            // A request without Content-Length or chunks has no body, whatever its method.
            {"unknown method", "XGET /a HTTP/1.1\r\nHost: y\r\nConnection: close\r\n\r\n",
             closingReply("XGET|a||||127.0.0.1|http")},
        };
        for (const TRow& row : rows) {
            const NHttpTesting::TReceived got = Exchange(server.Port(), row.Bytes, 3000);
            EXPECT_EQ(got.Text, row.Reply) << row.Name;
            EXPECT_TRUE(got.Closed) << row.Name;
        }
        for (const std::string& service : seen.Get()) {
            EXPECT_EQ(service, "a");
        }
        EXPECT_EQ(seen.Get().size(), 3u);
    }

    TEST(HttpServer, KeepAliveTimeOverTheConnectionCount) {
        struct TRow {
            i64 Connections;
            ui64 Seconds;
        } rows[] = {{0, 120}, {10000, 120}, {10001, 119}, {12500, 64}, {14999, 10}, {15000, 10}, {20000, 10}};
        for (const TRow& row : rows) {
            EXPECT_EQ(KeepAliveTime(row.Connections), row.Seconds * 1000000) << row.Connections;
        }
        TOptionScope<ui64> max(Http2Options.ServerInputDeadlineKeepAliveMax, NKiv::NHttp::Max);
        EXPECT_EQ(KeepAliveTime(100), NKiv::NHttp::Max);
    }

    TEST(HttpServer, DeadlinesCloseSilentStalledAndIdleConnections) {
        TOptionScope<ui64> input(Http2Options.ServerInputDeadline, 200000);
        TOptionScope<ui64> max(Http2Options.ServerInputDeadlineKeepAliveMax, 300000);
        TOptionScope<ui64> min(Http2Options.ServerInputDeadlineKeepAliveMin, 300000);
        TServer server(&Describe);
        struct TRow {
            std::string Name;
            std::string Bytes;
            std::string Reply;
        } rows[] = {
            {"silent", "", ""},
            {"stalled request line", "GET /a HT", ""},
            {"stalled body", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""},
            {"idle after a reply", "GET /a HTTP/1.1\r\n\r\n",
             "HTTP/1.1 200 Ok\r\nContent-Length: 23\r\nConnection: Keep-Alive\r\n\r\nGET|a||||127.0.0.1|http"},
        };
        for (const TRow& row : rows) {
            const NHttpTesting::TReceived got = Exchange(server.Port(), row.Bytes, 5000);
            EXPECT_EQ(got.Text, row.Reply) << row.Name;
            EXPECT_TRUE(got.Closed) << row.Name;
        }
    }

    TEST(HttpServer, HeadMustArriveWithinItsDeadlineWhateverTheDrip) {
        TOptionScope<ui64> input(Http2Options.ServerInputDeadline, 2000000);
        TServer server(&Describe);
        // 60 bytes at 0.4 s each would take 24 s; the head deadline ends it near 10 s.
        const std::string head = "GET /a HTTP/1.1\\r\\nX-Slow: " + std::string(40, 's') + "\\r\\n\\r\\n";
        const std::string closedAfter = Peer("drip " + Port(server.Port()) + " \"$(printf '" + head + "')\" 0.4");
        EXPECT_NE(closedAfter, "-1\n");
        EXPECT_FALSE(closedAfter.empty());
    }

    TEST(HttpServer, RequestBudgetPerConnection) {
        const std::string request = "GET /a HTTP/1.1\r\n\r\n";
        const std::string body = "GET|a||||127.0.0.1|http";
        const std::string keep = "HTTP/1.1 200 Ok\r\nContent-Length: 23\r\nConnection: Keep-Alive\r\n\r\n" + body;
        const std::string close = "HTTP/1.1 200 Ok\r\nContent-Length: 23\r\nConnection: close\r\n\r\n" + body;
        struct TRow {
            i32 Limit;
            std::string Expected;
        } rows[] = {{1, close}, {3, keep + keep + close}};
        for (const TRow& row : rows) {
            TOptionScope<i32> limit(Http2Options.LimitRequestsPerConnection, row.Limit);
            TSeen seen;
            TServer server([&](NKiv::IRequestRef r) {
                seen.Add(r->Service());
                Describe(std::move(r));
            });
            const NHttpTesting::TReceived got = Exchange(server.Port(), request + request + request + request, 3000);
            EXPECT_EQ(got.Text, row.Expected) << row.Limit;
            EXPECT_TRUE(got.Closed);
            EXPECT_EQ(seen.Get().size(), size_t(row.Limit));
        }
    }

    TEST(HttpServer, HardConnectionLimitClosesNewConnections) {
        TServer server(&Describe);
        Http2InputConnectionCounter().fetch_add(Http2InputConnectionLimits.Hard);
        const NHttpTesting::TReceived refused = Exchange(server.Port(), "GET /a HTTP/1.1\r\n\r\n", 3000);
        Http2InputConnectionCounter().fetch_sub(Http2InputConnectionLimits.Hard);
        EXPECT_EQ(refused.Text, "");
        EXPECT_TRUE(refused.Closed);
        const std::string served =
            "HTTP/1.1 200 Ok\r\nContent-Length: 23\r\nConnection: Keep-Alive\r\n\r\nGET|a||||127.0.0.1|http";
        EXPECT_EQ(Exchange(server.Port(), "GET /a HTTP/1.1\r\n\r\n", ReplyWaitMs, served.size()).Text, served);
    }

    TEST(HttpServer, OnlyTheClosingRequestSaysCloseAndLaterOnesAreNotRead) {
        for (const bool direct : {false, true}) {
            TOptionScope<bool> option(Http2Options.ServerUseDirectWrite, direct);
            std::mutex lock;
            std::vector<NKiv::IRequestRef> held;
            TSeen seen;
            TServer server([&](NKiv::IRequestRef r) {
                seen.Add(r->Service());
                std::lock_guard guard(lock);
                held.push_back(std::move(r));
            });
            TSocketHandle sock = NKivTesting::ConnectLoopback(server.Port());
            const std::string bytes =
                "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\nGET /c HTTP/1.1\r\n\r\n";
            NKivTesting::SendAll(sock, bytes.data(), bytes.size());
            auto count = [&] {
                std::lock_guard guard(lock);
                return held.size();
            };
            while (count() < 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (const size_t i : {1, 0}) {
                std::thread([&, i] {
                    NKiv::IRequest::TData body{char('a' + i)};
                    held[i]->SendReply(body);
                }).join();
            }
            const NHttpTesting::TReceived got = NHttpTesting::ReadAvailable(sock, 3000);
            EXPECT_EQ(got.Text,
                      "HTTP/1.1 200 Ok\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\na"
                      "HTTP/1.1 200 Ok\r\nContent-Length: 1\r\nConnection: close\r\n\r\nb")
                << direct;
            EXPECT_TRUE(got.Closed);
            EXPECT_EQ(seen.Get(), (std::vector<std::string>{"a", "b"}));
        }
    }

    TEST(HttpServer, DroppedThrownAndBadAnswers) {
        for (const bool detailsAsBody : {false, true}) {
            TOptionScope<bool> option(Http2Options.ErrorDetailsAsResponseBody, detailsAsBody);
            TServer server([](NKiv::IRequestRef r) {
                auto& http = static_cast<NKiv::IHttpRequest&>(*r);
                NKiv::IRequest::TData body{'x'};
                if (http.Service() == "throw") {
                    throw kexception() << "callback failed";
                } else if (http.Service() == "kind") {
                    EXPECT_THROW(http.SendError(static_cast<NKiv::IRequest::EErrorKind>(9), {"d", ""}), kexception);
                    http.SendError(NKiv::IRequest::NotFound, {"no\tsuch", "X-A: 1"});
                } else if (http.Service() == "split") {
                    EXPECT_THROW(http.SendReply(body, "\r\nX-A: 1\r\n\r\ninjected", 200), kexception);
                } else if (http.Service() == "twice") {
                    http.SendReply(body);
                    http.SendError(NKiv::IRequest::InternalError, "late");
                }
            });
            const std::string ignored =
                detailsAsBody ? "HTTP/1.1 503 Service unavailable\r\nContent-Length:37\r\n\r\nservice unavailable (request ignored)"
                              : "HTTP/1.1 503 service unavailable (request ignored)\r\nContent-Length:0\r\n\r\n";
            const std::string notFound = detailsAsBody ? "HTTP/1.1 404 Not found\r\nX-A: 1\r\nContent-Length:7\r\n\r\nno\tsuch"
                                                       : "HTTP/1.1 404 no.such\r\nX-A: 1\r\nContent-Length:0\r\n\r\n";
            const NHttpTesting::TReceived got = Exchange(
                server.Port(),
                "GET /drop HTTP/1.1\r\n\r\nGET /throw HTTP/1.1\r\n\r\nGET /kind HTTP/1.1\r\n\r\n"
                "GET /split HTTP/1.1\r\n\r\nGET /twice HTTP/1.1\r\n\r\n",
                1000);
            EXPECT_EQ(got.Text, ignored + ignored + notFound + ignored +
                                    "HTTP/1.1 200 Ok\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\nx")
                << detailsAsBody;
            EXPECT_FALSE(got.Closed);
        }
    }

    TEST(HttpServer, DirectWriteOfABigReplyToASlowReader) {
        TOptionScope<bool> option(Http2Options.ServerUseDirectWrite, true);
        const size_t size = 16 << 20;
        // Made before the request: under ThreadSanitizer filling 16 MiB
        // takes a busy core seconds.
        NKiv::IRequest::TData body(size, 'q');
        std::atomic<bool> threw{false};
        TServer server([&](NKiv::IRequestRef r) {
            // The thread is detached: it owns the body it sends.
            std::thread([&threw, body = std::move(body), r = std::shared_ptr<NKiv::IRequest>(r.release())]() mutable {
                try {
                    r->SendReply(body);
                } catch (...) {
                    threw = true;
                }
            }).detach();
        });
        TSocketHandle sock = NKivTesting::ConnectLoopback(server.Port());
        const std::string request = "GET /big HTTP/1.0\r\n\r\n";
        NKivTesting::SendAll(sock, request.data(), request.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Until the server closes; a pause of 10 s would mean it stopped.
        const NHttpTesting::TReceived got = NHttpTesting::ReadAvailable(sock, 10000);
        const std::string head = "HTTP/1.0 200 Ok\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(got.Text.size(), head.size() + size);
        EXPECT_EQ(got.Text.substr(0, head.size()), head);
        EXPECT_EQ(got.Text.find_first_not_of('q', head.size()), std::string::npos);
        EXPECT_TRUE(got.Closed);
        EXPECT_FALSE(threw);
    }

    TEST(HttpServer, OutputDeadlineEndsAReplyTheClientDoesNotRead) {
        const size_t size = 16 << 20;
        struct TCase {
            ui64 Deadline;
            bool Whole;  // the client gets the whole reply
        };
        // With a 300 ms write deadline the client reads only once the server
        // has let the connection go, after what the socket buffers held;
        // without one it reads after a second and gets the whole reply.
        const TCase cases[] = {{Max, true}, {300000, false}};
        for (const TCase& c : cases) {
            TOptionScope<ui64> deadline(Http2Options.ServerOutputDeadline, c.Deadline);
            // Made before the request: under ThreadSanitizer filling 16 MiB
            // takes a busy core seconds.
            NKiv::IRequest::TData body(size, 'q');
            TServer server([&](NKiv::IRequestRef r) { r->SendReply(body); });
            TSocketHandle sock = NKivTesting::ConnectLoopback(server.Port());
            const std::string request = "GET /big HTTP/1.0\r\n\r\n";
            NKivTesting::SendAll(sock, request.data(), request.size());
            if (c.Whole) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            } else {
                // The deadline, and room for a slow build's timers.
                const ui16 port = NKivTesting::LocalPort(sock);
                for (int i = 0; i < 2000; ++i) {
                    const auto side = NKivTesting::LoopbackSide(server.Port(), port);
                    if (!side || !side->Established) {
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            const NHttpTesting::TReceived got = NHttpTesting::ReadAvailable(sock, 5000);
            EXPECT_TRUE(got.Closed) << c.Deadline;
            EXPECT_EQ(got.Text.size() > size, c.Whole) << c.Deadline << ": " << got.Text.size() << " bytes";
        }
    }

    // 64 KiB or a little more of copies of `request`.
    std::string Burst(const std::string& request) {
        std::string burst;
        while (burst.size() < 64 * 1024) {
            burst += request;
        }
        return burst;
    }

    // Sends `burst` again and again without blocking until `most` bytes are
    // sent or a second passes without the peer taking a byte; the bytes sent.
    size_t SendUntilStalled(int fd, const std::string& burst, size_t most) {
        size_t sent = 0;
        while (sent < most) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) != 1) {
                break;
            }
            const ssize_t n = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) {
                break;
            }
            sent += n > 0 ? size_t(n) : 0;
        }
        return sent;
    }

    // Clients that keep pipelining requests and never read: the server stops
    // reading each once a bounded amount of replies waits for it, serves
    // others meanwhile, and a client that reads slowly gets every reply in order.
    TEST(HttpServer, RepliesWaitingForAClientAreBounded) {
        const auto reply = [](const std::string& service) {
            std::string text = service + ":";
            text.resize(2000, 'r');
            return text;
        };
        std::atomic<size_t> seen{0};
        TServer server([&](NKiv::IRequestRef request) {
            ++seen;
            const std::string text = reply(std::string(request->Service()));
            NKiv::IRequest::TData body(text.begin(), text.end());
            request->SendReply(body);
        });
        const std::string request = "GET /" + std::string(100, 'q') + " HTTP/1.1\r\n\r\n";
        const std::string burst = Burst(request);
        constexpr size_t Clients = 4;
        // The most each sends: a server that reads it all keeps 18000 replies (40 MB).
        constexpr size_t MostSent = 2 << 20;
        std::atomic<size_t> totalSent{0};
        const size_t before = HeapInUse();
        std::vector<TSocketHandle> stuck;
        for (size_t i = 0; i < Clients; ++i) {
            TSocketHandle sock(socket(AF_INET, SOCK_STREAM, 0));
            SetSocketLevelOption(sock, SO_RCVBUF, 4096, "input buffer");
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(server.Port());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            stuck.push_back(std::move(sock));
        }
        std::vector<std::thread> senders;
        for (TSocketHandle& sock : stuck) {
            senders.emplace_back([&, fd = int(sock)] { totalSent += SendUntilStalled(fd, burst, MostSent); });
        }
        for (std::thread& t : senders) {
            t.join();
        }
        // A server that reads every request sent has done so within this;
        // one that stops reading has stopped long before.
        for (int i = 0; i < 200 && seen.load() < totalSent.load() / request.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const size_t after = HeapInUse();
        const size_t held = after > before ? after - before : 0;
        EXPECT_LT(held, Clients * (1 << 20)) << held << " bytes held for " << Clients << " clients, "
                                             << seen.load() << " requests read";

        const NHttpTesting::TReceived good = Exchange(server.Port(), "GET /good HTTP/1.1\r\n\r\n");
        ASSERT_GE(good.Text.size(), 2000u);
        EXPECT_EQ(good.Text.substr(good.Text.size() - 2000), reply("good"));

        // A slow reader of 3000 replies (6 MB): sent by one thread, read in small steps.
        constexpr size_t Count = 3000;
        TSocketHandle slow = NKivTesting::ConnectLoopback(server.Port());
        std::thread sender([fd = int(slow)] {
            std::string all;
            for (size_t i = 0; i < Count; ++i) {
                all += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
            }
            NKivTesting::SendAll(fd, all.data(), all.size());
        });
        std::string got;
        size_t replies = 0;
        size_t at = 0;
        char buf[8192];
        while (replies < Count) {
            const ssize_t n = recv(slow, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, size_t(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Every reply whose whole body is in.
            for (;;) {
                const size_t end = got.find("\r\n\r\n", at);
                if (end == std::string::npos || got.size() < end + 4 + 2000) {
                    break;
                }
                ASSERT_EQ(got.substr(end + 4, 2000), reply(std::to_string(replies))) << replies;
                at = end + 4 + 2000;
                ++replies;
            }
        }
        sender.join();
        EXPECT_EQ(replies, Count);
    }

    TEST(HttpServer, DestroyedWithRequestsInFlight) {
        std::mutex lock;
        std::vector<NKiv::IRequestRef> held;
        auto server = std::make_unique<TServer>([&](NKiv::IRequestRef r) {
            std::lock_guard guard(lock);
            held.push_back(std::move(r));
        });
        std::vector<TSocketHandle> clients;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(NKivTesting::ConnectLoopback(server->Port()));
            NKivTesting::SendAll(clients.back(), "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 38);
        }
        while (true) {
            std::lock_guard guard(lock);
            if (held.size() == 8) {
                break;
            }
        }
        NKiv::IRequest::TData body{'x'};
        held[0]->SendReply(body);
        server.reset();
        for (size_t i = 1; i < held.size(); i += 2) {
            EXPECT_TRUE(held[i]->Canceled());
            held[i]->SendReply(body);
        }
        held.clear();
    }

    TEST(HttpServer, NoPoolThreadsServesOnTheListeningLoop) {
        TOptionScope<ui64> threads(Http2Options.AsioServerThreads, 0);
        TServer server(&Describe);
        EXPECT_EQ(Curl(server.Port(), "http://127.0.0.1:" + Port(server.Port()) + "/z"), "GET|z||||127.0.0.1|http");
    }

    TEST(HttpServer, BindFailureOfATakenPortThrows) {
        TServer first(&Describe);
        const TString where = TString("http://localhost:") + Port(first.Port()).c_str() + "/";
        try {
            NKiv::ProtocolFactory()->Protocol("http")->CreateRequester(&first, NKiv::TParsedLocation(where));
            ADD_FAILURE() << "a taken port was bound";
        } catch (const TSystemError& e) {
            EXPECT_EQ(e.Status(), EADDRINUSE);
        }
    }
}  // namespace

namespace {
    TEST(HttpServer, FramingAgreesWithNginxInFront) {
        std::mutex lock;
        std::vector<std::string> seen;
        TServer server([&](NKiv::IRequestRef r) {
            {
                std::lock_guard guard(lock);
                seen.push_back(std::string(r->Service()) + "=" + std::string(static_cast<NKiv::IHttpRequest&>(*r).Body()));
            }
            Describe(std::move(r));
        });
        NHttpTesting::TNginxProxy proxy(server.Port());
        struct TRow {
            std::string Name;
            std::string Bytes;
            std::vector<std::string> Seen;  // what reaches our server, in order
        } rows[] = {
            {"length", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", {"a=hello"}},
            {"chunked with extension and trailer",
             "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nT: 1\r\n\r\n",
             {"a=hello"}},
            {"pipelined", "GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhiGET /c HTTP/1.1\r\nHost: h\r\n\r\n",
             {"a=", "b=hi", "c="}},
            {"length then chunked",
             "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
             {}},
            {"chunked, identity", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {}},
            {"blank before colon", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {}},
            {"two lengths", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", {}},
            {"signed length", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\nhello", {}},
            {"chunk size overflow", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nx", {}},
        };
        for (const TRow& row : rows) {
            {
                std::lock_guard guard(lock);
                seen.clear();
            }
            const NHttpTesting::TReceived got = Exchange(proxy.Port(), row.Bytes, 1500);
            std::lock_guard guard(lock);
            EXPECT_EQ(seen, row.Seen) << row.Name;
            // nginx passes our replies on, or refuses the request itself
            // (400, or 501 for a transfer coding it does not know).
            const bool refused = got.Text.rfind("HTTP/1.1 400", 0) == 0 || got.Text.rfind("HTTP/1.1 501", 0) == 0;
            EXPECT_EQ(refused, row.Seen.empty()) << row.Name;
        }
    }
}  // namespace

namespace {
    // "fixed body" for /fixed, as nginx's /fixed; /gone goes unanswered; what
    // the request tells otherwise.
    void FixedOrDescribe(NKiv::IRequestRef request) {
        if (request->Service() == "gone") {
            return;
        }
        if (request->Service() == "fixed") {
            const std::string text = "fixed body";
            NKiv::IRequest::TData body(text.begin(), text.end());
            request->SendReply(body);
            return;
        }
        Describe(std::move(request));
    }

    // The size of the body it was given.
    void BodySize(NKiv::IRequestRef request) {
        const std::string text = std::to_string(static_cast<NKiv::IHttpRequest&>(*request).Body().size());
        NKiv::IRequest::TData body(text.begin(), text.end());
        request->SendReply(body);
    }

    std::string Keep(const std::string& body) {
        return "HTTP/1.1 200 Ok\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: Keep-Alive\r\n\r\n" +
               body;
    }

    // An HTTP/1.0 client keeps a connection only when told it is kept (RFC
    // 9112 9.3): ab -k and curl reuse theirs with us as with nginx; without
    // keep-alive the connection closes after the reply.
    TEST(HttpServer, Http10ClientsAreToldTheirConnectionIsKept) {
        TServer server(&FixedOrDescribe);
        NHttpTesting::TNginx nginx;
        for (const ui16 port : {server.Port(), nginx.Port()}) {
            const std::string who = port == server.Port() ? "ours" : "nginx";
            const std::string url = "http://127.0.0.1:" + Port(port) + "/fixed";
            const std::string ab = NHttpTesting::Ab("-k -n 400 -c 4 " + url);
            EXPECT_THAT(ab, HasSubstr("Complete requests:      400\n")) << who << ": " << ab;
            EXPECT_THAT(ab, HasSubstr("Failed requests:        0\n")) << who << ": " << ab;
            EXPECT_THAT(ab, HasSubstr("Keep-Alive requests:    400\n")) << who << ": " << ab;
            const std::string kept = Curl(port, "-v --http1.0 -H 'Connection: keep-alive' " + url + " " + url);
            EXPECT_THAT(kept, HasSubstr("Re-using existing connection")) << who << ": " << kept;
            const std::string closed = Curl(port, "-v --http1.0 " + url + " " + url);
            EXPECT_THAT(closed, testing::Not(HasSubstr("Re-using existing connection"))) << who << ": " << closed;
        }
        const std::string kept = "HTTP/1.0 200 Ok\r\nContent-Length: 10\r\nConnection: Keep-Alive\r\n\r\nfixed body";
        EXPECT_EQ(
            Exchange(server.Port(), "GET /fixed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ReplyWaitMs, kept.size())
                .Text,
            kept);
    }

    // The answer to HEAD is the head of the answer to GET, its Content-Length
    // included, and no body: Python's http.client and curl then read the next
    // answer of the connection, from us as from nginx.
    TEST(HttpServer, HeadAnswersHaveTheHeadOfGetAndNoBody) {
        TServer server(&FixedOrDescribe);
        NHttpTesting::TNginx nginx;
        using NHttpTesting::HeadAndGetAnswers;
        EXPECT_EQ(Peer("sequence " + Port(server.Port()) + " " + NHttpTesting::HeadAndGetSteps),
                  HeadAndGetAnswers("Keep-Alive"));
        EXPECT_EQ(Peer("sequence " + Port(nginx.Port()) + " " + NHttpTesting::HeadAndGetSteps),
                  HeadAndGetAnswers("keep-alive"));
        for (const ui16 port : {server.Port(), nginx.Port()}) {
            const std::string url = " http://127.0.0.1:" + Port(port) + "/fixed";
            const std::string out = Curl(port, "-v -I" + url + url);
            EXPECT_THAT(out, HasSubstr("Re-using existing connection")) << out;
            EXPECT_THAT(out, testing::Not(HasSubstr("Excess"))) << out;
        }
        const std::string get = Keep("fixed body");
        EXPECT_EQ(Exchange(server.Port(), "HEAD /fixed HTTP/1.1\r\n\r\nGET /fixed HTTP/1.1\r\n\r\n").Text,
                  get.substr(0, get.size() - 10) + get);
        // An unanswered request's 503, with its details as the body of a GET.
        TOptionScope<bool> option(Http2Options.ErrorDetailsAsResponseBody, true);
        EXPECT_EQ(Peer("sequence " + Port(server.Port()) + " '[[\"HEAD\", \"/gone\", \"\"], [\"GET\", \"/fixed\", \"\"]]'"),
                  "[[503, \"37\", null, \"\"], [200, \"10\", \"Keep-Alive\", \"fixed body\"]]\n");
    }

    // The request bodies that curl sends empty: a length of 0, no chunk.
    const char* const EmptyBodies[] = {"--data-binary ''", "-H 'Transfer-Encoding: chunked' --data-binary ''", ""};

    // A request that names a content coding and carries no content has
    // nothing to decode: curl's requests are answered, by us as by nginx,
    // whatever the coding names.
    TEST(HttpServer, NothingIsDecodedWhereNoContentComes) {
        TServer server(&FixedOrDescribe);
        NHttpTesting::TNginx nginx;
        for (const std::string coding : {"br", "k-lzma", "zstd", "gzip"}) {
            for (const std::string body : EmptyBodies) {
                for (const ui16 port : {server.Port(), nginx.Port()}) {
                    EXPECT_EQ(Curl(port, "-w ' %{http_code}' -H 'Content-Encoding: " + coding + "' " + body +
                                             " http://127.0.0.1:" + Port(port) + "/fixed"),
                              "fixed body 200")
                        << coding << " " << body << (port == server.Port() ? " (ours)" : " (nginx)");
                }
            }
        }
    }

    // curl asks for leave before it uploads more than 1 MiB ("Expect:
    // 100-continue"); told to wait 30 s for it, it gets it at once, from us
    // as from nginx.
    TEST(HttpServer, UploadsThatAskForLeaveGetItAtOnce) {
        NHttpTesting::TTempDir dir;
        const std::string file = dir.Path() + "/upload.bin";
        std::ofstream(file, std::ios::binary) << std::string(3 << 20, 'u');
        TServer server(&BodySize);
        NHttpTesting::TNginxProcess nginx([](const std::string& d, ui16 port) {
            std::ofstream(d + "/nginx.conf") << NHttpTesting::NginxPreamble(d, 1) << "  client_max_body_size 16m;\n"
                                             << "  server {\n    listen 127.0.0.1:" << port << ";\n"
                                             << "    location = /up { return 200 \"3145728\"; }\n  }\n}\n";
        });
        for (const ui16 port : {server.Port(), nginx.Port()}) {
            const std::string answer = dir.Path() + "/answer";
            const std::string out = Curl(port, "-v --expect100-timeout 30 -o " + answer + " --data-binary @" + file +
                                                   " http://127.0.0.1:" + Port(port) + "/up");
            EXPECT_THAT(out, HasSubstr("> Expect: 100-continue")) << port;
            EXPECT_THAT(out, HasSubstr("< HTTP/1.1 100 Continue")) << port;
            std::string body;
            std::getline(std::ifstream(answer), body);
            EXPECT_EQ(body, "3145728") << port << ": " << out;
        }
    }

    // "100 Continue" goes out when a request asks for it and its body has
    // not come with its head; HTTP/1.0 knows no such expectation.
    TEST(HttpServer, ContinueOnlyWhereABodyIsAwaited) {
        // Time enough between the head and the body.
        TOptionScope<ui64> input(Http2Options.ServerInputDeadline, 5000000);
        TServer server(&BodySize);
        const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n";
        struct TRow {
            std::string Name;
            std::string Head;
            std::string Body;   // sent once the server has said what it says to the head
            std::string First;  // what the head alone gets
            std::string Rest;
        } rows[] = {
            {"length", "POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "abc", continued, Keep("3")},
            {"chunked, in a list", "POST /up HTTP/1.1\r\nExpect: foo, 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n",
             "3\r\nabc\r\n0\r\n\r\n", continued, Keep("3")},
            {"HTTP/1.0", "POST /up HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "abc", "",
             "HTTP/1.0 200 Ok\r\nContent-Length: 1\r\nConnection: close\r\n\r\n3"},
            {"no body", "POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", "", Keep("0"), ""},
            {"body with the head", "POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", "",
             Keep("3"), ""},
        };
        // What is due comes however slowly; where nothing is, 300 ms show none.
        const auto read = [](int sock, const std::string& due) {
            if (due.empty()) {
                return NHttpTesting::ReadAvailable(sock, 300).Text;
            }
            return NHttpTesting::ReadAvailable(sock, ReplyWaitMs, due.size()).Text;
        };
        for (const TRow& row : rows) {
            TSocketHandle sock = NKivTesting::ConnectLoopback(server.Port());
            NKivTesting::SendAll(sock, row.Head.data(), row.Head.size());
            EXPECT_EQ(read(sock, row.First), row.First) << row.Name;
            NKivTesting::SendAll(sock, row.Body.data(), row.Body.size());
            EXPECT_EQ(read(sock, row.Rest), row.Rest) << row.Name;
        }
    }

    // Behind a request still unanswered, "100 Continue" waits for that
    // request's reply: answers go out in request order.
    TEST(HttpServer, ContinueTakesItsTurnAmongTheReplies) {
        // The body is awaited while the first request is held.
        TOptionScope<ui64> input(Http2Options.ServerInputDeadline, 30000000);
        std::mutex lock;
        std::vector<NKiv::IRequestRef> held;
        TServer server([&](NKiv::IRequestRef request) {
            if (request->Service() == "held") {
                std::lock_guard guard(lock);
                held.push_back(std::move(request));
                return;
            }
            BodySize(std::move(request));
        });
        TSocketHandle sock = NKivTesting::ConnectLoopback(server.Port());
        const std::string heads = "GET /held HTTP/1.1\r\n\r\nPOST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
        NKivTesting::SendAll(sock, heads.data(), heads.size());
        const auto none = [&] {
            std::lock_guard guard(lock);
            return held.empty();
        };
        for (int i = 0; i < 1000 && none(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(NHttpTesting::ReadAvailable(sock, 300).Text, "");
        {
            std::lock_guard guard(lock);
            ASSERT_EQ(held.size(), 1u);
            std::thread([&] { FixedOrDescribe(std::move(held[0])); }).join();
        }
        const std::string due = Keep("GET|held||||127.0.0.1|http") + "HTTP/1.1 100 Continue\r\n\r\n";
        EXPECT_EQ(NHttpTesting::ReadAvailable(sock, ReplyWaitMs, due.size()).Text, due);
        NKivTesting::SendAll(sock, "abc", 3);
        EXPECT_EQ(NHttpTesting::ReadAvailable(sock, ReplyWaitMs, Keep("3").size()).Text, Keep("3"));
    }

    // Answers "late" after the milliseconds that follow "slow/" in its
    // service; the size of the body otherwise.
    class TSlowOrBodySize {
    public:
        void operator()(NKiv::IRequestRef request) {
            const std::string service(request->Service());
            if (service.rfind("slow/", 0) == 0) {
                Late_.Answer(std::move(request), std::atoi(service.c_str() + 5), "late");
                return;
            }
            BodySize(std::move(request));
        }

        // Before the server goes.
        void Join() { Late_.Join(); }

    private:
        NHttpTesting::TLateAnswers Late_;
    };

    // Behind a slow reply, "100 Continue" waits its turn, and the client
    // waits for it before it sends the body: no read deadline runs until it
    // is written, so both requests are answered whatever the first one's
    // delay, as nginx and our HTTPS server answer them. Python's http.client
    // reads the answers.
    TEST(HttpServer, ALateContinueLosesNoRequest) {
        // Once the "100 Continue" is out the client has the read deadline
        // to send its body: room for its turn on a busy core (at 500 ms a
        // client beside a busy loop under AddressSanitizer was cut off).
        // The first answer comes before it, a little after it and long after.
        constexpr int DeadlineMs = 3000;
        TOptionScope<ui64> input(Http2Options.ServerInputDeadline, DeadlineMs * 1000);
        TSlowOrBodySize slow;
        TServer server([&](NKiv::IRequestRef request) { slow(std::move(request)); });
        for (const int ms : {0, DeadlineMs * 3 / 5, DeadlineMs * 7 / 5, DeadlineMs * 3}) {
            EXPECT_EQ(Peer("continue " + Port(server.Port()) + " /slow/" + std::to_string(ms) + " /up"),
                      "[[200, \"late\"], \"HTTP/1.1 100 Continue\", [200, \"3\"]]\n")
                << ms << " ms";
        }
        slow.Join();
    }

    // Once "100 Continue" is out, the read deadline runs again: a client
    // that then sends no body is closed.
    TEST(HttpServer, ReadDeadlineRunsOnceTheContinueIsOut) {
        TSlowOrBodySize slow;
        TServer server([&](NKiv::IRequestRef request) { slow(std::move(request)); });
        TSocketHandle sock = NKivTesting::ConnectLoopback(server.Port());
        const std::string heads =
            "GET /slow/700 HTTP/1.1\r\n\r\nPOST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
        NKivTesting::SendAll(sock, heads.data(), heads.size());
        const NHttpTesting::TReceived got = NHttpTesting::ReadAvailable(sock, 5000);
        EXPECT_EQ(got.Text, Keep("late") + "HTTP/1.1 100 Continue\r\n\r\n");
        EXPECT_TRUE(got.Closed);
        slow.Join();
    }

    // Empty lines before a request line, as some clients send after a body,
    // are skipped (up to eight), as nginx skips them; they leave the
    // connection idle, not in the middle of a request.
    TEST(HttpServer, EmptyLinesBeforeARequestAreSkippedAsNginxSkipsThem) {
        TOptionScope<ui64> input(Http2Options.ServerInputDeadline, 200000);
        TServer server(&FixedOrDescribe);
        NHttpTesting::TNginx nginx;
        const std::string get = "GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n";
        const std::string post = "POST /fixed HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz";
        std::string eight;
        for (int i = 0; i < 8; ++i) {
            eight += i % 2 ? "\n" : "\r\n";
        }
        struct TRow {
            std::string Name;
            std::string Bytes;
            std::string Then;   // sent 50 ms after them, a read of its own
            std::string Later;  // sent after the read deadline (200 ms here) has passed
            size_t Answers;
        } rows[] = {
            {"CRLF first", "\r\n" + get, "", "", 1},
            {"LF first", "\n" + get, "", "", 1},
            {"after a body, pipelined", post + "\r\n" + get, "", "", 2},
            {"eight between requests", get + eight + get, "", "", 2},
            {"after a body, then idle", post + "\r\n", "", get, 2},
            {"after a body, CR and LF apart, then idle", post + "\r", "\n", get, 2},
        };
        for (const TRow& row : rows) {
            for (const ui16 port : {server.Port(), nginx.Port()}) {
                TSocketHandle sock = NKivTesting::ConnectLoopback(port);
                NKivTesting::SendAll(sock, row.Bytes.data(), row.Bytes.size());
                if (!row.Then.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    NKivTesting::SendAll(sock, row.Then.data(), row.Then.size());
                }
                // The answers due come however slowly; 300 ms more show no other.
                NHttpTesting::TReceived got;
                const auto answers = [&] {
                    size_t count = 0;
                    for (size_t at = 0; (at = got.Text.find("fixed body", at)) != std::string::npos; ++at) {
                        ++count;
                    }
                    return count;
                };
                const auto take = [&](size_t due) {
                    while (answers() < due && !got.Closed) {
                        const NHttpTesting::TReceived more = NHttpTesting::ReadAvailable(sock, ReplyWaitMs, 1);
                        got.Text += more.Text;
                        got.Closed = more.Closed || more.Text.empty();
                    }
                    const NHttpTesting::TReceived more = NHttpTesting::ReadAvailable(sock, 300);
                    got.Text += more.Text;
                    got.Closed = got.Closed || more.Closed;
                };
                take(row.Later.empty() ? row.Answers : row.Answers - 1);
                if (!row.Later.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    NKivTesting::SendAll(sock, row.Later.data(), row.Later.size());
                    take(row.Answers);
                }
                EXPECT_EQ(answers(), row.Answers) << row.Name << (port == server.Port() ? " (ours)" : " (nginx)");
                EXPECT_FALSE(got.Closed) << row.Name << (port == server.Port() ? " (ours)" : " (nginx)");
            }
        }
        // A ninth is taken for the request line: refused.
        // Read until the server closes.
        const NHttpTesting::TReceived refused = Exchange(server.Port(), get + eight + "\r\n" + get, ReplyWaitMs);
        EXPECT_EQ(refused.Text, Keep("fixed body"));
        EXPECT_TRUE(refused.Closed);
    }
}  // namespace

namespace {
    // Holds every request; with a batch size, answers from a thread of its
    // own each time it holds that many.
    class THoldingCallback {
    public:
        explicit THoldingCallback(size_t batch) : Batch_(batch) {}

        void operator()(NKiv::IRequestRef request) {
            std::vector<NKiv::IRequestRef> ready;
            {
                std::lock_guard guard(Lock_);
                Held_.push_back(std::move(request));
                if (Held_.size() == Batch_) {
                    ready.swap(Held_);
                }
            }
            if (!ready.empty()) {
                std::thread([ready = std::move(ready)]() mutable {
                    for (NKiv::IRequestRef& r : ready) {
                        const TString service(r->Service());
                        NKiv::IRequest::TData body(service.begin(), service.end());
                        r->SendReply(body);
                    }
                }).detach();
            }
        }

        size_t Count() {
            std::lock_guard guard(Lock_);
            return Held_.size();
        }

        // Each goes unanswered: a 503.
        void Drop() {
            std::lock_guard guard(Lock_);
            Held_.clear();
        }

    private:
        const size_t Batch_;
        std::mutex Lock_;
        std::vector<NKiv::IRequestRef> Held_;
    };

    // Requests that a callback answers later, from its own threads, count
    // with the replies waiting for the client: a client that pipelines GETs
    // and reads nothing makes the server hold a bounded amount. A callback
    // that answers only once it holds 100 requests still gets them, and
    // every reply arrives in order.
    TEST(HttpServer, RequestsHeldByTheCallbackAreBounded) {
        THoldingCallback holding(0);
        TServer server([&](NKiv::IRequestRef request) { holding(std::move(request)); });
        const std::string request = "GET /" + std::string(100, 'q') + " HTTP/1.1\r\n\r\n";
        const std::string burst = Burst(request);
        constexpr size_t Clients = 2;
        // The most each sends: a server that reads it all holds 17000 requests.
        constexpr size_t MostSent = 2 << 20;
        const size_t before = HeapInUse();
        std::vector<TSocketHandle> stuck;
        std::vector<std::thread> senders;
        std::atomic<size_t> totalSent{0};
        for (size_t i = 0; i < Clients; ++i) {
            stuck.push_back(NKivTesting::ConnectLoopback(server.Port()));
            senders.emplace_back([&, fd = int(stuck.back())] { totalSent += SendUntilStalled(fd, burst, MostSent); });
        }
        for (std::thread& t : senders) {
            t.join();
        }
        // A server that reads every request sent has done so within this;
        // one that stops reading has stopped long before.
        for (int i = 0; i < 200 && holding.Count() < totalSent.load() / request.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const size_t after = HeapInUse();
        const size_t grown = after > before ? after - before : 0;
        EXPECT_LT(grown, Clients * (1 << 20)) << grown << " bytes held for " << holding.Count() << " requests";
        holding.Drop();
        stuck.clear();

        // 1000 pipelined requests to a callback that answers in batches of 100.
        THoldingCallback batches(100);
        TServer batching([&](NKiv::IRequestRef r) { batches(std::move(r)); });
        constexpr size_t Count = 1000;
        TSocketHandle sock = NKivTesting::ConnectLoopback(batching.Port());
        timeval timeout{30, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        std::string all;
        std::string expected;
        for (size_t i = 0; i < Count; ++i) {
            all += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
            expected += Keep(std::to_string(i));
        }
        std::thread sender([&all, fd = int(sock)] { NKivTesting::SendAll(fd, all.data(), all.size()); });
        std::string got;
        char buf[65536];
        while (got.size() < expected.size()) {
            const ssize_t n = recv(sock, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, size_t(n));
        }
        sender.join();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}  // namespace

namespace {
    // As many idle connections as the soft limit, and a new client is served.
    TEST(HttpServer, TenThousandIdleConnectionsLeaveRoomForANewClient) {
        // The idle ones are held open for the length of the test: the new
        // client's answer is waited for as long as the first of them is
        // held, however long a slow build takes to accept them all.
        constexpr ui64 Held = 60000000;
        TOptionScope<ui64> input(Http2Options.ServerInputDeadline, Held);
        // Room for connects that come faster than one loop accepts them.
        TOptionScope<i32> backlog(Http2Options.Backlog, 4096);
        TServer server(&Describe);
        const i64 before = Http2InputConnectionCounter().load();
        NHttpTesting::TChild idle(
            {"/usr/bin/timeout", "120", "/usr/bin/python3", ProgramRelativePath(HTTP_SERVER_CLIENT), "idle",
             Port(server.Port()), std::to_string(Http2InputConnectionLimits.Soft)},
            false);
        EXPECT_EQ(idle.NextLine(int(Held / 1000)), "ready 200");
        EXPECT_GE(Http2InputConnectionCounter().load() - before, i64(Http2InputConnectionLimits.Soft));
    }
}  // namespace

namespace {
    // Runs only inside the child of AcceptPausesWhenOutOfDescriptors: a server
    // in a process with 8 descriptors to spare.
    TEST(HttpServerChild, OutOfDescriptors) {
        const char* report = getenv("HTTP_SERVER_EMFILE_CHILD");
        if (!report) {
            GTEST_SKIP() << "runs as a child process only";
        }
        TOptionScope<ui64> threads(Http2Options.AsioServerThreads, 1);
        TOptionScope<ui64> input(Http2Options.ServerInputDeadline, 60000000);
        TServer server(&Describe);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const std::string fds = RunCommand("ls /proc/" + std::to_string(getpid()) + "/fd | wc -l");
        limit.rlim_cur = std::stoul(fds) + 8;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        // Where the parent reads the port and the process id.
        std::ofstream(std::string(report) + ".tmp") << server.Port() << " " << getpid() << "\n";
        ASSERT_EQ(rename((std::string(report) + ".tmp").c_str(), report), 0);
        char c;
        while (read(0, &c, 1) > 0) {
        }
    }

    // Process time of a process in clock ticks.
    long CpuTicks(int pid) {
        const std::string stat = RunCommand("cat /proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        std::istringstream in(stat.substr(paren + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) {
                utime = std::stol(field);
            } else if (i == 15) {
                stime = std::stol(field);
            }
        }
        return utime + stime;
    }

    TEST(HttpServer, AcceptPausesWhenOutOfDescriptors) {
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        NHttpTesting::TTempDir dir;
        const std::string report = dir.Path() + "/child";
        NHttpTesting::TChild child({"/usr/bin/env", "HTTP_SERVER_EMFILE_CHILD=" + report, "/usr/bin/timeout", "60",
                                    self, "--gtest_filter=HttpServerChild.OutOfDescriptors"},
                                   false);
        std::string text;
        for (int i = 0; i < 3000 && text.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::getline(std::ifstream(report), text);
        }
        std::istringstream line(text);
        unsigned port = 0;
        int pid = 0;
        line >> port >> pid;
        ASSERT_GT(port, 0u) << text;
        std::vector<TSocketHandle> clients;
        int answered = 0;
        for (int i = 0; i < 16; ++i) {
            clients.push_back(NKivTesting::ConnectLoopback(ui16(port)));
            NKivTesting::SendAll(clients.back(), "GET /a HTTP/1.1\r\n\r\n", 19);
            if (NHttpTesting::ReadAvailable(clients.back(), 300).Text.rfind("HTTP/1.1 200", 0) == 0) {
                ++answered;
            }
        }
        // A few are served, then accepting pauses; the process idles meanwhile.
        EXPECT_GT(answered, 0);
        EXPECT_LT(answered, 16);
        const long before = CpuTicks(pid);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_LT(CpuTicks(pid) - before, 30) << "a busy loop while out of descriptors";
    }
}  // namespace

namespace {
    // Hands every accept of this process's threads made from now on to a
    // supervisor thread, which fails the first `failures` of them with `error`
    // and lets the later ones through; `calls` counts them. False where the
    // kernel offers no such filter.
    bool SuperviseAccepts(int error, int failures, std::atomic<int>& calls) {
        if (FilterArch == 0) {
            return false;
        }
        std::vector<sock_filter> filter = FilterStart();
        filter.insert(filter.end(), {
#ifdef __NR_accept
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept, 2, 0),
#endif
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        });
        const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            return false;
        }
        const int listener = int(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        if (listener < 0) {
            return false;
        }
        // Lives as long as the process; it never accepts, so it is not stopped by its own filter.
        std::thread([listener, error, failures, &calls] {
            for (;;) {
                seccomp_notif request{};
                if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
                    if (errno == EINTR || errno == ENOENT) {
                        continue;
                    }
                    return;
                }
                seccomp_notif_resp response{};
                response.id = request.id;
                if (calls.fetch_add(1) < failures) {
                    response.error = -error;
                } else {
                    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                }
                ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
            }
        }).detach();
        return true;
    }

    // Runs only inside the child of AcceptErrorsPauseOrGoOn: a server whose
    // first accepts fail with the error number of HTTP_SERVER_ACCEPT_ERROR.
    TEST(HttpServerChild, AcceptFails) {
        const char* error = getenv("HTTP_SERVER_ACCEPT_ERROR");
        if (!error) {
            GTEST_SKIP() << "runs as a child process only";
        }
        constexpr int failures = 5;
        static std::atomic<int> calls{0};
        if (!SuperviseAccepts(std::atoi(error), failures, calls)) {
            std::cout << "outcome: no seccomp" << std::endl;
            return;
        }
        TOptionScope<ui64> threads(Http2Options.AsioServerThreads, 1);
        TServer server(&Describe);
        TSocketHandle sock = NKivTesting::ConnectLoopback(server.Port());
        NKivTesting::SendAll(sock, "GET /a HTTP/1.0\r\n\r\n", 19);
        // Accepting again at once gets past the failures within this time, even on a busy machine.
        const std::string reply = NHttpTesting::ReadAvailable(sock, 1500).Text;
        const int seen = calls.load();
        if (reply.rfind("HTTP/1.0 200", 0) == 0) {
            std::cout << "outcome: served after " << std::min(seen, failures) << " failures" << std::endl;
        } else {
            // One accept per listening socket at most: IPv4 and IPv6.
            std::cout << "outcome: " << (seen <= 2 ? "paused" : "not served after " + std::to_string(seen) + " accepts")
                      << std::endl;
        }
    }

    TEST(HttpServer, AcceptErrorsPauseOrGoOn) {
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        struct TCase {
            int Error;
            std::string Outcome;
        };
        // Out of descriptors or memory: no accept until the 30 s pause ends, so
        // the client waits in the backlog and the process does not spin. Any
        // other failure is reported and accepting goes on at once.
        const TCase cases[] = {
            {ENOMEM, "paused"},
            {ENFILE, "paused"},
            {EMFILE, "paused"},
            {ENOBUFS, "paused"},
            {EPROTO, "served after 5 failures"},
            {EPERM, "served after 5 failures"},
        };
        // The children run side by side: each waits for its reply.
        std::vector<FILE*> children;
        for (const TCase& c : cases) {
            const std::string command = "/usr/bin/env DBGOUT=1 HTTP_SERVER_ACCEPT_ERROR=" + std::to_string(c.Error) +
                                        " /usr/bin/timeout 60 " + self + " --gtest_filter=HttpServerChild.AcceptFails 2>&1";
            if (FILE* child = popen(command.c_str(), "r")) {
                children.push_back(child);
            }
        }
        ASSERT_EQ(children.size(), std::size(cases));
        std::vector<std::string> outs;
        for (FILE* child : children) {
            std::string& out = outs.emplace_back();
            char buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof(buf), child)) > 0;) {
                out.append(buf, n);
            }
            pclose(child);
        }
        for (size_t i = 0; i < outs.size(); ++i) {
            const TCase& c = cases[i];
            const std::string& out = outs[i];
            const size_t at = out.find("outcome: ");
            const std::string outcome = at == std::string::npos ? out : out.substr(at + 9, out.find('\n', at) - at - 9);
            if (outcome == "no seccomp") {
                GTEST_SKIP() << "no seccomp notification here to fail an accept";
            }
            EXPECT_EQ(outcome, c.Outcome) << strerror(c.Error);
            // Only the failures that do not pause are reported.
            const bool reported = out.find("acc: " + std::string(strerror(c.Error))) != std::string::npos;
            EXPECT_EQ(reported, c.Outcome != "paused") << strerror(c.Error) << ": " << out;
        }
    }
}  // namespace

namespace {
    // Makes socket() of the given families fail with `error` in this process,
    // as on a host that lacks a family; false where the kernel offers no
    // seccomp filter or the test knows no system-call numbers.
    bool RefuseFamilies(const std::vector<int>& families, int error) {
        if (FilterArch == 0) {
            return false;
        }
        std::vector<sock_filter> filter = FilterStart();
        filter.insert(filter.end(), {
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        });
        for (const int family : families) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ui32(family), 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ui32(error) & SECCOMP_RET_DATA)));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    }

    // "served over ADDRESS" when a request to loopback of the other family is
    // answered, "refused ERRNO" when the server cannot be made.
    std::string ServeWithFamiliesRefused(const std::vector<int>& families, int error) {
        const ui16 port = NKivTesting::KernelPort();
        if (!RefuseFamilies(families, error)) {
            return "no seccomp";
        }
        struct TOnRequest: NKiv::IOnRequest {
            void OnRequest(NKiv::IRequestRef request) override { Describe(std::move(request)); }
        } onRequest;
        NKiv::IRequesterRef server;
        try {
            server = NKiv::ProtocolFactory()->Protocol("http")->CreateRequester(
                &onRequest, NKiv::TParsedLocation(TString("http://localhost:") + Port(port).c_str() + "/"));
        } catch (const TSystemError& e) {
            return "refused " + std::to_string(e.Status());
        }
        const bool overSix = std::find(families.begin(), families.end(), AF_INET) != families.end();
        // A literal address is parsed, not looked up: no socket is opened for it.
        const char* host = overSix ? "::1" : "127.0.0.1";
        const TNetworkAddress peer(host, port);
        const addrinfo* info = peer.Info();
        TSocketHandle sock(socket(info->ai_family, SOCK_STREAM, 0));
        if (connect(sock, info->ai_addr, info->ai_addrlen) != 0) {
            return "no connection";
        }
        NKivTesting::SendAll(sock, "GET /f HTTP/1.0\r\n\r\n", 19);
        const std::string reply = NHttpTesting::ReadAvailable(sock, 10000).Text;
        return reply.find("GET|f|") != std::string::npos ? std::string("served over ") + host : "no reply: " + reply;
    }

    // Runs only inside the child of BindsTheFamiliesThatExist: its filter
    // stays with the process.
    TEST(HttpServerChild, FamiliesRefused) {
        const char* refuse = getenv("HTTP_SERVER_REFUSE");
        if (!refuse) {
            GTEST_SKIP() << "runs as a child process only";
        }
        std::istringstream in(refuse);
        int error = 0;
        in >> error;
        std::vector<int> families;
        for (int family; in >> family;) {
            families.push_back(family);
        }
        std::cout << "outcome: " << ServeWithFamiliesRefused(families, error) << std::endl;
    }

    TEST(HttpServer, BindsTheFamiliesThatExist) {
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        struct TCase {
            std::vector<int> Refused;
            int Error;
            std::string Outcome;
        };
        const TCase cases[] = {
            {{AF_INET6}, EAFNOSUPPORT, "served over 127.0.0.1"},
            {{AF_INET6}, EADDRNOTAVAIL, "served over 127.0.0.1"},
            {{AF_INET}, EAFNOSUPPORT, "served over ::1"},
            {{AF_INET, AF_INET6}, EAFNOSUPPORT, "refused " + std::to_string(EAFNOSUPPORT)},
            {{AF_INET6}, EACCES, "refused " + std::to_string(EACCES)},
        };
        for (const TCase& c : cases) {
            std::string refuse = std::to_string(c.Error);
            for (const int family : c.Refused) {
                refuse.append(" ").append(std::to_string(family));
            }
            std::string outcome;
            // A port taken by another process between the child's choice and its bind: again.
            for (int attempt = 0; attempt < 5 && (outcome.empty() || outcome == "refused " + std::to_string(EADDRINUSE));
                 ++attempt) {
                const std::string out = RunCommand("/usr/bin/env HTTP_SERVER_REFUSE='" + refuse +
                                                   "' /usr/bin/timeout 60 " + self +
                                                   " --gtest_filter=HttpServerChild.FamiliesRefused");
                const size_t at = out.find("outcome: ");
                outcome = at == std::string::npos ? out : out.substr(at + 9, out.find('\n', at) - at - 9);
            }
            if (outcome == "no seccomp") {
                GTEST_SKIP() << "no seccomp filter here to take a family away";
            }
            EXPECT_EQ(outcome, c.Outcome) << refuse;
        }
    }
}  // namespace
