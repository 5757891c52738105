// The HTTP server against real clients: curl, Python's http.client and raw
// sockets (testing/server_client.py), and raw sockets of the test itself.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/cpp/kiv/http/options.h"
#include "library/cpp/kiv/http/server.h"
#include "library/cpp/kiv/http/testing/server.h"

namespace {
    using namespace NKiv::NHttp;
    using NHttpTesting::Exchange;
    using NHttpTesting::Run;
    using NHttpTesting::TOptionScope;
    using NHttpTesting::TServer;
    using testing::HasSubstr;

    std::string Peer(const std::string& args) {
        return Run("/usr/bin/timeout 60 /usr/bin/python3 " HTTP_SERVER_CLIENT " " + args);
    }

    std::string Curl(ui16 port, const std::string& args) {
        return Run("/usr/bin/timeout 60 /usr/bin/curl -sS " + args + " 2>&1 | sed \"s/" + std::to_string(port) +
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
