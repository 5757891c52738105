#pragma once

// The base64 codec members and the one pair this processor uses.
//
//   size_t len = 0;
//   Base64Codecs().Decode(text, textLen, bytes, &len);
//
// Three members (AVX2, SSSE3, portable) implement the same codec pair and give
// identical results; they differ only in how much one step of the bulk loop
// handles. Every decoder accepts the standard ("+/") and the URL-safe ("-_")
// alphabet, even mixed in one input; every encoder writes the standard one.

#include <cstddef>

// Writes the base64 text of len bytes to out, 4 characters per started group
// of 3 bytes with "=" padding, and stores the character count in *outLen.
// Writes no terminator.
using TBase64Encoder = void (*)(const void* src, size_t len, char* out, size_t* outLen);

// Decodes len characters into out, which must hold len * 3 / 4 bytes, and
// stores the count of bytes written in *outLen, also on failure. Returns true
// when the input ended correctly (every group valid, or valid up to a padding
// character, after which nothing is looked at), false when decoding stopped
// at an invalid character.
using TBase64Decoder = bool (*)(const char* src, size_t len, void* out, size_t* outLen);

struct TBase64Codecs {
    TBase64Encoder Encode;
    TBase64Decoder Decode;
};

// 256-bit vector members; call them only where the processor has AVX2.
void Base64EncodeAvx2(const void* src, size_t len, char* out, size_t* outLen);
bool Base64DecodeAvx2(const char* src, size_t len, void* out, size_t* outLen);

// 128-bit vector members; call them only where the processor has SSSE3.
void Base64EncodeSsse3(const void* src, size_t len, char* out, size_t* outLen);
bool Base64DecodeSsse3(const char* src, size_t len, void* out, size_t* outLen);

// Portable members working on 64-bit words.
void Base64EncodePlain(const void* src, size_t len, char* out, size_t* outLen);
bool Base64DecodePlain(const char* src, size_t len, void* out, size_t* outLen);

// The fastest pair this processor (and its operating system) supports: AVX2,
// else SSSE3, else the portable one. Reads cpuid and xgetbv on every call.
TBase64Codecs SelectBase64Codecs() noexcept;

// The pair of SelectBase64Codecs, chosen on the first call (safe under
// concurrent first calls) and returned unchanged afterwards.
const TBase64Codecs& Base64Codecs() noexcept;
