/*
 * Tests the stream adaptors TLengthLimitedInput, TCountingOutput, TMultiInput and TNullIO over
 * in-memory streams, checking the counts they return, what reaches the wrapped stream, and how
 * each behaves at its ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/stream/length.h"
#include "util/stream/mem.h"
#include "util/stream/multi.h"
#include "util/stream/null.h"
#include "util/stream/str.h"
#include "util/stream/testing/string_sink.h"

namespace {
    // Counts the reads that reach it.
    class TCountingInput: public TMemoryInput {
    public:
        using TMemoryInput::TMemoryInput;
        // Counts DoRead calls, so a test can tell whether the adaptor forwarded a read at all.
        size_t Reads = 0;

    protected:
        size_t DoRead(void* buf, size_t len) override {
            ++Reads;
            return TMemoryInput::DoRead(buf, len);
        }
    };
}  // namespace

TEST(TLengthLimitedInputTest, PassesAtMostTheLimit) {
    TCountingInput slave(TStringBuf("0123456789"));
    TLengthLimitedInput in(&slave, 5);
    char buf[4];
    EXPECT_EQ(in.Read(buf, 4), 4u);
    // The limit is 5: the first read takes "0123", and only one byte, '4', remains for the second.
    EXPECT_EQ(in.Read(buf, 4), 1u);
    EXPECT_EQ(buf[0], '4');
    const size_t reads = slave.Reads;
    EXPECT_EQ(in.Read(buf, 4), 0u);
    EXPECT_EQ(slave.Reads, reads);  // the limit is spent: the slave is not asked
    // Of the slave's 10 bytes the limit let 5 through, so 5 stay unread.
    EXPECT_EQ(slave.Avail(), 5u);

    TMemoryInput shortSlave(TStringBuf("abc"));
    TLengthLimitedInput early(&shortSlave, 100);
    EXPECT_EQ(early.ReadAll(), "abc");
    // The slave ran dry after 3 of the 100 bytes; Left reports the 97 of the limit never spent.
    EXPECT_EQ(early.Left(), 97u);

    TMemoryInput skipped(TStringBuf("abcdef"));
    TLengthLimitedInput skip(&skipped, 4);
    // Skip is capped by the limit of 4 just as Read is, leaving "ef" in the slave.
    EXPECT_EQ(skip.Skip(10), 4u);
    EXPECT_EQ(skip.Skip(10), 0u);
    EXPECT_EQ(skipped.Avail(), 2u);
}

TEST(TCountingOutputTest, CountsWhatReachesTheSlave) {
    class TRecorder: public TStringSink {
    public:
        size_t Writes = 0;

    protected:
        void DoWrite(const void* buf, size_t len) override {
            ++Writes;
            TStringSink::DoWrite(buf, len);
        }
    } sink;
    TCountingOutput out(&sink);
    out << "abc";
    // The string, then the two non-empty parts, give three writes and 3 + 2 + 0 + 1 = 6 counted
    // bytes.
    const IOutputStream::TWritePart parts[] = {{"de", 2}, {"", 0}, {"f", 1}};
    out.Write(parts, 3);
    EXPECT_EQ(out.Counter(), 6u);
    EXPECT_EQ(sink.Text, "abcdef");
    EXPECT_EQ(sink.Writes, 3u);  // the empty part stops at the counter
}

TEST(TMultiInputTest, ALineSpanningBothStreamsComesBackWhole) {
    TMemoryInput first(TStringBuf("ab"));
    TMemoryInput second(TStringBuf("c\nrest"));
    TMultiInput in(&first, &second);
    TString line;
    // 4 counts "ab", "c" and the newline, which is consumed but not stored in the line.
    EXPECT_EQ(in.ReadUntil(line, '\n'), 4u);
    EXPECT_EQ(line, "abc");
    EXPECT_EQ(in.ReadAll(), "rest");
    char ch;
    EXPECT_EQ(in.Read(&ch, 1), 0u);
    EXPECT_EQ(in.ReadUntil(line, '\n'), 0u);
}

TEST(TMultiInputTest, ReadsAndSkipsCrossTheBoundary) {
    struct TCase {
        std::string First;
        std::string Second;
    };
    // The cases are an empty first stream, an empty second, a split in the middle, and a newline
    // in each.
    for (const TCase& c : {TCase{"", "xyz"}, {"abc", ""}, {"ab", "cd"}, {"a\n", "b\n"}}) {
        TMemoryInput first(c.First.data(), c.First.size());
        TMemoryInput second(c.Second.data(), c.Second.size());
        TMultiInput in(&first, &second);
        EXPECT_EQ(in.Skip(0), 0u);  // says nothing about the end of the first stream
        EXPECT_EQ(std::string(in.ReadAll().View()), c.First + c.Second);
    }
    TMemoryInput first(TStringBuf("abc"));
    TMemoryInput second(TStringBuf("defg"));
    TMultiInput in(&first, &second);
    // Skip stops at the end of the first stream with 3; the next Skip moves into the second.
    EXPECT_EQ(in.Skip(10), 3u);
    EXPECT_EQ(in.Skip(2), 2u);
    EXPECT_EQ(in.ReadAll(), "fg");
}

TEST(TNullIOTest, ReadsNothingAndDiscardsWrites) {
    TNullIO* null = NullIOInstance();
    // Every call returns the same instance.
    EXPECT_EQ(null, NullIOInstance());
    IInputStream& in = *null;
    IOutputStream& out = *null;
    out << "dropped";
    char ch;
    EXPECT_EQ(in.Read(&ch, 1), 0u);
    EXPECT_EQ(in.Skip(5), 0u);
    TString line = "kept";
    EXPECT_EQ(in.ReadUntil(line, '\n'), 0u);
    // A ReadUntil that finds nothing leaves the line as it was.
    EXPECT_EQ(line, "kept");
    EXPECT_EQ(in.ReadAll(), "");
}
