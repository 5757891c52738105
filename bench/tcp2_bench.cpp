// Speed of the event loop and the "tcp2" transport, each beside a baseline in
// the same run, same payloads, over loopback:
//
// - tcp2 request-answer rate with 1 and 64 requests in flight per connection,
//   with 1 and 4 server executors, beside the "tcp" transport (1 and 64 in
//   flight) and a minimal blocking echo (one thread per side, length-prefixed
//   frames, 1 and 64 pipelined);
// - posts to an executor's loop from 1 and 8 threads beside a mutex-and-condvar
//   queue feeding one consumer thread.
//
//   build/bench/tcp2_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/cpp/kiv/asio/executor.h"
#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/tcp2/tcp2.h"
#include "library/cpp/kiv/tcp/testing/server.h"
#include "util/system/event.h"

namespace {
    const std::string Payload(64, 'p');

    class TEcho: public NKiv::IOnRequest {
    public:
        void OnRequest(NKiv::IRequestRef request) override {
            NKiv::IRequest::TData reply(request->Data().begin(), request->Data().end());
            request->SendReply(reply);
        }
    };

    // One echo server per executor count, on a port of the kernel's choosing.
    ui16 Tcp2Server(int executors) {
        static std::map<int, std::pair<ui16, NKiv::IRequesterRef>> servers;
        static TEcho echo;
        auto& server = servers[executors];
        if (!server.second) {
            NKivTcp2::Tcp2Protocol()->SetOption("AsioServerThreads", std::to_string(executors).c_str());
            server.first = NKivTesting::KernelPort();
            const TString addr = TString("tcp2://*:") + std::to_string(server.first).c_str();
            server.second = NKivTcp2::Tcp2Protocol()->CreateRequester(&echo, NKiv::TParsedLocation(addr));
        }
        return server.first;
    }

    // `inFlight` requests to the echo at `url` sent, then all answers awaited.
    void RoundTrip(benchmark::State& state, const TString& url, size_t inFlight) {
        const NKiv::TMessage message(url, TString(Payload.data(), Payload.size()));
        std::vector<NKiv::THandleRef> handles(inFlight);
        for (auto _ : state) {
            for (auto& handle : handles) {
                handle = NKiv::Request(message);
            }
            for (auto& handle : handles) {
                NKiv::TResponseRef answer;
                handle->Wait(answer, NKiv::NoDeadline);
                benchmark::DoNotOptimize(answer->Data.data());
            }
        }
        state.SetItemsProcessed(state.iterations() * inFlight);
    }

    void Tcp2RoundTrip(benchmark::State& state) {
        const ui16 port = Tcp2Server(int(state.range(1)));
        RoundTrip(state, TString("tcp2://127.0.0.1:") + std::to_string(port).c_str() + "/echo", state.range(0));
    }

    // The "tcp" transport on the same echo, for the pipelined comparison.
    void TcpRoundTrip(benchmark::State& state) {
        static TEcho echo;
        static const NKivTesting::TTcpServer server = NKivTesting::StartTcpServer(&echo);
        RoundTrip(state, TString("tcp://127.0.0.1:") + std::to_string(server.Port).c_str() + "/echo",
                  state.range(0));
    }

    // The baseline: a blocking thread that echoes frames of a 4-byte length and the payload.
    void BlockingEcho(benchmark::State& state) {
        const size_t inFlight = state.range(0);
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        listen(listener, 1);
        socklen_t len = sizeof(sin);
        getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
        std::thread server([listener] {
            const int fd = accept(listener, nullptr, nullptr);
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            std::string frame(4 + Payload.size(), '\0');
            while (NKivTesting::RecvAll(fd, frame.data(), frame.size()) &&
                   NKivTesting::SendAll(fd, frame.data(), frame.size())) {
            }
            close(fd);
        });
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::string frame(4, '\0');
        frame[0] = char(Payload.size());
        frame += Payload;
        std::string batch;
        for (size_t i = 0; i < inFlight; ++i) {
            batch += frame;
        }
        std::string answers(batch.size(), '\0');
        for (auto _ : state) {
            NKivTesting::SendAll(fd, batch.data(), batch.size());
            NKivTesting::RecvAll(fd, answers.data(), answers.size());
        }
        state.SetItemsProcessed(state.iterations() * inFlight);
        close(fd);
        server.join();
        close(listener);
    }

    constexpr int PostBatch = 1000;

    // Counts a batch of posted functions down and signals the poster.
    struct TBatch {
        std::atomic<int> Left{0};
        TEvent Done;

        void RunOne() {
            if (Left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                Done.Signal();
            }
        }
    };

    NAsio::TIOServiceExecutor& PostExecutor() {
        static NAsio::TIOServiceExecutor executor;
        return executor;
    }

    // Posts batches of PostBatch functions through `loop` and waits for each batch to run.
    template <typename TLoop>
    void PostBatches(benchmark::State& state, TLoop& loop) {
        TBatch batch;
        for (auto _ : state) {
            batch.Left.store(PostBatch);
            for (int i = 0; i < PostBatch; ++i) {
                loop.Post([&batch] { batch.RunOne(); });
            }
            batch.Done.WaitUntil(TEvent::NoDeadline);
        }
        state.SetItemsProcessed(state.iterations() * PostBatch);
    }

    void LoopPost(benchmark::State& state) {
        PostBatches(state, PostExecutor().GetIOService());
    }

    // The baseline: one consumer thread behind a mutex, a condition variable and a deque.
    class TLockedLoop {
    public:
        TLockedLoop() : Thread_([this] { Run(); }) {}
        ~TLockedLoop() {
            Post({});
            Thread_.join();
        }

        void Post(std::function<void()> func) {
            {
                std::lock_guard<std::mutex> guard(Lock_);
                Queue_.push_back(std::move(func));
            }
            Ready_.notify_one();
        }

    private:
        void Run() {
            for (;;) {
                std::function<void()> func;
                {
                    std::unique_lock<std::mutex> guard(Lock_);
                    Ready_.wait(guard, [this] { return !Queue_.empty(); });
                    func = std::move(Queue_.front());
                    Queue_.pop_front();
                }
                if (!func) {
                    return;
                }
                func();
            }
        }

        std::mutex Lock_;
        std::condition_variable Ready_;
        std::deque<std::function<void()>> Queue_;
        std::thread Thread_;
    };

    void LockedQueuePost(benchmark::State& state) {
        static TLockedLoop loop;
        PostBatches(state, loop);
    }
}  // namespace

BENCHMARK(Tcp2RoundTrip)->Args({1, 1})->Args({64, 1})->Args({1, 4})->Args({64, 4})->UseRealTime();
BENCHMARK(TcpRoundTrip)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BlockingEcho)->Arg(1)->Arg(64)->UseRealTime();

BENCHMARK(LoopPost)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(LockedQueuePost)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
