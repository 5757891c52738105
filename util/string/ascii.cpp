/*
 * Builds at compile time the two 256-entry tables that the header's inline class tests and
 * lower-casing read, and implements the case-insensitive word match. ClassesOf works out each
 * byte's class bits from ASCII ranges, and the Make functions fill one entry per byte value;
 * constinit makes both tables ready before any dynamic initialiser runs.
 */
#include "util/string/ascii.h"

#include <strings.h>

namespace {
    constexpr ui8 ClassesOf(unsigned ch) noexcept {
        const bool upper = ch >= 'A' && ch <= 'Z';
        const bool lower = ch >= 'a' && ch <= 'z';
        const bool digit = ch >= '0' && ch <= '9';
        unsigned classes = 0;
        if ((ch >= 0x09 && ch <= 0x0D) || ch == ' ') {
            classes |= AC_SPACE;
        }
        if (upper) {
            classes |= AC_UPPER | AC_ALPHA | AC_ALNUM;
        }
        if (lower) {
            classes |= AC_LOWER | AC_ALPHA | AC_ALNUM;
        }
        if (digit) {
            classes |= AC_DIGIT | AC_ALNUM;
        }
        // 'C' gets AC_UPPER, AC_ALPHA, AC_ALNUM and AC_XDIGIT.
        if (digit || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f')) {
            classes |= AC_XDIGIT;
        }
        // '!' (0x21) is punctuation; space (0x20) and DEL (0x7F) fall outside the range.
        if (ch >= 0x21 && ch <= 0x7E && !upper && !lower && !digit) {
            classes |= AC_PUNCT;
        }
        return static_cast<ui8>(classes);
    }

    constexpr std::array<ui8, 256> MakeClassTable() noexcept {
        std::array<ui8, 256> table{};
        for (unsigned ch = 0; ch < 256; ++ch) {
            table[ch] = ClassesOf(ch);
        }
        return table;
    }

    constexpr std::array<char, 256> MakeLowerTable() noexcept {
        std::array<char, 256> table{};
        for (unsigned ch = 0; ch < 256; ++ch) {
            const unsigned lower = (ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch;
            // Going through unsigned char keeps bytes from 0x80 up at the same value when stored
            // as char.
            table[ch] = static_cast<char>(static_cast<unsigned char>(lower));
        }
        return table;
    }
}  // namespace

constinit const std::array<ui8, 256> AsciiClassTable = MakeClassTable();
constinit const std::array<char, 256> AsciiLowerTable = MakeLowerTable();

bool MatchesAnyWordNoCase(const char* text, size_t len, std::span<const TStringBuf, 7> words) noexcept {
    for (const TStringBuf& word : words) {
        // The length check comes first, so strncasecmp compares exactly len bytes of both; an
        // empty word matches only an empty text.
        if (word.size() == len && ::strncasecmp(word.data(), text, len) == 0) {
            return true;
        }
    }
    return false;
}
