#pragma once

// TIOServiceExecutor: an I/O service with the thread ("KivAsioExecutor") that
// runs its loop; TIOServiceExecutors: a fixed pool of them, handed out in turn.
//
//   NAsio::TIOServiceExecutors pool(4);
//   NAsio::TIOServiceExecutor& executor = pool.GetExecutor();   // 1, 2, 3, 0, 1, ...
//   executor.GetIOService().Post([] { ... });

#include <atomic>

#include "library/cpp/kiv/asio/io_service.h"
#include "util/generic/ptr.h"
#include "util/generic/vector.h"
#include "util/thread/factory.h"

namespace NAsio {
    class TIOServiceExecutor: public IThreadFactory::IThreadAble {
    public:
        // The loop thread runs when the constructor returns.
        TIOServiceExecutor();
        TIOServiceExecutor(const TIOServiceExecutor&) = delete;
        TIOServiceExecutor& operator=(const TIOServiceExecutor&) = delete;
        // Drops the work guard, aborts the loop (pending operations complete
        // with ECANCELED), joins the thread and frees the service. Never from
        // the executor's own thread.
        ~TIOServiceExecutor() override;

        TIOService& GetIOService() noexcept { return Service_; }

    private:
        void DoExecute() override;

        TIOService Service_;
        THolder<TIOService::TWorkGuard> Work_;
        THolder<IThreadFactory::IThread> Thread_;
    };

    class TIOServiceExecutors {
    public:
        explicit TIOServiceExecutors(size_t count);
        TIOServiceExecutors(const TIOServiceExecutors&) = delete;
        TIOServiceExecutors& operator=(const TIOServiceExecutors&) = delete;
        // Stops the executors, the last made first.
        ~TIOServiceExecutors();

        // The next executor in turn; the pool must not be empty.
        TIOServiceExecutor& GetExecutor() noexcept {
            const ui64 n = Picks_.fetch_add(1, std::memory_order_relaxed) + 1;
            return *Executors_[n % Executors_.size()];
        }

        size_t Size() const noexcept { return Executors_.size(); }
        TIOServiceExecutor& operator[](size_t i) noexcept { return *Executors_[i]; }

    private:
        std::atomic<ui64> Picks_{0};
        TVector<THolder<TIOServiceExecutor>> Executors_;
    };
}  // namespace NAsio
