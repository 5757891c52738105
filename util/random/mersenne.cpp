#include "util/random/mersenne.h"

#include <algorithm>

namespace {
    constexpr int M32 = 397;
    constexpr ui32 Matrix32 = 0x9908b0dfU;
    constexpr ui32 Upper32 = 0x80000000U;
    constexpr ui32 Lower32 = 0x7fffffffU;

    constexpr int M64 = 156;
    constexpr ui64 Matrix64 = 0xB5026F5AA96619E9ULL;
    constexpr ui64 Upper64 = 0xFFFFFFFF80000000ULL;
    constexpr ui64 Lower64 = 0x7FFFFFFFULL;
}  // namespace

void TRndGen<ui32>::InitGenRand(ui32 seed) noexcept {
    State[0] = seed;
    for (int i = 1; i < N; ++i) {
        State[i] = 1812433253U * (State[i - 1] ^ (State[i - 1] >> 30)) + static_cast<ui32>(i);
    }
    Index = N;
}

void TRndGen<ui32>::InitByArray(const ui32* key, size_t len) noexcept {
    InitGenRand(19650218U);
    int i = 1;
    size_t j = 0;
    for (size_t k = std::max<size_t>(N, len); k; --k) {
        State[i] = (State[i] ^ ((State[i - 1] ^ (State[i - 1] >> 30)) * 1664525U)) + key[j] + static_cast<ui32>(j);
        ++i;
        ++j;
        if (i >= N) {
            State[0] = State[N - 1];
            i = 1;
        }
        if (j >= len) {
            j = 0;
        }
    }
    for (int k = N - 1; k; --k) {
        State[i] = (State[i] ^ ((State[i - 1] ^ (State[i - 1] >> 30)) * 1566083941U)) - static_cast<ui32>(i);
        ++i;
        if (i >= N) {
            State[0] = State[N - 1];
            i = 1;
        }
    }
    State[0] = 0x80000000U;  // non-zero initial state is assured
    Index = N;
}

void TRndGen<ui32>::Regenerate() noexcept {
    if (Index == N + 1) {
        InitGenRand(5489U);
    }
    auto twist = [](ui32 upper, ui32 lower, ui32 far) {
        const ui32 y = (upper & Upper32) | (lower & Lower32);
        return far ^ (y >> 1) ^ ((y & 1U) ? Matrix32 : 0U);
    };
    int k = 0;
    for (; k < N - M32; ++k) {
        State[k] = twist(State[k], State[k + 1], State[k + M32]);
    }
    for (; k < N - 1; ++k) {
        State[k] = twist(State[k], State[k + 1], State[k + (M32 - N)]);
    }
    State[N - 1] = twist(State[N - 1], State[0], State[M32 - 1]);
    Index = 0;
}


void TRndGen<ui64>::InitGenRand(ui64 seed) noexcept {
    State[0] = seed;
    for (int i = 1; i < N; ++i) {
        State[i] = 6364136223846793005ULL * (State[i - 1] ^ (State[i - 1] >> 62)) + static_cast<ui64>(i);
    }
    Index = N;
}

void TRndGen<ui64>::InitByArray(const ui64* key, size_t len) noexcept {
    InitGenRand(19650218ULL);
    int i = 1;
    size_t j = 0;
    for (size_t k = std::max<size_t>(N, len); k; --k) {
        State[i] = (State[i] ^ ((State[i - 1] ^ (State[i - 1] >> 62)) * 3935559000370003845ULL)) + key[j] + j;
        ++i;
        ++j;
        if (i >= N) {
            State[0] = State[N - 1];
            i = 1;
        }
        if (j >= len) {
            j = 0;
        }
    }
    for (int k = N - 1; k; --k) {
        State[i] = (State[i] ^ ((State[i - 1] ^ (State[i - 1] >> 62)) * 2862933555777941757ULL)) - static_cast<ui64>(i);
        ++i;
        if (i >= N) {
            State[0] = State[N - 1];
            i = 1;
        }
    }
    State[0] = 1ULL << 63;  // non-zero initial state is assured
    Index = N;
}

void TRndGen<ui64>::Regenerate() noexcept {
    if (Index == N + 1) {
        InitGenRand(5489ULL);
    }
    auto twist = [](ui64 upper, ui64 lower, ui64 far) {
        const ui64 x = (upper & Upper64) | (lower & Lower64);
        return far ^ (x >> 1) ^ ((x & 1ULL) ? Matrix64 : 0ULL);
    };
    int k = 0;
    for (; k < N - M64; ++k) {
        State[k] = twist(State[k], State[k + 1], State[k + M64]);
    }
    for (; k < N - 1; ++k) {
        State[k] = twist(State[k], State[k + 1], State[k + (M64 - N)]);
    }
    State[N - 1] = twist(State[N - 1], State[0], State[M64 - 1]);
    Index = 0;
}
