#pragma once

// THttpConnManager: what every plain-HTTP client connection shares: the pool
// of event loops they run on, the counts of open and idle connections with
// their limits, the idle keep-alive connections sorted by resolved address,
// and a thread ("KivHttpConnMngr") that closes a share of the idle ones when
// the process holds more connections than the soft limit.
//
//   THttpConnManager* manager = THttpConnManager::Instance();
//   THttpConnRef idle;
//   if (manager->Bucket(addressId).Dequeue(&idle)) { ... reuse ... }

#include <atomic>
#include <functional>

#include "library/cpp/kiv/asio/executor.h"
#include "library/cpp/lockfree/queue.h"
#include "util/generic/ptr.h"
#include "util/system/condvar.h"
#include "util/system/mutex.h"
#include "util/thread/factory.h"

namespace NKiv::NHttp {
    class THttpConn;
    using THttpConnRef = TIntrusivePtr<THttpConn>;
    using TConnQueue = TCountedLockFreeQueue<THttpConnRef>;

    struct TConnLimits {
        ui64 Soft = 10000;
        ui64 Hard = 15000;
    };

    // The purge arithmetic, apart from any counter so that it can be checked
    // with any numbers.
    //
    // Whether a purge pass is worth asking for: enough idle connections, and
    // enough of them (or enough busy ones) measured against the room between
    // the two limits.
    bool PurgeWanted(ui64 total, ui64 cached, ui64 maxConnId, const TConnLimits& limits) noexcept;
    // The share of each bucket a pass closes, in 256ths (8 to 256).
    ui64 PurgeShare(ui64 total, ui64 soft, ui64 cached) noexcept;
    // How many of a bucket of n idle connections a pass closes.
    ui64 PurgeCount(ui64 n, ui64 share) noexcept;

    class THttpConnManager: public IThreadFactory::IThreadAble {
    public:
        // The process-wide manager, built on first use (its loops and thread start then).
        static THttpConnManager* Instance();

        THttpConnManager();
        THttpConnManager(const THttpConnManager&) = delete;
        THttpConnManager& operator=(const THttpConnManager&) = delete;
        // Stops the thread, closes every idle connection, then stops the loops.
        ~THttpConnManager() override;

        // The idle queue of an address id, made on first touch. Throws only
        // when memory runs out.
        TConnQueue& Bucket(ui64 id);

        // Called before a new connection is opened: asks for a purge pass when
        // one is due. Throws kexception "kiv::http2 output connections limit
        // reached" when the open connections exceed the hard limit.
        void CheckLimits();

        // The next loop in turn.
        NAsio::TIOServiceExecutor& NextExecutor() noexcept { return Executors_->GetExecutor(); }

        // Takes an idle keep-alive connection into the cache; false when it
        // must be closed instead (shutting down, over the hard limit, or a soft
        // limit of 0).
        bool Offer(const THttpConnRef& conn, ui64 id);

        // Drops the closed connections of a bucket, keeping the order of the
        // others; returns how many it dropped.
        ui64 SweepClosed(TConnQueue& bucket);

        // No new connection is created and none is taken into the cache.
        bool ShuttingDown() const noexcept {
            return Shutdown_.load(std::memory_order_acquire) || Refusing_.load(std::memory_order_relaxed);
        }
        // Tests only: refuses as while shutting down, without stopping
        // anything (the manager lives until exit, and its loops end within
        // its destruction).
        void SetRefusingForTests(bool on) noexcept { Refusing_.store(on, std::memory_order_relaxed); }
        // Tests only: runs `func` once on each loop of the pool (a test
        // holds them all to have events meet there at once); returns how many.
        size_t PostToEveryLoopForTests(const std::function<void()>& func) {
            for (size_t i = 0; i < Executors_->Size(); ++i) {
                (*Executors_)[i].GetIOService().Post(func);
            }
            return Executors_->Size();
        }

        std::atomic<ui64> TotalConn{0};
        std::atomic<ui64> CachedConn{0};
        TConnLimits Limits;

    private:
        void DoExecute() override;
        // One purge pass over every id cached so far.
        void Purge();

        THolder<NAsio::TIOServiceExecutors> Executors_;
        std::atomic<TConnQueue*> Cache_[64] = {};
        std::atomic<ui64> InPurging_{0};
        std::atomic<ui64> MaxConnId_{0};
        TCondVar CondVar_;
        TMutex Mutex_;
        std::atomic<bool> Shutdown_{false};
        std::atomic<bool> Refusing_{false};
        THolder<IThreadFactory::IThread> Thread_;
    };
}  // namespace NKiv::NHttp
