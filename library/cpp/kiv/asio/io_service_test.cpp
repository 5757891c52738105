/*
 * Tests the service and its executors through their public calls: posts from many threads run on
 * the loop thread in each poster's order, also when they outlive their thread or come from the
 * loop itself; timer waits fire no earlier than their deadlines, repeat through
 * ContinueUseHandler, and complete once with ECANCELED when their timer or loop goes; a loop ends
 * with its last work guard; a pool hands out executors in turn and names their threads. Most tests
 * wait by posting to the loop and blocking on a promise.
 */
#include "library/cpp/kiv/asio/io_service.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "library/cpp/kiv/asio/deadline_timer.h"
#include "library/cpp/kiv/asio/executor.h"
#include "util/network/pollerimpl.h"
#include "util/system/thread.h"

using namespace NAsio;

namespace {
    // Deadlines are in microseconds of PollerNow, so this is one millisecond.
    constexpr ui64 Ms = 1000;

    // The code and the time of the first completion, and how many came.
    struct TWaitResult {
        std::promise<std::pair<TErrorCode, ui64>> First;
        std::atomic<int> Calls{0};

        // Only the first call sets the promise, since a second set_value would throw; later calls
        // are only counted, so a test can check that a wait completed exactly once. The handler
        // captures this, so the result must outlive every wait that uses it.
        TDeadlineTimer::THandler Handler() {
            return [this](TErrorCode code, IHandlingContext&) {
                if (Calls.fetch_add(1) == 0) {
                    First.set_value({code, PollerNow()});
                }
            };
        }
    };

    // Blocks until the post has run; since one thread's posts run in order, everything this thread
    // posted earlier has also run by then.
    std::thread::id LoopThread(TIOServiceExecutor& executor) {
        std::promise<std::thread::id> id;
        executor.GetIOService().Post([&] { id.set_value(std::this_thread::get_id()); });
        return id.get_future().get();
    }
}  // namespace

TEST(IOService, PostsFromManyThreadsRunOnTheLoopInPosterOrder) {
    constexpr int Posters = 8;
    constexpr int PerPoster = 20000;
    TIOServiceExecutor executor;
    const std::thread::id loop = LoopThread(executor);
    // Touched by the loop thread only.
    std::vector<int> next(Posters, 0);
    int outOfOrder = 0;
    int offLoop = 0;
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < Posters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < PerPoster; ++i) {
                executor.GetIOService().Post([&, p, i] {
                    // A post whose index is not the one after its poster's previous post counts as
                    // out of order: poster 2 running i=5 right after i=3 finds next[2] == 4.
                    outOfOrder += next[p] != i;
                    next[p] = i + 1;
                    offLoop += std::this_thread::get_id() != loop;
                    ran.fetch_add(1);
                });
            }
        });
    }
    for (auto& t : posters) {
        t.join();
    }
    LoopThread(executor);  // everything posted before has run
    EXPECT_EQ(ran.load(), Posters * PerPoster);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(offLoop, 0);
}

// Posted operations are recycled per posting thread: posts that outlive their
// thread, more posts than a thread keeps for reuse, and posts the loop makes
// to itself all run once, in order, and are freed.
TEST(IOService, PostsOutliveTheirThreadAndOverflowItsCache) {
    constexpr int Posters = 4;
    constexpr int PerPoster = 3000;
    TIOServiceExecutor executor;
    TIOService& service = executor.GetIOService();
    std::promise<void> gate;
    // The loop blocks here until the gate opens, so every later post piles up in the queue and is
    // still there when its posting thread ends.
    service.Post([opened = gate.get_future().share()] { opened.wait(); });
    // Each post holds a copy of the token; a use count of one at the end shows that every posted
    // function was destroyed.
    const auto token = std::make_shared<int>(0);
    std::vector<int> next(Posters + 1, 0);  // the last one is the loop's own
    int outOfOrder = 0;
    std::atomic<int> ran{0};
    auto post = [&](int poster, int i) {
        service.Post([&, poster, i, token] {
            outOfOrder += next[poster] != i;
            next[poster] = i + 1;
            ran.fetch_add(1);
        });
    };
    std::vector<std::thread> posters;
    for (int p = 0; p < Posters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < PerPoster; ++i) {
                post(p, i);
            }
        });
    }
    for (auto& t : posters) {
        t.join();  // their threads end while the loop still holds their posts
    }
    // Runs on the loop thread, so these posts come from the loop itself and are queued behind the
    // first probe below.
    service.Post([&] {
        for (int i = 0; i < PerPoster; ++i) {
            post(Posters, i);
        }
    });
    gate.set_value();
    LoopThread(executor);
    LoopThread(executor);  // after the loop's own posts
    EXPECT_EQ(ran.load(), (Posters + 1) * PerPoster);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(token.use_count(), 1);
}

TEST(IOService, PostWakesASleepingLoopAgainAndAgain) {
    TIOServiceExecutor executor;
    for (int i = 0; i < 200; ++i) {
        // Every 50th round sleeps first, so the post must wake the loop from its wait instead of
        // finding it busy.
        if (i % 50 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the loop is surely asleep
        }
        LoopThread(executor);
    }
}

