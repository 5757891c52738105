/*
 * Checks Base64Decode against a table of inputs covering padding, both alphabets, the unchecked
 * single group and early stops in longer inputs. It also checks the length exception and its exact
 * message, the counts Base64DecodeRaw returns into a caller's buffer, and Base64DecodeUnpadded for
 * every remainder of the length.
 */
#include "library/cpp/string_utils/base64/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/generic/exception.h"

namespace {
    // Converts to std::string so that EXPECT_EQ compares and prints the raw bytes, NULs included.
    std::string Str(const TString& s) {
        return std::string(s.data(), s.size());
    }

    // The what() text is expected to hold the location given to ThrowWithLocation, followed by the
    // message.
    const char* const LengthError =
        "library/cpp/string_utils/base64/base64:245: incorrect input length for base64 decode";
}  // namespace

// Inputs of 8 or more characters go through the codec, so "QUJD=UJD" stops at its padding. Inputs
// of exactly 4 characters take the unchecked group, so "*===" yields one zero byte.
TEST(Base64Decode, DecodesTableOfCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"aGVsbG8=", "hello"},
        {"aGVsbG8h", "hello!"},
        {"-_-_", "\xfb\xff\xbf"},
        {"+/+/", "\xfb\xff\xbf"},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QQ,,", "A"},
        {"QUI,", "AB"},
        // A single group is not checked: the '*' and the NUL count as zero bits.
        {"QU*D", std::string("A\x40\x03", 3)},
        {std::string("QU\0D", 4), std::string("A\x40\x03", 3)},
        {"*===", std::string("\0\0\0", 1)},
        // Longer inputs stop at an invalid character.
        {"QUJD*UJD", "ABC"},
        {"QUJDR*ZHSElK", "ABC"},
        {"QUJD=UJD", "ABC"},
        {"QUJDQUJDQUJDQUJD", "ABCABCABCABC"},
        {"QUJDQUJDQUJDQUJD-_-_QUJDQUJDQUJDQUJD+/+/QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD",
         "ABCABCABCABC\xfb\xff\xbf"
         "ABCABCABCABC\xfb\xff\xbf"
         "ABCABCABCABCABCABCABCABC"},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(Str(Base64Decode(text)), bytes) << text;
    }
}

TEST(Base64Decode, RejectsLengthNotMultipleOfFour) {
    // Lengths 1, 2, 3, 5 and 9 all leave a remainder when divided by 4.
    for (const char* text : {"Q", "QU", "QUJ", "QUJDR", "QUJDQUJDQ"}) {
        try {
            Base64Decode(text);
            ADD_FAILURE() << "no exception for " << text;
        } catch (const kexception& e) {
            EXPECT_STREQ(e.what(), LengthError) << text;
        }
    }
}

TEST(Base64DecodeRaw, ReturnsCountWrittenIntoCallerBuffer) {
    // Filled with 'x' so that any byte never written stays visible.
    char out[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    const std::string empty;
    EXPECT_EQ(Base64DecodeRaw(out, empty.data(), empty.data()), 0u);
    const std::string group = "QQ==";
    // The single group always fills its 3 bytes; the count says what is real.
    EXPECT_EQ(Base64DecodeRaw(out, group.data(), group.data() + group.size()), 1u);
    EXPECT_EQ(out[0], 'A');
    // The group writes only out[0] to out[2], so out[3] keeps its 'x'.
    EXPECT_EQ(out[3], 'x');
    const std::string two = "QUJDRA==";
    // Eight characters go to the codec, which writes only the 4 real bytes.
    EXPECT_EQ(Base64DecodeRaw(out, two.data(), two.data() + two.size()), 4u);
    EXPECT_EQ(std::string(out, 4), "ABCD");
    const std::string odd = "QUJDRA=";
    EXPECT_THROW(Base64DecodeRaw(out, odd.data(), odd.data() + odd.size()), kexception);
}

// "Q" decodes to nothing because a remainder of 1 is dropped. The 67-character case is 16 whole
// groups plus a "QUJ" tail, giving 48 + 2 = 50 bytes.
TEST(Base64DecodeUnpadded, DecodesTableOfCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Q", ""},
        {"QQ", "A"},
        {"QUJ", "AB"},
        {"QUJD", "ABC"},
        {"QUJDR", "ABC"},
        {"QUJDRE", "ABCD"},
        {"QUJDREU", "ABCDE"},
        {"aGVsbG8", "hello"},
        {"aGVsbG8=", "hello"},
        {"-_-_-_", "\xfb\xff\xbf\xfb"},
        {"QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJ",
         "ABCABCABCABCABCABCABCABCABCABCABCABCABCABCABCABCAB"},
        // The first part stops at an invalid character; the last group follows what it wrote.
        {"QUJD*UJDQUJ", "ABCAB"},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(Str(Base64DecodeUnpadded(text)), bytes) << text;
    }
}
