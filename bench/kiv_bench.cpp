// Speed of the request library core, each against a baseline in the same run:
//
// - an "inproc" round trip (Request, the server's reply, Wait) against a plain
//   function call followed by a TEvent signal and wait, on 1 and 8 threads;
// - a ResolveCached hit against getaddrinfo for "localhost";
// - job-queue throughput against a mutex-and-condvar queue served by the
//   same number of worker threads.
//
// Each pair is printed as a ratio of times after the run (bench/ratios.h).
//
// Run it with the real-time right dropped, as the job-queue workers ask for it:
//   setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice build/bench/kiv_bench

#include <netdb.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/ratios.h"
#include "library/cpp/dns/cache.h"
#include "library/cpp/kiv/inproc/inproc.h"
#include "library/cpp/kiv/job_queue.h"
#include "library/cpp/kiv/kiv.h"
#include "util/system/event.h"

namespace {
    class TEchoServer: public NKiv::IOnRequest {
    public:
        TEchoServer() {
            const NKiv::TParsedLocation where("inproc://localhost:31999/echo");
            Requester_ = NKiv::InprocProtocol()->CreateRequester(this, where);
        }

        void OnRequest(NKiv::IRequestRef request) override {
            NKiv::IRequest::TData reply(request->Data().begin(), request->Data().end());
            request->SendReply(reply);
        }

    private:
        NKiv::IRequesterRef Requester_;
    };

    TEchoServer& EchoServer() {
        static TEchoServer server;
        return server;
    }

    void InprocRoundTrip(benchmark::State& state) {
        EchoServer();
        const NKiv::TMessage message("inproc://localhost:31999/echo", "ping");
        for (auto _ : state) {
            const NKiv::THandleRef handle = NKiv::Request(message);
            NKiv::TResponseRef answer;
            handle->Wait(answer, NKiv::NoDeadline);
            benchmark::DoNotOptimize(answer->Data.data());
        }
    }

    [[gnu::noinline]] TString Echo(const TString& data) {
        return data;
    }

    void CallAndEvent(benchmark::State& state) {
        TEvent event;
        const TString data("ping");
        for (auto _ : state) {
            TString reply = Echo(data);
            event.Signal();
            event.WaitUntil(TEvent::NoDeadline);
            benchmark::DoNotOptimize(reply.data());
        }
    }

    void ResolveCachedHit(benchmark::State& state) {
        ResolveCached("localhost", 80);
        for (auto _ : state) {
            benchmark::DoNotOptimize(ResolveCached("localhost", 80));
        }
    }

    void GetAddrInfo(benchmark::State& state) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        for (auto _ : state) {
            addrinfo* list = nullptr;
            if (getaddrinfo("localhost", "80", &hints, &list) == 0) {
                freeaddrinfo(list);
            }
            benchmark::DoNotOptimize(list);
        }
    }

    // A batch of jobs that counts down and signals when the last one ran.
    struct TBatch {
        std::atomic<i64> Left{0};
        TEvent Done;

        void Start(i64 size) { Left.store(size, std::memory_order_relaxed); }
        void RunOne() {
            if (Left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                Done.Signal();
            }
        }
    };

    class TBatchJob: public NKiv::IJob {
    public:
        explicit TBatchJob(TBatch& batch) : Batch_(batch) {}
        void Run(TCont*) override { Batch_.RunOne(); }

    private:
        TBatch& Batch_;
    };

    void JobQueueThroughput(benchmark::State& state) {
        TBatch batch;
        std::vector<TBatchJob> jobs(state.range(0), TBatchJob(batch));
        NKiv::IJobQueue* queue = NKiv::JobQueue();
        for (auto _ : state) {
            batch.Start(state.range(0));
            for (TBatchJob& job : jobs) {
                queue->ScheduleJob(&job);
            }
            batch.Done.WaitUntil(TEvent::NoDeadline);
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

    // The baseline: the same two workers over a mutex, a condition variable and a deque.
    class TLockedQueue {
    public:
        TLockedQueue() {
            for (int i = 0; i < 2; ++i) {
                Workers_.emplace_back([this] { Work(); });
            }
        }
        ~TLockedQueue() {
            {
                std::lock_guard<std::mutex> guard(Lock_);
                Stop_ = true;
            }
            Ready_.notify_all();
            for (auto& worker : Workers_) {
                worker.join();
            }
        }

        void Push(TBatchJob* job) {
            {
                std::lock_guard<std::mutex> guard(Lock_);
                Jobs_.push_back(job);
            }
            Ready_.notify_one();
        }

    private:
        void Work() {
            std::unique_lock<std::mutex> guard(Lock_);
            for (;;) {
                Ready_.wait(guard, [this] { return Stop_ || !Jobs_.empty(); });
                if (Jobs_.empty()) {
                    return;
                }
                TBatchJob* job = Jobs_.front();
                Jobs_.pop_front();
                guard.unlock();
                job->Run(nullptr);
                guard.lock();
            }
        }

        std::mutex Lock_;
        std::condition_variable Ready_;
        std::deque<TBatchJob*> Jobs_;
        bool Stop_ = false;
        std::vector<std::thread> Workers_;
    };

    void LockedQueueThroughput(benchmark::State& state) {
        TBatch batch;
        std::vector<TBatchJob> jobs(state.range(0), TBatchJob(batch));
        TLockedQueue queue;
        for (auto _ : state) {
            batch.Start(state.range(0));
            for (TBatchJob& job : jobs) {
                queue.Push(&job);
            }
            batch.Done.WaitUntil(TEvent::NoDeadline);
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }
}  // namespace

BENCHMARK(InprocRoundTrip)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(CallAndEvent)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(ResolveCachedHit);
BENCHMARK(GetAddrInfo);
// Batches of 100 and 10000 jobs; every job of a batch is queued before the first runs.
BENCHMARK(JobQueueThroughput)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(LockedQueueThroughput)->Arg(100)->Arg(10000)->UseRealTime();

int main(int argc, char** argv) {
    return NBenchRatios::RunAndPrint(
        argc, argv,
        {
            {"inproc round trip / call + event, 1 thread", "InprocRoundTrip/real_time/threads:1",
             "CallAndEvent/real_time/threads:1", "at most 3"},
            {"inproc round trip / call + event, 8 threads", "InprocRoundTrip/real_time/threads:8",
             "CallAndEvent/real_time/threads:8", "at most 3"},
            {"getaddrinfo / ResolveCached hit, localhost", "GetAddrInfo", "ResolveCachedHit", "at least 100"},
            {"job queue / mutex+condvar queue, batches of 100", "JobQueueThroughput/100/real_time",
             "LockedQueueThroughput/100/real_time", ""},
            {"job queue / mutex+condvar queue, batches of 10000", "JobQueueThroughput/10000/real_time",
             "LockedQueueThroughput/10000/real_time", ""},
        });
}
