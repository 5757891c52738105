/*
 * Tests TBufferedInput over a scripted slave that records every read and skip asked of it, so each
 * test checks both the bytes returned and the slave traffic the buffer caused. The cases fix when
 * a read refills the buffer and when it goes straight to the slave, how delimiters are found
 * across refills, how large skips reach the slave, and that buffered bytes outlive a slave failure
 * or a replaced slave.
 */
#include "util/stream/buffered.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/generic/exception.h"
#include "util/stream/mem.h"
#include "util/stream/null.h"
#include "util/stream/testing/scripted_input.h"

namespace {
    // Builds len bytes cycling through the lowercase alphabet, so Text(n) is a prefix of every
    // longer Text and a byte can be checked by its index.
    std::string Text(size_t len) {
        std::string text;
        for (size_t i = 0; i < len; ++i) {
            text.push_back(static_cast<char>('a' + i % 26));
        }
        return text;
    }
}  // namespace

TEST(TBufferedInputTest, FirstReadsUpToHalfTheBufferRefillIt) {
    struct TCase {
        size_t Len;
        std::vector<size_t> SlaveReads;
    };
    // With an 8192-byte buffer the half is 4096: a first read of 4096 or 1 bytes refills with one
    // 8192-byte slave read, while 4097 bypasses the empty buffer as one 4097-byte slave read.
    for (const TCase& c : {TCase{4096, {8192}}, TCase{4097, {4097}}, TCase{1, {8192}}}) {
        TScriptedInput slave(Text(20000));
        TBufferedInput in(&slave, 8192);
        std::string buf(c.Len, 0);
        EXPECT_EQ(in.Read(buf.data(), c.Len), c.Len);
        EXPECT_EQ(buf, Text(c.Len));
        EXPECT_EQ(slave.Reads, c.SlaveReads) << c.Len;
    }
}

TEST(TBufferedInputTest, ReadsServeTheBufferBeforeTheSlave) {
    TScriptedInput slave(Text(10000));
    // With a 100-byte buffer the 10-byte read refills it with one 100-byte slave read; the third
    // read finds it empty and asks for more than half, so it goes to the slave directly.
    TBufferedInput in(&slave, 100);
    char buf[200];
    EXPECT_EQ(in.Read(buf, 10), 10u);
    EXPECT_EQ(in.Read(buf, 200), 90u);  // what is left in the buffer, no more
    EXPECT_EQ(in.Read(buf, 200), 200u); // straight from the slave
    EXPECT_EQ(slave.Reads, (std::vector<size_t>{100, 200}));
}

TEST(TBufferedInputTest, LinesSpanningRefillsComeBackWhole) {
    std::string data;
    std::vector<std::string> lines;
    for (size_t i = 0; i < 300; ++i) {
        lines.push_back(Text(i * 7 % 53));
        data += lines.back() + (i % 3 ? "\n" : "\r\n");
    }
    data += "last";
    lines.push_back("last");
    // Buffers from 1 byte upward, with the slave's step of 5, make lines of up to 52 bytes and
    // their "\r\n" endings cross refills; the unterminated "last" must still come back.
    for (size_t bufLen : {size_t(1), size_t(7), size_t(64), size_t(8192)}) {
        TScriptedInput slave(data, 5);
        TBufferedInput in(&slave, bufLen);
        std::vector<std::string> got;
        TString line;
        while (in.ReadLine(line)) {
            got.emplace_back(line.data(), line.size());
        }
        EXPECT_EQ(got, lines) << bufLen;
    }
}

TEST(TBufferedInputTest, ReadUntilCountsConsumedBytes) {
    TScriptedInput slave("abc\ndef\n", 2);
    // Each count includes the delimiter, so the 3-byte "abc" costs 4 bytes consumed; at the end 0
    // comes back.
    TBufferedInput in(&slave, 3);
    TString out;
    EXPECT_EQ(in.ReadUntil(out, '\n'), 4u);
    EXPECT_EQ(out, "abc");
    EXPECT_EQ(in.ReadUntil(out, '\n'), 4u);
    EXPECT_EQ(out, "def");
    EXPECT_EQ(in.ReadUntil(out, '\n'), 0u);

    TScriptedInput none("xyz");
    TBufferedInput unbuffered(&none, 0);
    EXPECT_EQ(unbuffered.ReadUntil(out, '\n'), 0u);  // no buffer: nothing to search in
    char buf[3];
    EXPECT_EQ(unbuffered.Read(buf, 3), 3u);
}

TEST(TBufferedInputTest, LargeSkipsGoToTheSlave) {
    TScriptedInput slave(Text(100000));
    slave.OwnSkip = true;
    TBufferedInput in(&slave, 1000);
    char ch;
    EXPECT_EQ(in.Read(&ch, 1), 1u);
    EXPECT_EQ(in.Skip(5000), 5000u);  // 999 from the buffer, then 4001 on the slave
    EXPECT_EQ(slave.Skips, (std::vector<size_t>{4001}));
    EXPECT_EQ(in.Skip(300), 300u);  // small: refill and skip inside
    EXPECT_EQ(in.Read(&ch, 1), 1u);
    // One byte read plus 5000 and 300 skipped puts the position at 5301, the index of the next
    // byte.
    EXPECT_EQ(ch, Text(5302)[5301]);
    EXPECT_EQ(in.Skip(1000000), 100000u - 5302);
    EXPECT_EQ(in.Skip(10), 0u);
}

TEST(TBufferedInputTest, ASlaveFailureLeavesTheBufferEmpty) {
    TScriptedInput slave("abcdef", 3);
    TBufferedInput in(&slave, 4);
    char buf[2];
    EXPECT_EQ(in.Read(buf, 2), 2u);
    EXPECT_EQ(in.Read(buf, 2), 1u);
    slave.FailNext = true;
    EXPECT_THROW(in.Read(buf, 2), kexception);
    EXPECT_EQ(in.Read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "de");
}

TEST(TBufferedInputTest, AReplacedSlaveLeavesWhatIsBuffered) {
    TScriptedInput slave("head\nbody and more", 9);
    TBufferedInput in(&slave, 64);
    EXPECT_EQ(in.ReadLine(), "head");
    in.Reset(NullIOInstance());
    EXPECT_EQ(in.ReadAll(), "body");
}
