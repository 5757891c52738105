#pragma once

// MurmurHash2: the published 32-bit hash with seed 0, used for the codec ids
// of the coded block stream and for seeding the entropy pool.
//
//   ui32 id = MurmurHash2(name.data(), name.size());

#include <cstddef>

#include "util/system/types.h"

// The 32-bit hash of len bytes at data; the empty input gives 0.
ui32 MurmurHash2(const char* data, size_t len) noexcept;
