/*
 * Tests the brotli compressing and decompressing streams: round trips over many write, read and
 * buffer sizes, exchange with the external brotli command in both directions, streams read back to
 * back, flush, finish and destructor behaviour, and errors on truncated, trailing, random and
 * damaged input. The filter helpers do the chunked writing and reading. A log-like text from the
 * block codec corpus is the main payload, built once and shared by every test.
 */
#include "library/cpp/streams/brotli/brotli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "library/cpp/blockcodecs/codecs/testing/corpus.h"
#include "library/cpp/streams/testing/filter_helpers.h"
#include "library/cpp/streams/testing/finish_check.h"
#include "util/stream/mem.h"
#include "util/stream/testing/scripted_input.h"
#include "util/stream/testing/string_sink.h"

using namespace NStreamsTesting;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::ThrowsMessage;

namespace {
    // step is the size of each write into the compressor. PackBrotli passes true for the flag that
    // DestructorFinishesTheStream passes false, and quality follows after it.
    std::string PackBrotli(const std::string& data, size_t step = 1 << 20, int quality = 4) {
        return CompressBy<TBrotliCompress>(data, step, true, quality);
    }

    std::string UnpackBrotli(const std::string& packed, size_t readStep = 65536, size_t bufferSize = 8192) {
        return DecompressBy<TBrotliDecompress>(packed, readStep, bufferSize);
    }

    // A function-local static, so the 300000-byte text is made on the first call only and every
    // test compares against the same bytes.
    const std::string& BrotliText() {
        static const std::string text = NBlockCodecs::NTesting::MakeLogText(300000, 3);
        return text;
    }
}  // namespace

TEST(TBrotliStream, RoundTripOverWriteAndReadSizes) {
    const std::string random = NBlockCodecs::NTesting::MakeRandomBytes(70000, 3);
    for (const std::string* data : {&BrotliText(), &random}) {
        for (size_t writeStep : {1u, 4093u, 1u << 20}) {
            // With one-byte writes only the first 5000 bytes are packed, which keeps that case
            // cheap; the expectation below takes the same prefix.
            const std::string packed = PackBrotli(data->substr(0, writeStep == 1 ? 5000 : data->size()), writeStep);
            for (size_t readStep : {1u, 100u, 65536u}) {
                for (size_t bufferSize : {1u, 8192u}) {
                    // Reading one byte at a time through a one-byte buffer is kept only when the
                    // packed data is at most 10000 bytes, such as the 5000-byte prefixes.
                    if (readStep * bufferSize == 1 && packed.size() > 10000) {
                        continue;
                    }
                    EXPECT_EQ(UnpackBrotli(packed, readStep, bufferSize),
                              data->substr(0, writeStep == 1 ? 5000 : data->size()))
                        << writeStep << " " << readStep << " " << bufferSize;
                }
            }
        }
    }
}

TEST(TBrotliStream, PeerReadsWhatWeWrite) {
    for (int quality : {0, 4, 11}) {
        int status = 0;
        // The peer gets the output of 10000-byte writes at qualities 0, 4 and 11. It must print
        // the whole text and exit with status 0.
        EXPECT_EQ(RunPeer("brotli -dc", PackBrotli(BrotliText(), 10000, quality), &status), BrotliText()) << quality;
        EXPECT_EQ(status, 0);
    }
    int status = 0;
    // Even an empty input must give a stream the peer accepts.
    EXPECT_EQ(RunPeer("brotli -dc", PackBrotli(""), &status), "");
    EXPECT_EQ(status, 0);
}

