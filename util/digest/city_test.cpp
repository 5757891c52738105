/*
 * Pins CityHash64 to fixed values for the empty string, "abc" and the edges of every length class.
 * Also checks that unaligned input gives the same hash and that each byte affects it.
 */
#include "util/digest/city.h"

#include <gtest/gtest.h>

#include <string>

namespace {
    // "abc...zabc..." of the given length.
    std::string Alphabet(size_t len) {
        std::string text;
        for (size_t i = 0; i < len; ++i) {
            text.push_back(static_cast<char>('a' + i % 26));
        }
        return text;
    }
}  // namespace

TEST(CityHash64, KnownValues) {
    EXPECT_EQ(CityHash64("", 0), 0x9ae16a3b2f90404fULL);
    EXPECT_EQ(CityHash64("abc", 3), 0x3a912f483a4ece31ULL);
}

// Each length class (0-3, 4-8, 9-16, 17-32, 33-64, over 64 with one and more
// chunks) at its edges, against values of the published release 1.0.
TEST(CityHash64, KeepsItsValueOnEveryLengthPath) {
    const struct {
        size_t Len;
        ui64 Hash;
    } cases[] = {
        {1, 0x2420662cd003acfaULL},   {2, 0x17f0a30ff3cc3f3eULL},   {3, 0x3a912f483a4ece31ULL},
        {4, 0xf75a3b8a1499428dULL},   {7, 0x81f8e4ba09bd76faULL},   {8, 0x4382a8d0fe8edb17ULL},
        {9, 0x66c7fa4eb3fab8d1ULL},   {15, 0xe9e4cfbf8bdee379ULL},  {16, 0xb7c60922803552c1ULL},
        {17, 0x034bb4fe133a33e6ULL},  {31, 0x870c7c85fb6a2df7ULL},  {32, 0x3d15a3afcb91adcaULL},
        {33, 0x555864a17c9d14d1ULL},  {63, 0xcf74b64a9af03564ULL},  {64, 0x96da9029aac365a3ULL},
        {65, 0xba11b28d3940bf8eULL},  {127, 0xe54241ddeceb5745ULL}, {128, 0xb5d4330ef7830046ULL},
        {129, 0x78f7887d19846ebfULL}, {200, 0x8e5dafda05b2f163ULL},
    };
    // A change in any length path shows as a mismatch at that class's edge lengths. Lengths 128
    // and 129 separate one chunk pass from two.
    for (const auto& c : cases) {
        const std::string text = Alphabet(c.Len);
        EXPECT_EQ(CityHash64(text.data(), text.size()), c.Hash) << c.Len;
    }
}

TEST(CityHash64, EveryByteCountsWhateverTheAlignment) {
    for (size_t len = 1; len <= 200; ++len) {
        // One byte of offset makes every load unaligned.
        std::string buffer = "#";
        buffer += Alphabet(len);
        const char* text = buffer.data() + 1;
        // The same bytes one position further on must hash the same, so the hash cannot depend on
        // the buffer's alignment.
        const ui64 hash = CityHash64(text, len);
        EXPECT_EQ(hash, CityHash64(Alphabet(len).data(), len)) << len;
        for (size_t i = 0; i < len; ++i) {
            // Flipping the low bit of each byte in turn, then restoring it, must change the hash
            // at every position for every length up to 200. This includes bytes read by two
            // overlapping loads.
            buffer[i + 1] ^= 0x01;
            EXPECT_NE(CityHash64(text, len), hash) << len << " " << i;
            buffer[i + 1] ^= 0x01;
        }
    }
}
