#pragma once

// TRndGen: the Mersenne Twister generators MT19937 (32-bit outputs) and
// MT19937-64 (64-bit outputs), as their authors published them.
//
//   TRndGen<ui64> gen;          // unseeded: the first output seeds it with 5489
//   ui64 value = gen.GenRand();
//   gen.InitByArray(key, 128);

#include <cstddef>

#include "util/system/types.h"

template <typename T>
class TRndGen;

// MT19937: 624 words of state.
template <>
class TRndGen<ui32> {
public:
    static constexpr int N = 624;

    TRndGen() noexcept = default;
    explicit TRndGen(ui32 seed) noexcept { InitGenRand(seed); }

    void InitGenRand(ui32 seed) noexcept;
    // init_by_array: starts from InitGenRand(19650218) and mixes the key in.
    void InitByArray(const ui32* key, size_t len) noexcept;
    ui32 GenRand() noexcept {
        if (Index >= N) {
            Regenerate();
        }
        ui32 y = State[Index++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680U;
        y ^= (y << 15) & 0xefc60000U;
        y ^= y >> 18;
        return y;
    }

    ui32 State[N];
    // Words of State already used; N means the next output regenerates the
    // state, N + 1 that it was never seeded.
    i32 Index = N + 1;

private:
    // Seeds an unseeded state with 5489, then twists the whole state.
    void Regenerate() noexcept;
};

// MT19937-64: 312 words of state.
template <>
class TRndGen<ui64> {
public:
    static constexpr int N = 312;

    TRndGen() noexcept = default;
    explicit TRndGen(ui64 seed) noexcept { InitGenRand(seed); }

    void InitGenRand(ui64 seed) noexcept;
    // init_by_array64: starts from InitGenRand(19650218) and mixes the key in.
    void InitByArray(const ui64* key, size_t len) noexcept;
    ui64 GenRand() noexcept {
        if (Index >= N) {
            Regenerate();
        }
        ui64 x = State[Index++];
        x ^= (x >> 29) & 0x5555555555555555ULL;
        x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
        x ^= (x << 37) & 0xFFF7EEE000000000ULL;
        x ^= x >> 43;
        return x;
    }

    ui64 State[N];
    i32 Index = N + 1;

private:
    // Seeds an unseeded state with 5489, then twists the whole state.
    void Regenerate() noexcept;
};