TEST(TBrotliStream, WeReadPeerStreamsBackToBack) {
    const std::string second = NBlockCodecs::NTesting::MakeLogText(50000, 4);
    int status = 0;
    // ASSERT stops the test when the peer fails, since the expectations below would otherwise
    // compare against output that was never made.
    const std::string one = RunPeer("brotli -c -q 5", BrotliText(), &status);
    ASSERT_EQ(status, 0);
    const std::string two = RunPeer("brotli -c -q 11", second, &status);
    ASSERT_EQ(status, 0);
    const std::string empty = RunPeer("brotli -c", "", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(UnpackBrotli(one), BrotliText());
    EXPECT_EQ(UnpackBrotli(one + two), BrotliText() + second);
    // Reads of 1000 bytes through a 7-byte buffer make the boundary between the two streams fall
    // inside a buffer fill.
    EXPECT_EQ(UnpackBrotli(one + two, 1000, 7), BrotliText() + second);
    // A stream that holds nothing does not end the reading early.
    EXPECT_EQ(UnpackBrotli(empty + two + empty + empty + one), second + BrotliText());
    // Streams that hold nothing, back to back, decode to nothing rather than to an error.
    EXPECT_EQ(UnpackBrotli(empty + empty), "");
}

TEST(TBrotliStream, FlushMakesEverythingWrittenDecodable) {
    TStringSink sink;
    TBrotliCompress out(&sink, 4);
    out.Write(BrotliText().data(), 1000);
    // After Flush and no Finish, the sink holds a stream without its end.
    out.Flush();
    const std::string flushed(sink.Text.data(), sink.Text.size());
    TMemoryInput input(flushed.data(), flushed.size());
    TBrotliDecompress in(&input, 8192);
    std::string got;
    // ReadBy appends to got before the throw, so got keeps what was decoded before the missing end
    // was found.
    EXPECT_THAT([&] { ReadBy(in, 100, got); }, ThrowsMessage<kexception>(HasSubstr("Input stream is incomplete")));
    EXPECT_EQ(got, BrotliText().substr(0, 1000));
}

TEST(TBrotliStream, FinishTwiceIsHarmlessAndAWriteAfterFinishThrows) {
    EXPECT_EQ(
        UnpackBrotli(FinishTwiceThenWrite<kexception, TBrotliCompress>("can not write to finished brotli stream", 4)),
        "abc");
}

TEST(TBrotliStream, DestructorFinishesTheStream) {
    // Nothing here calls Finish, so the compressor's destructor is what must complete the stream
    // for the round trip to match.
    EXPECT_EQ(UnpackBrotli(CompressBy<TBrotliCompress>(BrotliText(), 1 << 20, false, 4)), BrotliText());
}

TEST(TBrotliStream, BadInputThrowsItsError) {
    const std::string packed = PackBrotli(BrotliText());
    struct TCase {
        std::string Input;
        std::string Error;
        size_t PrefixAtLeast;  // decoded bytes returned before the error
    };
    // Empty and cut input report an incomplete stream, and a half stream must still decode at
    // least one byte. Garbage after a whole stream fails only after all of BrotliText is returned.
    // 100 bytes of 0xff fail at once.
    const TCase cases[] = {
        {"", "Input stream is incomplete", 0},
        {packed.substr(0, packed.size() / 2), "Input stream is incomplete", 1},
        {packed.substr(0, packed.size() - 1), "Input stream is incomplete", 1},
        {packed + "garbage", "Brotli decoder failed to decompress buffer: ", BrotliText().size()},
        {std::string(100, '\xff'), "Brotli decoder failed to decompress buffer: ", 0},
    };
    for (const TCase& c : cases) {
        TMemoryInput input(c.Input.data(), c.Input.size());
        TBrotliDecompress in(&input, 8192);
        std::string got;
        EXPECT_THAT([&] { ReadBy(in, 4096, got); }, ThrowsMessage<kexception>(HasSubstr(c.Error))) << c.Input.size();
        EXPECT_GE(got.size(), c.PrefixAtLeast);
        // Whatever came out before the error must be a prefix of the original text.
        EXPECT_EQ(got, BrotliText().substr(0, got.size()));
    }
    // The library's name of the error.
    TMemoryInput input(cases[4].Input.data(), cases[4].Input.size());
    // Case 4, the 0xff bytes, checks that the fixed message is followed by an error name of
    // capitals, digits and underscores.
    TBrotliDecompress in(&input, 8192);
    EXPECT_THAT([&] { ReadBy(in, 4096); },
                ThrowsMessage<kexception>(MatchesRegex(".*failed to decompress buffer: [A-Z_0-9]+")));
}

TEST(TBrotliStream, DamagedInputEndsOrThrowsNeverCrashes) {
    const std::string packed = PackBrotli(BrotliText().substr(0, 30000));
    // Each damaged copy must end or throw kexception, and the value returned must stay within 1 <<
    // 24 bytes (16 MiB).
    const size_t most = ReadDamagedCopies<kexception, TBrotliDecompress>(DamagedCopies(packed, 1), size_t(512));
    EXPECT_LE(most, size_t(1) << 24);
}

TEST(TBrotliStream, ReadsTheSlaveInBufferSizedSteps) {
    TScriptedInput input(PackBrotli(BrotliText()));
    TBrotliDecompress in(&input, 1000);
    EXPECT_EQ(ReadBy(in, 1 << 20), BrotliText());
    // TScriptedInput records the size asked for by each read, and each one must equal the
    // 1000-byte buffer.
    for (size_t read : input.Reads) {
        EXPECT_EQ(read, 1000u);
    }
}
