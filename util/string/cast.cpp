/*
 * Converts between integers and text: decimal and hexadecimal formatting into caller buffers, and
 * strict parsers for unsigned, signed 32-bit, 32-bit hexadecimal and boolean text. Each number
 * parser first strips an optional sign with SkipSign, then tries a fast unchecked read and, only
 * if that fails, a checked digit loop that finds the exact failing byte. Every number parse
 * failure goes through ThrowParseError, which throws a TFromStringException quoting the whole
 * input with C escapes.
 */
#include "util/string/cast.h"

#include <cstring>

#include "util/generic/exception.h"
#include "util/stream/output.h"
#include "util/string/ascii.h"
#include "util/string/escape.h"

namespace {
    constexpr TThrowLocation NotEnoughRoomLocation{"util/string/cast", 467};
    constexpr TThrowLocation BadBoolLocation{"util/string/cast", 445};
    constexpr TStringBuf CastFile = "util/string/cast";

    // Digits go to the end of the scratch space first, then move to the front.
    size_t FormatDigits(ui64 value, char* buf, size_t len, bool& fits) noexcept {
        // The count is checked before each digit, so a len of zero fails even for value 0, while
        // with len 20 the check never fires because 2^64 - 1 has 20 digits. Example: 100 with len
        // 2 writes "00", then finds a third digit due and reports no fit; buf is written only on
        // success.
        char scratch[20];
        char* pos = scratch + sizeof(scratch);
        size_t count = 0;
        do {
            if (count == len) {
                fits = false;
                return 0;
            }
            *--pos = static_cast<char>('0' + value % 10);
            value /= 10;
            ++count;
        } while (value);
        std::memcpy(buf, pos, count);
        fits = true;
        return count;
    }

    bool IsDecimal(char ch) noexcept {
        return ch >= '0' && ch <= '9';
    }

    unsigned HexValue(char ch) noexcept {
        // Valid only for a byte already known to be a hexadecimal digit; setting bit 0x20 folds
        // 'A'-'F' into 'a'-'f', so 'B' gives 'b' - 'a' + 10 = 11.
        const unsigned byte = static_cast<unsigned char>(ch);
        if (byte <= '9') {
            return byte - '0';
        }
        return (byte | 0x20) - 'a' + 10;
    }

    // Where the digits of a parsed text begin, after its sign.
    struct TDigits {
        size_t Begin;
        bool Negative;
    };

    // A lone sign throws its own error here, so the digit loops always see at least one character.
    // When minusAllowed is false a leading '-' is left in place, and the digit loop then reports
    // it as an unexpected symbol at position 0.
    TDigits SkipSign(const char* text, size_t len, bool minusAllowed) {
        if (len == 0) {
            ThrowParseError(EParseError::Empty, text, len, 0);
        }
        if (text[0] == '+') {
            if (len == 1) {
                ThrowParseError(EParseError::LonePlus, text, len, 0);
            }
            return {1, false};
        }
        if (minusAllowed && text[0] == '-') {
            if (len == 1) {
                ThrowParseError(EParseError::LoneMinus, text, len, 0);
            }
            return {1, true};
        }
        return {0, false};
    }

