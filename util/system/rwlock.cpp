/*
 * Implements TRWLock over a POSIX read-write lock behind a pointer to a hidden class. TImpl
 * creates the lock with default attributes and throws kexception with the system error text if
 * that fails. Every later operation calls FailAndAbort on failure with its own location, so a
 * fatal report shows which call failed. Both release methods use the same pthread_rwlock_unlock
 * and differ only in the text of their report. TRWLock forwards each call to its TImpl.
 */
#include "util/system/rwlock.h"

#include <pthread.h>

#include "util/generic/exception.h"
#include "util/system/fatal.h"
#include "util/system/sync_error.h"

class TRWLock::TImpl {
public:
    // The lock is owned through unique_ptr; if init throws, the destructor does not run, so
    // destroy is never called on a lock that was never set up.
    TImpl() : Lock_(new pthread_rwlock_t) {
        const int result = pthread_rwlock_init(Lock_.get(), nullptr);
        if (result != 0) {
            throw TThrowLocation{"util/system/rwlock", 170} + kexception()
                << "rwlock init failed (" << SyncErrorText(result) << ")";
        }
    }

    ~TImpl() {
        const int result = pthread_rwlock_destroy(Lock_.get());
        // Destroying a lock that is still held can fail here, which ends the process because a
        // destructor cannot throw.
        if (result != 0) {
            FailAndAbort("util/system/rwlock", 176, "~TImpl", "result == 0", " rwlock destroy failed (%s)",
                         SyncErrorText(result));
        }
    }

    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    void AcquireRead() noexcept {
        const int result = pthread_rwlock_rdlock(Lock_.get());
        if (result != 0) {
            // A read request from the thread that holds the write lock returns EDEADLK here, as
            // the death test expects, instead of blocking forever.
            FailAndAbort("util/system/rwlock", 181, "AcquireRead", "result == 0", " rwlock rdlock failed (%s)",
                         SyncErrorText(result));
        }
    }

    void ReleaseRead() noexcept {
        const int result = pthread_rwlock_unlock(Lock_.get());
        if (result != 0) {
            // unlock does not say whether it released a read or a write hold, so the location and
            // text are what tell the two apart in a report.
            FailAndAbort("util/system/rwlock", 192, "ReleaseRead", "result == 0", " rwlock (read) unlock failed (%s)",
                         SyncErrorText(result));
        }
    }

    void AcquireWrite() noexcept {
        const int result = pthread_rwlock_wrlock(Lock_.get());
        if (result != 0) {
            FailAndAbort("util/system/rwlock", 197, "AcquireWrite", "result == 0", " rwlock wrlock failed (%s)",
                         SyncErrorText(result));
        }
    }

    void ReleaseWrite() noexcept {
        const int result = pthread_rwlock_unlock(Lock_.get());
        if (result != 0) {
            FailAndAbort("util/system/rwlock", 208, "ReleaseWrite", "result == 0", " rwlock (write) unlock failed (%s)",
                         SyncErrorText(result));
        }
    }

private:
    const std::unique_ptr<pthread_rwlock_t> Lock_;
};

TRWLock::TRWLock() : Impl_(std::make_unique<TImpl>()) {}

TRWLock::~TRWLock() = default;

void TRWLock::AcquireRead() noexcept {
    Impl_->AcquireRead();
}

void TRWLock::ReleaseRead() noexcept {
    Impl_->ReleaseRead();
}

void TRWLock::AcquireWrite() noexcept {
    Impl_->AcquireWrite();
}

void TRWLock::ReleaseWrite() noexcept {
    Impl_->ReleaseWrite();
}
