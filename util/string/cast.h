#pragma once

// Conversions between integers and text.
//
//   char buf[20];
//   size_t len = FormatUnsignedDecimal(42, buf);              // "42", no NUL
//   ui16 port = ParseUnsigned(text.data(), text.size(), 0xFFFF);
//
// The parsers skip no white space and accept leading zeros. Every parse failure
// throws a TFromStringException whose message quotes the input with C escapes.

#include <cstddef>

#include "util/generic/string.h"
#include "util/system/types.h"

class IOutputStream;

// Decimal digits of value into buf (20 characters always suffice); returns their count.
size_t FormatUnsignedDecimal(ui64 value, char* buf) noexcept;
// The same into a buffer of len characters; throws when the digits do not fit.
size_t FormatUnsignedDecimalN(ui64 value, char* buf, size_t len);
// '-' and the magnitude for negative values; buf must hold 21 characters.
size_t FormatSignedDecimal(i64 value, char* buf) noexcept;
// Upper-case hexadecimal digits of value into buf (16 characters suffice), without
// prefix or padding; "0" for zero. Returns their count.
size_t FormatHex(ui64 value, char* buf) noexcept;

// Flags of WriteHex32.
enum EHexFlags : ui32 {
    HF_ZEROES = 1 << 0,  // pad with '0' to 8 digits
    HF_ADDX = 1 << 1,    // write "0x" first
};

// A 32-bit value to write in hexadecimal with EHexFlags.
struct THex32 {
    ui32 Value;
    ui32 Flags;
};

// Writes the upper-case hexadecimal digits of hex.Value, shaped by its flags.
void WriteHex32(IOutputStream& out, const THex32& hex);

// What went wrong in a parse; the values are the codes of ThrowParseError.
enum class EParseError {
    Empty = 1,             // no characters at all
    LonePlus = 2,          // "+" alone
    LoneMinus = 3,         // "-" alone
    UnexpectedSymbol = 4,  // a character that cannot stand at its position
    Overflow = 5,          // the value exceeds the target's range
};

// Throws the TFromStringException of code for the whole input (text, len); pos is
// the offending byte's offset in it, sign included, and matters only for
// UnexpectedSymbol.
[[noreturn]] void ThrowParseError(EParseError code, const char* text, size_t len, size_t pos);

// An optional '+' and one or more decimal digits, at most max.
ui64 ParseUnsigned(const char* text, size_t len, ui64 max);
// An optional '+' or '-' and one or more decimal digits, within the range of i32.
i32 ParseSigned(const char* text, size_t len);
// An optional '+' and one or more hexadecimal digits of either case, at most 0xFFFFFFFF.
ui32 ParseHex32(const char* text, size_t len);
// "0" and "1", or, ignoring ASCII case, one of "true", "t", "yes", "y", "on", "da"
// and "false", "f", "no", "n", "off", "net". Anything else throws.
bool ParseBool(const char* text, size_t len);

// The text in double quotes, C-escaped inside.
TString QuoteEscaped(const TString& text);
