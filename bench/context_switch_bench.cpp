// Cost of a switch pair (there and back) between two contexts of one thread:
// TMachineContext against glibc's swapcontext, which also saves the signal
// mask with a system call. Read the ratio of the two times off one run.

#include <benchmark/benchmark.h>

#include <ucontext.h>

#include <memory>

#include "util/system/context.h"

namespace {
    constexpr size_t StackLen = 64 * 1024;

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
}  // namespace

BENCHMARK_MAIN();
