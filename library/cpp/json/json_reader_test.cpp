/*
 * Tests NJson::ParseJson against fixed cases and against rapidjson's DOM reading the same bytes
 * with encoding validation on. The fixed tests cover the one-value rule, NUL endings, UTF-8 edges,
 * number types, string decoding, repeated keys, what a failure leaves behind, and the nesting
 * limit. A seeded generator then produces tens of thousands of valid and damaged texts. The reader
 * and the DOM must agree on acceptance and, for accepted texts, on the value as Difference reports
 * it.
 */
#include "library/cpp/json/json_reader.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <random>
#include <string>
#include <vector>

#include "library/cpp/json/testing/json_compare.h"

using namespace NJson;
using NJson::NTesting::Difference;
using NJson::NTesting::Payload;

namespace {
    // Passes the byte count, so NUL bytes inside the std::string stay part of the input instead of
    // ending it early.
    bool Parse(const std::string& text, TJsonValue* out) {
        return ParseJson(text.data(), text.size(), out);
    }

    // For cases that only need the verdict; the value read is dropped with the local.
    bool Parse(const std::string& text) {
        TJsonValue out;
        return Parse(text, &out);
    }

    // rapidjson's own DOM with the reader's settings, the recursive way.
    struct TOracle {
        // This stays a plain recursive parse, unlike the reader, so it is only given texts of
        // modest depth; the nesting tests do not consult it.
        explicit TOracle(const std::string& text) {
            rapidjson::MemoryStream input(text.data(), text.size());
            Ok = !Dom.ParseStream<rapidjson::kParseValidateEncodingFlag>(input).HasParseError();
        }

        rapidjson::Document Dom;
        bool Ok;
    };

    // Builds open repeated depth times, then inner, then close repeated depth times; e.g.
    // Nested(2, "[", "]", "1") is "[[1]]". Reserving up front keeps the million-level texts from
    // regrowing.
    std::string Nested(size_t depth, const std::string& open, const std::string& close, const std::string& inner) {
        std::string text;
        text.reserve(depth * (open.size() + close.size()) + inner.size());
        for (size_t i = 0; i < depth; ++i) {
            text += open;
        }
        text += inner;
        for (size_t i = 0; i < depth; ++i) {
            text += close;
        }
        return text;
    }

    // Random JSON texts, valid ones and damaged copies of them.
    class TCorpus {
    public:
        // A fixed seed makes every run produce the same texts, so any failure reproduces.
        explicit TCorpus(ui64 seed) : Random_(seed) {}

        std::string Valid() { return Blank() + Value(0) + Blank(); }

        // Applies one to three random edits to a valid text: cut the rest, drop one byte, or
        // insert or overwrite with a byte chosen to hit a JSON token, a NUL, or a UTF-8 lead or
        // continuation byte. Edits stop once the text is empty, since Below needs a bound of at
        // least one.
        std::string Damaged() {
            std::string text = Valid();
            static const std::string bytes[] = {std::string(1, '\0'), ",", "]", "}", "\"", "\\", "\x80", "\xC3",
                                                "e", ".", "-", " ", "{", "[", ":", "0", "\x01", "u", "\xF4"};
            for (int edits = 1 + Below(3); edits > 0 && !text.empty(); --edits) {
                const size_t at = Below(text.size());
                switch (Below(4)) {
                    case 0:
                        text.resize(at);
                        break;
                    case 1:
                        text.erase(at, 1);
                        break;
                    case 2:
                        text.insert(at, bytes[Below(std::size(bytes))]);
                        break;
                    default:
                        text.replace(at, 1, bytes[Below(std::size(bytes))]);
                        break;
                }
            }
            return text;
        }

    private:
        // Uniform over 0..bound-1. The bound must be at least one, because bound - 1 wraps around
        // when it is zero.
        size_t Below(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(Random_); }

        // Three times in four this gives no blanks; otherwise zero to two of space, tab, newline
        // or carriage return, the only blanks JSON allows.
        std::string Blank() {
            static const char blanks[] = " \t\n\r";
            std::string text;
            for (size_t n = Below(4) ? 0 : Below(3); n > 0; --n) {
                text += blanks[Below(4)];
            }
            return text;
        }

