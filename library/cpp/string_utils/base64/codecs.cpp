#include "library/cpp/string_utils/base64/codecs.h"

#include <cpuid.h>

#include "util/system/types.h"

namespace {
    // The register state the operating system saves on a context switch.
    ui64 ReadXcr0() noexcept {
        ui32 eax = 0;
        ui32 edx = 0;
        // Encoded as bytes so that this file needs no -mxsave.
        asm volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(eax), "=d"(edx) : "c"(0));
        return static_cast<ui64>(edx) << 32 | eax;
    }

    constexpr ui32 OsxsaveBit = 1u << 27;
    constexpr ui32 AvxBit = 1u << 28;
    constexpr ui32 Ssse3Bit = 1u << 9;
    constexpr ui32 Avx2Bit = 1u << 5;
    constexpr ui64 SseAndAvxState = 0x6;

    // AVX2 also needs the system to save the 256-bit registers.
    bool HasAvx2(ui32 leaf1Ecx) noexcept {
        if (!(leaf1Ecx & OsxsaveBit) || (ReadXcr0() & SseAndAvxState) != SseAndAvxState || !(leaf1Ecx & AvxBit)) {
            return false;
        }
        ui32 eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
            return false;
        }
        return ebx & Avx2Bit;
    }
}  // namespace

TBase64Codecs SelectBase64Codecs() noexcept {
    ui32 eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return {&Base64EncodePlain, &Base64DecodePlain};
    }
    if (HasAvx2(ecx)) {
        return {&Base64EncodeAvx2, &Base64DecodeAvx2};
    }
    if (ecx & Ssse3Bit) {
        return {&Base64EncodeSsse3, &Base64DecodeSsse3};
    }
    return {&Base64EncodePlain, &Base64DecodePlain};
}

const TBase64Codecs& Base64Codecs() noexcept {
    static const TBase64Codecs codecs = SelectBase64Codecs();
    return codecs;
}
