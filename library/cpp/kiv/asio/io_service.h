#pragma once

// TIOService: an event loop run by one thread, to which any thread hands work.
// Sockets, acceptors and timers only schedule operations on it; the loop
// attempts them and calls their completions on its own thread.
//
//   NAsio::TIOServiceExecutor executor;          // a service and its loop thread
//   executor.GetIOService().Post([] { ... });    // runs on the loop thread
//
// Deadlines are absolute microseconds of the deadline clock (PollerNow),
// NoDeadline for none. Error codes are errno values: 0, ETIMEDOUT for an
// expired deadline, ECANCELED for a cancelled or aborted operation.

#include <functional>

#include "util/generic/ptr.h"
#include "util/system/types.h"

namespace NAsio {
    using TErrorCode = int;

    inline constexpr ui64 NoDeadline = ~ui64(0);

    // Handed to every completion: the operation that completes.
    class IHandlingContext {
    public:
        // Keeps the operation and its completion registered for one more
        // completion, now with `deadline`.
        virtual void ContinueUseHandler(ui64 deadline) = 0;

    protected:
        ~IHandlingContext() = default;
    };

    class TIOService {
    public:
        class TImpl;

        // Keeps the loop running while it lives, even with nothing to do.
        class TWorkGuard {
        public:
            explicit TWorkGuard(TIOService& service) noexcept;
            TWorkGuard(const TWorkGuard&) = delete;
            TWorkGuard& operator=(const TWorkGuard&) = delete;
            // The last guard gone wakes the loop so that it can end.
            ~TWorkGuard();

        private:
            TImpl& Service_;
        };

        // Throws TFileError "failed to create a eventfd" and the poller's errors.
        TIOService();
        TIOService(const TIOService&) = delete;
        TIOService& operator=(const TIOService&) = delete;
        // Performs what is still queued with ECANCELED and frees everything.
        // The loop must have ended.
        ~TIOService();

        // Runs `func` on the loop thread (also when the loop is aborted); any thread.
        void Post(std::function<void()> func);
        // Runs the loop on the calling thread until no work guard, descriptor,
        // timer wait or queued operation is left, or until Abort.
        void Run();
        // Completes every pending operation with ECANCELED, runs the queued
        // functions and ends the loop; any thread.
        void Abort();

        TImpl& GetImpl() noexcept { return *Impl_; }

    private:
        THolder<TImpl> Impl_;
    };
}  // namespace NAsio
