#pragma once

// Per-address request statistics: requests in flight and consecutive
// failures, which let Request stop sending to a failing service.
//
//   TServiceStatRef stat = ServiceStatOf(message.Addr);
//   stat->OnBegin(); ... stat->OnSuccess();
//
// The gate is off while the failure threshold is 0, which is how the process
// starts; then no statistics object is ever made.

#include <atomic>

#include "util/generic/hash.h"
#include "util/generic/ptr.h"
#include "util/generic/refcount.h"
#include "util/generic/string.h"
#include "util/system/spinlock.h"
#include "util/system/types.h"

namespace NKiv {
    // The counters of one request address, shared by the statistics maps and
    // the guards of the handles in flight.
    class TServiceStat: public TThrRefBase {
    public:
        // A request to the address starts.
        virtual void OnBegin() noexcept;
        // A request ended with an answer: the run of failures is over.
        virtual void OnSuccess() noexcept;
        // A request was cancelled: it counts neither way.
        virtual void OnCancel() noexcept;
        // A request failed. When the failures reach the threshold exactly the
        // probe counter starts again from 0.
        virtual void OnFail() noexcept;

        ui64 InFlight() const noexcept { return InFlight_.load(std::memory_order_relaxed); }
        ui64 ConsecutiveFailures() const noexcept { return Failures_.load(std::memory_order_relaxed); }

        // Counts one call turned away while nothing is in flight; true on
        // every probe-period-th call, when a probe is due.
        bool ProbeDue() noexcept;

    private:
        std::atomic<ui64> InFlight_{0};
        std::atomic<ui64> Failures_{0};
        std::atomic<ui64> Probes_{0};
    };

    using TServiceStatRef = TIntrusivePtr<TServiceStat>;

    // Consecutive failures from which Request answers "service status: failed"
    // at once; 0 (the start value) switches the gate off.
    ui64 FailureThreshold() noexcept;
    void SetFailureThreshold(ui64 failures) noexcept;
    // While the gate is shut, one call in this many sends a probe (100 at start).
    ui64 ProbePeriod() noexcept;
    void SetProbePeriod(ui64 calls) noexcept;

    // A map from the whole request address to its statistics. Entries are
    // never removed while the process runs.
    class TServicesStat {
    public:
        // The slot of the address, inserted empty when absent.
        TServiceStatRef& FindOrInsert(TStringBuf addr);
        // Drops every entry.
        void Clear() noexcept { Map_.clear(); }
        size_t Size() const noexcept { return Map_.size(); }

    private:
        THashMap<TString, TServiceStatRef> Map_;
    };

    // The process-wide map and the spin lock that guards it.
    struct TGlobalServicesStat {
        TGlobalServicesStat() = default;
        ~TGlobalServicesStat() { Map.Clear(); }

        TSpinLock Lock;
        TServicesStat Map;
    };

    TGlobalServicesStat* GlobalServicesStat();

    // The statistics of the address: the calling thread's map first, then the
    // global one, where a missing entry is made. Two threads asking for the
    // same address get the same object.
    TServiceStatRef ServiceStatOf(TStringBuf addr);
}  // namespace NKiv
