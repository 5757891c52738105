/*
 * Byte helpers for the searchers' checks: percent-decoding, bounds-checked big-endian reads that
 * throw, CRC-32 through zlib and CRC-32C through a shared engine, and tests of text shape and
 * splitting.
 */
#include "internal/string_utils/common.h"

#include <zlib.h>

#include "crc32c/crc32c.h"

#include "util/generic/exception.h"
#include "util/string/ascii.h"

namespace NSearchers {
    namespace {
        // Attached to the exception ReadBigEndianAt throws when a read would run past the buffer.
        constexpr TThrowLocation OutOfRangeLocation{"security/wardel/internal/string_utils/common", 23};

        // Digit value in either letter case, or -1 for any other byte; PercentDecode treats a
        // negative value as "not a hex digit".
        int HexValue(char ch) noexcept {
            if (ch >= '0' && ch <= '9') {
                return ch - '0';
            }
            if (ch >= 'a' && ch <= 'f') {
                return ch - 'a' + 10;
            }
            if (ch >= 'A' && ch <= 'F') {
                return ch - 'A' + 10;
            }
            return -1;
        }

        template <typename TValue>
        TValue ReadBigEndianAt(const char* bytes, size_t len, size_t offset) {
            // Testing offset > len first keeps len - offset from wrapping, and the form cannot
            // overflow as offset + width could. With len 10, a ui32 at offset 6 reads bytes 6 to
            // 9, while offset 7 throws.
            if (offset > len || len - offset < sizeof(TValue)) {
                throw OutOfRangeLocation + kexception() << "Buffer position out of range";
            }
            TValue value = 0;
            for (size_t i = 0; i < sizeof(TValue); ++i) {
                // Each step shifts in one more byte, so bytes 01 02 03 04 give 0x01020304; the ui8
                // cast stops a negative char from setting high bits.
                value = static_cast<TValue>(value << 8) | static_cast<ui8>(bytes[offset + i]);
            }
            return value;
        }
    }  // namespace

    TString PercentDecode(TStringBuf text) {
        TString result;
        result.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            // Both digits must lie inside the text, so "%4" at the end or "%zz" is copied
            // literally; "%41" gives the byte 4*16+1 = 65.
            if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
                result.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
                // Skips the two digits just used; the loop's own ++i then passes the last of the
                // three bytes.
                i += 2;
            } else {
                result.push_back(text[i]);
            }
        }
        return result;
    }

    ui64 ReadBigEndian64At(const char* bytes, size_t len, size_t offset) {
        return ReadBigEndianAt<ui64>(bytes, len, offset);
    }

    ui32 ReadBigEndian32At(const char* bytes, size_t len, size_t offset) {
        return ReadBigEndianAt<ui32>(bytes, len, offset);
    }

    ui32 Crc32(TStringBuf bytes) noexcept {
        // zlib crc32 started from 0; the length is narrowed to uInt for the call.
        return static_cast<ui32>(
            crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    }

    ui32 Crc32c(TStringBuf bytes) {
        crcutil_interface::UINT64 crc = 0;
        // The engine updates `crc` in place from 0; only its low 32 bits are returned.
        Crc32cInstance()->Engine()->Compute(bytes.data(), bytes.size(), &crc, nullptr);
        return static_cast<ui32>(crc);
    }

    bool AllSameBytes(TStringBuf text) noexcept {
        if (text.empty()) {
            return false;
        }
        return text.find_first_not_of(text[0]) == TStringBuf::npos;
    }

    bool IsMixedCaseOver(TStringBuf text, TStringBuf extra) noexcept {
        bool lower = false;
        bool upper = false;
        for (char ch : text) {
            if (IsAsciiLower(ch)) {
                lower = true;
            } else if (IsAsciiUpper(ch)) {
                upper = true;
            } else if (!IsAsciiDigit(ch) && extra.find(ch) == TStringBuf::npos) {
                return false;
            }
        }
        return lower && upper;
    }

    bool IsMixedCaseToken(TStringBuf text) noexcept {
        return IsMixedCaseOver(text, "*-_");
    }

    TVector<TString> SplitNonEmpty(TStringBuf text, char delimiter) {
        TVector<TString> parts;
        // SplitNonEmpty filters the output of SplitKeepEmpty, so "a,,b," gives "a" and "b".
        for (TStringBuf part : SplitKeepEmpty(text, delimiter)) {
            if (!part.empty()) {
                parts.emplace_back(part);
            }
        }
        return parts;
    }

    TVector<TStringBuf> SplitKeepEmpty(TStringBuf text, char delimiter) {
        TVector<TStringBuf> parts;
        size_t start = 0;
        for (;;) {
            const size_t pos = text.find(delimiter, start);
            // The part after the last delimiter is always added, even when it is empty: "a," gives
            // "a" and "", and an empty text gives one empty part.
            if (pos == TStringBuf::npos) {
                parts.push_back(text.substr(start));
                return parts;
            }
            parts.push_back(text.substr(start, pos - start));
            start = pos + 1;
        }
    }
}  // namespace NSearchers
