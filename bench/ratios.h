#pragma once

// Runs the registered benchmarks as BENCHMARK_MAIN does, then prints the
// ratio of each named pair's real time per iteration, with its target, so a
// case is read against its baseline from the same run.
//
//   int main(int argc, char** argv) {
//       return NBenchRatios::RunAndPrint(argc, argv, {{"switch / bare", "Switch", "Bare", "at most 2"}});
//   }

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace NBenchRatios {
    struct TRatio {
        const char* Label;
        const char* Numerator;  // benchmark names as --benchmark_list_tests prints them
        const char* Denominator;
        const char* Target;  // free text; empty when the ratio is for information
    };

    // Shows every run as the console does and keeps its seconds per iteration.
    class TRecordingReporter: public benchmark::ConsoleReporter {
    public:
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& run : runs) {
                if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                    Seconds[run.benchmark_name()] =
                        run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
                }
            }
        }

        std::map<std::string, double> Seconds;
    };

    inline int RunAndPrint(int argc, char** argv, std::initializer_list<TRatio> ratios) {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            return 1;
        }
        TRecordingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        std::printf("\n%-52s %10s  %s\n", "ratio", "value", "target");
        for (const TRatio& ratio : ratios) {
            const auto num = reporter.Seconds.find(ratio.Numerator);
            const auto den = reporter.Seconds.find(ratio.Denominator);
            if (num == reporter.Seconds.end() || den == reporter.Seconds.end() || den->second <= 0) {
                continue;  // filtered out or failed
            }
            std::printf("%-52s %10.2f  %s\n", ratio.Label, num->second / den->second, ratio.Target);
        }
        return 0;
    }
}  // namespace NBenchRatios
