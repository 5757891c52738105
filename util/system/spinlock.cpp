/*
 * Spins with processor pauses, then yields once, then sleeps, so a waiter backs off more the
 * longer a lock word stays taken. AcquireSpinWord tries one compare-and-swap before it builds a
 * TSpinWait. Each retry then reads the word first and swaps only when the word holds `from`. The
 * sleeps draw their jitter from IntHash32 of a counter that every TSpinWait shares.
 */
#include "util/system/spinlock.h"

#include <sched.h>
#include <unistd.h>

namespace {
    // Shared by all spin loops, so that concurrent sleepers draw different jitter.
    std::atomic<ui32> BackoffSeed{0};

    inline void CpuPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}  // namespace

ui32 IntHash32(ui32 h) noexcept {
    h += ~(h << 15);
    h ^= (h >> 10);
    h += (h << 3);
    h ^= (h >> 6);
    h += ~(h << 11);
    h ^= (h >> 16);
    return h;
}

ui64 IntHash64(ui64 key) noexcept {
    key += ~(key << 32);
    key ^= (key >> 22);
    key += ~(key << 13);
    key ^= (key >> 8);
    key += (key << 3);
    key ^= (key >> 15);
    key += ~(key << 27);
    key ^= (key >> 31);
    return key;
}

void TSpinWait::SleepOnce() noexcept {
    const ui32 h = IntHash32(BackoffSeed.fetch_add(1, std::memory_order_relaxed) + 1);
    // With T_ = 500 this is (2000 + 2 * (h % 500)) / 5, so from 400 to 599 µs: four fifths of the
    // bound plus up to two fifths more.
    usleep((4 * T_ + 2 * (h % T_)) / 5);
    // The bound grows by half, 500 → 750 → 1125, and is capped at 20000 µs.
    const ui32 next = (3 * T_) / 2;
    T_ = next >= 20000 ? 20000 : next;
}

void TSpinWait::Sleep() noexcept {
    ++Tries_;
    // Try 2047 yields, every 2048th try sleeps, and all other tries pause, including those between
    // sleeps.
    if (Tries_ == 2047) {
        sched_yield();
    } else if (Tries_ % 2048 == 0) {
        SleepOnce();
    } else {
        CpuPause();
    }
}

void AcquireSpinWord(std::atomic<ui64>& word, ui64 from, ui64 to) noexcept {
    ui64 expected = from;
    if (word.compare_exchange_strong(expected, to, std::memory_order_acquire)) {
        return;
    }
    TSpinWait wait;
    for (;;) {
        wait.Sleep();
        // A plain load first, so the swap is tried only when the word looks free.
        if (word.load(std::memory_order_relaxed) == from) {
            expected = from;
            if (word.compare_exchange_strong(expected, to, std::memory_order_acquire)) {
                return;
            }
        }
    }
}
