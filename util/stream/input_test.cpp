/*
 * Tests the default input operations on two streams: a scripted plain input, which falls back to
 * the byte-by-byte defaults, and TChunks, a walk input that exercises the chunked read-until with
 * undo. Each behaviour is checked on both where it applies: carriage-return stripping, delimiter
 * counts, untouched output at the end, exact loads and their message, zero-length calls, skip
 * buffers, read-all and undo.
 */
#include "util/stream/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/generic/exception.h"
#include "util/memory/tempbuf.h"
#include "util/stream/mem.h"
#include "util/stream/testing/scripted_input.h"
#include "util/stream/testing/string_sink.h"

namespace {
    // A walk input over fixed chunks.
    class TChunks: public IWalkInput {
    public:
        explicit TChunks(std::vector<std::string> chunks) : Chunks_(std::move(chunks)) {}

    protected:
        // Hands out each chunk once, in order, then 0; an empty chunk in the list also returns 0
        // and so ends the walk early.
        size_t DoWalkNext(const void** ptr) override {
            if (Next_ == Chunks_.size()) {
                return 0;
            }
            *ptr = Chunks_[Next_].data();
            return Chunks_[Next_++].size();
        }

    private:
        std::vector<std::string> Chunks_;
        size_t Next_ = 0;
    };

    std::string Message(const std::exception& exc) {
        return exc.what();
    }
}  // namespace

TEST(IInputStreamTest, ReadLineStripsOneCarriageReturn) {
    struct TCase {
        std::string Input;
        std::vector<std::string> Lines;
    };
    // A lone "\r" becomes an empty line, since the strip needs no newline; a "\r" inside a line
    // stays.
    const TCase cases[] = {
        {"abc\r\ndef\r\n", {"abc", "def"}},
        {"abc\r\r\n", {"abc\r"}},
        {"first\nlast", {"first", "last"}},
        {"\n", {""}},
        {"\n\n", {"", ""}},
        {"\r", {""}},
        {"a\rb\n", {"a\rb"}},
        {"", {}},
    };
    for (const TCase& c : cases) {
        for (size_t step : {size_t(1), size_t(3), size_t(1000)}) {
            // Both the byte-by-byte default and the chunked read-until of zero-copy inputs.
            TScriptedInput plain(c.Input, step);
            // The input is split after step bytes into two chunks, so delimiters fall both at
            // chunk edges and inside chunks.
            TChunks chunked({c.Input.substr(0, step), c.Input.size() > step ? c.Input.substr(step) : ""});
            for (IInputStream* in : {static_cast<IInputStream*>(&plain), static_cast<IInputStream*>(&chunked)}) {
                std::vector<std::string> lines;
                TString line = "stale";
                while (in->ReadLine(line)) {
                    lines.emplace_back(line.data(), line.size());
                }
                EXPECT_EQ(lines, c.Lines) << c.Input << " step " << step;
                // At the end ReadLine must have emptied line, though it started as "stale".
                EXPECT_TRUE(line.empty());
                try {
                    in->ReadLine();
                    ADD_FAILURE() << "no exception";
                } catch (const kexception& exc) {
                    EXPECT_EQ(Message(exc), "util/stream/input:106: can not read line from stream");
                }
            }
        }
    }
}

TEST(IInputStreamTest, ReadUntilCountsTheDelimiterAndKeepsWhatFollows) {
    TScriptedInput plain("abc\ndef");
    // The newline sits inside the middle chunk, so the hit undoes "d" for the next call.
    TChunks chunked({"ab", "c\nd", "ef"});
    for (IInputStream* in : {static_cast<IInputStream*>(&plain), static_cast<IInputStream*>(&chunked)}) {
        TString out = "old";
        EXPECT_EQ(in->ReadUntil(out, '\n'), 4u);
        EXPECT_EQ(out, "abc");
        EXPECT_EQ(in->ReadTo(out, '\n'), 3u);  // no delimiter: the rest
        EXPECT_EQ(out, "def");
        out = "kept";
        EXPECT_EQ(in->ReadUntil(out, '\n'), 0u);
        EXPECT_EQ(out, "kept");  // nothing read: untouched
    }
}

