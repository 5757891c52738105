/*
 * Tests TByteBuffer's capacity rounding, freeing on Realloc(0), byte-exact contents after many
 * mixed appends, and that a move empties the source.
 */
#include "util/memory/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(TByteBufferTest, ReallocRoundsUpToAPowerOfTwo) {
    struct TCase {
        size_t Asked;
        size_t Capacity;
    };
    // Sizes at, just below and just above powers of two.
    for (const TCase& c : {TCase{1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024}, {1025, 2048}}) {
        TByteBuffer buf;
        buf.Realloc(c.Asked);
        EXPECT_EQ(buf.Capacity(), c.Capacity) << c.Asked;
        EXPECT_NE(buf.Data(), nullptr);
    }
    TByteBuffer buf;
    buf.Realloc(10);
    // Realloc(0) frees the block instead of keeping a small one.
    buf.Realloc(0);
    EXPECT_EQ(buf.Data(), nullptr);
    EXPECT_EQ(buf.Capacity(), 0u);
}

TEST(TByteBufferTest, AppendsKeepTheBytesAndGrowByPowersOfTwo) {
    TByteBuffer buf;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        const std::string part(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26));
        buf.Append(part.data(), part.size());
        buf.Append('|');
        expected += part + '|';
        // x & (x - 1) is zero only for zero or a power of two, so each growth must land on one.
        EXPECT_EQ(buf.Capacity() & (buf.Capacity() - 1), 0u);
        ASSERT_GE(buf.Capacity(), buf.Size());
    }
    ASSERT_EQ(buf.Size(), expected.size());
    EXPECT_EQ(std::memcmp(buf.Data(), expected.data(), expected.size()), 0);

    TByteBuffer moved(std::move(buf));
    EXPECT_EQ(buf.Data(), nullptr);
    EXPECT_EQ(moved.Size(), expected.size());
}
