#pragma once

// TCondVar: a condition variable over a POSIX one that times its waits on
// the monotonic clock. Deadlines are instants of the deadline clock
// (util/system/deadline_clock.h): a step of the wall clock moves none.
//
//   TMutexGuard guard(mutex);
//   while (!ready) {
//       if (!cond.WaitD(mutex, deadline)) break;   // timed out
//   }
//
// Creating one throws when the system cannot provide it; afterwards a failing
// operation ends the process with a fatal report.

#include <memory>

#include "util/system/mutex.h"
#include "util/system/types.h"

class TCondVar {
public:
    // An absolute deadline that never comes: wait without a time limit.
    static constexpr ui64 NoDeadline = ~ui64(0);

    // Throws kexception with the system error text when the condition variable
    // cannot be made, std::bad_alloc when memory runs out.
    TCondVar();
    // No thread may still wait on it.
    ~TCondVar();

    TCondVar(const TCondVar&) = delete;
    TCondVar& operator=(const TCondVar&) = delete;
    TCondVar(TCondVar&&) = delete;
    TCondVar& operator=(TCondVar&&) = delete;

    // Wakes one waiter, if any.
    void Signal() noexcept;
    // Wakes every waiter.
    void BroadCast() noexcept;

    // Releases `mutex`, which the caller holds exactly once, waits for a wake-up
    // or until `deadline` (on the deadline clock, NoDeadline for none),
    // and takes the mutex back. Returns false when the deadline passed; a wake-up
    // may be spurious, so callers test their condition in a loop.
    bool WaitD(TMutex& mutex, ui64 deadline) noexcept;

    class TImpl;

private:
    std::unique_ptr<TImpl> Impl_;
};
