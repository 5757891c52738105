// Speed of the plain-HTTP client ("http" scheme) beside libcurl and a plain
// blocking-socket keep-alive client, all against the same nginx static
// 100-byte reply over loopback:
//
// - requests per second with 1 in flight (one keep-alive connection) and the
//   time of one request on a warm connection;
// - requests per second with 64 in flight: ours with 64 handles outstanding,
//   libcurl's multi interface with 64 transfers, the plain client with 64
//   requests pipelined on one connection.
//
//   build/bench/http_client_bench [requests]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/http/testing/peers.h"
#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/testing/sockets.h"

namespace {
    // The wall time of one call of run on the steady clock, in seconds.
    double Seconds(const std::function<void()>& run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // Any failed check ends the process with status 1, so a broken run prints no figure.
    void Check(bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            std::exit(1);
        }
    }

    // The plain client: one blocking keep-alive connection, requests written
    // `depth` at a time, responses read by their Content-Length.
    class TPlainClient {
    public:
        TPlainClient(ui16 port)
            : Socket_(NKivTesting::ConnectLoopback(port))
            , Request_("GET /hundred HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n") {
            const int one = 1;
            // TCP_NODELAY turns off Nagle's algorithm, so each small request batch leaves at once
            // instead of waiting on the previous segment's acknowledgement.
            setsockopt(Socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }

        void Run(size_t requests, size_t depth) {
            std::string batch;
            // Requests go out in batches of depth, the last one smaller: 20000 requests at depth
            // 64 make 312 batches of 64 and one of 32. Each batch is sent in one write, and all
            // its responses are read before the next batch, so depth 1 is strict request and
            // reply.
            for (size_t done = 0; done < requests; done += depth) {
                const size_t n = std::min(depth, requests - done);
                batch.clear();
                for (size_t i = 0; i < n; ++i) {
                    batch += Request_;
                }
                Check(NKivTesting::SendAll(Socket_, batch.data(), batch.size()), "plain send");
                for (size_t i = 0; i < n; ++i) {
                    Check(ReadResponse() == 100, "plain body");
                }
            }
        }

    private:
        // Pending_ holds bytes received but not yet consumed, which may include the start of the
        // next response. Once a header end is found, the 16 skips "Content-Length: " to read the
        // length. The response is removed only when its whole body is present; until then more is
        // received.
        size_t ReadResponse() {
            for (;;) {
                const size_t end = Pending_.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const size_t at = Pending_.find("Content-Length: ");
                    const size_t length = std::strtoul(Pending_.c_str() + at + 16, nullptr, 10);
                    if (Pending_.size() >= end + 4 + length) {
                        Pending_.erase(0, end + 4 + length);
                        return length;
                    }
                }
                char buf[16384];
                const ssize_t n = recv(Socket_, buf, sizeof(buf), 0);
                // recv gives zero when the peer has closed; that or an error stops the run.
                Check(n > 0, "plain recv");
                Pending_.append(buf, n);
            }
        }

        TSocketHandle Socket_;
        std::string Request_;
        std::string Pending_;
    };

    // libcurl's write callback adds the body bytes to the total and returns the count it was
    // handed, since any other value makes libcurl fail the transfer.
    size_t Discard(char*, size_t size, size_t count, void* total) {
        *static_cast<size_t*>(total) += size * count;
        return size * count;
    }

