/*
 * Pins known MurmurHash2 outputs, so any change to its block or tail mixing shows up as a failed
 * value.
 */
#include "util/digest/murmur.h"

#include <gtest/gtest.h>

TEST(MurmurHash2, KnownValues) {
    const struct {
        const char* Text;
        ui32 Hash;
    } cases[] = {
        {"", 0u},
        {"null", 0x7676a2baU},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MurmurHash2(c.Text, std::char_traits<char>::length(c.Text)), c.Hash) << c.Text;
    }
}

// Pins the block loop and each tail length (1 to 3 bytes after whole blocks).
TEST(MurmurHash2, KeepsItsValueForEveryTailLength) {
    // Of these 13 bytes, lengths 1 to 3 are tail only, 4 and 8 are whole blocks, and 5 and 13 are
    // whole blocks plus a 1-byte tail.
    const char* text = "abcdefghijklm";
    const struct {
        size_t Len;
        ui32 Hash;
    } cases[] = {
        {1, 0x92685f5eU}, {2, 0x1aa14063U}, {3, 0x13577c9bU},  {4, 0x26873021U},
        {5, 0x5f09a8deU}, {8, 0x042287e6U}, {13, 0xffa24a10U},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MurmurHash2(text, c.Len), c.Hash) << c.Len;
    }
}
