#pragma once

// A small deterministic generator for the generated texts: the same seed
// gives the same bytes on every machine and every run.

#include "util/system/types.h"

namespace NSearchersTesting {
    // xorshift64.
    class TRandom {
    public:
        explicit TRandom(ui64 seed) : State_(seed * 0x9E3779B97F4A7C15ull + 1) {}

        ui64 Next() {
            State_ ^= State_ << 13;
            State_ ^= State_ >> 7;
            State_ ^= State_ << 17;
            return State_;
        }

        size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

    private:
        ui64 State_;
    };
}  // namespace NSearchersTesting
