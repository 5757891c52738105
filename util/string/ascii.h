#pragma once

// ASCII character classes, lower-casing and case-insensitive word tables.
// Bytes from 0x80 up belong to no class and are never changed by lower-casing.
//
//   if (IsAsciiSpace(ch)) ...
//   bool on = MatchesAnyWordNoCase(text.data(), text.size(), OnWords);

#include <array>
#include <cstddef>
#include <span>

#include "util/generic/strbuf.h"
#include "util/system/types.h"

// One bit per class in AsciiClassTable.
enum EAsciiClass : ui8 {
    AC_SPACE = 1 << 0,   // TAB, LF, VT, FF, CR and space
    AC_UPPER = 1 << 1,   // 'A' to 'Z'
    AC_LOWER = 1 << 2,   // 'a' to 'z'
    AC_DIGIT = 1 << 3,   // '0' to '9'
    AC_ALPHA = 1 << 4,   // upper- and lower-case letters
    AC_ALNUM = 1 << 5,   // letters and digits
    AC_XDIGIT = 1 << 6,  // '0' to '9', 'A' to 'F', 'a' to 'f'
    AC_PUNCT = 1 << 7,   // printable characters that are neither letters, digits nor space
};

// The class bits of every byte value. Both tables are constant-initialised, so
// static initialisers of other files may use them.
extern const std::array<ui8, 256> AsciiClassTable;
// Identity except 'A' to 'Z', which map to 'a' to 'z'.
extern const std::array<char, 256> AsciiLowerTable;

inline bool IsAsciiClass(char ch, ui8 classes) noexcept {
    return (AsciiClassTable[static_cast<unsigned char>(ch)] & classes) != 0;
}
inline bool IsAsciiSpace(char ch) noexcept {
    return IsAsciiClass(ch, AC_SPACE);
}
inline bool IsAsciiUpper(char ch) noexcept {
    return IsAsciiClass(ch, AC_UPPER);
}
inline bool IsAsciiLower(char ch) noexcept {
    return IsAsciiClass(ch, AC_LOWER);
}
inline bool IsAsciiDigit(char ch) noexcept {
    return IsAsciiClass(ch, AC_DIGIT);
}
inline bool IsAsciiAlpha(char ch) noexcept {
    return IsAsciiClass(ch, AC_ALPHA);
}
inline bool IsAsciiAlnum(char ch) noexcept {
    return IsAsciiClass(ch, AC_ALNUM);
}
inline bool IsAsciiHex(char ch) noexcept {
    return IsAsciiClass(ch, AC_XDIGIT);
}
inline bool IsAsciiPunct(char ch) noexcept {
    return IsAsciiClass(ch, AC_PUNCT);
}
inline char AsciiToLower(char ch) noexcept {
    return AsciiLowerTable[static_cast<unsigned char>(ch)];
}

// True when some word has the text's length and equals it ignoring ASCII case;
// the words are tried in table order.
bool MatchesAnyWordNoCase(const char* text, size_t len, std::span<const TStringBuf, 7> words) noexcept;
