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

#include "util/system/types.h"

// The next output of the calling thread's MT19937-64 generator.
ui64 NextRandom64();
// The next output of the calling thread's MT19937 generator.
ui32 NextRandom32();
