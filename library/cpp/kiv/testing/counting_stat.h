#pragma once

// Service statistics that also count how each request was settled, for
// tests that check every request is settled exactly once.

#include <atomic>

#include "library/cpp/kiv/stat.h"

namespace NKivTesting {
    class TCountingStat: public NKiv::TServiceStat {
    public:
        void OnSuccess() noexcept override {
            ++Successes;
            TServiceStat::OnSuccess();
        }
        void OnCancel() noexcept override {
            ++Cancels;
            TServiceStat::OnCancel();
        }
        void OnFail() noexcept override {
            ++Failures;
            TServiceStat::OnFail();
        }

        std::atomic<int> Successes{0};
        std::atomic<int> Cancels{0};
        std::atomic<int> Failures{0};
    };
}  // namespace NKivTesting
