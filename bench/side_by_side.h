#pragma once

// Pieces the side-by-side benchmarks share: a sink that both sides of a pair
// write into alike, a stopwatch and a check that ends the run on a mismatch.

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

    inline void Check(bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "mismatch: %s\n", what);
            std::exit(1);
        }
    }
}  // namespace NBench
