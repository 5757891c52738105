#pragma once

// A loopback socket whose every wait lasts two minutes unless a datagram (or
// an InterruptWait) ends it, for tests of a host's WakeUp. A host never
// sleeps more than a second at a time, so on a real socket a lost wake-up
// costs at most that and hides behind any generous bound; here it costs two
// minutes, and a test that allows 30 s sees it.
//
//   TIntrusivePtr<TLongWaitSocket> socket = OpenLongWaitSocket();
//   EXPECT_TRUE(WaitEndsByWakeUp(*host, *socket)) << ...;

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "library/cpp/pakrel/socket/socket.h"
#include "library/cpp/pakrel/v6/udp_host.h"

namespace NPakrelTesting {
    class TLongWaitSocket: public NPakrelSocket::TSocket {
    public:
        static constexpr float LongWait = 120;

        void Wait(float) override {
            Waits_.fetch_add(1);
            NPakrelSocket::TSocket::Wait(LongWait);
        }

        // How many waits have begun.
        int Waits() const { return Waits_.load(); }

    private:
        std::atomic<int> Waits_{0};
    };

    inline TIntrusivePtr<TLongWaitSocket> OpenLongWaitSocket() {
        auto socket = MakeIntrusive<TLongWaitSocket>();
        if (socket->Open(0) != 0) {
            fprintf(stderr, "no loopback socket\n");
            abort();
        }
        return socket;
    }

    // Ends a wait on `socket` that is still running after `seconds`, so that
    // a test whose wake-up was lost fails instead of hanging.
    class TWaitWatchdog {
    public:
        TWaitWatchdog(NPakrelSocket::ISocket& socket, double seconds)
            : Thread_([this, &socket, seconds] {
                std::unique_lock<std::mutex> lock(Lock_);
                if (!Done_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return Ended_; })) {
                    Fired_ = true;
                    while (!Ended_) {
                        socket.InterruptWait();
                        Done_.wait_for(lock, std::chrono::milliseconds(100));
                    }
                }
            }) {
        }

        ~TWaitWatchdog() {
            End();
        }

        // Whether the watchdog had to end the wait; call when the wait returned.
        bool End() {
            {
                std::lock_guard<std::mutex> guard(Lock_);
                Ended_ = true;
            }
            Done_.notify_all();
            if (Thread_.joinable()) {
                Thread_.join();
            }
            return Fired_;
        }

    private:
        std::mutex Lock_;
        std::condition_variable Done_;
        bool Ended_ = false;
        bool Fired_ = false;
        std::thread Thread_;
    };

    // The test's own bound on a wait that a wake-up should end at once.
    constexpr double WakeUpBound = 30;

    // Runs host.Wait(600) with a WakeUp first: whether it returned without
    // sleeping (the socket saw no wait) and within the bound.
    inline bool WaitEndsByEarlierWakeUp(NPakrel::IUdpHost& host, TLongWaitSocket& socket) {
        host.WakeUp();
        const int before = socket.Waits();
        TWaitWatchdog watchdog(socket, WakeUpBound);
        host.Wait(600);
        return !watchdog.End() && socket.Waits() == before;
    }

    // Runs host.Wait(0.9) while another thread calls WakeUp once the host
    // sleeps on the socket: whether the wake-up ended it within the bound.
    inline bool WaitEndsByWakeUp(NPakrel::IUdpHost& host, TLongWaitSocket& socket) {
        const int before = socket.Waits();
        std::atomic<bool> returned{false};
        std::thread waker([&] {
            while (socket.Waits() == before && !returned.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            host.WakeUp();
        });
        TWaitWatchdog watchdog(socket, WakeUpBound);
        host.Wait(0.9f);
        returned.store(true);
        waker.join();
        return !watchdog.End() && socket.Waits() > before;
    }
}  // namespace NPakrelTesting
