/*
 * Tests the two memory streams: TMemoryInput reads a fixed block and lends parts of it in place,
 * and TMemoryOutput writes into a fixed block and throws once the block is full. Each test mixes
 * Next, Undo and plain reads or writes, then checks positions and bytes.
 */
#include "util/stream/mem.h"

#include <gtest/gtest.h>

#include <cstring>

#include "util/generic/exception.h"

TEST(TMemoryInputTest, LendsReadsAndGivesBack) {
    const char data[] = "one\ntwo";
    TMemoryInput in(data, 7);
    const void* ptr = nullptr;
    EXPECT_EQ(in.Next(&ptr, 2), 2u);
    // The lent pointer is the block itself, so nothing was copied.
    EXPECT_EQ(ptr, data);
    in.Undo(2);
    // After the undo the two lent bytes are read again. ReadLine consumes "one\n", which leaves
    // the three bytes of "two".
    EXPECT_EQ(in.ReadLine(), "one");
    EXPECT_EQ(in.Avail(), 3u);
    char buf[8];
    EXPECT_EQ(in.Read(buf, 8), 3u);
    EXPECT_TRUE(in.Exhausted());
    EXPECT_EQ(in.Read(buf, 8), 0u);
}

TEST(TMemoryOutputTest, ExhaustionKeepsTheBytesThatFit) {
    char block[4] = {};
    TMemoryOutput out(block, sizeof(block));
    out.Write("abc", 3);
    try {
        out.Write("de", 2);
        FAIL() << "no exception";
    } catch (const kexception& exc) {
        EXPECT_STREQ(exc.what(), "util/stream/mem:56: memory output stream exhausted");
    }
    EXPECT_EQ(std::memcmp(block, "abc", 3), 0);
    // The failed write moved nothing: the position still stands right after "abc".
    EXPECT_EQ(out.Buf(), block + 3);
    // Still usable for what fits.
    out.Write('d');
    EXPECT_EQ(std::memcmp(block, "abcd", 4), 0);
    try {
        out.Write('e');
        FAIL() << "no exception";
    } catch (const kexception& exc) {
        EXPECT_STREQ(exc.what(), "util/stream/mem:63: memory output stream exhausted");
    }
    void* ptr = nullptr;
    try {
        out.Next(&ptr);
        FAIL() << "no exception";
    } catch (const kexception& exc) {
        EXPECT_STREQ(exc.what(), "util/stream/mem:42: memory output stream exhausted");
    }
}

TEST(TMemoryOutputTest, NextLendsTheRestAndUndoGivesItBack) {
    char block[10];
    TMemoryOutput out(block, block + 10);
    out.Write("ab", 2);
    void* ptr = nullptr;
    ASSERT_EQ(out.Next(&ptr), 8u);
    EXPECT_EQ(ptr, block + 2);
    std::memcpy(ptr, "cd", 2);
    out.Undo(6);
    // Undo(6) gives back the unfilled end of the eight lent bytes, so the position lands after the
    // two bytes copied in.
    EXPECT_EQ(out.Buf(), block + 4);
    EXPECT_EQ(std::memcmp(block, "abcd", 4), 0);
}
