#pragma once

// Helpers of the benchmarks that time a subject beside its baseline on the
// same input: an output sink, timing of alternating runs, and a check that
// ends the run when the two sides disagree.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "util/stream/output.h"

namespace NBench {
    // Appends to a string reserved up front, so both sides pay the same.
    class TSink: public IOutputStream {
    public:
        std::string Data;

    protected:
        void DoWrite(const void* buf, size_t len) override { Data.append(static_cast<const char*>(buf), len); }
    };

    inline double Seconds(const std::function<void()>& run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    struct TBestTimes {
        double Subject = 1e9;
        double Baseline = 1e9;
    };

    // Runs both `rounds` times, alternating which goes first; the best time of each.
    inline TBestTimes BestOfAlternating(const std::function<void()>& subject, const std::function<void()>& baseline,
                                        int rounds) {
        TBestTimes best;
        for (int round = 0; round < rounds; ++round) {
            if (round % 2) {
                best.Baseline = std::min(best.Baseline, Seconds(baseline));
                best.Subject = std::min(best.Subject, Seconds(subject));
            } else {
                best.Subject = std::min(best.Subject, Seconds(subject));
                best.Baseline = std::min(best.Baseline, Seconds(baseline));
            }
        }
        return best;
    }

    inline void Check(bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "mismatch: %s\n", what);
            std::exit(1);
        }
    }
}  // namespace NBench