TEST(IInputStreamTest, ReadUntilDoesNotWriteIntoASharedString) {
    TScriptedInput in("xy\n");
    TString out = "shared";
    // other shares out's value; refilling out must leave this copy unchanged.
    const TString other = out;
    EXPECT_EQ(in.ReadUntil(out, '\n'), 3u);
    EXPECT_EQ(out, "xy");
    EXPECT_EQ(other, "shared");
}

TEST(IInputStreamTest, LoadExactNamesBothCounts) {
    // Only 4 of the 10 bytes exist, and the message must name both numbers.
    TScriptedInput in("abcd", 1);
    char buf[10];
    try {
        in.LoadExact(buf, 10);
        FAIL() << "no exception";
    } catch (const kexception& exc) {
        EXPECT_EQ(Message(exc),
                  "util/stream/input:77: Failed to read required number of bytes from stream! Expected: 10, "
                  "gained: 4!");
    }
    // With the step at 3, the ten bytes take several reads and Load keeps going until all are in;
    // after that it returns 0.
    TScriptedInput full("abcdefghij", 3);
    full.LoadExact(buf, 10);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    EXPECT_EQ(full.Load(buf, 5), 0u);
}

TEST(IInputStreamTest, ZeroLengthRulesOfTheWrappers) {
    TScriptedInput in("abc");
    char ch;
    EXPECT_EQ(in.Read(&ch, 0), 0u);
    // Read with len 0 returns before reaching the stream, so no read is recorded; Skip(0) reaches
    // the stream but moves nothing.
    EXPECT_EQ(in.Reads.size(), 0u);
    EXPECT_EQ(in.Skip(0), 0u);
    EXPECT_EQ(in.Left(), 3u);
}

TEST(IInputStreamTest, SmallSkipsStayOnTheStackLargerOnesUseTheTempBuffer) {
    // A released temporary block goes back to the thread's pool, so the next
    // one handed out is the block the skip used, if it used one.
    for (size_t len : {size_t(127), size_t(128), size_t(70000)}) {
        TScriptedInput in(std::string(200000, 'x'), 50000);
        EXPECT_EQ(in.Skip(len), len);
        EXPECT_EQ(in.Left(), 200000 - len);
        TTempBuf pooled;
        // 127 is below the 128 limit and uses the stack; 128 and 70000 go through the temporary
        // buffer.
        EXPECT_EQ(in.LastBuf == pooled.Data(), len >= 128) << len;
    }
    TScriptedInput shortInput("abc");
    EXPECT_EQ(shortInput.Skip(100), 3u);
    TScriptedInput shortLarge(std::string(300, 'y'), 7);
    // Both paths stop early at the end: 3 bytes on the stack path, 300 on the buffer path.
    EXPECT_EQ(shortLarge.Skip(1000), 300u);
}

TEST(IInputStreamTest, ReadAllCopiesEverything) {
    const std::string data(200000, 'q');
    TScriptedInput plain(data, 777);
    TStringSink sink;
    EXPECT_EQ(plain.ReadAll(sink), data.size());
    EXPECT_EQ(sink.Text.size(), data.size());

    TChunks chunked({"ab", "", "cd"});
    EXPECT_EQ(ReadAll(chunked), "ab");  // an empty chunk ends a walk
    TMemoryInput mem("hello", 5);
    EXPECT_EQ(mem.ReadAll(), "hello");
}

TEST(IWalkInputTest, UndoGivesBackThePartNotUsed) {
    TChunks in({"hello", "world"});
    const void* ptr = nullptr;
    ASSERT_EQ(in.Next(&ptr, 3), 3u);
    EXPECT_EQ(std::string(static_cast<const char*>(ptr), 3), "hel");
    // The rest of the first chunk, "lo", is lent; undoing 1 gives back "o".
    ASSERT_EQ(in.Next(&ptr), 2u);
    in.Undo(1);
    char buf[16];
    // The read stops at the end of the current chunk, so only the undone "o" comes back.
    EXPECT_EQ(in.Read(buf, sizeof(buf)), 1u);
    EXPECT_EQ(buf[0], 'o');
    EXPECT_EQ(in.Skip(2), 2u);
    // Skip takes "wo" from the next chunk, leaving "rld".
    EXPECT_EQ(in.ReadAll(), "rld");
}
