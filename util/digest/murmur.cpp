/*
 * Computes the 32-bit MurmurHash2 of a byte range: whole 4-byte blocks are mixed into the state
 * first, then up to three tail bytes, then a final avalanche of shifts and multiplies.
 */
#include "util/digest/murmur.h"

#include <cstring>

ui32 MurmurHash2(const char* data, size_t len) noexcept {
    constexpr ui32 M = 0x5bd1e995;
    constexpr int R = 24;

    // Seed 0; only the low 32 bits of the length take part.
    ui32 h = static_cast<ui32>(len);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    for (; len >= 4; len -= 4, p += 4) {
        ui32 k;
        // memcpy reads a block that may be unaligned, taking its bytes in host byte order.
        std::memcpy(&k, p, sizeof(k));
        k *= M;
        k ^= k >> R;
        k *= M;
        h *= M;
        h ^= k;
    }
    switch (len) {
        case 3:
            h ^= static_cast<ui32>(p[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<ui32>(p[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= p[0];
            h *= M;
    }
    // On empty input h starts at 0, and every step below keeps it at 0.
    h ^= h >> 13;
    h *= M;
    h ^= h >> 15;
    return h;
}
