/*
 * Tests TBufferOutput: writes stay in the caller's buffer after the output is gone, Next lends
 * spare capacity and Undo returns it, and undoing more than was written aborts.
 */
#include "util/stream/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(TBufferOutputTest, WritesAppendToTheCallersBuffer) {
    TByteBuffer buf;
    {
        TBufferOutput out(buf);
        out << "abc";
        out.Write('d');
        out.Write(std::string(1000, 'e').data(), 1000);
    }
    ASSERT_EQ(buf.Size(), 1004u);
    // 1004 bytes end in a capacity of 1024, the growth that TByteBuffer's appends give here.
    EXPECT_EQ(buf.Capacity(), 1024u);
    EXPECT_EQ(std::memcmp(buf.Data(), "abcde", 5), 0);
}

TEST(TBufferOutputTest, NextOnAFullBufferDoublesItAndLendsTheNewHalf) {
    TByteBuffer buf;
    TBufferOutput out(buf);
    out.Write(std::string(16, 'x').data(), 16);
    ASSERT_EQ(buf.Capacity(), 16u);
    void* ptr = nullptr;
    EXPECT_EQ(out.Next(&ptr), 16u);
    EXPECT_EQ(buf.Capacity(), 32u);
    EXPECT_EQ(ptr, buf.Data() + 16);
    EXPECT_EQ(buf.Size(), 32u);
    std::memcpy(ptr, "yz", 2);
    // 16 bytes were lent and 2 of them used, so returning 14 leaves size 32 - 14 = 18.
    out.Undo(14);
    EXPECT_EQ(buf.Size(), 18u);
    EXPECT_EQ(buf.Capacity(), 32u);
    // Bytes 15..17 are the last 'x' from the first write followed by the "yz" written through the
    // lent pointer.
    EXPECT_EQ(std::string(buf.Data() + 15, 3), "xyz");

    // With room left, Next lends just the room.
    EXPECT_EQ(out.Next(&ptr), 14u);
}

TEST(TBufferOutputDeathTest, UndoBeyondTheSizeIsFatal) {
    // The expected text is the file and number that DoUndo passes to FailAndAbort.
    EXPECT_DEATH(
        {
            TByteBuffer buf;
            TBufferOutput out(buf);
            out.Write("ab", 2);
            out.Undo(3);
        },
        "util/stream/buffer:24");
}
