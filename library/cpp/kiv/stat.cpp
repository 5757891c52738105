/*
 * Keeps per-address request counters and the two process-wide settings that gate requests to a
 * failing service. Each TServiceStat counts requests in flight, consecutive failures and calls
 * turned away. OnBegin is meant to be followed by one of OnSuccess, OnCancel or OnFail, so that
 * InFlight_ returns to zero. Reaching the failure threshold restarts the probe counter, so
 * ProbeDue reports the first probe a full period later. ServiceStatOf looks in a thread-local map
 * first, falls back to the spin-locked global map, and then caches the result locally, so later
 * lookups on that thread take no lock.
 */
#include "library/cpp/kiv/stat.h"

#include "util/generic/singleton.h"
#include "util/system/tls.h"

namespace NKiv {
    namespace {
        std::atomic<ui64> Threshold{0};
        std::atomic<ui64> Period{100};
    }  // namespace

    void TServiceStat::OnBegin() noexcept {
        InFlight_.fetch_add(1, std::memory_order_relaxed);
    }

    void TServiceStat::OnSuccess() noexcept {
        InFlight_.fetch_sub(1, std::memory_order_relaxed);
        Failures_.store(0, std::memory_order_relaxed);
    }

    void TServiceStat::OnCancel() noexcept {
        InFlight_.fetch_sub(1, std::memory_order_relaxed);
    }

    void TServiceStat::OnFail() noexcept {
        InFlight_.fetch_sub(1, std::memory_order_relaxed);
        // fetch_add returns the old value, so the +1 gives the count after this failure. The
        // equality makes the reset happen once per run: with threshold 2, the second failure
        // resets the counter and the third does not.
        if (Failures_.fetch_add(1, std::memory_order_relaxed) + 1 == FailureThreshold()) {
            Probes_.store(0, std::memory_order_relaxed);
        }
    }

    bool TServiceStat::ProbeDue() noexcept {
        // With period 3, the first and second calls see 1 and 2 and return false. The third sees
        // 3, resets the counter to 0 and returns true.
        if (Probes_.fetch_add(1, std::memory_order_relaxed) + 1 != ProbePeriod()) {
            return false;
        }
        Probes_.store(0, std::memory_order_relaxed);
        return true;
    }

    ui64 FailureThreshold() noexcept {
        return Threshold.load(std::memory_order_relaxed);
    }

    void SetFailureThreshold(ui64 failures) noexcept {
        Threshold.store(failures, std::memory_order_relaxed);
    }

    ui64 ProbePeriod() noexcept {
        return Period.load(std::memory_order_relaxed);
    }

    void SetProbePeriod(ui64 calls) noexcept {
        Period.store(calls, std::memory_order_relaxed);
    }

    TServiceStatRef& TServicesStat::FindOrInsert(TStringBuf addr) {
        const auto found = Map_.find(TString(addr));
        if (found != Map_.end()) {
            return found->second;
        }
        return Map_.emplace(TString(addr), TServiceStatRef()).first->second;
    }

    TGlobalServicesStat* GlobalServicesStat() {
        return Singleton<TGlobalServicesStat>();
    }

    TServiceStatRef ServiceStatOf(TStringBuf addr) {
        // Null once per-thread storage is gone at exit: then only the global map serves.
        TServicesStat* local = NTls::TValue<TServicesStat, DefaultSingletonPriority>::ForThisThread();
        if (local) {
            const TServiceStatRef& known = local->FindOrInsert(addr);
            // An empty slot means this thread has not met the address yet; FindOrInsert has just
            // inserted it empty.
            if (known) {
                return known;
            }
        }

        TServiceStatRef stat;
        {
            TGlobalServicesStat* global = GlobalServicesStat();
            TSpinLockGuard guard(global->Lock);
            TServiceStatRef& slot = global->Map.FindOrInsert(addr);
            if (!slot) {
                slot = new TServiceStat();
            }
            stat = slot;
        }
        if (local) {
            // Caches the shared object so the next call on this thread returns at the local check.
            local->FindOrInsert(addr) = stat;
        }
        return stat;
    }
}  // namespace NKiv