        // Below(8) picks null, a boolean, a number, a string, an array or an object. Past depth 6
        // the bound drops to 6, leaving only scalars, so containers open only at depths 0 to 6.
        // Arrays and objects get zero to four members, with commas only between them.
        std::string Value(int depth) {
            switch (Below(depth > 6 ? 6 : 8)) {
                case 0:
                    return "null";
                case 1:
                    return Below(2) ? "true" : "false";
                case 2:
                case 3:
                    return Number();
                case 4:
                case 5:
                    return String();
                case 6: {
                    std::string text = "[" + Blank();
                    for (size_t n = Below(5); n > 0; --n) {
                        text += Value(depth + 1) + Blank() + (n > 1 ? "," + Blank() : "");
                    }
                    return text + "]";
                }
                default: {
                    std::string text = "{" + Blank();
                    for (size_t n = Below(5); n > 0; --n) {
                        // Few distinct keys, so that some repeat.
                        text += (Below(3) ? String() : "\"k\"") + Blank() + ":" + Blank() + Value(depth + 1) +
                                (n > 1 ? "," + Blank() : "");
                    }
                    return text + "}";
                }
            }
        }

        // Half the time this returns one of the listed edge values around 32-bit and 64-bit
        // limits, double range and exponent forms; otherwise it builds a number. A leading 0 gets
        // no further digits, since JSON forbids leading zeros. Up to 21 more digits push some
        // integers past 64 bits, and the fraction and exponent are each optional.
        std::string Number() {
            static const char* const edges[] = {
                "0", "-0", "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
                "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                "18446744073709551615", "18446744073709551616", "123456789012345678901234567890", "1e308",
                "1.7976931348623157e308", "1e309", "-1e400", "1e-400", "4.9e-324", "2.5E-3", "0.1e+1", "-0.0",
                "3.141592653589793", "1E2", "100000000000000000000000e-5"};
            if (Below(2)) {
                return edges[Below(std::size(edges))];
            }
            std::string text = Below(3) ? "" : "-";
            text += std::to_string(Below(10));
            if (text.back() != '0') {
                for (size_t n = Below(22); n > 0; --n) {
                    text += char('0' + Below(10));
                }
            }
            if (!Below(3)) {
                text += "." + std::to_string(Below(100000));
            }
            if (!Below(4)) {
                text += std::string(Below(2) ? "e" : "E") + (Below(2) ? "-" : "+") + std::to_string(Below(400));
            }
            return text;
        }

        std::string String() {
            static const char* const pieces[] = {
                "a", "key", " ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041", "\\u00e9",
                "\\u0000", "\\u2028", "\\ud83d\\ude00", "\\uD800", "\\uDC00x", "\xC3\xA9", "\xE2\x82\xAC",
                "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xED\xA0\x80", "\xC0\x80", "\x7F", "<&>'"};
            std::string text = "\"";
            for (size_t n = Below(6); n > 0; --n) {
                text += pieces[Below(std::size(pieces))];
            }
            return text + "\"";
        }

        std::mt19937_64 Random_;
    };
}  // namespace

