#pragma once

// Lazily built process-wide singletons, destroyed by the at-exit registry.
//
//   TCodecRegistry* registry = Singleton<TCodecRegistry>();
//   TDnsCache* cache = Singleton<TDnsCache, 65530>();
//
// Each singleton has a lock word holding a hash of the building thread's id;
// a thread that re-enters its own singleton while building it, or releases a
// lock word it does not hold, ends the process with a fatal report.

#include <atomic>
#include <new>

#include "util/system/atexit.h"
#include "util/system/types.h"

inline constexpr ui64 DefaultSingletonPriority = 65536;

// The calling thread's id word: a hash of pthread_self(), never 0.
ui64 MyThreadId() noexcept;

// Takes a singleton lock word for the calling thread; fatal when it already holds it.
void LockRecursive(std::atomic<ui64>& lock) noexcept;
// Releases a singleton lock word; fatal when the calling thread does not hold it.
void UnlockRecursive(std::atomic<ui64>& lock) noexcept;

namespace NPrivate {
    template <typename T, ui64 Priority>
    struct TSingletonHolder {
        static inline std::atomic<T*> Ptr{nullptr};
        static inline std::atomic<ui64> Lock{0};
        alignas(T) static inline unsigned char Storage[sizeof(T)];

        static void Destroy(void* ptr) noexcept { static_cast<T*>(ptr)->~T(); }

        static T* Build() {
            LockRecursive(Lock);
            T* ptr = Ptr.load(std::memory_order_acquire);
            if (!ptr) {
                try {
                    ptr = ::new (static_cast<void*>(Storage)) T();
                    try {
                        RegisterAtExit(&Destroy, ptr, Priority);
                    } catch (...) {
                        ptr->~T();
                        throw;
                    }
                } catch (...) {
                    UnlockRecursive(Lock);
                    throw;
                }
                Ptr.exchange(ptr, std::memory_order_acq_rel);
            }
            UnlockRecursive(Lock);
            return ptr;
        }
    };
}  // namespace NPrivate

// The one T of the process, built on first use. After the at-exit registry has
// destroyed it the pointer still reads as set.
template <typename T, ui64 Priority = DefaultSingletonPriority>
T* Singleton() {
    using THolder = NPrivate::TSingletonHolder<T, Priority>;
    T* ptr = THolder::Ptr.load(std::memory_order_acquire);
    return ptr ? ptr : THolder::Build();
}
