#pragma once

// Hexadecimal digits and text: two characters per byte, the first giving the
// high four bits.
//
//   HexDecode("4a0f")   // the two bytes 0x4A 0x0F

#include "util/generic/string.h"

// The value 0 to 15 of '0'-'9', 'A'-'F' or 'a'-'f'; any other character throws
// a kexception "invalid hex character N", N being the byte as a signed 8-bit number.
int HexDigitValue(char ch);

// The bytes that text spells, half its length. Throws a kexception for a text of
// odd length or a character that is not a hexadecimal digit.
TString HexDecode(TStringBuf text);
