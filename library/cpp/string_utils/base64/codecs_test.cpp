/*
 * Runs the same parameterized tests against each codec member and skips any member this processor
 * lacks. Decode and Encode call a member with buffers of exactly the contract's size and check the
 * count it stores. The tests cover a table of decode cases, mixed alphabets, an invalid character
 * or padding at every position, encoding, and round trips of every length compared across all
 * supported members. Two further tests check that Base64Codecs returns the selected pair.
 */
#include "library/cpp/string_utils/base64/codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/system/types.h"

namespace {
    // Supported is read once, when the list is built, and decides in SetUp whether the member's
    // tests run.
    struct TMember {
        const char* Name;
        TBase64Encoder Encode;
        TBase64Decoder Decode;
        bool Supported;
    };

    std::vector<TMember> Members() {
        // Fills the processor data that __builtin_cpu_supports reads.
        __builtin_cpu_init();
        return {
            {"Avx2", &Base64EncodeAvx2, &Base64DecodeAvx2, static_cast<bool>(__builtin_cpu_supports("avx2"))},
            {"Ssse3", &Base64EncodeSsse3, &Base64DecodeSsse3, static_cast<bool>(__builtin_cpu_supports("ssse3"))},
            {"Plain", &Base64EncodePlain, &Base64DecodePlain, true},
        };
    }

    struct TDecoded {
        std::string Bytes;
        bool Ok;
    };

    TDecoded Decode(const TMember& member, const std::string& text) {
        // Exactly the room the contract asks for, so overruns show under ASan.
        std::vector<char> out(text.size() * 3 / 4);
        // A sentinel: a member that never stores *outLen fails the EXPECT_LE below.
        size_t len = 12345;
        const bool ok = member.Decode(text.data(), text.size(), out.data(), &len);
        // The decoder must never report more bytes than the contract's buffer holds.
        EXPECT_LE(len, out.size());
        return {std::string(out.data(), len), ok};
    }

    std::string Encode(const TMember& member, const std::string& bytes) {
        // Exactly 4 characters per started group of 3 bytes; for example, 4 bytes need 8
        // characters.
        std::vector<char> out((bytes.size() + 2) / 3 * 4);
        size_t len = 12345;
        member.Encode(bytes.data(), bytes.size(), out.data(), &len);
        // Encoding fills the whole buffer; the sentinel 12345 would show a missing store.
        EXPECT_EQ(len, out.size());
        return std::string(out.data(), len);
    }

    // Bytes 0, 1, ... wrapping at 256, stirred so that every 6-bit value shows up.
    std::string SampleBytes(size_t len) {
        std::string bytes(len, '\0');
        ui32 state = 12345;
        for (size_t i = 0; i < len; ++i) {
            state = state * 1103515245 + 12345;
            // Keeps bits 16 to 23 of the state as the next byte.
            bytes[i] = static_cast<char>(state >> 16);
        }
        return bytes;
    }

    class TCodecMember: public testing::TestWithParam<TMember> {
    protected:
        void SetUp() override {
            if (!GetParam().Supported) {
                // Skipping in SetUp leaves the test body unrun and reports the test as skipped.
                GTEST_SKIP() << "this processor lacks " << GetParam().Name;
            }
        }
    };

    struct TDecodeCase {
        std::string Text;
        std::string Bytes;
        bool Ok;
    };

    // Long enough to pass through every bulk loop before reaching the case.
    const std::string LongPrefix = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v";
    // The 48 bytes 0 to 47; the encode table checks that LongPrefix is their encoding.
    const std::string LongPrefixBytes = [] {
        std::string bytes;
        for (int i = 0; i < 48; ++i) {
            bytes += static_cast<char>(i);
        }
        return bytes;
    }();
}  // namespace

