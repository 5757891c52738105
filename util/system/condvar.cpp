/*
 * Implements TCondVar over a pthread condition variable whose timed waits use CLOCK_MONOTONIC.
 * TImpl owns the pthread_cond_t on the heap, creates it through InitMonotonic and throws if that
 * fails. After that, any failing pthread call ends the process through FailAndAbort. TCondVar
 * forwards each call to its TImpl. WaitD waits without a limit for NoDeadline and otherwise hands
 * the deadline, converted by MonotonicInstant, to pthread_cond_timedwait.
 */
#include "util/system/condvar.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "util/generic/exception.h"
#include "util/system/deadline_clock.h"
#include "util/system/fatal.h"
#include "util/system/sync_error.h"

namespace {
    // A condition variable that times its waits on the monotonic clock.
    int InitMonotonic(pthread_cond_t* cond) noexcept {
        pthread_condattr_t attr;
        // Each failure returns the pthread error code, which the constructor turns into the
        // exception text.
        int ret = pthread_condattr_init(&attr);
        if (ret != 0) {
            return ret;
        }
        // The default clock of a condition variable is CLOCK_REALTIME; this makes
        // pthread_cond_timedwait read its absolute time as a CLOCK_MONOTONIC instant.
        ret = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (ret == 0) {
            ret = pthread_cond_init(cond, &attr);
        }
        // The attribute object is destroyed whether or not creation succeeded; a created condition
        // variable does not depend on it afterwards.
        pthread_condattr_destroy(&attr);
        return ret;
    }
}  // namespace

class TCondVar::TImpl {
public:
    TImpl() : Cond_(new pthread_cond_t) {
        const int ret = InitMonotonic(Cond_.get());
        if (ret != 0) {
            // Throwing here, before Cond_ is usable, means no TCondVar exists with an
            // uninitialised condition variable.
            throw TThrowLocation{"util/system/condvar", 83} + kexception()
                << "can not create condvar(" << SyncErrorText(ret) << ")";
        }
    }

    ~TImpl() {
        const int ret = pthread_cond_destroy(Cond_.get());
        if (ret != 0) {
            FailAndAbort("util/system/condvar", 89, "~TImpl", "ret == 0", " pthread_cond_destroy failed: %s",
                         SyncErrorText(ret));
        }
    }

    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    void Signal() noexcept {
        const int ret = pthread_cond_signal(Cond_.get());
        if (ret != 0) {
            FailAndAbort("util/system/condvar", 94, "Signal", "ret == 0", " pthread_cond_signal failed: %s",
                         SyncErrorText(ret));
        }
    }

    void BroadCast() noexcept {
        const int ret = pthread_cond_broadcast(Cond_.get());
        if (ret != 0) {
            FailAndAbort("util/system/condvar", 120, "BroadCast", "ret == 0", " pthread_cond_broadcast failed: %s",
                         SyncErrorText(ret));
        }
    }

    bool WaitD(TMutex& mutex, ui64 deadline) noexcept {
        pthread_mutex_t* handle = static_cast<pthread_mutex_t*>(mutex.Handle());
        if (deadline == NoDeadline) {
            // With no deadline, the only outcomes are a wake-up or a fatal error, so the result is
            // always true.
            const int ret = pthread_cond_wait(Cond_.get(), handle);
            if (ret != 0) {
                FailAndAbort("util/system/condvar", 100, "WaitD", "ret == 0", " pthread_cond_wait failed: %s",
                             SyncErrorText(ret));
            }
            return true;
        }
        // A deadline that has already passed returns false without a system call, and the caller
        // still holds the mutex.
        if (deadline <= DeadlineClockNow()) {
            return false;
        }
        const timespec until = MonotonicInstant(deadline);
        const int ret = pthread_cond_timedwait(Cond_.get(), handle, &until);
        // ETIMEDOUT is the normal timeout; any other error ends the process.
        if (ret != 0 && ret != ETIMEDOUT) {
            FailAndAbort("util/system/condvar", 112, "WaitD", "ret == 0 || ret == ETIMEDOUT",
                         " pthread_cond_timedwait failed: %s", SyncErrorText(ret));
        }
        // A wake-up, even a spurious one, gives true. A deadline that passes between the check
        // above and the wait gives ETIMEDOUT and so false.
        return ret == 0;
    }

private:
    // A const pointer, so the condition variable stays with this object for its whole life.
    const std::unique_ptr<pthread_cond_t> Cond_;
};

TCondVar::TCondVar() : Impl_(std::make_unique<TImpl>()) {}

TCondVar::~TCondVar() = default;

void TCondVar::Signal() noexcept {
    Impl_->Signal();
}

void TCondVar::BroadCast() noexcept {
    Impl_->BroadCast();
}

bool TCondVar::WaitD(TMutex& mutex, ui64 deadline) noexcept {
    return Impl_->WaitD(mutex, deadline);
}
