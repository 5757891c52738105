#pragma once

// TSpinLock: the one spin lock of the system, and TSpinWait, the back-off that
// every spin loop shares.
//
//   TSpinLock lock;
//   TSpinLockGuard guard(lock);

#include <atomic>

#include "util/system/types.h"

// The back-off state of one spin loop: processor pauses for the first 2047
// tries, one yield, then sleeps from 0.5 ms growing by half to 20 ms, each
// varied by up to a fifth so that waiters do not wake in step.
class TSpinWait {
public:
    // Waits once between two tries.
    void Sleep() noexcept;

    // The sleep bound in microseconds for the next sleep.
    ui32 Bound() const noexcept { return T_; }

private:
    void SleepOnce() noexcept;

    ui32 T_ = 500;
    ui32 Tries_ = 0;
};

// Thomas Wang's 32-bit integer hash; varies the sleeps of TSpinWait.
ui32 IntHash32(ui32 value) noexcept;
// Thomas Wang's 64-bit integer hash; identifies threads in singleton lock words.
ui64 IntHash64(ui64 value) noexcept;

// Takes the word from `from` to `to` by compare-and-swap, backing off with
// TSpinWait between tries.
void AcquireSpinWord(std::atomic<ui64>& word, ui64 from, ui64 to) noexcept;

// A 64-bit word: 0 free, 1 held.
class TSpinLock {
public:
    TSpinLock() noexcept = default;
    TSpinLock(const TSpinLock&) = delete;
    TSpinLock& operator=(const TSpinLock&) = delete;

    void Acquire() noexcept { AcquireSpinWord(Word_, 0, 1); }
    bool TryAcquire() noexcept {
        ui64 expected = 0;
        return Word_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    void Release() noexcept { Word_.store(0, std::memory_order_release); }
    bool IsLocked() const noexcept { return Word_.load(std::memory_order_relaxed) != 0; }

private:
    std::atomic<ui64> Word_{0};
};

class TSpinLockGuard {
public:
    explicit TSpinLockGuard(TSpinLock& lock) noexcept : Lock_(lock) { Lock_.Acquire(); }
    ~TSpinLockGuard() { Lock_.Release(); }
    TSpinLockGuard(const TSpinLockGuard&) = delete;
    TSpinLockGuard& operator=(const TSpinLockGuard&) = delete;

private:
    TSpinLock& Lock_;
};
