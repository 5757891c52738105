// Request-answer rates of the "pakrel" transport on loopback beside "tcp2" and
// "tcp" with the same payloads (1 KiB, 64 KiB, 4 MiB; 1 and 64 in flight), 1 KiB
// in the network form beside "tcp2", and the same-host shared-memory form
// beside the network form at 4 and 64 MiB.
// Every side answers with the request's own bytes.
//
//   setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice build/bench/pakrel_request_bench

#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/pakrel/pakrel.h"
#include "library/cpp/kiv/tcp/testing/server.h"
#include "library/cpp/kiv/tcp2/tcp2.h"
#include "library/cpp/pakrel/udp_http/payload.h"

namespace {
    class TEcho: public NKiv::IOnRequest {
    public:
        void OnRequest(NKiv::IRequestRef request) override {
            NKiv::IRequest::TData reply(request->Data().begin(), request->Data().end());
            request->SendReply(reply);
        }
    };

    TString Port(int port) {
        return TString(std::to_string(port).c_str());
    }

    // Round trips per second: `inFlight` requests sent, all answers awaited, repeated
    // until `bytes` of requests were sent (at least 4 rounds).
    double Rate(const TString& url, size_t size, size_t inFlight, double bytes) {
        const NKiv::TMessage message(url, TString(size, 'p'));
        std::vector<NKiv::THandleRef> handles(inFlight);
        const size_t rounds = std::max<size_t>(4, static_cast<size_t>(bytes / double(size * inFlight)));
        auto round = [&] {
            for (auto& h : handles) {
                h = NKiv::Request(message);
            }
            for (auto& h : handles) {
                NKiv::TResponseRef answer;
                if (!h->Wait(answer, NKiv::DeadlineAfter(60000000)) || answer->Error || answer->Data.size() != size) {
                    fprintf(stderr, "failed round trip to %s\n", url.c_str());
                    exit(1);
                }
            }
        };
        round();  // warm up: connections, buses, the first segment
        const auto start = std::chrono::steady_clock::now();
        for (size_t r = 0; r < rounds; ++r) {
            round();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return double(rounds * inFlight) / seconds;
    }
}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    TEcho echo;
    NKiv::IRequesterRef pakrel =
        NPakRel::PakrelProtocol()->CreateRequester(&echo, NKiv::TParsedLocation("pakrel://*:0"));
    const TString pakrelUrl = "pakrel://127.0.0.1:" + Port(NPakRel::ServerPort(*pakrel)) + "/echo";
    const ui16 tcp2Port = NKivTesting::KernelPort();
    NKiv::IRequesterRef tcp2 =
        NKivTcp2::Tcp2Protocol()->CreateRequester(&echo, NKiv::TParsedLocation("tcp2://*:" + Port(tcp2Port)));
    const TString tcp2Url = "tcp2://127.0.0.1:" + Port(tcp2Port) + "/echo";
    const NKivTesting::TTcpServer tcp = NKivTesting::StartTcpServer(&echo);
    const TString tcpUrl = "tcp://127.0.0.1:" + Port(tcp.Port) + "/echo";

    printf("round trips per second on loopback (same-host segments as the transport chooses)\n");
    printf("%-8s %-9s %12s %12s %12s %14s\n", "payload", "in flight", "pakrel", "tcp2", "tcp", "pakrel/tcp2");
    const size_t sizes[] = {1024, 64 << 10, 4 << 20};
    for (size_t size : sizes) {
        for (size_t inFlight : {1, 64}) {
            const double budget = size <= 1024 ? 2e6 : 128e6;
            const double p = Rate(pakrelUrl, size, inFlight, budget);
            const double t2 = Rate(tcp2Url, size, inFlight, budget);
            const double t = Rate(tcpUrl, size, inFlight, budget);
            printf("%-8s %-9zu %12.0f %12.0f %12.0f %13.2fx\n",
                   size == 1024 ? "1 KiB" : size == (64 << 10) ? "64 KiB" : "4 MiB", inFlight, p, t2, t, p / t2);
        }
    }

    // 1 KiB to this host goes in a segment; the network form shows the
    // datagram path alone against the same tcp2 rows.
    printf("\n1 KiB in the network form (no segments)\n");
    printf("%-9s %12s %12s %14s\n", "in flight", "pakrel", "tcp2", "pakrel/tcp2");
    for (size_t inFlight : {1, 64}) {
        NKivPakrel::NPrivate::SetSegmentsAllowed(false);
        const double p = Rate(pakrelUrl, 1024, inFlight, 2e6);
        NKivPakrel::NPrivate::SetSegmentsAllowed(true);
        const double t2 = Rate(tcp2Url, 1024, inFlight, 2e6);
        printf("%-9zu %12.0f %12.0f %13.2fx\n", inFlight, p, t2, p / t2);
    }

    printf("\n\"pakrel\" same-host segments beside the network form, one request in flight\n");
    printf("%-8s %12s %12s %10s\n", "payload", "segment/s", "network/s", "ratio");
    for (size_t size : {size_t(4) << 20, size_t(64) << 20}) {
        NKivPakrel::NPrivate::SetSegmentsAllowed(true);
        const double shm = Rate(pakrelUrl, size, 1, 512e6);
        NKivPakrel::NPrivate::SetSegmentsAllowed(false);
        const double net = Rate(pakrelUrl, size, 1, 512e6);
        NKivPakrel::NPrivate::SetSegmentsAllowed(true);
        printf("%-8s %12.2f %12.2f %9.2fx\n", size == (4 << 20) ? "4 MiB" : "64 MiB", shm, net, shm / net);
    }
    return 0;
}
