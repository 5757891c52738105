/*
 * Implements TMutex as a recursive POSIX mutex behind a pointer to a hidden class. TImpl builds
 * the mutex with a short-lived TMutexAttr that sets the recursive type; the attributes are
 * destroyed again when the constructor ends. Failures during creation throw kexception with a
 * location and the text from SyncErrorText. Failures of lock, unlock or destroy later on call
 * FailAndAbort, which matches the noexcept methods. TMutex forwards each call to its TImpl.
 */
#include "util/system/mutex.h"

#include <pthread.h>

#include "util/generic/exception.h"
#include "util/system/fatal.h"
#include "util/system/sync_error.h"

namespace {
    // Owns initialised mutex attributes; their destruction must not fail.
    class TMutexAttr {
    public:
        TMutexAttr() {
            const int result = pthread_mutexattr_init(&Attr_);
            if (result != 0) {
                throw TThrowLocation{"util/system/mutex", 27} + kexception()
                    << "mutexattr init failed(" << SyncErrorText(result) << ")";
            }
        }
        ~TMutexAttr() {
            const int result = pthread_mutexattr_destroy(&Attr_);
            if (result != 0) {
                // The object is being destroyed and cannot throw, so a failed destroy ends the
                // process instead.
                FailAndAbort("util/system/mutex", 38, "~T", "result == 0", " mutexattr destroy(%s)",
                             SyncErrorText(result));
            }
        }
        TMutexAttr(const TMutexAttr&) = delete;
        TMutexAttr& operator=(const TMutexAttr&) = delete;

        pthread_mutexattr_t* Get() noexcept { return &Attr_; }

    private:
        pthread_mutexattr_t Attr_;
    };
}  // namespace

class TMutex::TImpl {
public:
    // The pthread_mutex_t is on the heap and owned by Mutex_. If init throws, the destructor of
    // TImpl does not run, so pthread_mutex_destroy is never called on a mutex that was never set
    // up, while unique_ptr still frees the memory.
    TImpl() : Mutex_(new pthread_mutex_t) {
        TMutexAttr attr;
        // Recursion is what lets the owner Acquire again without deadlock; each Acquire then needs
        // its own Release.
        int result = pthread_mutexattr_settype(attr.Get(), PTHREAD_MUTEX_RECURSIVE);
        if (result != 0) {
            throw TThrowLocation{"util/system/mutex", 32} + kexception()
                << "mutexattr set type failed(" << SyncErrorText(result) << ")";
        }
        result = pthread_mutex_init(Mutex_.get(), attr.Get());
        if (result != 0) {
            throw TThrowLocation{"util/system/mutex", 44} + kexception()
                << "mutex init failed(" << SyncErrorText(result) << ")";
        }
    }

    ~TImpl() {
        const int result = pthread_mutex_destroy(Mutex_.get());
        if (result != 0) {
            // pthread_mutex_destroy fails with EBUSY on a mutex that is still held, so destroying
            // a held TMutex ends here.
            FailAndAbort("util/system/mutex", 54, "~TImpl", "result == 0", " mutex destroy failure (%s)",
                         SyncErrorText(result));
        }
    }

    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    void Acquire() noexcept {
        const int result = pthread_mutex_lock(Mutex_.get());
        if (result != 0) {
            FailAndAbort("util/system/mutex", 63, "Acquire", "result == 0", " mutex lock failure (%s)",
                         SyncErrorText(result));
        }
    }

    // A recursive mutex reports EPERM when the caller is not its owner.
    void Release() noexcept {
        // For this mutex type, pthread_mutex_unlock returns EPERM both for a mutex never locked
        // and for one held by another thread; both cases end in the fatal report.
        const int result = pthread_mutex_unlock(Mutex_.get());
        if (result != 0) {
            FailAndAbort("util/system/mutex", 107, "Release", "result == 0", " mutex unlock failure (%s)",
                         SyncErrorText(result));
        }
    }

    // Handle gives the raw pthread_mutex_t pointer; TMutex::Handle passes it on as void*.
    pthread_mutex_t* Handle() const noexcept { return Mutex_.get(); }

private:
    const std::unique_ptr<pthread_mutex_t> Mutex_;
};

TMutex::TMutex() : Impl_(std::make_unique<TImpl>()) {}

TMutex::~TMutex() = default;

void TMutex::Acquire() noexcept {
    Impl_->Acquire();
}

void TMutex::Release() noexcept {
    Impl_->Release();
}

void* TMutex::Handle() const noexcept {
    return Impl_->Handle();
}
