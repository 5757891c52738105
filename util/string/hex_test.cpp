/*
 * Tests the hex helpers. HexDigitValue maps each of the 22 hex characters, in either case, to
 * 0–15, and throws on any other byte, giving that byte as a signed value. HexDecode turns each
 * pair of characters into one byte, high nibble first. It rejects an odd length, and a pair with a
 * bad character fails in the digit check.
 */
#include "util/string/hex.h"

#include <gtest/gtest.h>

#include "util/generic/exception.h"

namespace {
    // Runs func and returns the what() text of the kexception it throws, or "no error" when it
    // returns normally; any other exception passes through. The captureless lambdas in the tests
    // convert to this function pointer.
    TString ErrorOf(void (*func)()) {
        try {
            func();
        } catch (const kexception& exc) {
            return exc.what();
        }
        return "no error";
    }
}  // namespace

TEST(HexDigitValue, MapsBothCases) {
    const TString digits = "0123456789abcdefABCDEF";
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < digits.size(); ++i) {
        EXPECT_EQ(HexDigitValue(digits[i]), values[i]) << digits[i];
    }
}

TEST(HexDigitValue, RejectsOtherBytesWithSignedValue) {
    EXPECT_EQ(ErrorOf([] { HexDigitValue('g'); }), "util/string/hex:19: invalid hex character 103");
    // The expected -1 shows that the byte is printed as a signed char, not as 255.
    EXPECT_EQ(ErrorOf([] { HexDigitValue('\xFF'); }), "util/string/hex:19: invalid hex character -1");
    // '/' and ':' sit just below '0' and just above '9', so these cases check both edges of the
    // digit range.
    EXPECT_EQ(ErrorOf([] { HexDigitValue('/'); }), "util/string/hex:19: invalid hex character 47");
    EXPECT_EQ(ErrorOf([] { HexDigitValue(':'); }), "util/string/hex:19: invalid hex character 58");
}

TEST(HexDecode, DecodesPairsHighNibbleFirst) {
    EXPECT_EQ(HexDecode(""), "");
    EXPECT_EQ(HexDecode("4a0F"), TString("\x4A\x0F", 2));
    // The explicit length of 2 keeps the zero byte, which would otherwise end the literal.
    EXPECT_EQ(HexDecode("00ff"), TString("\x00\xFF", 2));
    EXPECT_EQ(HexDecode("68656C6c6f"), "hello");
}

TEST(HexDecode, RejectsOddLengthAndNonHex) {
    EXPECT_EQ(ErrorOf([] { HexDecode("abc"); }), "util/string/hex:35: Odd buffer length passed to HexDecode");
    EXPECT_EQ(ErrorOf([] { HexDecode("a"); }), "util/string/hex:35: Odd buffer length passed to HexDecode");
    // The length is even, so the failure comes from the digit check on 'z' (122).
    EXPECT_EQ(ErrorOf([] { HexDecode("0z"); }), "util/string/hex:19: invalid hex character 122");
}