    // Decimal digits from begin, at most max. Up to 19 digits cannot overflow 64
    // bits, so such texts are first read two characters per step without range
    // tests; the checked loop runs only for long, invalid or out-of-range texts and
    // reports the leftmost problem.
    ui64 ParseDecimalDigits(const char* text, size_t len, size_t begin, ui64 max) {
        // Nineteen nines are below 2^64, so this path cannot wrap; it returns only when every
        // character was a digit and the value is within max, and otherwise falls through to the
        // checked loop without throwing.
        if (len - begin <= 19) {
            ui64 value = 0;
            size_t i = begin;
            // Two digits per step, e.g. "65" adds 60 + 5 to value * 100; the single-digit loop
            // below takes an odd last digit or stops at a non-digit.
            for (; i + 1 < len && IsDecimal(text[i]) && IsDecimal(text[i + 1]); i += 2) {
                value = value * 100 + 10 * static_cast<ui64>(text[i] - '0') + static_cast<ui64>(text[i + 1] - '0');
            }
            for (; i < len && IsDecimal(text[i]); ++i) {
                value = value * 10 + static_cast<ui64>(text[i] - '0');
            }
            if (i == len && value <= max) {
                return value;
            }
        }
        ui64 value = 0;
        for (size_t i = begin; i < len; ++i) {
            if (!IsDecimal(text[i])) {
                ThrowParseError(EParseError::UnexpectedSymbol, text, len, i);
            }
            const ui64 digit = static_cast<ui64>(text[i] - '0');
            // The first test keeps value * 10 from wrapping. Example with max 65535 and "65536":
            // at the last digit value is 6553, not above 6553, but 65530 exceeds 65535 - 6 =
            // 65529, so Overflow is reported at that digit.
            if (value > max / 10 || value * 10 > max - digit) {
                ThrowParseError(EParseError::Overflow, text, len, i);
            }
            value = value * 10 + digit;
        }
        return value;
    }
}  // namespace

size_t FormatUnsignedDecimalN(ui64 value, char* buf, size_t len) {
    bool fits = false;
    const size_t count = FormatDigits(value, buf, len, fits);
    if (!fits) {
        throw NotEnoughRoomLocation + kexception() << "not enough room in buffer";
    }
    return count;
}

size_t FormatUnsignedDecimal(ui64 value, char* buf) noexcept {
    bool fits = false;
    // The fits flag can be ignored: twenty characters hold any ui64.
    return FormatDigits(value, buf, 20, fits);
}

size_t FormatSignedDecimal(i64 value, char* buf) noexcept {
    if (value < 0) {
        *buf = '-';
        // The magnitude of the most negative value is 2^63, which fits in ui64.
        return 1 + FormatUnsignedDecimal(0 - static_cast<ui64>(value), buf + 1);
    }
    return FormatUnsignedDecimal(static_cast<ui64>(value), buf);
}

size_t FormatHex(ui64 value, char* buf) noexcept {
    constexpr char Digits[] = "0123456789ABCDEF";
    char scratch[16];
    char* pos = scratch + sizeof(scratch);
    do {
        *--pos = Digits[value & 0xF];
        value >>= 4;
    } while (value);
    const size_t count = static_cast<size_t>(scratch + sizeof(scratch) - pos);
    std::memcpy(buf, pos, count);
    return count;
}

void WriteHex32(IOutputStream& out, const THex32& hex) {
    if (hex.Flags & HF_ADDX) {
        out.Write("0x", 2);
    }
    char digits[16];
    const size_t count = FormatHex(hex.Value, digits);
    // hex.Value has 32 bits, so count is at most 8, and the padding is the first 8 - count zeros
    // of the literal, e.g. six for 0x1F.
    if ((hex.Flags & HF_ZEROES) && count < 8) {
        out.Write("00000000", 8 - count);
    }
    out.Write(digits, count);
}

void ThrowParseError(EParseError code, const char* text, size_t len, size_t pos) {
    const TString input(text, len);
    // Overflow, and any code outside the listed ones, reaches the final throw after the switch.
    switch (code) {
        case EParseError::Empty:
            throw TThrowLocation{CastFile, 264} + TFromStringException() << "Cannot parse empty string as number. ";
        case EParseError::LonePlus:
            throw TThrowLocation{CastFile, 266} + TFromStringException() << "Cannot parse string \"+\" as number. ";
        case EParseError::LoneMinus:
            throw TThrowLocation{CastFile, 268} + TFromStringException() << "Cannot parse string \"-\" as number. ";
        case EParseError::UnexpectedSymbol:
            // Only this message uses pos: the single byte there is escaped on its own, then the
            // whole input is quoted.
            throw TThrowLocation{CastFile, 270} + TFromStringException()
                << "Unexpected symbol \"" << CEscaped(TString(text + pos, 1)) << "\" at pos " << static_cast<i64>(pos)
                << " in string " << QuoteEscaped(input) << ". ";
        case EParseError::Overflow:
            break;
    }
    throw TThrowLocation{CastFile, 272} + TFromStringException()
        << "Integer overflow in string " << QuoteEscaped(input) << ". ";
}

