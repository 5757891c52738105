// Speed of the HTTPS transports beside nginx-light and libcurl, all over TLS
// on loopback with certificates made for the run:
//   our server beside nginx on the same 100-byte reply (wrk, keep-alive);
//   full handshakes per second against both (openssl s_time -new);
//   our "https" client beside libcurl fetching nginx's 100-byte reply over a
//   kept connection.
// Prints rates and the ratios with their targets. Run it under
//   setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice build/bench/https_bench

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <curl/curl.h>

#include "bench/side_by_side.h"
#include "library/cpp/kiv/http/testing/server.h"
#include "library/cpp/kiv/https/options.h"
#include "library/cpp/kiv/https/server.h"
#include "library/cpp/kiv/https/testing/peers.h"
#include "library/cpp/kiv/kiv.h"

namespace {
    using NBench::Check;

    // The first number after `key` in the output of `command`.
    double Measure(const std::string& command, const char* key) {
        // The key must appear in the output; otherwise the run stops with the command as the
        // message.
        const std::string out = NHttpTesting::RunCommand(command);
        const size_t at = out.find(key);
        Check(at != std::string::npos, command.c_str());
        // atof reads the number after the key, skipping leading spaces.
        return std::atof(out.c_str() + at + std::strlen(key));
    }

    double WrkRate(ui16 port, const char* path) {
        // One wrk thread, 16 connections and 3 seconds of load.
        return Measure("/usr/bin/wrk -t1 -c16 -d3s https://127.0.0.1:" + std::to_string(port) + path + " 2>&1",
                       "Requests/sec:");
    }

    // Handshakes per second: s_time reports "N connections in T real seconds".
    double HandshakeRate(ui16 port) {
        // grep keeps only the summary line. For example, "12000 connections in 3 real seconds"
        // gives 4000 handshakes per second.
        const std::string command = "/usr/bin/openssl s_time -new -time 3 -connect 127.0.0.1:" +
                                    std::to_string(port) + " 2>&1 | grep 'real seconds'";
        const std::string out = NHttpTesting::RunCommand(command);
        double connections = 0;
        double seconds = 0;
        Check(std::sscanf(out.c_str(), "%lf connections in %lf real seconds", &connections, &seconds) == 2,
              "s_time output");
        // A zero time gives 0 instead of a division by zero.
        return seconds > 0 ? connections / seconds : 0;
    }

    class THundred: public NKiv::IOnRequest {
    public:
        void OnRequest(NKiv::IRequestRef request) override {
            NKiv::IRequest::TData data(100, 'h');
            request->SendReply(data);
        }
    };

    size_t Discard(char*, size_t size, size_t count, void* total) {
        *static_cast<size_t*>(total) += size * count;
        return size * count;
    }
}  // namespace

int main(int argc, char** argv) {
    const size_t requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    NHttpsTesting::TCerts certs;
    // The server location names its cert and key files by relative paths, so the working directory
    // must be the certificates' directory.
    Check(chdir(certs.Dir().c_str()) == 0, "chdir");
    // Our client is given the run's CA, so it can verify nginx's certificate.
    NKiv::NHttps::SetHttpsOption("CAFile", certs.Path("ca.pem").c_str());
    NHttpsTesting::TSslNginx nginx(certs);
    THundred callback;
    const ui16 port = NKivTesting::KernelPort();
    NKiv::NHttps::TServer server(&callback, NKiv::TParsedLocation("https://cert=localhost.pem;key=localhost.key@x:" +
                                                                  TString(std::to_string(port))));

    // Both servers are measured before the client comparison. Our server stays up for the whole
    // program.
    const double oursServer = WrkRate(port, "/");
    const double nginxServer = WrkRate(nginx.Port(), "/hundred");
    const double oursHandshakes = HandshakeRate(port);
    const double nginxHandshakes = HandshakeRate(nginx.Port());

    const std::string url = "https://localhost:" + std::to_string(nginx.Port()) + "/hundred";
    const TString addr(url.c_str());
    const NBench::TBestTimes best = NBench::BestOfAlternating(
        [&] {
            // Each request is a new NKiv::Request waited on before the next, so only one is ever
            // in flight.
            for (size_t i = 0; i < requests; ++i) {
                NKiv::TResponseRef answer;
                Check(NKiv::Request(NKiv::TMessage(addr, ""))->Wait(answer, NKiv::DeadlineAfter(10000000)), "wait");
                Check(answer && !answer->Error && answer->Data.size() == 100, "our answer");
            }
        },
        [&] {
            size_t total = 0;
            CURL* handle = curl_easy_init();
            curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
            // libcurl verifies nginx against the same CA file our client uses.
            curl_easy_setopt(handle, CURLOPT_CAINFO, certs.Path("ca.pem").c_str());
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Discard);
            curl_easy_setopt(handle, CURLOPT_WRITEDATA, &total);
            for (size_t i = 0; i < requests; ++i) {
                Check(curl_easy_perform(handle) == CURLE_OK, "curl");
            }
            curl_easy_cleanup(handle);
            Check(total == requests * 100, "curl bodies");
        },
        3);
    // These are the best times of three alternating runs. In the printout, curl / ours is our rate
    // over libcurl's.
    const double ours = best.Subject;
    const double curl = best.Baseline;

    std::printf("server, 100-byte reply, wrk -t1 -c16 keep-alive over TLS:\n");
    std::printf("  ours %10.0f req/s   nginx %10.0f req/s   ratio %.2f (target >= 0.7)\n", oursServer, nginxServer,
                oursServer / nginxServer);
    std::printf("full handshakes, openssl s_time -new:\n");
    std::printf("  ours %10.0f /s      nginx %10.0f /s      ratio %.2f (target >= 0.8)\n", oursHandshakes,
                nginxHandshakes, oursHandshakes / nginxHandshakes);
    std::printf("client, nginx's 100-byte reply on a kept connection, %zu requests, best of 3:\n", requests);
    std::printf("  ours %10.0f req/s   libcurl %8.0f req/s   ratio %.2f (target >= 0.8)\n", requests / ours,
                requests / curl, curl / ours);
    curl_global_cleanup();
    return 0;
}
