#include "util/system/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/system/testing/deadlines.h"

namespace {
    void SignalSoon(TEvent event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        event.Signal();
    }
}  // namespace

TEST(EventTest, ModeOneIsManualResetAnyOtherIsAutoReset) {
    struct TCase {
        int Mode;
        bool StaysSignaled;
    };
    const TCase cases[] = {{TEvent::ResetAuto, false}, {TEvent::ResetManual, true}, {2, false}, {-1, false}};
    for (const TCase& c : cases) {
        TEvent event(c.Mode);
        EXPECT_FALSE(event.WaitUntil(0)) << c.Mode;
        event.Signal();
        EXPECT_TRUE(event.WaitUntil(0)) << c.Mode;
        EXPECT_EQ(event.WaitUntil(0), c.StaysSignaled) << c.Mode;
    }
}

TEST(EventTest, PastDeadlineMakesOneWaitAndReturnsTheFlag) {
    struct TCase {
        int Mode;
        bool Signal;
    };
    const TCase cases[] = {{TEvent::ResetAuto, false},
                           {TEvent::ResetAuto, true},
                           {TEvent::ResetManual, false},
                           {TEvent::ResetManual, true}};
    for (const TCase& c : cases) {
        for (const ui64 deadline : {ui64(0), NowMicroseconds() - 1000000}) {
            TEvent event(c.Mode);
            if (c.Signal) {
                event.Signal();
            }
            EXPECT_EQ(event.WaitUntil(deadline), c.Signal) << c.Mode << " " << deadline;
        }
    }
}

TEST(EventTest, AutoResetSignalBeforeWaitIsConsumedByOneWaiter) {
    TEvent event;
    event.Signal();
    EXPECT_TRUE(event.WaitUntil(Bound()));
    bool second = true;
    std::thread other([&] { second = event.WaitUntil(NowMicroseconds() + 20000); });
    other.join();
    EXPECT_FALSE(second);
}

TEST(EventTest, AutoResetWakesOneWaiterPerSignal) {
    TEvent event;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            if (event.WaitUntil(Bound())) {
                ++woken;
            }
        });
    }
    event.Signal();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (woken.load() == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 1);
    event.Signal();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken.load(), 2);
}

TEST(EventTest, ManualResetReleasesEveryWaiterAndStaysSignaled) {
    TEvent event(TEvent::ResetManual);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (event.WaitUntil(Bound())) {
                ++woken;
            }
        });
    }
    event.Signal();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken.load(), 4);
    EXPECT_TRUE(event.WaitUntil(0));
    EXPECT_TRUE(event.WaitUntil(TEvent::NoDeadline));
}

TEST(EventTest, NoDeadlineWaitsUntilSignaled) {
    for (const int mode : {TEvent::ResetAuto, TEvent::ResetManual}) {
        TEvent event(mode);
        std::thread signaler(SignalSoon, event);
        EXPECT_TRUE(event.WaitUntil(TEvent::NoDeadline)) << mode;
        signaler.join();
    }
}

TEST(EventTest, ResetClearsTheSignal) {
    TEvent event(TEvent::ResetManual);
    event.Signal();
    event.Reset();
    EXPECT_FALSE(event.WaitUntil(0));
    event.Signal();
    EXPECT_TRUE(event.WaitUntil(0));
}

TEST(EventTest, CopiesShareOneState) {
    TEvent original(TEvent::ResetManual);
    {
        TEvent copy(original);
        copy.Signal();
    }
    EXPECT_TRUE(original.WaitUntil(0));

    TEvent other;
    other = original;
    EXPECT_TRUE(other.WaitUntil(0));
    other.Reset();
    EXPECT_FALSE(original.WaitUntil(0));

    // The last copy to go may live on another thread.
    std::thread last([copy = original]() mutable { copy.Signal(); });
    original = TEvent();
    last.join();
}

// A waiter may destroy the event as soon as its wait returns, while the thread
// that signaled it has not yet left Signal: the signaler must be done with the
// event by then. ThreadSanitizer reports a signaler that touches the event
// after letting go of its mutex within the first few hand-offs; a waiter that
// polls with past deadlines takes the event the moment the signaler lets go of
// it. A polling waiter keeps its core, so on a busy machine each of its
// hand-offs waits for the signaler's turn on a core (10 to 20 ms on two
// shared cores): 200 a kind keep the test within seconds there.
TEST(EventTest, WaiterMayDestroyTheEventOnceWaitReturns) {
    constexpr int handOffs = 200;
    struct TCase {
        int Mode;
        bool Poll;
    };
    const TCase cases[] = {{TEvent::ResetAuto, false},
                           {TEvent::ResetAuto, true},
                           {TEvent::ResetManual, false},
                           {TEvent::ResetManual, true}};
    for (const TCase& c : cases) {
        std::atomic<TEvent*> slot{nullptr};
        std::atomic<bool> stop{false};
        std::thread signaler([&] {
            while (!stop.load(std::memory_order_acquire)) {
                if (TEvent* event = slot.exchange(nullptr, std::memory_order_acq_rel)) {
                    event->Signal();
                } else {
                    std::this_thread::yield();
                }
            }
        });
        int signaled = 0;
        for (int i = 0; i < handOffs; ++i) {
            TEvent* event = new TEvent(c.Mode);
            slot.store(event, std::memory_order_release);
            bool got = false;
            if (c.Poll) {
                const ui64 bound = Bound();
                while (!(got = event->WaitUntil(0)) && NowMicroseconds() < bound) {
                    std::this_thread::yield();
                }
            } else {
                got = event->WaitUntil(Bound());
            }
            delete event;
            signaled += got;
        }
        stop.store(true, std::memory_order_release);
        signaler.join();
        EXPECT_EQ(signaled, handOffs) << c.Mode << " " << c.Poll;
    }
}
