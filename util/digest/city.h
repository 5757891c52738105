#pragma once

// CityHash64 of CityHash release 1.0: the hash of every string key in the
// system's hash maps and sets. Release 1.1 gives different values, so the
// two must never be mixed.
//
//   ui64 hash = CityHash64(key.data(), key.size());

#include <cstddef>

#include "util/system/types.h"

// The 64-bit hash of len bytes at data; the empty input gives 0x9ae16a3b2f90404f.
ui64 CityHash64(const char* data, size_t len) noexcept;
