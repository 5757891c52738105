/*
 * Tests pin the exact regex text that TWhole and TPrefixed build and the results of several string
 * helpers. The expected strings are compared whole, so any change to the boundary byte lists,
 * their order, the escaping or the separator rewrite must be copied here byte for byte. The helper
 * tests cover percent decoding of malformed input, big-endian reads at and past the buffer's end,
 * splitting and simple token classes.
 */
#include "internal/searchers/whole.h"

#include <gtest/gtest.h>

#include "internal/searchers/prefixed.h"
#include "internal/string_utils/common.h"
#include "util/generic/exception.h"

using namespace NSearchers;

TEST(TWholeTest, SeparatorRewrite) {
    EXPECT_EQ(TWhole::RewriteSeparators("3\\:serv\\:[\\w\\-]+\\:[\\w\\-]{48,}"),
              "3(:|%3[Aa])serv(:|%3[Aa])[\\w\\-]+(:|%3[Aa])[\\w\\-]{48,}");
    // Only escaped separators are rewritten, each into itself or its encoded form with either hex
    // case; an unescaped ":" or "." inside a class such as "[:.]" is left as it is.
    EXPECT_EQ(TWhole::RewriteSeparators("a\\|b\\.c[:.]"), "a(\\||%7[Cc])b(\\.|%2[Ee])c[:.]");
}

TEST(TWholeTest, BoundaryPairs) {
    const auto& pairs = TWhole::BoundaryPairs();
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].Prefix, "^");
    EXPECT_EQ(pairs[0].Suffix, TString("(?:[\x20\x0C\x0A\x0D\x09\x0B\x1C\x1D\x1E\x1F\\\\]|$)"));
    // The left set holds "=" but the right set below does not, so a token may follow "=" but may
    // not be followed by one.
    EXPECT_EQ(
        pairs[1].Prefix,
        TString("[!#\\$&\\(\\)\\*%,\\.\\\\:;<=>\\?@\\[\\]\\^\\{\\|\\}~'`\"\x20\x0C\x0A\x0D\x09\x0B\x1C\x1D\x1E\x1F]"));
    EXPECT_EQ(
        pairs[1].Suffix,
        TString(
            "(?:[!#\\$&\\(\\)\\*%,\\.\\\\:;<>\\?@\\[\\]\\^\\{\\|\\}~'`\"\x20\x0C\x0A\x0D\x09\x0B\x1C\x1D\x1E\x1F]|$)"));
    // Pair 2 lists the same bytes in the same order as the pair 1 sets, each as an upper-case
    // percent code; only its suffix also allows the end of input.
    EXPECT_EQ(pairs[2].Prefix,
              "(?:%21|%23|%24|%26|%28|%29|%2A|%25|%2C|%2E|%5C|%3A|%3B|%3C|%3D|%3E|%3F|%40|%5B|%5D|%5E|%7B|%7C|%7D|%7E|"
              "%27|%60|%22|%20|%0C|%0A|%0D|%09|%0B|%1C|%1D|%1E|%1F)");
    EXPECT_EQ(pairs[2].Suffix,
              "(?:%21|%23|%24|%26|%28|%29|%2A|%25|%2C|%2E|%5C|%3A|%3B|%3C|%3E|%3F|%40|%5B|%5D|%5E|%7B|%7C|%7D|%7E|"
              "%27|%60|%22|%20|%0C|%0A|%0D|%09|%0B|%1C|%1D|%1E|%1F|$)");
}

TEST(TPrefixedTest, SeparatorAlternatives) {
    EXPECT_EQ(TPrefixed::Separator(),
              "(?: |\\s*: |\\\\?=|"
              "\\\\*\"\\s*:\\s*\\\\*\"|\\\\*\"\\s*%3[Aa]\\s*\\\\*\"|\\\\*\"(?:\\s|\\\\)*=(?:\\s|\\\\)*\\\\*\"|"
              "\\\\*\"(?:\\s|\\\\)*=>(?:\\s|\\\\)*\\\\*\"|"
              "\\\\*%22\\s*:\\s*\\\\*%22|\\\\*%22\\s*%3[Aa]\\s*\\\\*%22|\\\\*%22(?:\\s|\\\\)*=(?:\\s|\\\\)*\\\\*%22|"
              "\\\\*%22(?:\\s|\\\\)*=>(?:\\s|\\\\)*\\\\*%22|"
              "\\\\*'\\s*:\\s*\\\\*'|\\\\*'\\s*%3[Aa]\\s*\\\\*'|\\\\*'(?:\\s|\\\\)*=(?:\\s|\\\\)*\\\\*'|"
              "\\\\*'(?:\\s|\\\\)*=>(?:\\s|\\\\)*\\\\*')");
}

TEST(PercentDecodeTest, Cases) {
    // Malformed escapes pass through unchanged: a trailing "%", non-hex digits, or a single digit.
    // "+" stays as is, both hex cases decode, and "%00" gives a zero byte, which is why its
    // expected value carries an explicit length.
    const std::pair<TStringBuf, TStringBuf> cases[] = {
        {"plain", "plain"}, {"a%3Ab%3ac", "a:b:c"}, {"%2E%2e", ".."}, {"100%", "100%"},
        {"%zz%4", "%zz%4"}, {"a+b", "a+b"},         {"%41%", "A%"},   {"%00", TStringBuf("\0", 1)},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(PercentDecode(input), expected) << input;
    }
}

TEST(CommonTest, ReadBigEndianOutOfRange) {
    const char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Reading 4 bytes at 4 of an 8-byte buffer ends exactly at its end and succeeds; reading at 5
    // would need byte 8, so it throws.
    EXPECT_EQ(ReadBigEndian32At(bytes, 8, 4), 0x05060708u);
    EXPECT_EQ(ReadBigEndian64At(bytes, 8, 0), 0x0102030405060708ull);
    try {
        ReadBigEndian32At(bytes, 8, 5);
        FAIL();
    } catch (const kexception& e) {
        EXPECT_STREQ(e.what(), "security/wardel/internal/string_utils/common:23: Buffer position out of range");
    }
}

TEST(CommonTest, SplitsAndClasses) {
    EXPECT_EQ(SplitNonEmpty("..a..b.", '.'), (TVector<TString>{"a", "b"}));
    EXPECT_EQ(SplitKeepEmpty("a..b", '.'), (TVector<TStringBuf>{"a", "", "b"}));
    // A mixed-case token needs both cases. "*", "-", "_" and digits may appear in it, but "+" or
    // an empty string make it false; AllSameBytes is likewise false on empty input.
    EXPECT_TRUE(IsMixedCaseToken("aB-_*9"));
    EXPECT_FALSE(IsMixedCaseToken("ab-_9"));
    EXPECT_FALSE(IsMixedCaseToken("aB+"));
    EXPECT_FALSE(IsMixedCaseToken(""));
    EXPECT_TRUE(AllSameBytes("zzz"));
    EXPECT_FALSE(AllSameBytes("zzy"));
    EXPECT_FALSE(AllSameBytes(""));
}