ui64 ParseUnsigned(const char* text, size_t len, ui64 max) {
    const TDigits digits = SkipSign(text, len, false);
    return ParseDecimalDigits(text, len, digits.Begin, max);
}

i32 ParseSigned(const char* text, size_t len) {
    const TDigits digits = SkipSign(text, len, true);
    // A negative text may reach 2^31, the magnitude of the smallest i32.
    const ui64 max = digits.Negative ? 2147483648ULL : 2147483647ULL;
    const ui64 magnitude = ParseDecimalDigits(text, len, digits.Begin, max);
    // For the magnitude 2^31 the unsigned negation leaves 0x80000000 in the low 32 bits, which the
    // conversion to i32 turns into -2147483648; "-0" gives 0.
    return digits.Negative ? static_cast<i32>(0 - magnitude) : static_cast<i32>(magnitude);
}

ui32 ParseHex32(const char* text, size_t len) {
    const size_t begin = SkipSign(text, len, false).Begin;
    // Fifteen hexadecimal digits fill at most 60 bits, so the unchecked reading
    // cannot wrap; the value is accumulated in 64 bits so that a ninth significant
    // digit shows as overflow.
    if (len - begin <= 15) {
        ui64 value = 0;
        size_t i = begin;
        // Pairs add 16 * high + low to value * 256, so "Ab" gives 10 * 16 + 11 = 171.
        for (; i + 1 < len && IsAsciiHex(text[i]) && IsAsciiHex(text[i + 1]); i += 2) {
            value = value * 256 + 16 * HexValue(text[i]) + HexValue(text[i + 1]);
        }
        for (; i < len && IsAsciiHex(text[i]); ++i) {
            value = value * 16 + HexValue(text[i]);
        }
        if (i == len && value <= 0xFFFFFFFFULL) {
            return static_cast<ui32>(value);
        }
    }
    ui64 value = 0;
    for (size_t i = begin; i < len; ++i) {
        if (!IsAsciiHex(text[i])) {
            ThrowParseError(EParseError::UnexpectedSymbol, text, len, i);
        }
        const ui64 digit = HexValue(text[i]);
        // A value above 0x0FFFFFFF would lose bits on the next shift. Example "100000000": the
        // fast path sees 0x100000000 and gives up; here the ninth digit meets 0x10000000 and
        // throws Overflow at pos 8. Leading zeros keep value at 0, so long zero-padded texts still
        // parse.
        if (value > 0x0FFFFFFFULL || value * 16 > 0xFFFFFFFFULL - digit) {
            ThrowParseError(EParseError::Overflow, text, len, i);
        }
        value = value * 16 + digit;
    }
    return static_cast<ui32>(value);
}

bool ParseBool(const char* text, size_t len) {
    static constexpr TStringBuf TrueWords[7] = {"true", "t", "yes", "y", "on", "1", "da"};
    static constexpr TStringBuf FalseWords[7] = {"false", "f", "no", "n", "off", "0", "net"};
    // '0' and '1' are answered before the word lists, which also hold them.
    if (len == 1) {
        if (text[0] == '0') {
            return false;
        }
        if (text[0] == '1') {
            return true;
        }
    }
    // A word must match in length as well as in bytes up to ASCII case, so "yes\t" matches nothing
    // and reaches the throw.
    if (MatchesAnyWordNoCase(text, len, TrueWords)) {
        return true;
    }
    if (MatchesAnyWordNoCase(text, len, FalseWords)) {
        return false;
    }
    // Unlike the number parsers, this message carries the raw text without escapes.
    throw BadBoolLocation + TFromStringException() << "Cannot parse bool(" << TStringBuf(text, len) << "). ";
}

TString QuoteEscaped(const TString& text) {
    TString quoted("\"", 1);
    AppendCEscaped(text.data(), text.size(), quoted);
    quoted.push_back('"');
    return quoted;
}
