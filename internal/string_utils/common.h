#pragma once

// Byte-level helpers shared by the searchers' checks.

#include "util/generic/string.h"
#include "util/generic/vector.h"
#include "util/system/types.h"

namespace NSearchers {
    // "%" and two hexadecimal digits become the byte they spell; every other
    // byte, "+" and a "%" without two hex digits included, is copied as is.
    TString PercentDecode(TStringBuf text);

    // Big-endian values at offset; throw "Buffer position out of range" when
    // offset + width exceeds the length.
    ui64 ReadBigEndian64At(const char* bytes, size_t len, size_t offset);
    ui32 ReadBigEndian32At(const char* bytes, size_t len, size_t offset);

    // The CRC-32 of IEEE 802.3, as zlib's crc32 computes it.
    ui32 Crc32(TStringBuf bytes) noexcept;
    // The CRC-32C (Castagnoli) of the bytes, from a start value of 0.
    ui32 Crc32c(TStringBuf bytes);

    // True when the text is not empty and every byte equals the first.
    bool AllSameBytes(TStringBuf text) noexcept;

    // True when every byte is a digit, a letter or one of `extra`, and both a
    // lower-case and an upper-case letter occur. The empty text gives false.
    bool IsMixedCaseOver(TStringBuf text, TStringBuf extra) noexcept;

    // Every byte a digit, a letter, "*", "-" or "_", with both letter cases.
    bool IsMixedCaseToken(TStringBuf text) noexcept;

    // The parts between occurrences of the delimiter, without empty parts.
    TVector<TString> SplitNonEmpty(TStringBuf text, char delimiter);

    // The parts between occurrences of the delimiter, empty parts kept.
    TVector<TStringBuf> SplitKeepEmpty(TStringBuf text, char delimiter);
}  // namespace NSearchers
