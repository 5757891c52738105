#pragma once

// Whether a server still runs. A reply from a user thread enters it for the
// time it touches the server's loops; the server's destruction stops it and
// waits for those inside, so no reply reaches a freed loop.
//
//   if (life->Enter()) { loop.Post(...); life->Leave(); }   // a replying thread
//   life->Stop();                                           // the server's destructor, first

#include <sched.h>

#include <atomic>

#include "util/generic/refcount.h"
#include "util/system/types.h"

namespace NKiv {
    class TServerLife: public TThrRefBase {
    public:
        // False once the server stops: touch nothing of it then.
        bool Enter() noexcept {
            if (Word_.fetch_add(1, std::memory_order_seq_cst) & Stopped) {
                Leave();
                return false;
            }
            return true;
        }
        void Leave() noexcept { Word_.fetch_sub(1, std::memory_order_seq_cst); }
        // Refuses new entries and waits until every entered thread has left.
        void Stop() noexcept {
            Word_.fetch_or(Stopped, std::memory_order_seq_cst);
            while (Word_.load(std::memory_order_seq_cst) != Stopped) {
                sched_yield();
            }
        }

    private:
        static constexpr ui64 Stopped = ui64(1) << 63;
        std::atomic<ui64> Word_{0};
    };

    // Enters a life for a scope; Entered() says whether it got in.
    class TServerLifeEntry {
    public:
        explicit TServerLifeEntry(TServerLife& life) noexcept : Life_(life), Entered_(life.Enter()) {}
        ~TServerLifeEntry() {
            if (Entered_) {
                Life_.Leave();
            }
        }
        TServerLifeEntry(const TServerLifeEntry&) = delete;
        TServerLifeEntry& operator=(const TServerLifeEntry&) = delete;
        bool Entered() const noexcept { return Entered_; }

    private:
        TServerLife& Life_;
        const bool Entered_;
    };
}  // namespace NKiv
