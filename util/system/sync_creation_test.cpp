// Creation failures of the locks cannot be provoked through the system, so this
// file interposes the POSIX creation calls: each forwards to the C library
// unless the calling thread asked for its next call to fail.

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "util/generic/exception.h"
#include "util/system/condvar.h"
#include "util/system/event.h"
#include "util/system/mutex.h"
#include "util/system/rwlock.h"

namespace {
    // The name of the call to fail next, and the error it returns. Both are thread_local, so calls
    // made on other threads never fail.
    thread_local const char* FailingCall = nullptr;
    thread_local int FailingCode = 0;

    // A match clears the request, so only the first matching call fails and later calls forward.
    // On a match `code` gets the error to return.
    bool TakeFailure(const char* call, int& code) noexcept {
        if (FailingCall == nullptr || std::strcmp(FailingCall, call) != 0) {
            return false;
        }
        FailingCall = nullptr;
        code = FailingCode;
        return true;
    }

    // Looks up the next definition of `name` after this program, the library's own, and caches it.
    // Two threads racing here both look it up and store the same pointer.
    template <typename TFunc>
    TFunc NextDefinition(std::atomic<void*>& cache, const char* name) noexcept {
        void* func = cache.load(std::memory_order_acquire);
        if (func == nullptr) {
            func = dlsym(RTLD_NEXT, name);
            cache.store(func, std::memory_order_release);
        }
        return reinterpret_cast<TFunc>(func);
    }
}  // namespace

// The body of each interposed call. It returns the pending error without calling through, or
// forwards the arguments to the real function. Each expansion is its own block, so each function
// has its own `next`. decltype(&name) gives the pointer type of the pthread.h declaration.
#define FORWARD_OR_FAIL(name, ...)                                        \
    do {                                                                  \
        int code = 0;                                                     \
        if (TakeFailure(#name, code)) {                                   \
            return code;                                                  \
        }                                                                 \
        static std::atomic<void*> next{nullptr};                          \
        return NextDefinition<decltype(&name)>(next, #name)(__VA_ARGS__); \
    } while (false)

extern "C" {
// These definitions with C linkage stand in for the library's functions for calls the dynamic
// linker resolves. Each one forwards to the library unless a failure is pending for it on the
// calling thread.
int pthread_mutexattr_init(pthread_mutexattr_t* attr) noexcept {
    FORWARD_OR_FAIL(pthread_mutexattr_init, attr);
}
int pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type) noexcept {
    FORWARD_OR_FAIL(pthread_mutexattr_settype, attr, type);
}
int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) noexcept {
    FORWARD_OR_FAIL(pthread_mutex_init, mutex, attr);
}
int pthread_rwlock_init(pthread_rwlock_t* lock, const pthread_rwlockattr_t* attr) noexcept {
    FORWARD_OR_FAIL(pthread_rwlock_init, lock, attr);
}
int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) noexcept {
    FORWARD_OR_FAIL(pthread_cond_init, cond, attr);
}
}

// Each case fails one creation call with a chosen code. The constructor must then throw a message
// with the source location and the system text of that code.
TEST(SyncCreationTest, FailedCreationThrowsWithTheSystemText) {
    struct TCase {
        const char* Call;
        int Code;
        std::function<void()> Create;
        std::string Expected;
    };
    // The last two cases fail the condition variable and then the mutex inside TEvent. The message
    // comes from the lock type whose creation failed.
    const TCase cases[] = {
        {"pthread_mutexattr_init", ENOMEM, [] { TMutex m; },
         "util/system/mutex:27: mutexattr init failed(" + std::string(std::strerror(ENOMEM)) + ")"},
        {"pthread_mutexattr_settype", EINVAL, [] { TMutex m; },
         "util/system/mutex:32: mutexattr set type failed(" + std::string(std::strerror(EINVAL)) + ")"},
        {"pthread_mutex_init", EAGAIN, [] { TMutex m; },
         "util/system/mutex:44: mutex init failed(" + std::string(std::strerror(EAGAIN)) + ")"},
        {"pthread_rwlock_init", EAGAIN, [] { TRWLock l; },
         "util/system/rwlock:170: rwlock init failed (" + std::string(std::strerror(EAGAIN)) + ")"},
        {"pthread_cond_init", ENOMEM, [] { TCondVar c; },
         "util/system/condvar:83: can not create condvar(" + std::string(std::strerror(ENOMEM)) + ")"},
        {"pthread_cond_init", EAGAIN, [] { TEvent e; },
         "util/system/condvar:83: can not create condvar(" + std::string(std::strerror(EAGAIN)) + ")"},
        {"pthread_mutex_init", EAGAIN, [] { TEvent e(TEvent::ResetManual); },
         "util/system/mutex:44: mutex init failed(" + std::string(std::strerror(EAGAIN)) + ")"},
    };
    for (const TCase& c : cases) {
        // Set just before construction, so earlier creations on this thread forward.
        FailingCall = c.Call;
        FailingCode = c.Code;
        try {
            c.Create();
            ADD_FAILURE() << c.Call << ": no exception";
        } catch (const kexception& e) {
            EXPECT_EQ(std::string(e.what()), c.Expected) << c.Call;
        }
        // TakeFailure clears the name only when the named call is reached, so a case whose call is
        // never made fails here.
        EXPECT_EQ(FailingCall, nullptr) << c.Call << " was not called";
        // Cleared in every case, so a call that was not reached cannot fail a later case or the
        // checks below.
        FailingCall = nullptr;
    }
    // Nothing is left half made: the next objects work.
    TMutex mutex;
    // Built with no failure pending, to show the interposed calls forward.
    TMutexGuard guard(mutex);
    TEvent event;
    event.Signal();
    EXPECT_TRUE(event.WaitUntil(0));
}
