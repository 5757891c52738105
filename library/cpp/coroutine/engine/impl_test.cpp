#include "library/cpp/coroutine/engine/impl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/cpp/coroutine/engine/testing/pollers.h"
#include "library/cpp/coroutine/engine/testing/socket_pair.h"
#include "util/generic/exception.h"
#include "util/system/sanitizers.h"

using NCoroTesting::TPerPoller;

namespace {
    constexpr ui32 StackSize = 32000;

    // A clock that moves one millisecond each time the executor reads it, so
    // time passes with scheduling rounds rather than with the machine's load.
    class TSteppingClock: public ITimeSource {
    public:
        ui64 Now() override { return Time_ += 1000; }
        ui64 Peek() const noexcept { return Time_; }

    private:
        ui64 Time_ = 1000000;
    };
}  // namespace

class ExecutorTest: public TPerPoller {};
VESKLER_FOR_EACH_POLLER(ExecutorTest);

TEST_P(ExecutorTest, ExecuteReturnsOnceEverythingEnded) {
    TContExecutor executor(StackSize, MakePoller());
    int runs = 0;
    executor.Execute([](TCont* cont, void* arg) {
        EXPECT_STREQ(cont->Name(), "sys_main");
        EXPECT_EQ(cont->Executor()->Running(), cont);
        ++*static_cast<int*>(arg);
    }, &runs);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(executor.Allocated(), 0u);
    EXPECT_EQ(executor.Running(), nullptr);
}

// On the stepping clock: on the real one a busy machine that takes the
// process off its core for the sleep's 10 ms leaves the yielder one round.
TEST_P(ExecutorTest, SleeperWakesAfterItsDeadlineWhileAnotherYields) {
    TSteppingClock clock;
    TContExecutor executor(StackSize, MakePoller(), nullptr, nullptr, EStackGuard::Canary, std::nullopt, &clock);
    int yields = 0;
    bool sleeperDone = false;
    ui64 deadline = 0;
    ui64 wokeAt = 0;
    int status = -1;
    executor.Create([&](TCont* cont) {
        deadline = cont->Executor()->Now() + 10000;
        status = cont->SleepUntil(deadline);
        wokeAt = cont->Executor()->Now();
        sleeperDone = true;
    }, "sleeper");
    executor.Create([&](TCont* cont) {
        while (!sleeperDone) {
            ++yields;
            cont->Yield();
        }
    }, "yielder");
    executor.RunScheduler();
    EXPECT_EQ(status, ETIMEDOUT);
    EXPECT_GE(wokeAt, deadline);
    EXPECT_GT(yields, 1);
    EXPECT_EQ(executor.Allocated(), 0u);
}

TEST_P(ExecutorTest, EqualDeadlinesWakeInRecordAddressOrder) {
    TContExecutor executor(StackSize, MakePoller());
    const ui64 deadline = executor.Now() + 2000;
    // Wait records live on the coroutines' stacks, so their addresses follow
    // the stacks' addresses.
    std::vector<std::pair<const void*, int>> woken;
    for (int i = 0; i < 8; ++i) {
        executor.Create([&, i](TCont* cont) {
            int marker = 0;
            cont->SleepUntil(deadline);
            woken.emplace_back(&marker, i);
        }, "sleeper");
    }
    executor.RunScheduler();
    ASSERT_EQ(woken.size(), 8u);
    for (size_t i = 1; i < woken.size(); ++i) {
        EXPECT_LT(woken[i - 1].first, woken[i].first);
    }
}

TEST_P(ExecutorTest, CancellationWakesWithCanceled) {
    TContExecutor executor(StackSize, MakePoller());
    std::vector<int> statuses;
    TCont* sleeper = executor.Create([&](TCont* cont) {
        statuses.push_back(cont->SleepUntil(TContExecutor::NoDeadline));
        // Cancelled for good: the next sleep returns at once.
        statuses.push_back(cont->SleepUntil(TContExecutor::NoDeadline));
        EXPECT_TRUE(cont->Cancelled());
    }, "sleeper");
    executor.Create([&](TCont* cont) {
        cont->Yield();
        sleeper->Cancel();
        sleeper->Cancel();  // no effect
    }, "canceller");
    executor.RunScheduler();
    EXPECT_EQ(statuses, (std::vector<int>{ECANCELED, ECANCELED}));
    EXPECT_EQ(executor.Allocated(), 0u);
}