// Each case gives the input text, the bytes expected before any stop, and whether the decoder
// reports a correct ending. For example, "QU*D" keeps "A" because two valid letters make one byte
// before the bad third one.
TEST_P(TCodecMember, DecodesTableOfCases) {
    const std::vector<TDecodeCase> cases = {
        {"", "", true},
        {"aGVsbG8=", "hello", true},
        {"aGVsbG8", "hello", true},
        {"+/+/", "\xfb\xff\xbf", true},
        {"-_-_", "\xfb\xff\xbf", true},
        {"-/+_", "\xfb\xff\xbf", true},
        {"QQ==", "A", true},
        {"QUI=", "AB", true},
        {"QQ,,", "A", true},
        {"QUI,", "AB", true},
        // Nothing after a padding character is looked at.
        {"QQ==QUJD", "A", true},
        {"QUI=****", "AB", true},
        // Decoding stops at an invalid character, keeping the bytes before it.
        {"QUJDR*ZHSElK", "ABC", false},
        {"*UJD", "", false},
        {"=UJD", "", false},
        {"Q*JD", "", false},
        {"Q=JD", "", false},
        {"QU*D", "A", false},
        {"QUJ*", "AB", false},
        {"QU\xc3\x84", "A", false},
        {std::string("QU\0D", 4), "A", false},
        // An incomplete last group.
        {"QUJDR", "ABC", true},
        {"QUJD*", "ABC", false},
        {"QUJDRE", "ABCD", true},
        {"QUJDREU", "ABCDE", true},
        // Long inputs reach the bulk loops first.
        {LongPrefix, LongPrefixBytes, true},
        {LongPrefix + "QUJD", LongPrefixBytes + "ABC", true},
        {LongPrefix + "QQ==", LongPrefixBytes + "A", true},
        {LongPrefix + "QQ,,QUJD", LongPrefixBytes + "A", true},
        {LongPrefix + "QU*D" + LongPrefix, LongPrefixBytes + "A", false},
        {"QQ==" + LongPrefix + LongPrefix, "A", true},
        {"yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8=",
         [] {
             // Bytes 200 to 255, 56 in all, so the text ends in one '='.
             std::string bytes;
             for (int i = 200; i < 256; ++i) {
                 bytes += static_cast<char>(i);
             }
             return bytes;
         }(),
         true},
    };
    // Every case runs through the one member this test is parameterized with.
    for (const TDecodeCase& c : cases) {
        const TDecoded got = Decode(GetParam(), c.Text);
        EXPECT_EQ(got.Bytes, c.Bytes) << c.Text;
        EXPECT_EQ(got.Ok, c.Ok) << c.Text;
    }
}

TEST_P(TCodecMember, DecodesMixedAlphabetsAsOne) {
    const std::string bytes = SampleBytes(300);
    const std::string standard = Encode(GetParam(), bytes);
    // Both characters must occur in the text, or the swap below would test nothing.
    ASSERT_NE(standard.find('+'), std::string::npos);
    ASSERT_NE(standard.find('/'), std::string::npos);
    std::string mixed = standard;
    // Only even positions are switched, so both alphabets stay mixed in one text.
    for (size_t i = 0; i < mixed.size(); i += 2) {
        if (mixed[i] == '+') {
            mixed[i] = '-';
        } else if (mixed[i] == '/') {
            mixed[i] = '_';
        }
    }
    // Proves that at least one character was switched.
    ASSERT_NE(mixed, standard);
    const TDecoded got = Decode(GetParam(), mixed);
    EXPECT_EQ(got.Bytes, bytes);
    EXPECT_TRUE(got.Ok);
}

TEST_P(TCodecMember, InvalidCharacterAnywhereEndsOutputAtItsGroup) {
    const std::string bytes = SampleBytes(150);
    const std::string text = Encode(GetParam(), bytes);
    // A symbol, NUL, two high bytes and two whitespace characters, each tried at every position.
    for (const char bad : {'*', '\0', '\x80', '\xff', ' ', '\n'}) {
        for (size_t pos = 0; pos < text.size(); ++pos) {
            std::string broken = text;
            broken[pos] = bad;
            // Bytes kept from the broken group: none if it is in the first or second place, 1 in
            // the third, 2 in the fourth. For example, position 6 keeps 3 + 1 = 4 bytes.
            const size_t kept = pos / 4 * 3 + (pos % 4 == 0 ? 0 : pos % 4 - 1);
            const TDecoded got = Decode(GetParam(), broken);
            ASSERT_EQ(got.Bytes, bytes.substr(0, kept)) << "position " << pos;
            ASSERT_FALSE(got.Ok) << "position " << pos;
        }
    }
}

