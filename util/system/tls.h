#pragma once

// Per-thread storage: values that each thread owns separately and that die
// with their thread, in the order in which that thread created them.
//
//   struct TCache { ... };
//   TCache* cache = NTls::TValue<TCache>::ForThisThread();  // made on first use
//
// All values hang off one POSIX thread-specific key owned by the master
// singleton; each value is addressed by a key id that is never reused.

#include <atomic>

#include "util/generic/singleton.h"
#include "util/system/types.h"

namespace NTls {
    using TDtor = void (*)(void* value);

    // One per-thread slot. Get and Set act on the calling thread's value.
    class TKey {
    public:
        explicit TKey(TDtor dtor);
        TKey(const TKey&) = delete;
        TKey& operator=(const TKey&) = delete;

        // The calling thread's value; null when never set, or once the
        // process has torn down per-thread storage at exit.
        void* Get() const;
        // Stores the calling thread's value. Once per-thread storage is torn
        // down at exit the value cannot be kept and is destroyed at once.
        void Set(void* value) const;

        ui64 Id() const noexcept { return Id_; }

    private:
        const ui64 Id_;
        const TDtor Dtor_;
    };

    // Whether per-thread storage still works on this process (false after the
    // at-exit registry has torn it down).
    bool StorageAlive() noexcept;

    // A process-wide holder of one T per thread, built on first use and
    // destroyed with its thread. The holder is a singleton registered at exit
    // with `Priority`; its destruction leaves the threads' values to their
    // threads, and from then on no value is handed out.
    template <typename T, ui64 Priority = 2>
    class TValue {
    public:
        // The calling thread's T, made on first use; null once the holder or
        // per-thread storage is gone at exit.
        static T* ForThisThread() {
            if (State_.load(std::memory_order_acquire) == EState::Gone) {
                return nullptr;
            }
            if (Cached_) {
                return Cached_;
            }
            return Singleton<TValue, Priority>()->GetSlow();
        }

        TValue() : Key_(&Destroy) { State_.store(EState::Alive, std::memory_order_release); }
        ~TValue() { State_.store(EState::Gone, std::memory_order_release); }

    private:
        enum class EState { NotBuilt, Alive, Gone };

        T* GetSlow() {
            if (State_.load(std::memory_order_acquire) == EState::Gone || !StorageAlive()) {
                return nullptr;
            }
            T* value = static_cast<T*>(Key_.Get());
            if (!value) {
                value = new T();
                Key_.Set(value);
            }
            Cached_ = value;
            return value;
        }

        // Runs on the thread that owns the value, so its cache can be cleared.
        static void Destroy(void* value) {
            if (Cached_ == value) {
                Cached_ = nullptr;
            }
            delete static_cast<T*>(value);
        }

        static inline thread_local T* Cached_ = nullptr;
        static inline std::atomic<EState> State_{EState::NotBuilt};
        TKey Key_;
    };
}  // namespace NTls
