#pragma once

// Helpers of the benchmarks that time a subject beside its baseline on the
// same input: an output sink, timing of alternating or rotating runs, and a
// check that ends the run when the two sides disagree.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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

    // The processor time of this thread, which a run does not spend while
    // it waits for the processor on a busy machine.
    inline double ThreadSeconds(const std::function<void()>& run) {
        timespec start{};
        timespec end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        run();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
    }

    // Runs each of `runs` `rounds` times, each round starting one later in
    // the list, with `prepare` untimed before every run; the best processor
    // time of each.
    inline std::vector<double> BestOfRotating(const std::vector<std::function<void()>>& runs, int rounds,
                                              const std::function<void()>& prepare) {
        std::vector<double> best(runs.size(), 1e9);
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < runs.size(); ++i) {
                const size_t which = (i + static_cast<size_t>(round)) % runs.size();
                prepare();
                best[which] = std::min(best[which], ThreadSeconds(runs[which]));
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
