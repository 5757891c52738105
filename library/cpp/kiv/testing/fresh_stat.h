#pragma once

// Runs a test's requests against new statistics of one address, whatever
// earlier tests (or earlier runs of the same test) left behind.

#include <thread>
#include <utility>

#include "library/cpp/kiv/stat.h"
#include "util/system/spinlock.h"

namespace NKivTesting {
    // Puts `stat` in the global map for `addr` and runs `body` on a thread of
    // its own. Request looks in the calling thread's cache first, where an
    // earlier run may have left its own object; a new thread starts with an
    // empty cache and finds `stat`.
    template <class TBody>
    void WithFreshServiceStat(TStringBuf addr, NKiv::TServiceStatRef stat, TBody&& body) {
        {
            NKiv::TGlobalServicesStat* global = NKiv::GlobalServicesStat();
            TSpinLockGuard guard(global->Lock);
            global->Map.FindOrInsert(addr) = std::move(stat);
        }
        std::thread thread(std::forward<TBody>(body));
        thread.join();
    }
}  // namespace NKivTesting
