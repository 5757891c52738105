// Request-answer speed of the "tcp" transport over loopback, beside a minimal
// blocking-socket echo (one thread per side, a 4-byte length and the payload
// each way, TCP_NODELAY) with the same payloads in the same run:
//   - one request in flight: latency against the echo's one-at-a-time round trip;
//   - 64 requests in flight on one connection: 100 000 requests, every answer
//     checked (a lost or wrong answer is counted and reported), rate against
//     the echo's one-at-a-time rate.
// Each measurement runs three times, alternating with its baseline; the best
// time counts. Targets: pipelined rate at least 2x the echo's; one-in-flight
// latency at most 1.5x the echo's.
//
//   build/bench/tcp_bench

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/side_by_side.h"
#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/tcp/tcp.h"
#include "library/cpp/kiv/tcp/testing/server.h"

namespace {
    using NBench::Seconds;
    using NKivTesting::RecvAll;
    using NKivTesting::SendAll;

    // Round trips per one-in-flight run, used both for the blocking echo and for tcp with a window
    // of 1.
    constexpr size_t OneByOne = 20000;
    // Requests per pipelined run.
    constexpr size_t Pipelined = 100000;
    constexpr size_t Window = 64;

    // Replies with a copy of the request bytes.
    class TEcho: public NKiv::IOnRequest {
    public:
        void OnRequest(NKiv::IRequestRef request) override {
            NKiv::IRequest::TData reply(request->Data().begin(), request->Data().end());
            request->SendReply(reply);
        }
    };

    // The baseline: an echo server on a thread of its own, blocking sockets.
    class TBlockingEcho {
    public:
        // Binds to loopback port 0 so the kernel picks a port, which getsockname then reads back
        // into Port. The thread starts last, after Port is set. Any failed step throws.
        TBlockingEcho() : Listener_(socket(AF_INET, SOCK_STREAM, 0)) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            if (bind(Listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                listen(Listener_, 16) != 0 ||
                getsockname(Listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                kthrow TSystemError() << "echo listener";
            }
            Port = ntohs(address.sin_port);
            Server_ = std::thread([this] { Serve(); });
        }
        // Shutting down the listener lets an accept that is still waiting return, so join does not
        // hang.
        ~TBlockingEcho() {
            shutdown(Listener_, SHUT_RDWR);
            Server_.join();
        }

        ui16 Port = 0;

    private:
        // Serves one connection only. Each frame is a 4-byte length, copied in host byte order as
        // the client writes it, then the payload. The whole frame is echoed, and the loop ends
        // when the peer closes or a send fails.
        void Serve() {
            const TSocketHandle conn(accept(Listener_, nullptr, nullptr));
            if (conn.Closed()) {
                return;
            }
            SetSocketOption(conn, IPPROTO_TCP, TCP_NODELAY, 1, "tcp no delay");
            std::string buffer;
            for (;;) {
                char head[4];
                if (!RecvAll(conn, head, 4)) {
                    return;
                }
                ui32 length;
                std::memcpy(&length, head, 4);
                // The buffer is reused across frames and only resized when a frame's length
                // changes.
                buffer.resize(4 + length);
                std::memcpy(buffer.data(), head, 4);
                if (!RecvAll(conn, buffer.data() + 4, length) || !SendAll(conn, buffer.data(), buffer.size())) {
                    return;
                }
            }
        }

        TSocketHandle Listener_;
        std::thread Server_;
    };

    // Best is the fastest time over all runs; Wrong adds up across runs.
    struct TResult {
        double Best = 1e100;
        size_t Wrong = 0;
    };

