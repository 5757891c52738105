/*
 * Checks ParseDuration on each unit, fraction truncation, overflow at every stage, the all-ones
 * value and the exact exception text. Also checks that only the given length is read.
 */
#include "util/datetime/parser.h"

#include <gtest/gtest.h>

#include <string>

// Fractions are truncated, not rounded. "7.9us" scales its one fraction digit 9 by 10^-1 to 0, and
// "1500ns" divides 1500 by 1000 to 1. "1.5w" sums 1000000 and 500000 microseconds before
// multiplying by 604800.
TEST(ParseDurationTest, EveryUnit) {
    const struct {
        const char* Text;
        ui64 Microseconds;
    } cases[] = {
        {"10", 10000000},
        {"0", 0},
        {"1.5", 1500000},
        {"1w", 604800000000},
        {"1.5w", 907200000000},
        {"2d", 172800000000},
        {"2h", 7200000000},
        {"1.5m", 90000000},
        {"3s", 3000000},
        {"250ms", 250000},
        {"1.5ms", 1500},
        {"7us", 7},
        {"7.9us", 7},
        {"1500ns", 1},
        {"999ns", 0},
        {"1.999999ns", 0},
        {"0.1234567s", 123456},            // the seventh fraction digit is ignored
        {"0.12345678901234567890s", 123456},  // however many follow
        {"007s", 7000000},
        {"18446744073709551614us", 18446744073709551614ull},
        {"18446744073709551614999ns", 18446744073709551614ull},  // more than 64 bits until divided
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseDuration(c.Text), c.Microseconds) << c.Text;
    }
}

TEST(ParseDurationTest, MalformedAndOverflowingTextsThrow) {
    // "30600000w" still fits once scaled to 3.06e13, but not after the weekly multiplier. "10sec"
    // and "5mss" leave a rest that names no unit, and ".5" has no integer digits.
    const char* const cases[] = {
        "", ".5", "1.", "5x", "5 s", " 5s", "5s ", "5S", "10sec", "5u", "5mss", "-5", "+5", "1.5.5", "1e3", "s",
        // All ones, the value that means "no deadline".
        "18446744073709551615us", "18446744073709.551615s", "18446744073709551615999ns",
        // 2^64 microseconds and more: in the number, the scaling, the unit, the sum.
        "18446744073709551616us", "100000000000000000000000000000000000000000000000000ns", "18446744073709552s",
        "30600000w", "18446744073709.551616s", "18446744073709551616000ns",
    };
    for (const char* text : cases) {
        try {
            const ui64 value = ParseDuration(text);
            ADD_FAILURE() << "\"" << text << "\" parsed as " << value;
        } catch (const TDateTimeParseException& exc) {
            EXPECT_EQ(std::string(exc.what()),
                      std::string("util/_/datetime/parser.rl6:9785: error in datetime parsing. Input data: ") + text);
        }
    }
}

TEST(ParseDurationTest, TakesTheGivenLengthOnly) {
    const char text[] = "250ms and more";
    EXPECT_EQ(ParseDuration(text, 5), 250000u);
    // 250 minutes: 250 * 60 * 10^6 microseconds.
    EXPECT_EQ(ParseDuration(TStringBuf(text, 4)), 15000000000u);  // "250m"
}
