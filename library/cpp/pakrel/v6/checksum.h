#pragma once

// The checksums of Pakrel datagrams: the word sum with its fold, the data
// checksum of a whole message (independent of where it is cut into blocks),
// and the incremental form of it.
//
//   ui32 sum = DatagramChecksum(packet->GetChain());

#include <stddef.h>

#include "util/system/types.h"

namespace NPakrel {
    class TBlockChain;

    // The bytes as little-endian 32-bit words (a final partial word padded with
    // zero high bytes) added into 64 bits.
    ui64 WordSum(const void* data, size_t size) noexcept;
    // Folds a 64-bit sum to 32 bits with end-around carries.
    inline ui32 FoldSum(ui64 x) noexcept {
        const ui64 y = (x >> 32) + (x & 0xffffffffu);
        return static_cast<ui32>((y >> 32) + (y & 0xffffffffu));
    }
    inline ui32 RotateLeft(ui32 x, unsigned bits) noexcept {
        bits &= 31;
        return bits ? (x << bits) | (x >> (32 - bits)) : x;
    }

    // The data checksum, one piece at a time.
    struct TDatagramChecksum {
        ui64 Sum = 0;
        int Offset = 0;

        void Add(const void* data, size_t size) noexcept;
        // Adds a piece known only by its folded word sum and length.
        void AddFolded(ui32 folded, size_t size) noexcept;
        ui32 Value() const noexcept { return ~FoldSum(Sum); }
    };

    ui32 DatagramChecksum(const TBlockChain& chain) noexcept;
    ui32 DatagramChecksum(const void* data, size_t size) noexcept;
}  // namespace NPakrel