TEST_P(ExecutorTest, CancelAllFromACoroutineCancelsItAtItsNextWait) {
    TContExecutor executor(StackSize, MakePoller());
    std::vector<int> statuses(3, -1);
    bool ranOn = false;
    for (int i = 0; i < 2; ++i) {
        executor.Create([&, i](TCont* cont) { statuses[i] = cont->SleepUntil(TContExecutor::NoDeadline); }, "waiter");
    }
    executor.Create([&](TCont* cont) {
        cont->Yield();
        cont->Executor()->CancelAll();
        ranOn = cont->Cancelled();  // still running after cancelling itself
        statuses[2] = cont->SleepUntil(TContExecutor::NoDeadline);
    }, "canceller");
    executor.RunScheduler();
    EXPECT_TRUE(ranOn);
    EXPECT_EQ(statuses, (std::vector<int>{ECANCELED, ECANCELED, ECANCELED}));
}

TEST_P(ExecutorTest, ExceptionEscapingACoroutineEndsOnlyThatCoroutine) {
    TContExecutor executor(StackSize, MakePoller());
    bool otherDone = false;
    executor.Create([](TCont*) { kthrow kexception() << "thrown in a coroutine"; }, "thrower");
    executor.Create([&](TCont* cont) {
        cont->Yield();
        // Nothing of the other coroutine's exception is visible here.
        EXPECT_EQ(std::current_exception(), nullptr);
        otherDone = true;
    }, "other");
    executor.RunScheduler();
    EXPECT_TRUE(otherDone);
    EXPECT_EQ(executor.Allocated(), 0u);
}

// A finished coroutine's body goes before the executor waits again: what it
// held (a connection's socket) is released then, not at the next event.
TEST_P(ExecutorTest, FinishedBodyIsDestroyedBeforeTheNextWait) {
    TContExecutor executor(StackSize, MakePoller());
    NCoroTesting::TSocketPair pair;
    // Writes a byte to the reader when the body holding it is destroyed.
    struct TNotifier {
        explicit TNotifier(int fd) noexcept : Fd(fd) {}
        ~TNotifier() { EXPECT_EQ(write(Fd, "x", 1), 1); }
        int Fd;
    };
    auto notifier = std::make_shared<TNotifier>(pair.A);
    int status = -1;
    executor.Create([&](TCont* cont) {
        // The bound only ends a broken run; the byte comes long before.
        TFdEvent event(cont, pair.B, PollRead, cont->Executor()->Now() + 10000000);
        status = cont->Executor()->WaitIoEvent(&event);
    }, "reader");
    executor.Create([notifier](TCont* cont) { cont->Yield(); }, "holder");
    notifier.reset();
    executor.RunScheduler();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(executor.Allocated(), 0u);
}

namespace {
    // Notes the clock at every look at the descriptors.
    class TPollTimes: public IPollHook {
    public:
        explicit TPollTimes(const TSteppingClock& clock) noexcept : Clock_(clock) {}
        void OnPollEnter() override { Times.push_back(Clock_.Peek()); }
        void OnPollLeave() override {}

        std::vector<ui64> Times;

    private:
        const TSteppingClock& Clock_;
    };
}  // namespace

TEST_P(ExecutorTest, BusyCoroutinesLetTheDescriptorsBeCheckedEveryFiveMilliseconds) {
    TSteppingClock clock;
    TPollTimes polls(clock);
    TContExecutor executor(StackSize, MakePoller(), nullptr, &polls, EStackGuard::Canary, std::nullopt, &clock);
    NCoroTesting::TSocketPair pair;
    int status = -1;
    int yieldsBeforeWake = -1;
    int yields = 0;
    executor.Create([&](TCont* cont) {
        TFdEvent event(cont, pair.B, PollRead, TContExecutor::NoDeadline);
        status = cont->Executor()->WaitIoEvent(&event);
        yieldsBeforeWake = yields;
    }, "reader");
    executor.Create([&](TCont* cont) {
        cont->Yield();  // the reader waits by now
        ASSERT_EQ(write(pair.A, "x", 1), 1);
        // Never idle: some coroutine is always ready.
        for (; yields < 200; ++yields) {
            cont->Yield();
        }
    }, "busy");
    executor.RunScheduler();
    EXPECT_EQ(status, 0);
    // The byte is seen at the first look after the write: at most 5 ms of
    // rounds plus the clock readings of one round later.
    EXPECT_GE(yieldsBeforeWake, 0);
    EXPECT_LE(yieldsBeforeWake, 7);
    ASSERT_GE(polls.Times.size(), 20u);
    for (size_t i = 1; i < polls.Times.size(); ++i) {
        EXPECT_LE(polls.Times[i] - polls.Times[i - 1], 7000u) << i;
    }
}

TEST(ExecutorPollerChoice, MissingPollerKindThrowsBeforeAnythingIsBuilt) {
    // "kqueue" names a poller this system does not have.
    THolder<IPollerFace> none = IPollerFace::Construct(EContPoller::Kqueue);
    EXPECT_EQ(none, nullptr);
    try {
        TContExecutor executor(StackSize, std::move(none));
        FAIL() << "made an executor without a poller";
    } catch (const kexception& exc) {
        EXPECT_NE(std::string(exc.what()).find("no poller"), std::string::npos) << exc.what();
    }
}

