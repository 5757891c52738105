/*
 * Seeds and regenerates the state of both Mersenne Twister widths, while GenRand in the header
 * hands out tempered State words one at a time and calls Regenerate once Index reaches N.
 * InitGenRand fills State from one seed, and InitByArray starts from a fixed InitGenRand and folds
 * key words in. Both leave Index at N, so raw seeded words are never returned before a twist. Only
 * the two instantiations at the end get compiled, matching the header's extern templates.
 */
#include "util/random/mersenne.h"

#include <algorithm>

template <typename T>
void TRndGen<T>::InitGenRand(T seed) noexcept {
    State[0] = seed;
    for (int i = 1; i < N; ++i) {
        // Each word comes from the one before it, mixed with its own high bits and multiplied;
        // adding the index keeps equal neighbours from repeating.
        State[i] = TParams::SeedMul * (State[i - 1] ^ (State[i - 1] >> TParams::SeedShift)) + static_cast<T>(i);
    }
    Index = N;
}

template <typename T>
void TRndGen<T>::InitByArray(const T* key, size_t len) noexcept {
    constexpr int shift = TParams::SeedShift;
    InitGenRand(19650218U);
    int i = 1;
    size_t j = 0;
    // The pass runs max(N, len) steps, so a long key is used whole and a short one wraps through
    // j; for a 4-word ui64 key, 312 steps use each word 78 times.
    for (size_t k = std::max<size_t>(N, len); k; --k) {
        State[i] = (State[i] ^ ((State[i - 1] ^ (State[i - 1] >> shift)) * TParams::ArrayMul1)) + key[j] +
                   static_cast<T>(j);
        ++i;
        ++j;
        if (i >= N) {
            // i runs over 1..N-1; on wrap, word 0 takes the last word so the chain through State[i
            // - 1] continues.
            State[0] = State[N - 1];
            i = 1;
        }
        if (j >= len) {
            j = 0;
        }
    }
    for (int k = N - 1; k; --k) {
        State[i] = (State[i] ^ ((State[i - 1] ^ (State[i - 1] >> shift)) * TParams::ArrayMul2)) - static_cast<T>(i);
        ++i;
        if (i >= N) {
            State[0] = State[N - 1];
            i = 1;
        }
    }
    State[0] = TParams::TopBit;  // assures a non-zero state
    Index = N;
}

template <typename T>
void TRndGen<T>::Regenerate() noexcept {
    if (Index == N + 1) {
        InitGenRand(5489U);
    }
    constexpr int m = TParams::M;
    auto twist = [](T upper, T lower, T far) {
        const T y = (upper & TParams::Upper) | (lower & TParams::Lower);
        // A mask, not a branch: the low bit is a coin toss the predictor loses.
        return far ^ (y >> 1) ^ ((T(0) - (y & 1U)) & TParams::Matrix);
    };
    int k = 0;
    // State[k + m] would pass the end, so the twist runs in three ranges: for ui32 (N 624, M 397),
    // k 0..226 reads ahead, 227..622 reads the already twisted State[k - 227], and the last word
    // pairs with the new State[0].
    for (; k < N - m; ++k) {
        State[k] = twist(State[k], State[k + 1], State[k + m]);
    }
    for (; k < N - 1; ++k) {
        State[k] = twist(State[k], State[k + 1], State[k + (m - N)]);
    }
    State[N - 1] = twist(State[N - 1], State[0], State[m - 1]);
    Index = 0;
}

template class TRndGen<ui32>;
template class TRndGen<ui64>;