// Each case is checked on the reader twice and once on the rapidjson DOM, so the expected verdicts
// are also rapidjson's own.
TEST(JsonReaderTest, WholeTextMustBeOneValue) {
    const struct {
        std::string Text;
        bool Ok;
    } cases[] = {
        {"", false},
        {" \t\r\n ", false},
        {std::string("\0{}", 3), false},
        {"{}", true},
        {" [1] \r\n\t", true},
        {"\"s\"", true},
        {"-12.5e1", true},
        {"{} {}", false},
        {"1 2", false},
        {"[] x", false},
        {std::string("{\"a\":1}\0garbage}", 16), true},
        {std::string("[1,\0]", 5), false},
        {std::string("\"a\0b\"", 5), false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"[,1]", false},
        {"{\"a\" 1}", false},
        {"{1:2}", false},
        {"'a'", false},
        {"NaN", false},
        {"-Infinity", false},
        {"nul", false},
        {"// c\n{}", false},
        {"[1", false},
        {"1.", false},
        {"1e", false},
        {".5", false},
        {"-", false},
        {"01", false},
        {"1e309", false},
        {"\"\x01\"", false},
        {"\"\xC3\"", false},
        {"\"\xC3\xA9\"", true},
        {"\"\xF0", false},
        {"[\"\xF0\x9F", false},
        {"\"\\ud800\"", false},
        {"\"\\ud83d\\ude00\"", true},
        {"\"\\x41\"", false},
        // UTF-8 at the edges of each lead byte's range, cut sequences, bytes
        // outside strings, and bad bytes after the NUL that ends the text.
        {"\"\xC1\xBF\"", false},
        {"\"\xC2\x80\xDF\xBF\"", true},
        {"\"\xE0\x9F\xBF\"", false},
        {"\"\xE0\xA0\x80\xEF\xBF\xBF\"", true},
        {"\"\xED\x9F\xBF\"", true},
        {"\"\xED\xA0\x80\"", false},
        {"\"\xF0\x8F\xBF\xBF\"", false},
        {"\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"", true},
        {"\"\xF4\x90\x80\x80\"", false},
        {"\"\xF5\x80\x80\x80\"", false},
        {"\"\x80\"", false},
        {"\"\xE1\x80\"", false},
        {"\"\xE1\x80\x80\x80\"", false},
        {"[\xC3\xA9]", false},
        {std::string("[\"\xC3\xA9\"]\0\xFF\xC3", 9), true},
        {std::string("\"\xC3\xA9\0\xFF\"", 6), false},
    };
    // Short texts and long ones are read in different ways: blanks in front
    // make a text long without changing what it says.
    const std::string longPrefix(4000, ' ');
    for (const auto& c : cases) {
        // 4000 blanks push every case past the 2048-byte limit for the copied read, so each case
        // runs on both the copied read and the read in place.
        for (const std::string& prefix : {std::string(), longPrefix}) {
            const std::string text = prefix + c.Text;
            EXPECT_EQ(Parse(text), c.Ok) << text.size() << " bytes: " << testing::PrintToString(c.Text);
        }
        EXPECT_EQ(TOracle(c.Text).Ok, c.Ok) << "rapidjson on " << testing::PrintToString(c.Text);
    }
}

// Also checks the stored payload, not just the type: 2^63-1 stays i64, 2^63 is the first ui64, and
// 1e-400 underflows to the double 0.0.
TEST(JsonReaderTest, IntegersAreSignedBelowTwoToTheSixtyThreeUnsignedUpToTwoToTheSixtyFour) {
    const struct {
        const char* Text;
        EJsonValueType Type;
    } cases[] = {
        {"-1", JSON_INTEGER},
        {"4294967295", JSON_INTEGER},
        {"9223372036854775807", JSON_INTEGER},
        {"-9223372036854775808", JSON_INTEGER},
        {"9223372036854775808", JSON_UINTEGER},
        {"18446744073709551615", JSON_UINTEGER},
        {"18446744073709551616", JSON_DOUBLE},
        {"-9223372036854775809", JSON_DOUBLE},
        {"1.0", JSON_DOUBLE},
        {"1e2", JSON_DOUBLE},
        {"1e-400", JSON_DOUBLE},
    };
    for (const auto& c : cases) {
        TJsonValue value;
        ASSERT_TRUE(Parse(c.Text, &value)) << c.Text;
        EXPECT_EQ(value.GetType(), c.Type) << c.Text;
    }
    TJsonValue value;
    ASSERT_TRUE(Parse("[9223372036854775807, 9223372036854775808, -1, 1e-400]", &value));
    EXPECT_EQ(Payload<i64>(value.GetArray()[0]), 9223372036854775807);
    EXPECT_EQ(Payload<ui64>(value.GetArray()[1]), ui64{1} << 63);
    EXPECT_EQ(Payload<i64>(value.GetArray()[2]), -1);
    EXPECT_EQ(Payload<double>(value.GetArray()[3]), 0.0);
}

TEST(JsonReaderTest, StringsAreDecodedToUtf8) {
    TJsonValue value;
    ASSERT_TRUE(Parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "\u0000x", "raw \u00e9 é"])", &value));
    const TJsonValue::TArray& strings = value.GetArray();
    EXPECT_EQ(strings[0].GetString(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(strings[1].GetString(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(strings[2].GetString(), TStringBuf("\0x", 2));
    EXPECT_EQ(strings[3].GetString(), "raw \xC3\xA9 \xC3\xA9");
}

TEST(JsonReaderTest, RepeatedKeyKeepsTheLastValue) {
    TJsonValue value;
    // Both keys repeat with a different type the second time, so the earlier object under b must
    // be dropped, not merged.
    ASSERT_TRUE(Parse(R"({"a": 1, "b": {"c": [1]}, "a": "second", "b": [true]})", &value));
    EXPECT_EQ(value.Lookup("a").GetString(), "second");
    ASSERT_EQ(value.Lookup("b").GetArray().size(), 1u);
    EXPECT_TRUE(value.Lookup("b").GetArray()[0].GetBoolean());
}

TEST(JsonReaderTest, FailureLeavesWhatWasReadAndNullsTheTargetFirst) {
    TJsonValue value;
    value.GetOrInsert("old") = TJsonValue("stale");
    // The parse fails at the '}' after the trailing comma in b's array. Entries read before it
    // stay, the old key is gone because the target was nulled first, and c is never reached.
    EXPECT_FALSE(Parse(R"({"a": "x", "b": [1, 2, }, "c": 3})", &value));
    EXPECT_EQ(value.Lookup("a").GetString(), "x");
    EXPECT_EQ(value.Lookup("b").GetArray().size(), 2u);
    EXPECT_EQ(value.Lookup("old").GetType(), JSON_UNDEFINED);
    EXPECT_EQ(value.Lookup("c").GetType(), JSON_UNDEFINED);

    // The same value is then reused: an empty text leaves it null, and later successful parses
    // replace whatever it holds.
    EXPECT_FALSE(Parse("", &value));
    EXPECT_EQ(value.GetType(), JSON_NULL);
    ASSERT_TRUE(Parse("[[], {}, [{}]]", &value));
    EXPECT_EQ(value.GetArray().size(), 3u);
    ASSERT_TRUE(Parse("true", &value));
    EXPECT_TRUE(value.GetBoolean());
}

TEST(JsonReaderTest, NestingBeyondTheLimitIsRefused) {
    const struct {
        const char* Name;
        std::string Open, Close, Inner;
    } shapes[] = {
        {"arrays", "[", "]", "1"},
        {"objects", "{\"k\":", "}", "1"},
        {"mixed", "[{\"k\":", "}]", "[]"},
    };
    for (const auto& shape : shapes) {
        // A mixed step opens an array and an object, two levels, and its inner [] adds one more.
        // So fits is (1000-1)/2 = 499 steps, or 999 levels, while 500 steps make 1001. Arrays and
        // objects fit exactly 1000 one-level steps.
        const size_t levelsPerStep = shape.Open == "[{\"k\":" ? 2 : 1;
        const size_t inner = shape.Inner == "[]" ? 1 : 0;
        const size_t fits = (MaxJsonDepth - inner) / levelsPerStep;
        TJsonValue value;
        EXPECT_TRUE(Parse(Nested(fits, shape.Open, shape.Close, shape.Inner), &value)) << shape.Name;
        EXPECT_FALSE(Parse(Nested(fits + 1, shape.Open, shape.Close, shape.Inner))) << shape.Name;
    }
}

TEST(JsonReaderTest, MillionNestedArraysReturnFalseQuickly) {
    // A recursive reader would run out of stack long before the end.
    const std::string open(1000000, '[');
    const std::string closed = open + std::string(1000000, ']');
    // Both texts pass the limit long before their end, and open alone is also unterminated. The
    // last text alternates objects and arrays, two levels per step, for a million levels.
    EXPECT_FALSE(Parse(open));
    EXPECT_FALSE(Parse(closed));
    TJsonValue value;
    EXPECT_FALSE(Parse(Nested(500000, "{\"a\":[", "]}", ""), &value));
}

TEST(JsonReaderTest, AgreesWithRapidjsonDomOnGeneratedTexts) {
    TCorpus corpus(20240528);
    size_t valid = 0;
    for (int i = 0; i < 30000; ++i) {
        const std::string text = i % 2 ? corpus.Damaged() : corpus.Valid();
        const TOracle oracle(text);
        TJsonValue value;
        const bool ok = Parse(text, &value);
        // ASSERT stops at the first disagreement and prints the text, which with the fixed seed is
        // enough to reproduce it.
        ASSERT_EQ(ok, oracle.Ok) << testing::PrintToString(text);
        if (ok) {
            ++valid;
            ASSERT_EQ(Difference(value, oracle.Dom), "") << testing::PrintToString(text);
        }
    }
    // Both outcomes are well represented.
    EXPECT_GT(valid, 10000u);
    EXPECT_LT(valid, 20000u);
}
