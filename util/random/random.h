#pragma once

// Random numbers for identifiers, ports and keys: each thread has its own
// MT19937 and MT19937-64 generators, made and seeded on the thread's first
// use. After fork the child re-seeds the generators of the forking thread, so
// parent and child do not repeat each other.
//
//   ui64 id = NextRandom64();
//   ui16 port = 5000 + (NextRandom32() & 0xFFFF) % 1000;
//
// Not for cryptographic keys.

#include "util/random/mersenne.h"
#include "util/system/types.h"

namespace NPrivate {
    // The calling thread's generators once looked up; null before the first
    // use and after the thread's values are gone.
    extern constinit thread_local TRndGen<ui32>* ThreadGen32;
    extern constinit thread_local TRndGen<ui64>* ThreadGen64;

    // Makes, seeds and caches the calling thread's generator.
    TRndGen<ui32>& ThreadGen32Slow();
    TRndGen<ui64>& ThreadGen64Slow();
}  // namespace NPrivate

// The next output of the calling thread's MT19937-64 generator.
inline ui64 NextRandom64() {
    TRndGen<ui64>* gen = NPrivate::ThreadGen64;
    if (!gen) [[unlikely]] {
        gen = &NPrivate::ThreadGen64Slow();
    }
    return gen->GenRand();
}

// The next output of the calling thread's MT19937 generator.
inline ui32 NextRandom32() {
    TRndGen<ui32>* gen = NPrivate::ThreadGen32;
    if (!gen) [[unlikely]] {
        gen = &NPrivate::ThreadGen32Slow();
    }
    return gen->GenRand();
}
