// Speed of the plain-HTTP server beside nginx serving the same 100-byte reply
// (`return 200`), both with two workers (worker_processes 2, AsioServerThreads 2),
// loaded by wrk over loopback: 64 keep-alive connections, then the same with
// 16 requests pipelined per write. Prints requests per second and the 99th
// percentile latency of each, and our figures as ratios of nginx's.
//
//   build/bench/http_server_bench [seconds]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "library/cpp/kiv/http/options.h"
#include "library/cpp/kiv/http/testing/server.h"

namespace {
    // One wrk run: requests per second and the 99th percentile latency in ms.
    struct TLoad {
        double Rps = 0;
        double P99Ms = 0;
    };

    // Reads wrk's latency text by its unit: "850.00us" gives 0.85 and "1.20ms" gives 1.2. A figure
    // with neither unit is taken as seconds, so "1.05s" gives 1050.
    double Milliseconds(const std::string& text) {
        const double value = std::atof(text.c_str());
        if (text.find("us") != std::string::npos) {
            return value / 1000;
        }
        if (text.find("ms") != std::string::npos) {
            return value;
        }
        return value * 1000;
    }

    TLoad Wrk(ui16 port, const std::string& seconds, const std::string& script) {
        // timeout ends wrk after 120 s if it hangs, and 2>&1 puts wrk's errors into the captured
        // text too.
        const std::string out = NHttpTesting::RunCommand(
            "/usr/bin/timeout 120 /usr/bin/wrk -t2 -c64 -d" + seconds + "s --latency " +
            (script.empty() ? "" : "-s " + script + " ") + "http://127.0.0.1:" + std::to_string(port) + "/ 2>&1");
        TLoad load;
        const size_t rps = out.find("Requests/sec:");
        // Past the thread statistics, whose percentages could read as "99%".
        const size_t distribution = out.find("Latency Distribution");
        const size_t p99 = distribution == std::string::npos ? distribution : out.find(" 99%", distribution);
        // If either figure is missing, the program prints what wrk said and exits with status 1.
        if (rps == std::string::npos || p99 == std::string::npos) {
            std::fprintf(stderr, "wrk said:\n%s\n", out.c_str());
            std::exit(1);
        }
        // 13 is the length of "Requests/sec:".
        load.Rps = std::atof(out.c_str() + rps + 13);
        // Skips " 99%" and the padding after it, then takes the rest of the line as the latency.
        size_t at = p99 + 4;
        while (out[at] == ' ') {
            ++at;
        }
        load.P99Ms = Milliseconds(out.substr(at, out.find('\n', at) - at));
        return load;
    }

    // nginx's `return 200` of 100 bytes with two workers.
    std::unique_ptr<NHttpTesting::TNginxProcess> NginxHundred() {
        return std::make_unique<NHttpTesting::TNginxProcess>([](const std::string& d, ui16 port) {
            // The config is written into the directory the process is given, after the shared
            // preamble for two workers. keepalive_requests is raised so nginx does not close
            // keep-alive connections during a run.
            std::ofstream(d + "/nginx.conf") << NHttpTesting::NginxPreamble(d, 2) << "  keepalive_requests 1000000;\n"
                                             << "  server {\n    listen 127.0.0.1:" << port << ";\n"
                                             << "    location / { return 200 \"" << std::string(100, 'h')
                                             << "\"; }\n  }\n}\n";
        });
    }

    void Row(const char* name, const TLoad& ours, const TLoad& nginx) {
        std::printf("%-34s %12.0f %12.0f %8.2f", name, ours.Rps, nginx.Rps, ours.Rps / nginx.Rps);
        // wrk sometimes reports a 99th percentile of 0 under pipelining: no figure then.
        if (ours.P99Ms > 0 && nginx.P99Ms > 0) {
            std::printf("   %9.2f %9.2f %8.2f\n", ours.P99Ms, nginx.P99Ms, ours.P99Ms / nginx.P99Ms);
        } else {
            std::printf("   %9s %9s %8s\n", "n/a", "n/a", "n/a");
        }
    }
}  // namespace

int main(int argc, char** argv) {
    const std::string seconds = argc > 1 ? argv[1] : "5";
    NKiv::NHttp::Http2Options.AsioServerThreads.store(2);
    NHttpTesting::TTempDir dir;
    const std::string pipeline = dir.Path() + "/pipeline.lua";
    // The script builds 16 requests once in init and returns them joined on every call, so each
    // wrk write carries 16 pipelined requests.
    std::ofstream(pipeline) << "init = function(args)\n  local r = {}\n  for i = 1, 16 do r[i] = wrk.format(nil, \"/\") end\n"
                            << "  req = table.concat(r)\nend\nrequest = function() return req end\n";
    const std::string hundred(100, 'h');
    NHttpTesting::TServer ours([&](NKiv::IRequestRef request) {
        NKiv::IRequest::TData body(hundred.begin(), hundred.end());
        request->SendReply(body);
    });
    const auto nginx = NginxHundred();
    std::printf("%-34s %12s %12s %8s   %9s %9s %8s\n", "load (wrk -t2 -c64)", "ours req/s", "nginx req/s", "ratio",
                "ours p99", "nginx p99", "ratio");
    // Both loads run once with direct write off and once with it on. nginx is measured again in
    // each pass, so each row compares runs made close together.
    for (const bool direct : {false, true}) {
        NKiv::NHttp::Http2Options.ServerUseDirectWrite.store(direct);
        const TLoad keepOurs = Wrk(ours.Port(), seconds, "");
        const TLoad keepNginx = Wrk(nginx->Port(), seconds, "");
        Row(direct ? "keep-alive, direct write" : "keep-alive", keepOurs, keepNginx);
        const TLoad pipeOurs = Wrk(ours.Port(), seconds, pipeline);
        const TLoad pipeNginx = Wrk(nginx->Port(), seconds, pipeline);
        Row(direct ? "16 pipelined, direct write" : "16 pipelined", pipeOurs, pipeNginx);
    }
    std::printf("targets: req/s ratio at least 0.80, p99 ratio at most 1.50 (latencies in ms)\n");
    return 0;
}
