/*
 * Checks the ASCII character tables and the predicates built on them: every byte value is compared
 * with the C library's classification, a few table entries are pinned to exact flag sets, and
 * MatchesAnyWordNoCase is tried on matching and near-miss texts.
 */
#include "util/string/ascii.h"

#include <gtest/gtest.h>

#include <cctype>

TEST(AsciiClassTable, AgreesWithTheCLocale) {
    // The test runs in the "C" locale, whose classes are the ASCII ones.
    for (int ch = 0; ch < 256; ++ch) {
        const char c = static_cast<char>(ch);
        // Bytes from 0x80 up must fall in no class and stay unchanged by AsciiToLower, whatever
        // the C functions answer for them.
        const bool ascii = ch < 0x80;
        EXPECT_EQ(IsAsciiSpace(c), ascii && std::isspace(ch) != 0) << ch;
        EXPECT_EQ(IsAsciiUpper(c), ascii && std::isupper(ch) != 0) << ch;
        EXPECT_EQ(IsAsciiLower(c), ascii && std::islower(ch) != 0) << ch;
        EXPECT_EQ(IsAsciiDigit(c), ascii && std::isdigit(ch) != 0) << ch;
        EXPECT_EQ(IsAsciiAlpha(c), ascii && std::isalpha(ch) != 0) << ch;
        EXPECT_EQ(IsAsciiAlnum(c), ascii && std::isalnum(ch) != 0) << ch;
        EXPECT_EQ(IsAsciiHex(c), ascii && std::isxdigit(ch) != 0) << ch;
        EXPECT_EQ(IsAsciiPunct(c), ascii && std::ispunct(ch) != 0) << ch;
        EXPECT_EQ(AsciiToLower(c), ascii ? static_cast<char>(std::tolower(ch)) : c) << ch;
    }
}

TEST(AsciiClassTable, SpotChecks) {
    EXPECT_EQ(AsciiClassTable['\v'], AC_SPACE);
    EXPECT_EQ(AsciiClassTable['B'], AC_UPPER | AC_ALPHA | AC_ALNUM | AC_XDIGIT);
    EXPECT_EQ(AsciiClassTable['z'], AC_LOWER | AC_ALPHA | AC_ALNUM);
    EXPECT_EQ(AsciiClassTable['7'], AC_DIGIT | AC_ALNUM | AC_XDIGIT);
    EXPECT_EQ(AsciiClassTable['~'], AC_PUNCT);
    // A byte past ASCII carries no flags, and the lower-case table maps such a byte, here 0xC9, to
    // itself.
    EXPECT_EQ(AsciiClassTable[0x80], 0);
    EXPECT_EQ(AsciiLowerTable[0xC9], '\xC9');
}

TEST(MatchesAnyWordNoCase, NeedsEqualLengthAndBytesIgnoringCase) {
    static constexpr TStringBuf words[7] = {"true", "t", "yes", "y", "on", "1", "da"};
    const struct {
        TStringBuf Text;
        bool Expected;
    } cases[] = {
        {"TRUE", true}, {"Yes", true},  {"dA", true},
        {"1", true},    {"tru", false}, {"truee", false},
        {"", false},    {"no", false},  {TStringBuf("t\0", 2), false},
    };
    // Only a match of equal length counts: "tru" and "truee" fail, and "t" followed by a NUL byte
    // is two bytes long, so it does not match "t".
    for (const auto& c : cases) {
        EXPECT_EQ(MatchesAnyWordNoCase(c.Text.data(), c.Text.size(), words), c.Expected) << c.Text;
    }
}
