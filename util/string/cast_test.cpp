/*
 * Checks the converters of util/string/cast through their exact output: each parse or narrowing
 * call is wrapped by Outcome, which turns a result into decimal text and a thrown exception into
 * its FormatException text, so one table compares successes and full error messages, including
 * exception type, location and escaped input. Further tests cover the exception types, the decimal
 * and hexadecimal formatters with their buffer sizes, the WriteHex32 flags and QuoteEscaped.
 */
#include "util/string/cast.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/generic/cast.h"
#include "util/generic/exception.h"
#include "util/stream/output.h"
#include "util/stream/testing/string_sink.h"

namespace {
    constexpr ui64 Max64 = ~0ULL;

    // The result in decimal, or the failure as FormatException shows it.
    template <typename TFunc>
    TString Outcome(TFunc func) {
        // std::to_string gives the plain decimal of the returned integer; any std::exception is
        // caught, so a failing case shows as text instead of ending the table.
        try {
            return TString(std::to_string(func()).c_str());
        } catch (const std::exception& exc) {
            return FormatException(exc);
        }
    }

    // max defaults to the whole ui64 range.
    TString Unsigned(TStringBuf text, ui64 max = Max64) {
        return Outcome([&] { return ParseUnsigned(text.data(), text.size(), max); });
    }
    TString Signed(TStringBuf text) {
        return Outcome([&] { return ParseSigned(text.data(), text.size()); });
    }
    TString Hex32(TStringBuf text) {
        return Outcome([&] { return ParseHex32(text.data(), text.size()); });
    }
    TString Bool(TStringBuf text) {
        // The bool is widened to int so that to_string yields "0" or "1".
        return Outcome([&] { return static_cast<int>(ParseBool(text.data(), text.size())); });
    }
    TString NarrowToInt(ui64 value) {
        return Outcome([&] { return CheckedNarrowToInt(value); });
    }
    TString NarrowToUi32(ui64 value) {
        return Outcome([&] { return CheckedNarrowToUi32(value); });
    }

    TString Hex32Text(ui32 value, ui32 flags) {
        // TStringSink collects what WriteHex32 writes, read back from its Text member.
        TStringSink sink;
        WriteHex32(sink, THex32{value, flags});
        return sink.Text;
    }
}  // namespace

TEST(Conversion, ParsesAndNarrowsWithExactErrors) {
    using namespace std::string_view_literals;
    // Twenty digits are past the 19-digit fast path of ParseUnsigned, so cases built from it reach
    // the checked loop, which reports the leftmost problem: the 'x' at position 2 in "12x"
    // followed by nines, but overflow at the twentieth nine before a trailing 'x'.
    const TString twentyNines(20, '9');
    // Overflow messages quote only the input; unexpected-symbol messages also name the escaped
    // byte and its offset, which counts a leading sign.
    const TString overflow = "(TFromStringException) util/string/cast:272: Integer overflow in string ";
    // The offending byte is shown C-escaped, e.g. a tab as \t, a NUL as \0 and 0xE9 as \xE9, and
    // so is the quoted input.
    const TString symbol = "(TFromStringException) util/string/cast:270: Unexpected symbol ";
    // Cases worth noting: "-1" and "-" fail as unexpected symbols because ParseUnsigned takes no
    // minus, "-0" parses as 0 for ParseSigned, "0x10" fails at the 'x' since ParseHex32 takes no
    // prefix, and the bool message shows "yes\t" unescaped.
    const struct {
        TString Actual;
        TString Expected;
    } cases[] = {
        {Unsigned(""), "(TFromStringException) util/string/cast:264: Cannot parse empty string as number. "},
        {Unsigned("+"), "(TFromStringException) util/string/cast:266: Cannot parse string \"+\" as number. "},
        {Unsigned("+0"), "0"},
        {Unsigned("-1"), symbol + "\"-\" at pos 0 in string \"-1\". "},
        {Unsigned("-"), symbol + "\"-\" at pos 0 in string \"-\". "},
        {Unsigned("65536", 0xFFFF), overflow + "\"65536\". "},
        {Unsigned("65535", 0xFFFF), "65535"},
        {Unsigned("007"), "7"},
        {Unsigned(" 7"), symbol + "\" \" at pos 0 in string \" 7\". "},
        {Unsigned("7 "), symbol + "\" \" at pos 1 in string \"7 \". "},
        {Unsigned("+1x"), symbol + "\"x\" at pos 2 in string \"+1x\". "},
        {Unsigned("00000000000000000001"), "1"},
        {Unsigned("18446744073709551615"), "18446744073709551615"},
        {Unsigned("18446744073709551616"), overflow + "\"18446744073709551616\". "},
        {Unsigned("4294967296", 0xFFFFFFFF), overflow + "\"4294967296\". "},
        {Unsigned("12x" + twentyNines), symbol + "\"x\" at pos 2 in string \"12x" + twentyNines + "\". "},
        {Unsigned(twentyNines + "x"), overflow + "\"" + twentyNines + "x\". "},
        {Unsigned("1\t2"), symbol + "\"\\t\" at pos 1 in string \"1\\t2\". "},
        {Unsigned("1\0"sv), symbol + "\"\\0\" at pos 1 in string \"1\\0\". "},
        {Unsigned("\xE9"), symbol + "\"\\xE9\" at pos 0 in string \"\\xE9\". "},
        {Signed("-2147483648"), "-2147483648"},
        {Signed("+2147483647"), "2147483647"},
        {Signed("-0"), "0"},
        {Signed("2147483648"), overflow + "\"2147483648\". "},
        {Signed("-2147483649"), overflow + "\"-2147483649\". "},
        {Signed("-"), "(TFromStringException) util/string/cast:268: Cannot parse string \"-\" as number. "},
        {Signed("+"), "(TFromStringException) util/string/cast:266: Cannot parse string \"+\" as number. "},
        {Signed("--1"), symbol + "\"-\" at pos 1 in string \"--1\". "},
        {Hex32("ffffffff"), "4294967295"},
        {Hex32("+Ab"), "171"},
        {Hex32("00000000000000000000ff"), "255"},
        {Hex32("100000000"), overflow + "\"100000000\". "},
        {Hex32("0x10"), symbol + "\"x\" at pos 1 in string \"0x10\". "},
        {Hex32("fg"), symbol + "\"g\" at pos 1 in string \"fg\". "},
        {Hex32("\xFF"), symbol + "\"\\xFF\" at pos 0 in string \"\\xFF\". "},
        {Hex32(""), "(TFromStringException) util/string/cast:264: Cannot parse empty string as number. "},
        {Bool("0"), "0"},
        {Bool("1"), "1"},
        {Bool("TRUE"), "1"},
        {Bool("Yes"), "1"},
        {Bool("On"), "1"},
        {Bool("DA"), "1"},
        {Bool("t"), "1"},
        {Bool("Net"), "0"},
        {Bool("OFF"), "0"},
        {Bool("n"), "0"},
        {Bool(""), "(TFromStringException) util/string/cast:445: Cannot parse bool(). "},
        {Bool("2"), "(TFromStringException) util/string/cast:445: Cannot parse bool(2). "},
        {Bool("yes\t"), "(TFromStringException) util/string/cast:445: Cannot parse bool(yes\t). "},
        {NarrowToInt(2147483647), "2147483647"},
        {NarrowToInt(2147483648ULL),
         "(TBadCastException) util/generic/cast:131: Conversion 'unsigned long{2147483648}' to 'int', positive "
         "value converted to negative"},
        {NarrowToInt(4294967296ULL),
         "(TBadCastException) util/generic/cast:138: Conversion 'unsigned long{4294967296}' to 'int', loss of data"},
        {NarrowToUi32(4294967295ULL), "4294967295"},
        {NarrowToUi32(4294967296ULL),
         "(TBadCastException) util/generic/cast:138: Conversion 'unsigned long{4294967296}' to 'unsigned int', "
         "loss of data"},
    };
    // The index names the failing case in the table.
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].Actual, cases[i].Expected) << "case " << i;
    }
}