    // The handle is kept across performs, so libcurl reuses its connection to nginx as keep-alive.
    CURL* CurlHandle(const std::string& url, size_t* total) {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, total);
        curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
        return curl;
    }

    void CurlEasy(const std::string& url, size_t requests) {
        size_t total = 0;
        CURL* curl = CurlHandle(url, &total);
        for (size_t i = 0; i < requests; ++i) {
            Check(curl_easy_perform(curl) == CURLE_OK, "curl easy");
        }
        curl_easy_cleanup(curl);
        Check(total == requests * 100, "curl easy bodies");
    }

    void CurlMulti(const std::string& url, size_t requests, size_t depth) {
        CURLM* multi = curl_multi_init();
        // Allows at most depth connections to the one host.
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(depth));
        size_t total = 0;
        std::vector<CURL*> easy;
        size_t started = 0;
        // Only min(depth, requests) handles are made, and they are reused for all the remaining
        // requests.
        for (size_t i = 0; i < depth && started < requests; ++i, ++started) {
            easy.push_back(CurlHandle(url, &total));
            curl_multi_add_handle(multi, easy.back());
        }
        size_t finished = 0;
        while (finished < requests) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            // Each finished transfer's handle is removed and, while requests remain, added again,
            // which starts another transfer on it and keeps depth in flight.
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                Check(message->data.result == CURLE_OK, "curl multi");
                ++finished;
                CURL* done = message->easy_handle;
                curl_multi_remove_handle(multi, done);
                if (started < requests) {
                    ++started;
                    curl_multi_add_handle(multi, done);
                }
            }
            if (finished < requests) {
                // Waits up to 100 ms for socket activity before driving the transfers again.
                curl_multi_poll(multi, nullptr, 0, 100, nullptr);
            }
        }
        for (CURL* curl : easy) {
            curl_easy_cleanup(curl);
        }
        curl_multi_cleanup(multi);
        Check(total == requests * 100, "curl multi bodies");
    }

    void Ours(const NKiv::TMessage& message, size_t requests, size_t depth) {
        NKiv::IProtocol* http = NKiv::ProtocolFactory()->Protocol("http");
        std::deque<NKiv::THandleRef> inFlight;
        // Handles are waited on in the order they were scheduled, oldest first.
        auto waitOldest = [&] {
            NKiv::TResponseRef answer;
            Check(inFlight.front()->Wait(answer, NKiv::DeadlineAfter(10000000)) && answer && !answer->Error &&
                      answer->Data.size() == 100,
                  "ours");
            inFlight.pop_front();
        };
        for (size_t i = 0; i < requests; ++i) {
            // Once depth handles are outstanding, the oldest must finish before another request is
            // scheduled, so at most depth are ever in flight.
            if (inFlight.size() == depth) {
                waitOldest();
            }
            inFlight.push_back(http->ScheduleRequest(message, nullptr, nullptr));
        }
        while (!inFlight.empty()) {
            waitOldest();
        }
    }

    void Row(const char* name, size_t requests, double seconds) {
        // Rate and mean microseconds per request come from the same time: 20000 requests in 2 s
        // give 10000 req/s and 100 us/req.
        std::printf("  %-44s %10.0f req/s %9.2f us/req\n", name, requests / seconds, seconds * 1e6 / requests);
    }
}  // namespace

int main(int argc, char** argv) {
    const size_t requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    NHttpTesting::TNginx nginx(100000000);
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/hundred";
    const NKiv::TMessage message(url.c_str(), "");

    // Warm every side: connections open, code and caches touched.
    Ours(message, 1000, 64);
    CurlEasy(url, 1000);
    CurlMulti(url, 1000, 64);
    // The plain client is made once and reused by every round, so its single connection stays open
    // throughout.
    TPlainClient plain(nginx.Port());
    plain.Run(1000, 64);

    // Best of three rounds each, sides alternating.
    double ours1 = 1e9, curl1 = 1e9, plain1 = 1e9, ours64 = 1e9, multi64 = 1e9, plain64 = 1e9;
    // Each figure keeps its smallest time of the three rounds.
    for (int round = 0; round < 3; ++round) {
        ours1 = std::min(ours1, Seconds([&] { Ours(message, requests, 1); }));
        curl1 = std::min(curl1, Seconds([&] { CurlEasy(url, requests); }));
        plain1 = std::min(plain1, Seconds([&] { plain.Run(requests, 1); }));
        ours64 = std::min(ours64, Seconds([&] { Ours(message, requests, 64); }));
        multi64 = std::min(multi64, Seconds([&] { CurlMulti(url, requests, 64); }));
        plain64 = std::min(plain64, Seconds([&] { plain.Run(requests, 64); }));
    }
    std::printf("nginx static 100-byte reply, %zu requests, best of 3\n", requests);
    std::printf("1 in flight:\n");
    Row("ours (\"http\")", requests, ours1);
    Row("libcurl easy, keep-alive", requests, curl1);
    Row("plain blocking keep-alive client", requests, plain1);
    // A ratio of times, so lower is better.
    std::printf("  ours / plain time per request: %.2f (target <= 1.5)\n", ours1 / plain1);
    std::printf("64 in flight:\n");
    Row("ours (\"http\"), 64 handles", requests, ours64);
    Row("libcurl multi, 64 transfers", requests, multi64);
    Row("plain client, 64 pipelined on one connection", requests, plain64);
    // multi64 over ours64 is our rate over libcurl's, so a value above 1 means ours is faster.
    std::printf("  ours / libcurl multi rate: %.2f (target >= 1)\n", multi64 / ours64);
    curl_global_cleanup();
    return 0;
}
