#pragma once

// The process-wide CRC-32C (Castagnoli) engine.
//
//   crcutil_interface::UINT64 crc = 0;
//   Crc32cInstance()->Engine()->Compute(data, len, &crc, nullptr);
//   ui32 checksum = static_cast<ui32>(crc);   // 0xE3069283 for "123456789"

#include "crc32c/crc_interface.h"

// Owns the engine: the crc32 instruction where the processor has it, the
// table-driven code elsewhere; both give the same values.
class TCrc32cHolder {
public:
    // Chooses the implementation from cpuid.
    TCrc32cHolder();
    ~TCrc32cHolder();
    TCrc32cHolder(const TCrc32cHolder&) = delete;
    TCrc32cHolder& operator=(const TCrc32cHolder&) = delete;

    // The engine; never null, shared by all threads without locks.
    const crcutil_interface::CRC* Engine() const noexcept { return Engine_; }

private:
    crcutil_interface::CRC* Engine_;
};

// The holder singleton, built on first use and destroyed at exit.
TCrc32cHolder* Crc32cInstance();
