/*
 * Computes the 64-bit CityHash of a byte string by length class. Inputs of up to 16, 17-32 and
 * 33-64 bytes each mix a few overlapping unaligned loads from both ends. Longer inputs keep five
 * words of state, fold in the last 64 bytes first and then every earlier chunk from the front.
 */
#include "util/digest/city.h"

#include <cstring>
#include <utility>

namespace {
    constexpr ui64 K0 = 0xc3a5c85c97cb3127ULL;
    constexpr ui64 K1 = 0xb492b66fbe98f273ULL;
    constexpr ui64 K2 = 0x9ae16a3b2f90404fULL;
    constexpr ui64 K3 = 0xc949d7c7509e6557ULL;

    // Unaligned little-endian loads; the hash is defined on x86-64 byte order.
    ui64 Fetch64(const char* p) noexcept {
        ui64 value;
        std::memcpy(&value, p, sizeof(value));
        return value;
    }

    ui32 Fetch32(const char* p) noexcept {
        ui32 value;
        std::memcpy(&value, p, sizeof(value));
        return value;
    }

    ui64 Rotate(ui64 value, int shift) noexcept {
        // The zero case is split off because shifting a 64-bit value by 64 is undefined.
        return shift == 0 ? value : ((value >> shift) | (value << (64 - shift)));
    }

    // Its one caller passes len from 9 to 16, so the shift is never 0 or 64.
    ui64 RotateByAtLeast1(ui64 value, int shift) noexcept {
        return (value >> shift) | (value << (64 - shift));
    }

    ui64 ShiftMix(ui64 value) noexcept {
        return value ^ (value >> 47);
    }

    // Hash128to64 of the pair (low, high).
    ui64 HashLen16(ui64 low, ui64 high) noexcept {
        constexpr ui64 Mul = 0x9ddfea08eb382d69ULL;
        ui64 a = (low ^ high) * Mul;
        a ^= (a >> 47);
        ui64 b = (high ^ a) * Mul;
        b ^= (b >> 47);
        b *= Mul;
        return b;
    }

    ui64 HashLen0To16(const char* s, size_t len) noexcept {
        // For 9 to 16 bytes this takes the first and last eight bytes, which overlap unless len is
        // 16.
        if (len > 8) {
            const ui64 a = Fetch64(s);
            const ui64 b = Fetch64(s + len - 8);
            return HashLen16(a, RotateByAtLeast1(b + len, static_cast<int>(len))) ^ b;
        }
        // For 4 to 8 bytes this takes the first and last four, which overlap when len is below 8.
        if (len >= 4) {
            const ui64 a = Fetch32(s);
            return HashLen16(len + (a << 3), Fetch32(s + len - 4));
        }
        if (len > 0) {
            // For 1 to 3 bytes this takes the first, middle and last bytes: with len 2 the middle
            // is s[1], the last byte, and with len 1 all three are s[0].
            const ui8 a = static_cast<ui8>(s[0]);
            const ui8 b = static_cast<ui8>(s[len >> 1]);
            const ui8 c = static_cast<ui8>(s[len - 1]);
            const ui32 y = static_cast<ui32>(a) + (static_cast<ui32>(b) << 8);
            const ui32 z = static_cast<ui32>(len) + (static_cast<ui32>(c) << 2);
            return ShiftMix(y * K2 ^ z * K3) * K2;
        }
        return K2;
    }

    // Reads bytes 0-15 and the last 16, which for 17 to 32 bytes cover the whole input,
    // overlapping below 32.
    ui64 HashLen17To32(const char* s, size_t len) noexcept {
        const ui64 a = Fetch64(s) * K1;
        const ui64 b = Fetch64(s + 8);
        const ui64 c = Fetch64(s + len - 8) * K2;
        const ui64 d = Fetch64(s + len - 16) * K0;
        return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ K3, 20) - c + len);
    }

    std::pair<ui64, ui64> WeakHashLen32WithSeeds(ui64 w, ui64 x, ui64 y, ui64 z, ui64 a, ui64 b) noexcept {
        a += w;
        b = Rotate(b + a + z, 21);
        const ui64 c = a;
        a += x;
        a += y;
        b += Rotate(a, 44);
        return {a + z, b + c};
    }

    std::pair<ui64, ui64> WeakHashLen32WithSeeds(const char* s, ui64 a, ui64 b) noexcept {
        return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
    }

    // Two passes each fold four words into a pair. The first reads mainly bytes 0-31 and the
    // second the last 32 bytes; the two overlap for len under 64.
    ui64 HashLen33To64(const char* s, size_t len) noexcept {
        ui64 z = Fetch64(s + 24);
        ui64 a = Fetch64(s) + (len + Fetch64(s + len - 16)) * K0;
        ui64 b = Rotate(a + z, 52);
        ui64 c = Rotate(a, 37);
        a += Fetch64(s + 8);
        c += Rotate(a, 7);
        a += Fetch64(s + 16);
        const ui64 vf = a + z;
        const ui64 vs = b + Rotate(a, 31) + c;
        a = Fetch64(s + 16) + Fetch64(s + len - 32);
        z = Fetch64(s + len - 8);
        b = Rotate(a + z, 52);
        c = Rotate(a, 37);
        a += Fetch64(s + len - 24);
        c += Rotate(a, 7);
        a += Fetch64(s + len - 16);
        const ui64 wf = a + z;
        const ui64 ws = b + Rotate(a, 31) + c;
        const ui64 r = ShiftMix((vf + ws) * K2 + (wf + vs) * K0);
        return ShiftMix(r * K0 + vs) * K2;
    }
}  // namespace

ui64 CityHash64(const char* s, size_t len) noexcept {
    if (len <= 32) {
        return len <= 16 ? HashLen0To16(s, len) : HashLen17To32(s, len);
    }
    if (len <= 64) {
        return HashLen33To64(s, len);
    }

    // Longer inputs hash the last 64 bytes first, then every 64-byte chunk from
    // the front, keeping 56 bytes of state in v, w, x, y and z.
    ui64 x = Fetch64(s);
    ui64 y = Fetch64(s + len - 16) ^ K1;
    ui64 z = Fetch64(s + len - 56) ^ K0;
    std::pair<ui64, ui64> v = WeakHashLen32WithSeeds(s + len - 64, len, y);
    std::pair<ui64, ui64> w = WeakHashLen32WithSeeds(s + len - 32, len * K1, K0);
    z += ShiftMix(v.second) * K1;
    x = Rotate(z + x, 39) * K1;
    y = Rotate(y, 33) * K1;

    // The loop takes every 64-byte chunk before the last, possibly partial, one,
    // which the tail hashing above already covered.
    len = (len - 1) & ~static_cast<size_t>(63);
    // A do-while is enough because len is over 64 here, so the rounded count is at least 64.
    do {
        x = Rotate(x + y + v.first + Fetch64(s + 16), 37) * K1;
        y = Rotate(y + v.second + Fetch64(s + 48), 42) * K1;
        x ^= w.second;
        y ^= v.first;
        z = Rotate(z ^ w.first, 33);
        v = WeakHashLen32WithSeeds(s, v.second * K1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y);
        std::swap(z, x);
        s += 64;
        len -= 64;
    } while (len != 0);
    // The two pair states and the three word states collapse into one value through three
    // HashLen16 calls.
    return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * K1 + z, HashLen16(v.second, w.second) + x);
}