TEST(IOService, TimerFiresAtItsDeadlineAndKeepWaitsAgain) {
    TIOServiceExecutor executor;
    TDeadlineTimer timer(executor.GetIOService());
    const ui64 start = PollerNow();
    std::promise<std::vector<ui64>> done;
    std::vector<ui64> fired;
    // The handler keeps its own wait: after the first firing the new deadline is 30 + 20 * 1 = 50
    // ms, after the second 70 ms, and the third firing ends the test.
    timer.AsyncWaitExpireAt(start + 30 * Ms, [&](TErrorCode code, IHandlingContext& ctx) {
        ASSERT_EQ(code, 0);
        fired.push_back(PollerNow());
        if (fired.size() < 3) {
            ctx.ContinueUseHandler(start + (30 + 20 * fired.size()) * Ms);
        } else {
            done.set_value(fired);
        }
    });
    const auto times = done.get_future().get();
    ASSERT_EQ(times.size(), 3u);
    // Only lower bounds are checked: a timer may fire late but never early.
    EXPECT_GE(times[0], start + 30 * Ms);
    EXPECT_GE(times[1], start + 50 * Ms);
    EXPECT_GE(times[2], start + 70 * Ms);
}

TEST(IOService, TimersWithTheSameDeadlineBothFire) {
    TIOServiceExecutor executor;
    TDeadlineTimer timer(executor.GetIOService());
    TWaitResult a, b;
    // Equal deadlines are ordered by address in the deadline tree, so neither wait replaces the
    // other.
    const ui64 at = PollerNow() + 10 * Ms;
    timer.AsyncWaitExpireAt(at, a.Handler());
    timer.AsyncWaitExpireAt(at, b.Handler());
    EXPECT_EQ(a.First.get_future().get().first, 0);
    EXPECT_EQ(b.First.get_future().get().first, 0);
}

TEST(IOService, DestroyingATimerCancelsItsWaitOnce) {
    TIOServiceExecutor executor;
    TWaitResult result;
    {
        TDeadlineTimer timer(executor.GetIOService());
        // An hour away, so only the timer's destruction can complete this wait.
        timer.AsyncWaitExpireAt(PollerNow() + 3600 * 1000 * Ms, result.Handler());
    }
    EXPECT_EQ(result.First.get_future().get().first, ECANCELED);
    // Gives any second completion the chance to run before the calls are counted.
    LoopThread(executor);
    EXPECT_EQ(result.Calls.load(), 1);
}

TEST(IOService, StoppingTheExecutorCancelsWaitsAndRunsQueuedPosts) {
    TWaitResult result;
    std::atomic<int> posted{0};
    {
        TIOServiceExecutor executor;
        TDeadlineTimer timer(executor.GetIOService());
        // A wait without deadline ends only by cancellation.
        timer.AsyncWaitExpireAt(NoDeadline, result.Handler());
        // Makes sure the wait has reached the loop before Abort.
        LoopThread(executor);
        for (int i = 0; i < 100; ++i) {
            executor.GetIOService().Post([&] { posted.fetch_add(1); });
        }
        executor.GetIOService().Abort();
        // The loop is gone: this one runs when the service is destroyed.
        executor.GetIOService().Post([&] { posted.fetch_add(1); });
        // The timer outlives the loop but not the service: its unregistration
        // runs at the service's end.
    }
    EXPECT_EQ(result.Calls.load(), 1);
    EXPECT_EQ(result.First.get_future().get().first, ECANCELED);
    // The 100 posts queued before Abort run during it, and the one posted afterwards runs when the
    // service is destroyed.
    EXPECT_EQ(posted.load(), 101);
}

TEST(IOService, LoopEndsWhenTheLastGuardGoes) {
    // Declared before the service: what is posted to it runs when it goes.
    int ran = 0;
    TIOService service;
    auto guard = MakeHolder<TIOService::TWorkGuard>(service);
    std::thread loop([&] { service.Run(); });
    // Lets the loop start and idle with the guard as its only work.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    guard.reset();
    loop.join();
    service.Post([&] { ++ran; });
    // The loop has ended, so this post waits for the service's destruction.
    EXPECT_EQ(ran, 0);
    // Posted after the end: runs when the service goes.
    {
        TIOService other;
        other.Post([&] { ++ran; });
    }
    // Only the post to the destroyed service has run.
    EXPECT_EQ(ran, 1);
}

TEST(IOServiceExecutors, PicksInTurnStartingAtOne) {
    TIOServiceExecutors pool(4);
    std::vector<TIOServiceExecutor*> all;
    for (size_t i = 0; i < pool.Size(); ++i) {
        all.push_back(&pool[i]);
    }
    // The choice starts at the second executor and wraps around after the last.
    for (size_t expected : {1, 2, 3, 0, 1, 2}) {
        EXPECT_EQ(&pool.GetExecutor(), all[expected]);
    }
}

TEST(IOServiceExecutors, ThreadsAreNamed) {
    TIOServiceExecutors pool(2);
    for (size_t i = 0; i < pool.Size(); ++i) {
        std::promise<std::string> name;
        pool[i].GetIOService().Post([&] {
            // PR_GET_NAME writes at most 16 bytes including the terminating nul; the zeroed buffer
            // keeps the string terminated.
            char buf[17] = {};
            prctl(PR_GET_NAME, buf, 0, 0, 0);
            name.set_value(buf);
        });
        EXPECT_EQ(name.get_future().get(), "KivAsioExecutor");
    }
}