// The 150 bytes encode to 200 characters without padding, so each position receives padding where
// the text had a letter.
TEST_P(TCodecMember, PaddingAnywhereEndsOutputWithSuccess) {
    const std::string bytes = SampleBytes(150);
    const std::string text = Encode(GetParam(), bytes);
    for (size_t pos = 0; pos < text.size(); ++pos) {
        std::string padded = text;
        // Alternates ',' and '=' so that both padding characters are tried in every group
        // position.
        padded[pos] = pos % 2 ? '=' : ',';
        const TDecoded got = Decode(GetParam(), padded);
        const size_t kept = pos / 4 * 3 + (pos % 4 == 0 ? 0 : pos % 4 - 1);
        ASSERT_EQ(got.Bytes, bytes.substr(0, kept)) << "position " << pos;
        // Padding is allowed only where a group can end.
        ASSERT_EQ(got.Ok, pos % 4 >= 2) << "position " << pos;
    }
}

TEST_P(TCodecMember, EncodesTableOfCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
        {LongPrefixBytes, LongPrefix},
        {LongPrefixBytes + "A", LongPrefix + "QQ=="},
    };
    // Each member must write the standard alphabet with '=' padding.
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(Encode(GetParam(), bytes), text) << text;
    }
}

TEST_P(TCodecMember, RoundTripsEveryLengthThroughEveryDecoder) {
    const std::string bytes = SampleBytes(200);
    // Lengths 0 to 200 place the tail at every remainder of each member's bulk-loop step.
    for (size_t len = 0; len <= bytes.size(); ++len) {
        const std::string part = bytes.substr(0, len);
        const std::string text = Encode(GetParam(), part);
        for (const TMember& other : Members()) {
            if (!other.Supported) {
                continue;
            }
            // Every supported member must encode to the same text and decode every other member's
            // text.
            ASSERT_EQ(Encode(other, part), text) << other.Name << " length " << len;
            const TDecoded got = Decode(other, text);
            ASSERT_EQ(got.Bytes, part) << other.Name << " length " << len;
            ASSERT_TRUE(got.Ok) << other.Name << " length " << len;
        }
    }
}

// Names each instance after its member, such as Members/TCodecMember.DecodesTableOfCases/Avx2.
INSTANTIATE_TEST_SUITE_P(Members, TCodecMember, testing::ValuesIn(Members()),
                         [](const testing::TestParamInfo<TMember>& info) { return std::string(info.param.Name); });

TEST(Base64Codecs, IsTheSelectedPairEveryTime) {
    const TBase64Codecs selected = SelectBase64Codecs();
    const TBase64Codecs& first = Base64Codecs();
    EXPECT_EQ(first.Encode, selected.Encode);
    EXPECT_EQ(first.Decode, selected.Decode);
    // Every call returns the same object, not a fresh copy.
    EXPECT_EQ(&Base64Codecs(), &first);
}

TEST(Base64Codecs, SelectsTheWidestMemberTheProcessorHas) {
    __builtin_cpu_init();
    const TBase64Codecs selected = SelectBase64Codecs();
    // Checks the order AVX2, then SSSE3, then the portable pair.
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_EQ(selected.Decode, &Base64DecodeAvx2);
        EXPECT_EQ(selected.Encode, &Base64EncodeAvx2);
    } else if (__builtin_cpu_supports("ssse3")) {
        EXPECT_EQ(selected.Decode, &Base64DecodeSsse3);
        EXPECT_EQ(selected.Encode, &Base64EncodeSsse3);
    } else {
        EXPECT_EQ(selected.Decode, &Base64DecodePlain);
        EXPECT_EQ(selected.Encode, &Base64EncodePlain);
    }
}
