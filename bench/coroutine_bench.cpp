// Speed of the coroutine engine, each case next to its baseline in one run:
//   - a switch pair (there and back): two coroutines handing over through the
//     scheduler (Requeue + RunScheduler, and TCont::Yield), the bare machine
//     context switch, and glibc's swapcontext (which also changes the signal
//     mask with a system call);
//   - coroutine create + finish with pooled and with simple stacks;
//   - a one-byte ping-pong over a socket pair: two coroutines against two
//     threads doing blocking I/O;
//   - one ContPollD wait and wake per poller kind.
// The ratios of each case to its baseline are printed after the run.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <ucontext.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "bench/ratios.h"
#include "library/cpp/coroutine/engine/impl.h"
#include "library/cpp/coroutine/engine/network.h"
#include "library/cpp/coroutine/engine/testing/socket_pair.h"
#include "util/network/socket.h"
#include "util/system/context.h"

namespace {
    constexpr size_t StackLen = 64 * 1024;

    // Bare machine context -----------------------------------------------------

    class TPingPong: public ITrampoLine {
    public:
        TPingPong()
            : Stack_(new char[StackLen])
            , Fiber_(TMachineContextArgs{this, Stack_.get(), StackLen})
        {
        }

        void RunBody() override {
            for (;;) {
                Fiber_.SwitchTo(&Thread_);
            }
        }

        void Pair() { Thread_.SwitchTo(&Fiber_); }

    private:
        std::unique_ptr<char[]> Stack_;
        TMachineContext Thread_;
        TMachineContext Fiber_;
    };

    void MachineContextPair(benchmark::State& state) {
        TPingPong pingPong;
        for (auto _ : state) {
            pingPong.Pair();
        }
    }
    BENCHMARK(MachineContextPair);

    ucontext_t UcThread;
    ucontext_t UcFiber;

    void UcBody() {
        for (;;) {
            swapcontext(&UcFiber, &UcThread);
        }
    }

    void SwapContextPair(benchmark::State& state) {
        std::unique_ptr<char[]> stack(new char[StackLen]);
        getcontext(&UcFiber);
        UcFiber.uc_stack.ss_sp = stack.get();
        UcFiber.uc_stack.ss_size = StackLen;
        UcFiber.uc_link = nullptr;
        makecontext(&UcFiber, UcBody, 0);
        for (auto _ : state) {
            swapcontext(&UcThread, &UcFiber);
        }
    }
    BENCHMARK(SwapContextPair);

    // Coroutine switches --------------------------------------------------------

    // Two coroutines take turns; one iteration is one turn of each.
    template <bool UseYield>
    void CoroutineSwitchPair(benchmark::State& state) {
        TContExecutor executor(32000, IPollerFace::Construct(EContPoller::Epoll));
        bool done = false;
        auto turn = [](TCont* cont) {
            if (UseYield) {
                cont->Yield();
            } else {
                cont->Requeue();
                cont->Executor()->RunScheduler();
            }
        };
        executor.Create([&](TCont* cont) {
            for (auto _ : state) {
                turn(cont);
            }
            done = true;
        }, "measured");
        executor.Create([&](TCont* cont) {
            while (!done) {
                turn(cont);
            }
        }, "partner");
        executor.RunScheduler();
    }
    BENCHMARK_TEMPLATE(CoroutineSwitchPair, false)->Name("CoroutineSwitchPair/Requeue");
    BENCHMARK_TEMPLATE(CoroutineSwitchPair, true)->Name("CoroutineSwitchPair/Yield");

    // Create + finish -------------------------------------------------------------

    void CreateFinish(benchmark::State& state) {
        std::optional<TStackPoolSettings> pool;
        if (state.range(0)) {
            pool = TStackPoolSettings{1, 1, 16, 64};
        }
        TContExecutor executor(32000, IPollerFace::Construct(EContPoller::Epoll), nullptr, nullptr,
                               EStackGuard::Canary, pool);
        for (auto _ : state) {
            executor.Create([](TCont*) {}, "short");
            executor.RunScheduler();
        }
        state.SetLabel(state.range(0) ? "pooled stacks" : "simple stacks");
    }
    BENCHMARK(CreateFinish)->Arg(1)->Arg(0);

