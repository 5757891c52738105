// Speed of "udp" round trips on loopback, each payload size beside the same
// round trip of a minimal blocking echo: a client that sendto()s one datagram
// and recvfrom()s the answer, and a server thread that sends every datagram
// back. Both run one request at a time; the end of the report gives each
// size's ratio of the two times per round trip.
//
// Run it with the real-time right dropped, as the "udp" workers ask for it:
//   setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice build/bench/udp_bench

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <stdio.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/udp/udp.h"
#include "util/network/socket.h"

namespace {
    // Payloads: small, a typical request, and the largest IPv4 one whose
    // reply fits a datagram.
    constexpr int Sizes[] = {16, 1024, 16384, 65473};

    class TUdpEcho: public IRequestCallback {
    public:
        TUdpEcho() {
            Requester_ = NUdp::UdpProtocol()->CreateRequester(this, NKiv::TParsedLocation("udp://localhost:0/"));
            Addr_ = "udp://127.0.0.1:" + TString(std::to_string(NUdp::ServerPort(*Requester_, AF_INET)).c_str()) + "/e";
        }

        void OnRequest(NKiv::IRequestRef request) override {
            NKiv::IRequest::TData reply(request->Data().begin(), request->Data().end());
            request->SendReply(reply);
        }

        const TString& Addr() const noexcept { return Addr_; }

    private:
        NKiv::IRequesterRef Requester_;
        TString Addr_;
    };

    TUdpEcho& UdpEcho() {
        static TUdpEcho echo;
        return echo;
    }

    void UdpRoundTrip(benchmark::State& state) {
        const NKiv::TMessage message(UdpEcho().Addr(), TString(state.range(0), 'p'));
        for (auto _ : state) {
            const NKiv::THandleRef handle = NKiv::Request(message);
            NKiv::TResponseRef answer;
            if (!handle->Wait(answer, NKiv::DeadlineAfter(5000000)) || !answer || answer->Error) {
                state.SkipWithError("lost round trip");
                break;
            }
            benchmark::DoNotOptimize(answer->Data.data());
        }
        state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
    }

    sockaddr_in Loopback(ui16 port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }

    ui16 BoundPort(int fd) {
        sockaddr_in addr = Loopback(0);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    // The baseline server: recvfrom, sendto back, until told to stop.
    class TBlockingEcho {
    public:
        TBlockingEcho() : Socket_(socket(AF_INET, SOCK_DGRAM, 0)), Port_(BoundPort(Socket_)) {
            Thread_ = std::thread([this] {
                std::string buffer(65536, '\0');
                while (true) {
                    sockaddr_in from{};
                    socklen_t len = sizeof(from);
                    const ssize_t got =
                        recvfrom(Socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                    if (got <= 0 || Stop_.load()) {
                        return;
                    }
                    sendto(Socket_, buffer.data(), got, 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            });
        }
        ~TBlockingEcho() {
            Stop_ = true;
            shutdown(Socket_, SHUT_RDWR);
            Thread_.join();
        }

        ui16 Port() const noexcept { return Port_; }

    private:
        TSocketHandle Socket_;
        const ui16 Port_;
        std::atomic<bool> Stop_{false};
        std::thread Thread_;
    };

    void BlockingEchoRoundTrip(benchmark::State& state) {
        static TBlockingEcho echo;
        TSocketHandle client(socket(AF_INET, SOCK_DGRAM, 0));
        BoundPort(client);
        timeval limit{5, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        const sockaddr_in server = Loopback(echo.Port());
        const std::string payload(state.range(0), 'p');
        std::string buffer(65536, '\0');
        for (auto _ : state) {
            sendto(client, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                   sizeof(server));
            if (recv(client, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(payload.size())) {
                state.SkipWithError("lost round trip");
                break;
            }
            benchmark::DoNotOptimize(buffer.data());
        }
        state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
    }

    // The console report, then each size's "udp" time per round trip over the baseline's.
    class TRatioReporter: public benchmark::ConsoleReporter {
    public:
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& run : runs) {
                if (!run.error_occurred && run.iterations > 0) {
                    Times_[run.benchmark_name()] = run.GetAdjustedRealTime();
                }
            }
        }

        void Finalize() override {
            ConsoleReporter::Finalize();
            for (const int size : Sizes) {
                const std::string arg = std::string("/").append(std::to_string(size)).append("/real_time");
                const auto udp = Times_.find("UdpRoundTrip" + arg);
                const auto echo = Times_.find("BlockingEchoRoundTrip" + arg);
                if (udp != Times_.end() && echo != Times_.end() && echo->second > 0) {
                    printf("udp / blocking echo, %d-byte payload: %.2f times the time per round trip\n", size,
                           udp->second / echo->second);
                }
            }
        }

    private:
        std::map<std::string, double> Times_;
    };
}  // namespace

int main(int argc, char** argv) {
    for (const int size : Sizes) {
        benchmark::RegisterBenchmark("UdpRoundTrip", UdpRoundTrip)->Arg(size)->UseRealTime();
        benchmark::RegisterBenchmark("BlockingEchoRoundTrip", BlockingEchoRoundTrip)->Arg(size)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
