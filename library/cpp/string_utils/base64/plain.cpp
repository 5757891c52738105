// The portable members: the bulk loops move 6 bytes through one 64-bit word.

#include <cstring>

#include "library/cpp/string_utils/base64/codecs.h"
#include "library/cpp/string_utils/base64/tail.h"

using NBase64::DecodeTable;
using NBase64::EncodeAlphabet;

void Base64EncodePlain(const void* src, size_t len, char* out, size_t* outLen) {
    const ui8* in = static_cast<const ui8*>(src);
    *outLen = 0;
    // Each step reads 8 bytes and uses 6.
    while (len >= 8) {
        ui64 word;
        std::memcpy(&word, in, sizeof(word));
        word = __builtin_bswap64(word);
        for (int i = 0; i < 8; ++i) {
            out[i] = EncodeAlphabet[(word >> (58 - 6 * i)) & 63];
        }
        in += 6;
        len -= 6;
        out += 8;
        *outLen += 8;
    }
    NBase64::EncodeTail(in, len, out, outLen);
}

bool Base64DecodePlain(const char* src, size_t len, void* out, size_t* outLen) {
    ui8* dst = static_cast<ui8*>(out);
    *outLen = 0;
    // Each step writes 8 bytes, 6 of them decoded; 13 characters left
    // guarantee room for the 2 spare ones.
    while (len >= 13) {
        ui64 word = 0;
        ui8 any = 0;
        for (int i = 0; i < 8; ++i) {
            const ui8 value = DecodeTable.Values[static_cast<ui8>(src[i])];
            any |= value;
            word = word << 6 | value;
        }
        if (any >= 64) {
            break;  // padding or an invalid character: the group loop decides
        }
        word = __builtin_bswap64(word << 16);
        std::memcpy(dst, &word, sizeof(word));
        src += 8;
        len -= 8;
        dst += 6;
        *outLen += 6;
    }
    return NBase64::DecodeTail(src, len, dst, outLen);
}
