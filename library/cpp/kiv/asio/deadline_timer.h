#pragma once

// TDeadlineTimer: waits on an I/O service until an instant.
//
//   NAsio::TDeadlineTimer timer(executor.GetIOService());
//   timer.AsyncWaitExpireAt(PollerNow() + 1000000, [](NAsio::TErrorCode code, NAsio::IHandlingContext&) {
//       // code 0: the instant came; ECANCELED: timer destroyed or loop aborted
//   });

#include <functional>

#include "library/cpp/kiv/asio/io_service.h"

namespace NAsio {
    class TDeadlineTimer {
    public:
        using THandler = std::function<void(TErrorCode, IHandlingContext&)>;
        class TImpl;

        explicit TDeadlineTimer(TIOService& service) noexcept : Service_(service) {}
        TDeadlineTimer(const TDeadlineTimer&) = delete;
        TDeadlineTimer& operator=(const TDeadlineTimer&) = delete;
        // Pending waits complete with ECANCELED on the loop thread. The service
        // must outlive the timer.
        ~TDeadlineTimer();

        // Calls `handler` on the loop thread with 0 at `deadline` (microseconds
        // since the epoch), or with ECANCELED. Several waits may be pending; the
        // handler may wait again with ContinueUseHandler. Calls on one timer
        // come from one thread at a time.
        void AsyncWaitExpireAt(ui64 deadline, THandler handler);

    private:
        TIOService& Service_;
        TImpl* Impl_ = nullptr;
    };
}  // namespace NAsio