TEST(ExecutorPollerChoice, UserPollerIsReadOnceAndUnknownNamesThrow) {
    struct TCase {
        const char* Value;  // null: unset
        int Exit;           // the poller type; 10: none, and no executor; 20: an error listing the names
    };
    const TCase cases[] = {
        {nullptr, 3}, {"", 3}, {"default", 3}, {"epoll", 3}, {"poll", 2},
        {"select", 1}, {"kqueue", 10}, {"Poll", 20}, {"epoll2", 20},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Value ? c.Value : "(unset)");
        // The setting is read once per process: each case runs in a child.
        EXPECT_EXIT(
            {
                if (c.Value) {
                    setenv("USER_POLLER", c.Value, 1);
                } else {
                    unsetenv("USER_POLLER");
                }
                int code = 0;
                try {
                    THolder<IPollerFace> poller = DefaultPoller();
                    code = poller ? static_cast<int>(poller->PollerType()) : 10;
                    if (!poller) {
                        // An executor with the default poller refuses to be made.
                        try {
                            TContExecutor executor(StackSize);
                            code = 50;
                        } catch (const kexception&) {
                        }
                    }
                    // Later changes of the environment have no effect.
                    setenv("USER_POLLER", "select", 1);
                    THolder<IPollerFace> again = DefaultPoller();
                    if ((again ? static_cast<int>(again->PollerType()) : 10) != code) {
                        code = 30;
                    }
                } catch (const kexception& exc) {
                    const std::string text = exc.what();
                    code = text.find("' not found in enum EContPoller. Valid options are: 'default', 'select', "
                                     "'poll', 'epoll', 'kqueue'. ") != std::string::npos
                               ? 20
                               : 40;
                }
                std::_Exit(code);
            },
            ::testing::ExitedWithCode(c.Exit), "");
    }
}

TEST(ExecutorDeathTest, LeakedCoroutineIsFatal) {
    EXPECT_DEATH(
        {
            TContExecutor executor(StackSize, IPollerFace::Construct(EContPoller::Epoll));
            executor.Create([](TCont*) {}, "never run");
        },
        "leaked 1 coroutines");
}

namespace {
    // The stack area of a coroutine whose 8192-byte stack holds only shallow
    // frames: they sit in its upper page.
    char* StackAreaOf(const void* local) {
        return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(local) & ~uintptr_t(4095)) - 4096;
    }
}  // namespace

TEST(ExecutorDeathTest, DamagedCanariesAreFatalAtExit) {
    EXPECT_DEATH(
        {
            TContExecutor executor(8192, IPollerFace::Construct(EContPoller::Epoll));
            executor.Create([](TCont*) {
                volatile char local = 0;
                StackAreaOf(const_cast<char*>(&local))[-1] = 'x';
            }, "sinker");
            executor.RunScheduler();
        },
        "Stack overflow \\(sinker\\)");
    EXPECT_DEATH(
        {
            TContExecutor executor(8192, IPollerFace::Construct(EContPoller::Epoll));
            executor.Create([](TCont*) {
                volatile char local = 0;
                StackAreaOf(const_cast<char*>(&local))[8191] = 'x';
            }, "smasher");
            executor.RunScheduler();
        },
        "Stack override \\(smasher\\)");
}

namespace {
    __attribute__((noinline)) int Recurse(int depth) {
        volatile char frame[512];
        frame[0] = static_cast<char>(depth);
        if (depth == -1) {  // never: the stack runs out first
            return 0;
        }
        return Recurse(depth + 1) + frame[0];
    }
}  // namespace

TEST(ExecutorDeathTest, PageGuardStopsAnOverflowWithSegv) {
    // Alone, and from a pool where the stack below is another coroutine's:
    // the guard page between them faults before a byte of it is written.
    const std::optional<TStackPoolSettings> allocators[] = {std::nullopt, TStackPoolSettings{1, 1, 1, 4}};
    for (const auto& pool : allocators) {
        SCOPED_TRACE(pool ? "pool" : "simple");
        auto overflow = [&pool] {
            TContExecutor executor(16384, IPollerFace::Construct(EContPoller::Epoll), nullptr, nullptr,
                                   EStackGuard::Page, pool);
            executor.Create([](TCont* cont) { cont->SleepUntil(TContExecutor::NoDeadline); }, "neighbour");
            executor.Create([](TCont*) { Recurse(0); }, "deep");
            executor.RunScheduler();
        };
#if defined(VESKLER_ADDRESS_SANITIZER)
        // The sanitizer reports the overflow itself and exits.
        EXPECT_DEATH(overflow(), "");
#else
        EXPECT_EXIT(overflow(), ::testing::KilledBySignal(SIGSEGV), "");
#endif
    }
}