    // Socket-pair ping-pong ----------------------------------------------------------

    using NCoroTesting::TSocketPair;

    void CoroutinePingPong(benchmark::State& state) {
        TSocketPair pair(true);
        TContExecutor executor(32000, IPollerFace::Construct(EContPoller::Epoll));
        executor.Create([&](TCont* cont) {
            TContIO io(pair.A, cont);
            char byte = 'p';
            for (auto _ : state) {
                io.Write(&byte, 1);
                io.Read(&byte, 1);
            }
            pair.A.Close();
        }, "ping");
        executor.Create([&](TCont* cont) {
            TContIO io(pair.B, cont);
            char byte;
            while (io.Read(&byte, 1) == 1) {
                io.Write(&byte, 1);
            }
        }, "pong");
        executor.RunScheduler();
    }
    BENCHMARK(CoroutinePingPong);

    void ThreadPingPong(benchmark::State& state) {
        TSocketPair pair(false);
        std::thread pong([&] {
            char byte;
            while (read(pair.B, &byte, 1) == 1) {
                if (write(pair.B, &byte, 1) != 1) {
                    return;
                }
            }
        });
        char byte = 'p';
        for (auto _ : state) {
            if (write(pair.A, &byte, 1) != 1 || read(pair.A, &byte, 1) != 1) {
                state.SkipWithError("socket failed");
                break;
            }
        }
        shutdown(pair.A, SHUT_WR);
        pong.join();
    }
    BENCHMARK(ThreadPingPong)->UseRealTime();

    // ContPollD per poller ---------------------------------------------------------------

    // One iteration: a byte makes the socket readable, ContPollD registers the
    // wait (epoll: re-arms the one-shot registration), the scheduler polls and
    // wakes the coroutine, the wait is removed.
    void PollWaitWake(benchmark::State& state) {
        const auto kind = static_cast<EContPoller>(state.range(0));
        TSocketPair pair(true);
        TContExecutor executor(32000, IPollerFace::Construct(kind));
        executor.Create([&](TCont* cont) {
            char byte;
            for (auto _ : state) {
                if (write(pair.A, "w", 1) != 1 || ContPollD(cont, pair.B, 1000000) != 0 ||
                    read(pair.B, &byte, 1) != 1) {
                    state.SkipWithError("poll failed");
                    break;
                }
            }
        }, "waiter");
        executor.RunScheduler();
        state.SetLabel(kind == EContPoller::Epoll ? "epoll" : kind == EContPoller::Poll ? "poll" : "select");
    }
    BENCHMARK(PollWaitWake)
        ->Arg(static_cast<int>(EContPoller::Epoll))
        ->Arg(static_cast<int>(EContPoller::Poll))
        ->Arg(static_cast<int>(EContPoller::Select));
}  // namespace

int main(int argc, char** argv) {
    return NBenchRatios::RunAndPrint(
        argc, argv,
        {
            {"coroutine switch pair / bare context switch pair", "CoroutineSwitchPair/Requeue", "MachineContextPair",
             "at most 2"},
            {"Yield pair / bare context switch pair", "CoroutineSwitchPair/Yield", "MachineContextPair", ""},
            {"swapcontext pair / coroutine switch pair", "SwapContextPair", "CoroutineSwitchPair/Requeue", ""},
            {"create+finish: pooled / simple stacks", "CreateFinish/1", "CreateFinish/0", ""},
            {"ping-pong: two threads / two coroutines", "ThreadPingPong/real_time", "CoroutinePingPong", "at least 3"},
            {"ContPollD wait+wake: poll / epoll", "PollWaitWake/2", "PollWaitWake/3", ""},
            {"ContPollD wait+wake: select / epoll", "PollWaitWake/1", "PollWaitWake/3", ""},
        });
}
