/*
 * Tests the tcp2 reader and batch against hand-built wire bytes. LE and Base build little-endian
 * fields and base headers. Read feeds a stream in fixed-size pieces and copies each reported
 * message, since the reader resets after every callback. Written joins a batch's parts into the
 * bytes a writev would send. The reader tests cover splitting, longer headers, each refusal, and
 * memory bounded by the bytes received; the writer tests cover the exact layout and the flush
 * thresholds.
 */
#include "library/cpp/kiv/tcp2/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/generic/exception.h"

using namespace NKivTcp2;

namespace {
    // Low byte first: LE(21, 4) is 0x15 followed by three zero bytes.
    std::string LE(ui64 value, size_t bytes) {
        std::string out;
        for (size_t i = 0; i < bytes; ++i) {
            out.push_back(char(value >> (8 * i)));
        }
        return out;
    }

    // A version other than 1 can be passed to build headers the reader refuses.
    std::string Base(ui64 id, ui32 headerSize, ui8 type, ui8 version = 1) {
        return LE(id, 8) + LE(headerSize, 4) + char(version) + char(type);
    }

    struct TSeen {
        ui64 Id;
        ui8 Type;
        std::string Header;
        std::string Content;
    };

    // Feeds `bytes` in pieces of `step` and collects the messages.
    std::vector<TSeen> Read(const std::string& bytes, size_t step = ~size_t(0)) {
        TMessageReader reader;
        std::vector<TSeen> seen;
        // The default step is the largest size_t, so the whole stream goes in one Feed.
        for (size_t i = 0; i < bytes.size(); i += step) {
            const size_t n = std::min(step, bytes.size() - i);
            reader.Feed(bytes.data() + i, n, [&](TMessageReader& m) {
                seen.push_back({m.Id(), m.Type(), std::string(m.Header()), std::string(m.Content())});
            });
        }
        return seen;
    }

    std::string Written(TOutputBatch& out) {
        std::string bytes;
        const TIoVector* vec = out.Vector();
        for (size_t i = 0; i < vec->Count; ++i) {
            bytes.append(static_cast<const char*>(vec->Parts[i].Buf), vec->Parts[i].Len);
        }
        return bytes;
    }

    // Returns the text of the refusal, or a marker when the bytes parse or merely stop
    // mid-message.
    std::string ErrorOf(const std::string& bytes) {
        try {
            Read(bytes);
        } catch (const kexception& e) {
            return e.what();
        }
        return "(no error)";
    }
}  // namespace

TEST(Tcp2Reader, MessagesSplitAnywhereAreAssembled) {
    // Four messages back to back: a request of header size 21 (18 plus "svc") with 5 content
    // bytes, an empty response, a bare cancel, and a response with code 3 that still carries 2
    // bytes, since the reader ignores the code.
    const std::string stream = Base(7, 21, Request) + LE(5, 4) + "svc" + "hello" + Base(7, 20, Response) + LE(0, 2) +
                               LE(0, 4) + Base(9, 14, Cancel) + Base(8, 20, Response) + LE(3, 2) + LE(2, 4) + "ok";
    // Steps 1 and 13 split inside the 14-byte base header; 1000 delivers the whole stream in one
    // Feed.
    for (size_t step : {size_t(1), size_t(2), size_t(13), size_t(1000)}) {
        const auto seen = Read(stream, step);
        ASSERT_EQ(seen.size(), 4u) << step;
        EXPECT_EQ(seen[0].Id, 7u);
        EXPECT_EQ(seen[0].Type, Request);
        EXPECT_EQ(seen[0].Header.substr(18), "svc");
        EXPECT_EQ(seen[0].Content, "hello");
        EXPECT_EQ(seen[1].Content, "");
        EXPECT_EQ(seen[2].Type, Cancel);
        EXPECT_EQ(seen[2].Id, 9u);
        EXPECT_EQ(seen[3].Content, "ok");
    }
}

TEST(Tcp2Reader, LongerHeadersAreAccepted) {
    // A cancel of header size 20: the six extra bytes are skipped.
    const auto seen = Read(Base(1, 20, Cancel) + "xxxxxx" + Base(2, 14, Cancel));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Id, 2u);
    // The largest header allowed.
    const std::string service(MaxHeaderSize - 18, 's');
    // Header size 32000 with 31982 service bytes and no content: the limit itself is accepted.
    const auto big = Read(Base(3, MaxHeaderSize, Request) + LE(0, 4) + service);
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].Header.size(), MaxHeaderSize);
}

