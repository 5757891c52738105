#pragma once

// The two CRC-32C engines; Crc32cInstance chooses one of them. Each returns a
// new engine for the polynomial 0x82f63b78, degree 32, in canonical form, to
// be freed with Delete().

#include "crc32c/crc_interface.h"

// True when cpuid reports SSE4.2, which brings the crc32 instruction.
bool HasSse42() noexcept;

// The engine over the crc32 instruction; call it only when HasSse42().
crcutil_interface::CRC* NewCrc32cSse4();

// The table-driven engine (64-bit words, 4 interleaved); runs anywhere.
crcutil_interface::CRC* NewCrc32cTable();