    void BlockingEcho(const TBlockingEcho& echo, const std::string& payload, TResult& result) {
        const TSocketHandle sock = NKivTesting::ConnectLoopback(echo.Port);
        SetSocketOption(sock, IPPROTO_TCP, TCP_NODELAY, 1, "tcp no delay");
        std::string frame(4, '\0');
        const ui32 length = static_cast<ui32>(payload.size());
        std::memcpy(frame.data(), &length, 4);
        frame += payload;
        std::string answer(frame.size(), '\0');
        // Only the loop is timed; connecting and building the frame are left out. An answer counts
        // as wrong unless the whole frame, header included, comes back unchanged.
        result.Best = std::min(result.Best, Seconds([&] {
            for (size_t i = 0; i < OneByOne; ++i) {
                if (!SendAll(sock, frame.data(), frame.size()) || !RecvAll(sock, answer.data(), answer.size()) ||
                    answer != frame) {
                    ++result.Wrong;
                }
            }
        }));
    }

    // True only if the wait succeeds, an answer exists, it has no error and its data equal the
    // request.
    bool Answered(const NKiv::THandleRef& handle, const TString& data) {
        NKiv::TResponseRef answer;
        return handle->Wait(answer, NKiv::NoDeadline) && answer && !answer->Error && answer->Data == data;
    }

    // Keeps window requests in a ring. Iteration i first checks the answer of request i - window
    // in its slot, then sends request i there. With window 64 and total 100000, the first 64
    // iterations only send. Later ones wait on the oldest request before sending. The last 64 only
    // drain, storing nullptr. With window 1 the requests go strictly one at a time.
    void TcpInFlight(const TString& addr, const TString& data, size_t total, size_t window, TResult& result) {
        TVector<NKiv::THandleRef> ring(window);
        result.Best = std::min(result.Best, Seconds([&] {
            for (size_t i = 0; i < total + window; ++i) {
                NKiv::THandleRef& slot = ring[i % window];
                if (slot && !Answered(slot, data)) {
                    ++result.Wrong;
                }
                slot = i < total ? NKiv::Request(NKiv::TMessage(addr, data)) : nullptr;
            }
        }));
    }
}  // namespace

int main() {
    TEcho echo;
    // A single tcp server serves every payload size and run.
    const NKivTesting::TTcpServer server = NKivTesting::StartTcpServer(&echo);
    const TString addr = "tcp://127.0.0.1:" + TString(std::to_string(server.Port).c_str()) + "/echo";

    for (const size_t size : {16, 1024}) {
        const std::string payload(size, 'p');
        const TString data(payload.data(), payload.size());
        TResult blocking, single, pipelined;
        // A fresh echo is made each run because Serve accepts only one connection.
        for (int run = 0; run < 3; ++run) {
            TBlockingEcho baseline;
            BlockingEcho(baseline, payload, blocking);
            TcpInFlight(addr, data, OneByOne, 1, single);
            TcpInFlight(addr, data, Pipelined, Window, pipelined);
        }
        // Latency in microseconds is 1e6 / rate; for example, 50000 req/s is 20 us.
        const double echoRate = OneByOne / blocking.Best;
        const double singleRate = OneByOne / single.Best;
        const double pipelinedRate = Pipelined / pipelined.Best;
        std::printf("payload %5zu B: blocking echo %9.0f req/s (%6.1f us)   tcp 1 in flight %9.0f req/s (%6.1f us)"
                    "   tcp %zu in flight %9.0f req/s\n",
                    size, echoRate, 1e6 / echoRate, singleRate, 1e6 / singleRate, Window, pipelinedRate);
        // echoRate / singleRate equals the tcp latency over the echo's latency. The total is 3
        // runs of (2 × 20000 + 100000), that is 420000 answers.
        std::printf("                 pipelined rate / echo rate %.2f (target >= 2)   one-in-flight latency / echo "
                    "latency %.2f (target <= 1.5)   lost or wrong answers %zu of %zu\n",
                    pipelinedRate / echoRate, echoRate / singleRate, blocking.Wrong + single.Wrong + pipelined.Wrong,
                    3 * (2 * OneByOne + Pipelined));
    }
    return 0;
}
