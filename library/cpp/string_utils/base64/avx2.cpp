// The 256-bit members. This file alone is built with -mavx2; it is reached
// only through SelectBase64Codecs on processors that have AVX2, or directly.
// The byte shuffles work within each 128-bit half, 12 bytes per half.

#include <immintrin.h>

#include "library/cpp/string_utils/base64/codecs.h"
#include "library/cpp/string_utils/base64/tail.h"

namespace {
    // Bytes in [lo, hi] as all-ones lanes.
    __m256i InRange(__m256i chars, char lo, char hi) {
        const __m256i shifted = _mm256_sub_epi8(chars, _mm256_set1_epi8(lo));
        return _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, _mm256_set1_epi8(static_cast<char>(hi - lo))), shifted);
    }

    // Maps 32 characters to their 6-bit values; *valid gets all-ones lanes
    // for the letters of either alphabet.
    __m256i Translate(__m256i chars, __m256i* valid) {
        const __m256i upper = InRange(chars, 'A', 'Z');
        const __m256i lower = InRange(chars, 'a', 'z');
        const __m256i digit = InRange(chars, '0', '9');
        const __m256i v62 = _mm256_or_si256(_mm256_cmpeq_epi8(chars, _mm256_set1_epi8('+')),
                                            _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('-')));
        const __m256i v63 = _mm256_or_si256(_mm256_cmpeq_epi8(chars, _mm256_set1_epi8('/')),
                                            _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('_')));
        *valid = _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(v62, v63)));
        __m256i values = _mm256_and_si256(upper, _mm256_sub_epi8(chars, _mm256_set1_epi8('A')));
        values = _mm256_or_si256(values, _mm256_and_si256(lower, _mm256_sub_epi8(chars, _mm256_set1_epi8('a' - 26))));
        values = _mm256_or_si256(values, _mm256_and_si256(digit, _mm256_add_epi8(chars, _mm256_set1_epi8(52 - '0'))));
        values = _mm256_or_si256(values, _mm256_and_si256(v62, _mm256_set1_epi8(62)));
        return _mm256_or_si256(values, _mm256_and_si256(v63, _mm256_set1_epi8(63)));
    }

    // Packs each 4 values into 3 bytes, most significant bits first; the 24
    // bytes come first.
    __m256i Pack(__m256i values) {
        // Pairs of values to 12-bit words, then pairs of words to 24-bit lanes.
        const __m256i words = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i lanes = _mm256_madd_epi16(words, _mm256_set1_epi32(0x00011000));
        const __m256i halves =
            _mm256_shuffle_epi8(lanes, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0,
                                                        6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
        // Joins the 12 bytes of each half.
        return _mm256_permutevar8x32_epi32(halves, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    }

    // Spreads 12 bytes of each half into its 16 lanes of 6-bit values.
    __m256i Unpack(__m256i bytes) {
        // Each 32-bit lane gets the bytes b, a, c, b of its group a, b, c.
        const __m256i in =
            _mm256_shuffle_epi8(bytes, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1,
                                                        4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
        const __m256i first =
            _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
        const __m256i second =
            _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
        return _mm256_or_si256(first, second);
    }

    // Maps 6-bit values to the standard alphabet by adding a per-range offset.
    __m256i Alphabet(__m256i values) {
        // Range index: 0 for A-Z, 1 for a-z, 2-11 for digits, 12 for '+', 13 for '/'.
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
        const __m128i offsets = _mm_setr_epi8('A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                              '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0);
        return _mm256_add_epi8(values, _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(offsets), range));
    }
}  // namespace

void Base64EncodeAvx2(const void* src, size_t len, char* out, size_t* outLen) {
    const ui8* in = static_cast<const ui8*>(src);
    *outLen = 0;
    // Each step reads bytes 0-15 and 12-27 into the two halves and uses 24.
    while (len >= 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
        const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), Alphabet(Unpack(bytes)));
        in += 24;
        len -= 24;
        out += 32;
        *outLen += 32;
    }
    NBase64::EncodeTail(in, len, out, outLen);
}

bool Base64DecodeAvx2(const char* src, size_t len, void* out, size_t* outLen) {
    ui8* dst = static_cast<ui8*>(out);
    *outLen = 0;
    // Each step writes 32 bytes, 24 of them decoded; 45 characters left
    // guarantee room for the 8 spare ones.
    while (len >= 45) {
        __m256i valid;
        const __m256i values = Translate(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), &valid);
        if (_mm256_movemask_epi8(valid) != -1) {
            break;  // padding or an invalid character: the group loop decides
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), Pack(values));
        src += 32;
        len -= 32;
        dst += 24;
        *outLen += 24;
    }
    return NBase64::DecodeTail(src, len, dst, outLen);
}