TEST(Tcp2Reader, MalformedHeadersAreRefused) {
    const struct {
        std::string Bytes;
        std::string Error;
    } cases[] = {
        {Base(1, 32001, Request), "to large kiv/tcp2 header size: 32001"},
        {Base(1, 13, Cancel), "too small kiv/tcp2 header size: 13"},
        {Base(1, 0, Request), "too small kiv/tcp2 header size: 0"},
        {Base(1, 18, Request, 2), "unsupported protocol version: 2"},
        {Base(1, 14, 4), "unsupported request type: 4"},
        {Base(1, 17, Request) + "abc", "invalid request header size"},
        {Base(1, 19, Response) + "abcde", "invalid response header size"},
    };
    // Each case is matched by substring. The 17- and 19-byte cases pass the base checks and fail
    // only on their type's minimum of 18 or 20.
    for (const auto& c : cases) {
        EXPECT_NE(ErrorOf(c.Bytes).find(c.Error), std::string::npos) << ErrorOf(c.Bytes);
    }
}

TEST(Tcp2Reader, AHugeContentLengthCostsOnlyWhatArrives) {
    TMessageReader reader;
    // Header size 18 and a content length of 0xFFFFFFFF: no message can complete, and only the
    // 1000 bytes sent should be held.
    const std::string header = Base(1, 18, Request) + LE(0xFFFFFFFF, 4);
    int messages = 0;
    reader.Feed(header.data(), header.size(), [&](TMessageReader&) { ++messages; });
    const std::string chunk(1000, 'c');
    reader.Feed(chunk.data(), chunk.size(), [&](TMessageReader&) { ++messages; });
    EXPECT_EQ(messages, 0);
    EXPECT_EQ(reader.Content().size(), 1000u);
    // Twice the bytes received allows for the string's growth while appending.
    EXPECT_LE(reader.Content().capacity(), 2 * chunk.size());
}

TEST(Tcp2Reader, TheLargestHeaderSizeCostsOnlyWhatArrives) {
    TMessageReader reader;
    const std::string start = Base(1, MaxHeaderSize, Request) + LE(0, 4) + "svc";
    reader.Feed(start.data(), start.size(), [](TMessageReader&) { ADD_FAILURE() << "not a whole message"; });
    // TakeHeader exposes the buffer: 32000 bytes are declared but only 21 arrived, so capacity
    // must stay within 42.
    EXPECT_LE(reader.TakeHeader().capacity(), 2 * start.size());
}

TEST(Tcp2Writer, HeadersAreLaidOutByteForByte) {
    TOutputBatch out;
    TIntrusivePtr<TThrRefBase> owner(new TThrRefBase());
    // The first three requests probe the inline boundary: no service, exactly InlineServiceMax
    // (32) bytes, and one byte over.
    out.AddRequest(1, "", "data", owner);
    out.AddRequest(2, std::string(32, 'a'), "", owner);
    const std::string longService(33, 'b');
    out.AddRequest(3, longService, "x", owner);
    out.AddResponse(4, "reply");
    out.AddError(5, 1);
    out.AddCancel(6);
    const std::string expected = Base(1, 18, Request) + LE(4, 4) + "data" + Base(2, 50, Request) + LE(0, 4) +
                                 std::string(32, 'a') + Base(3, 51, Request) + LE(1, 4) + longService + "x" +
                                 Base(4, 20, Response) + LE(0, 2) + LE(5, 4) + "reply" + Base(5, 20, Response) +
                                 LE(1, 2) + LE(0, 4) + Base(6, 14, Cancel);
    EXPECT_EQ(Written(out), expected);
    // The 32-byte service goes inline, the 33-byte one in a part of its own.
    EXPECT_EQ(out.Vector()->Parts[2].Len, 50u);
    EXPECT_EQ(out.Vector()->Parts[4].Len, 18u);
    EXPECT_EQ(out.Vector()->Parts[5].Len, 33u);
    EXPECT_EQ(out.Queued(), expected.size());
}

TEST(Tcp2Writer, FullAtTheThresholds) {
    TOutputBatch out;
    int headers = 0;
    // 141 cancels make 1974 header bytes, still under 1980, so the loop stops only after the
    // 142nd.
    while (!out.Full()) {
        out.AddCancel(++headers);
    }
    EXPECT_EQ(headers, 142);  // 142 * 14 = 1988 >= 1980
    out.Clear();
    EXPECT_TRUE(out.Empty());
    // 20 header bytes plus 64000 queue 64020, past FlushQueuedBytes with a single header.
    out.AddResponse(1, TString(64000, 'x'));
    EXPECT_TRUE(out.Full());
}
