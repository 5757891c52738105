#pragma once

// The scalar loops every codec member finishes with, after its bulk loop has
// handled what it could, and the tables they share. Kept out of line and free
// of inline code so that the vector members' compiler flags never reach code
// that runs on any processor.

#include <cstddef>

#include "util/system/types.h"

namespace NBase64 {
    // Decode table values besides the 6-bit letters.
    inline constexpr ui8 PadChar = 254;  // '=' and ','
    inline constexpr ui8 BadChar = 255;  // any byte outside both alphabets

    struct TDecodeTable {
        ui8 Values[256];
    };

    // 0-63 for the letters of both alphabets, PadChar, or BadChar.
    extern const TDecodeTable DecodeTable;

    // The standard alphabet, indexed by 6-bit value.
    extern const char EncodeAlphabet[65];

    // Decodes the rest of an input 4 characters at a time, adding the bytes
    // written to *outLen. Returns the decoder's flag.
    bool DecodeTail(const char* src, size_t len, ui8* out, size_t* outLen) noexcept;

    // Encodes the rest of an input 3 bytes at a time, adding the characters
    // written to *outLen.
    void EncodeTail(const ui8* src, size_t len, char* out, size_t* outLen) noexcept;
}  // namespace NBase64
