// The 128-bit members. This file alone is built with -mssse3; it is reached
// only through SelectBase64Codecs on processors that have SSSE3, or directly.

#include <immintrin.h>

#include "library/cpp/string_utils/base64/codecs.h"
#include "library/cpp/string_utils/base64/tail.h"

namespace {
    // Bytes in [lo, hi] as all-ones lanes.
    __m128i InRange(__m128i chars, char lo, char hi) {
        const __m128i shifted = _mm_sub_epi8(chars, _mm_set1_epi8(lo));
        return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(static_cast<char>(hi - lo))), shifted);
    }

    // Maps 16 characters to their 6-bit values; *valid gets all-ones lanes
    // for the letters of either alphabet.
    __m128i Translate(__m128i chars, __m128i* valid) {
        const __m128i upper = InRange(chars, 'A', 'Z');
        const __m128i lower = InRange(chars, 'a', 'z');
        const __m128i digit = InRange(chars, '0', '9');
        const __m128i v62 =
            _mm_or_si128(_mm_cmpeq_epi8(chars, _mm_set1_epi8('+')), _mm_cmpeq_epi8(chars, _mm_set1_epi8('-')));
        const __m128i v63 =
            _mm_or_si128(_mm_cmpeq_epi8(chars, _mm_set1_epi8('/')), _mm_cmpeq_epi8(chars, _mm_set1_epi8('_')));
        *valid = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(v62, v63)));
        __m128i values = _mm_and_si128(upper, _mm_sub_epi8(chars, _mm_set1_epi8('A')));
        values = _mm_or_si128(values, _mm_and_si128(lower, _mm_sub_epi8(chars, _mm_set1_epi8('a' - 26))));
        values = _mm_or_si128(values, _mm_and_si128(digit, _mm_add_epi8(chars, _mm_set1_epi8(52 - '0'))));
        values = _mm_or_si128(values, _mm_and_si128(v62, _mm_set1_epi8(62)));
        return _mm_or_si128(values, _mm_and_si128(v63, _mm_set1_epi8(63)));
    }

    // Packs each 4 values into 3 bytes, most significant bits first; the 12
    // bytes come first, the last 4 lanes are zero.
    __m128i Pack(__m128i values) {
        // Pairs of values to 12-bit words, then pairs of words to 24-bit lanes.
        const __m128i words = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i lanes = _mm_madd_epi16(words, _mm_set1_epi32(0x00011000));
        return _mm_shuffle_epi8(lanes, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    }

    // Spreads 12 bytes into 16 lanes of 6-bit values.
    __m128i Unpack(__m128i bytes) {
        // Each 32-bit lane gets the bytes b, a, c, b of its group a, b, c.
        const __m128i in = _mm_shuffle_epi8(bytes, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
        const __m128i first =
            _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
        const __m128i second =
            _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
        return _mm_or_si128(first, second);
    }

    // Maps 6-bit values to the standard alphabet by adding a per-range offset.
    __m128i Alphabet(__m128i values) {
        // Range index: 0 for A-Z, 1 for a-z, 2-11 for digits, 12 for '+', 13 for '/'.
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        range = _mm_sub_epi8(range, _mm_cmpgt_epi8(values, _mm_set1_epi8(25)));
        const __m128i offsets = _mm_setr_epi8('A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                              '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0);
        return _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
    }
}  // namespace

void Base64EncodeSsse3(const void* src, size_t len, char* out, size_t* outLen) {
    const ui8* in = static_cast<const ui8*>(src);
    *outLen = 0;
    // Each step reads 16 bytes and uses 12.
    while (len >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Alphabet(Unpack(bytes)));
        in += 12;
        len -= 12;
        out += 16;
        *outLen += 16;
    }
    NBase64::EncodeTail(in, len, out, outLen);
}

bool Base64DecodeSsse3(const char* src, size_t len, void* out, size_t* outLen) {
    ui8* dst = static_cast<ui8*>(out);
    *outLen = 0;
    // Each step writes 16 bytes, 12 of them decoded; 24 characters left
    // guarantee room for the 4 spare ones.
    while (len >= 24) {
        __m128i valid;
        const __m128i values = Translate(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), &valid);
        if (_mm_movemask_epi8(valid) != 0xFFFF) {
            break;  // padding or an invalid character: the group loop decides
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), Pack(values));
        src += 16;
        len -= 16;
        dst += 12;
        *outLen += 12;
    }
    return NBase64::DecodeTail(src, len, dst, outLen);
}