TEST(Conversion, ParseErrorsAreFromStringExceptions) {
    // A stray character in a number is reported as a TFromStringException.
    EXPECT_THROW(ParseUnsigned("x", 1, Max64), TFromStringException);
    EXPECT_THROW(ParseBool("x", 1), TBadCastException);
    EXPECT_THROW(ParseHex32("", 0), TBadArgumentException);
    // Max64 is far outside int, so the checked narrowing throws.
    EXPECT_THROW(CheckedNarrowToInt(Max64), TBadCastException);
}

TEST(Conversion, FormatsDecimalAndHexDigits) {
    // Each buffer has the size the header gives as enough: 21 for signed, 20 for unsigned decimal,
    // 16 for hexadecimal; the ui64 maximum fills the last two exactly.
    const auto signedText = [](i64 value) {
        char buf[21];
        return std::string(buf, FormatSignedDecimal(value, buf));
    };
    const auto unsignedText = [](ui64 value) {
        char buf[20];
        return std::string(buf, FormatUnsignedDecimal(value, buf));
    };
    const auto hexText = [](ui64 value) {
        char buf[16];
        return std::string(buf, FormatHex(value, buf));
    };
    const struct {
        std::string Actual;
        std::string Expected;
    } cases[] = {
        {signedText(-1), "-1"},
        {signedText(0), "0"},
        {signedText(INT64_MAX), "9223372036854775807"},
        {signedText(INT64_MIN), "-9223372036854775808"},
        {unsignedText(0), "0"},
        {unsignedText(Max64), "18446744073709551615"},
        {hexText(0), "0"},
        {hexText(0xAbcdef), "ABCDEF"},
        {hexText(Max64), "FFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Actual, c.Expected);
    }
    // A two-character buffer holds 99 but not the three digits of 100, so FormatUnsignedDecimalN
    // throws for 100.
    char small[2];
    EXPECT_THROW(FormatUnsignedDecimalN(100, small, sizeof(small)), kexception);
    EXPECT_EQ(FormatUnsignedDecimalN(99, small, sizeof(small)), 2u);
}

TEST(Conversion, WriteHex32HonoursFlags) {
    // Padding goes between the "0x" prefix and the digits; a value already eight digits long, like
    // 0xDEADBEEF, gets none.
    EXPECT_EQ(Hex32Text(0x1F, HF_ZEROES | HF_ADDX), "0x0000001F");
    EXPECT_EQ(Hex32Text(0x1F, HF_ADDX), "0x1F");
    EXPECT_EQ(Hex32Text(0x1F, HF_ZEROES), "0000001F");
    EXPECT_EQ(Hex32Text(0, 0), "0");
    EXPECT_EQ(Hex32Text(0xDEADBEEF, HF_ZEROES), "DEADBEEF");
}

TEST(Conversion, QuoteEscapedWrapsEscapedText) {
    // The quotes surround the escaped text, so an inner quote and a newline come out as \" and \n.
    EXPECT_EQ(QuoteEscaped(""), "\"\"");
    EXPECT_EQ(QuoteEscaped("a\"b\n"), "\"a\\\"b\\n\"");
}
