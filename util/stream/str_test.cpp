/*
 * Tests the string streams: lending and undoing on TStringOutput, growth of a full string, and
 * that writes leave an earlier copy unchanged. It also covers reading back through TStringStream
 * and the fatal undo checks.
 */
#include "util/stream/str.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(TStringOutputTest, NextOnAnEmptyStringLendsSixteenAndUndoKeepsTheWrittenPart) {
    TString text;
    TStringOutput out(text);
    void* ptr = nullptr;
    // An empty string has no room of its own, so Next grows it to at least 16 bytes and lends all
    // of them.
    const size_t lent = out.Next(&ptr);
    EXPECT_GE(lent, 16u);
    EXPECT_EQ(text.size(), lent);
    std::memcpy(ptr, "abc", 3);
    out.Undo(lent - 3);
    EXPECT_EQ(text, "abc");

    // Appending again after a lending.
    out << "def";
    EXPECT_EQ(text, "abcdef");
    // Lending starts right after the six bytes already written, and undoing all of it leaves the
    // text unchanged.
    const size_t again = out.Next(&ptr);
    EXPECT_EQ(static_cast<char*>(ptr), text.data() + 6);
    out.Undo(again);
    EXPECT_EQ(text, "abcdef");
}

TEST(TStringOutputTest, NextGrowsAFullString) {
    TString text(16, 'x');
    TStringOutput out(text);
    out.Reserve(0);
    // Filling to capacity makes size equal capacity, so Next has to grow the buffer.
    text.resize(text.capacity(), 'x');
    const size_t capacity = text.capacity();
    void* ptr = nullptr;
    const size_t lent = out.Next(&ptr);
    EXPECT_GT(text.capacity(), capacity + 15);
    // The lent part starts at the old capacity, where the old contents end.
    EXPECT_EQ(lent, text.size() - capacity);
}

TEST(TStringOutputTest, WritesNeverTouchAShareOfTheString) {
    TString text = "base";
    const TString copy = text;
    TStringOutput out(text);
    out << '+' << "more";
    EXPECT_EQ(text, "base+more");
    EXPECT_EQ(copy, "base");
}

TEST(TStringStreamTest, ReadsWhatWasWritten) {
    TStringStream ss;
    ss.Reserve(64);
    ss << "first\r\nsecond\n";
    EXPECT_EQ(ss.ReadLine(), "first");
    ss << "third";
    EXPECT_EQ(ss.ReadLine(), "second");
    EXPECT_EQ(ss.ReadAll(), "third");
    EXPECT_EQ(ss.Str(), "first\r\nsecond\nthird");
    // Take leaves the stream empty with its read position back at 0, so later writes are read from
    // the start.
    TString taken = ss.Take();
    EXPECT_EQ(taken, "first\r\nsecond\nthird");
    EXPECT_TRUE(ss.Empty());
    ss << "again";
    EXPECT_EQ(ss.ReadAll(), "again");
    ss.Clear();
    EXPECT_EQ(ss.Size(), 0u);
    char ch;
    EXPECT_EQ(ss.Read(&ch, 1), 0u);
}

TEST(TStringInputDeathTest, UndoBeyondWhatWasReadIsFatal) {
    const TString text = "abc";
    // Two bytes were read, so giving back three is fatal.
    EXPECT_DEATH(
        {
            TStringInput in(text);
            char buf[2];
            in.Read(buf, 2);
            in.Undo(3);
        },
        "util/stream/str:15");
    EXPECT_DEATH(
        {
            TString target = "ab";
            TStringOutput out(target);
            out.Undo(3);
        },
        "trying to undo more bytes than actually written");
}
