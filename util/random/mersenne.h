#pragma once

// TRndGen: the Mersenne Twister generators MT19937 (32-bit outputs) and
// MT19937-64 (64-bit outputs), as their authors published them.
//
//   TRndGen<ui64> gen;          // unseeded: the first output seeds it with 5489
//   ui64 value = gen.GenRand();
//   gen.InitByArray(key, 128);

#include <cstddef>

#include "util/system/types.h"

namespace NPrivate {
    // The published parameters of the two generators.
    template <typename T>
    struct TMersenneParams;

    template <>
    struct TMersenneParams<ui32> {
        static constexpr int N = 624;
        static constexpr int M = 397;
        static constexpr ui32 Matrix = 0x9908b0dfU;
        static constexpr ui32 Upper = 0x80000000U;
        static constexpr ui32 Lower = 0x7fffffffU;
        static constexpr int SeedShift = 30;
        static constexpr ui32 SeedMul = 1812433253U;
        static constexpr ui32 ArrayMul1 = 1664525U;
        static constexpr ui32 ArrayMul2 = 1566083941U;
        static constexpr ui32 TopBit = 0x80000000U;

        static ui32 Temper(ui32 y) noexcept {
            y ^= y >> 11;
            y ^= (y << 7) & 0x9d2c5680U;
            y ^= (y << 15) & 0xefc60000U;
            return y ^ (y >> 18);
        }
    };

    template <>
    struct TMersenneParams<ui64> {
        static constexpr int N = 312;
        static constexpr int M = 156;
        static constexpr ui64 Matrix = 0xB5026F5AA96619E9ULL;
        static constexpr ui64 Upper = 0xFFFFFFFF80000000ULL;
        static constexpr ui64 Lower = 0x7FFFFFFFULL;
        static constexpr int SeedShift = 62;
        static constexpr ui64 SeedMul = 6364136223846793005ULL;
        static constexpr ui64 ArrayMul1 = 3935559000370003845ULL;
        static constexpr ui64 ArrayMul2 = 2862933555777941757ULL;
        static constexpr ui64 TopBit = 1ULL << 63;

        static ui64 Temper(ui64 x) noexcept {
            x ^= (x >> 29) & 0x5555555555555555ULL;
            x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
            x ^= (x << 37) & 0xFFF7EEE000000000ULL;
            return x ^ (x >> 43);
        }
    };
}  // namespace NPrivate

// T is ui32 (MT19937, 624 words of state) or ui64 (MT19937-64, 312 words).
template <typename T>
class TRndGen {
    using TParams = NPrivate::TMersenneParams<T>;

public:
    static constexpr int N = TParams::N;

    TRndGen() noexcept = default;
    explicit TRndGen(T seed) noexcept { InitGenRand(seed); }

    // init_genrand / init_genrand64.
    void InitGenRand(T seed) noexcept;
    // init_by_array / init_by_array64: starts from InitGenRand(19650218) and
    // mixes the key in.
    void InitByArray(const T* key, size_t len) noexcept;

    T GenRand() noexcept {
        if (Index >= N) [[unlikely]] {
            Regenerate();
        }
        return TParams::Temper(State[Index++]);
    }

    T State[N];
    // Words of State already used; N means the next output regenerates the
    // state, N + 1 that it was never seeded.
    i32 Index = N + 1;

private:
    // Seeds an unseeded state with 5489, then twists the whole state.
    void Regenerate() noexcept;
};

extern template class TRndGen<ui32>;
extern template class TRndGen<ui64>;
