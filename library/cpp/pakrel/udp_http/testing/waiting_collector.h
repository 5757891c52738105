#pragma once

// A collector for requesters on real hosts: it keeps every report under a
// lock, lets a test wait for them, and can answer incoming requests itself.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "library/cpp/pakrel/udp_http/records.h"

namespace NUdpHttpTesting {
    class TWaitingCollector: public NKivPakrel::IEventsCollector {
    public:
        // Called for each incoming request on the worker thread; null keeps them.
        std::function<void(NKivPakrel::TIncomingUdpRequest&)> OnRequest;

        void OnIncomingRequest(NKivPakrel::TIncomingUdpRequest* request) override {
            THolder<NKivPakrel::TIncomingUdpRequest> owned(request);
            if (OnRequest) {
                OnRequest(*owned);
            }
            std::lock_guard<std::mutex> g(Lock_);
            Incoming.push_back(std::move(owned));
            Changed_.notify_all();
        }
        void AddResponse(NKivPakrel::TUdpRequestResult* result) override {
            std::lock_guard<std::mutex> g(Lock_);
            Results.emplace_back(result);
            ResultThreads.push_back(std::this_thread::get_id());
            Changed_.notify_all();
        }
        void OnRequestCanceled(const TGUID& id) override {
            std::lock_guard<std::mutex> g(Lock_);
            Canceled.push_back(id);
            Changed_.notify_all();
        }
        void AddRequestAck(const TGUID& id) override {
            std::lock_guard<std::mutex> g(Lock_);
            Acks.push_back(id);
            Changed_.notify_all();
        }

        // Waits until `done` holds (called under the lock), with no bound of
        // its own: for what the requester guarantees (every request ends,
        // with a pong-less peer after its pings, with a stalled transfer at
        // its deadline), however slow the machine. The test's time limit is
        // the only backstop; what ended the wait is for the test to check.
        void WaitFor(const std::function<bool()>& done) {
            std::unique_lock<std::mutex> g(Lock_);
            Changed_.wait(g, done);
        }
        // Waits until `done` holds or `seconds` passed; whether it holds: for
        // a test that looks at something else between slices, or gives a
        // broken rule a bound of the product's, and for a benchmark, which
        // counts an answer that came late and goes on.
        bool WaitFor(const std::function<bool()>& done, double seconds) {
            std::unique_lock<std::mutex> g(Lock_);
            return Changed_.wait_for(g, std::chrono::duration<double>(seconds), done);
        }
        std::mutex& Lock() { return Lock_; }
        // Runs `change` under the lock and wakes the waiters: for a test's own
        // state that its WaitFor reads.
        void Change(const std::function<void()>& change) {
            std::lock_guard<std::mutex> g(Lock_);
            change();
            Changed_.notify_all();
        }

        TVector<THolder<NKivPakrel::TIncomingUdpRequest>> Incoming;
        TVector<THolder<NKivPakrel::TUdpRequestResult>> Results;
        TVector<std::thread::id> ResultThreads;
        TVector<TGUID> Canceled;
        TVector<TGUID> Acks;

    private:
        std::mutex Lock_;
        std::condition_variable Changed_;
    };
}  // namespace NUdpHttpTesting
