/*
 * Thread id words and the lock words that guard singleton construction.
 */
#include "util/generic/singleton.h"

#include <pthread.h>

#include "util/system/fatal.h"
#include "util/system/spinlock.h"

ui64 MyThreadId() noexcept {
    const ui64 id = IntHash64(static_cast<ui64>(pthread_self()));
    // A lock word of 0 means unlocked, so a hash of 0 is replaced by 1.
    return id ? id : 1;
}

void LockRecursive(std::atomic<ui64>& lock) noexcept {
    const ui64 id = MyThreadId();
    // A word that already holds this thread's id means the same thread is re-entering a build, so
    // the process aborts with a fatal report instead of taking the word again.
    if (lock.load(std::memory_order_acquire) == id) {
        FailAndAbort("util/generic/singleton", 48, "LockRecursive", "lock.load(std::memory_order_acquire) != id",
                     " recursive singleton initialization");
    }
    AcquireSpinWord(lock, 0, id);
}

void UnlockRecursive(std::atomic<ui64>& lock) noexcept {
    if (lock.load(std::memory_order_acquire) != MyThreadId()) {
        FailAndAbort("util/generic/singleton", 60, "UnlockRecursive",
                     "lock.load(std::memory_order_acquire) == MyThreadId()", " unlock from another thread?!?!");
    }
    lock.exchange(0, std::memory_order_release);
}
