/*
 * Tests the bzip2 streams: round trips over write, read and buffer sizes down to one byte,
 * exchange with the external bzip2 command both ways, including concatenated streams, finish and
 * destructor behaviour, a compressor with a zero-length buffer, bad block sizes, and truncated,
 * corrupt and damaged input. The filter helpers do the chunked writing and reading, and a shared
 * log-like text is the main payload.
 */
#include "library/cpp/streams/bzip2/bzip2.h"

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
using testing::ThrowsMessage;

namespace {
    // blockSize is passed to TBZipCompress (1 to 9), and bufLen is the size of its output buffer.
    std::string PackBzip2(const std::string& data, size_t step = 1 << 20, int blockSize = 6, size_t bufLen = 8192) {
        return CompressBy<TBZipCompress>(data, step, true, blockSize, bufLen);
    }

    std::string UnpackBzip2(const std::string& packed, size_t readStep = 65536, size_t bufLen = 8192) {
        return DecompressBy<TBZipDecompress>(packed, readStep, bufLen);
    }

    const std::string& Bzip2Text() {
        static const std::string text = NBlockCodecs::NTesting::MakeLogText(300000, 5);
        return text;
    }
}  // namespace

TEST(TBZipStream, RoundTripOverWriteReadAndBufferSizes) {
    const std::string random = NBlockCodecs::NTesting::MakeRandomBytes(70000, 5);
    for (const std::string* data : {&Bzip2Text(), &random}) {
        for (size_t writeStep : {4093u, 1u << 20}) {
            // A one-byte buffer makes the compressor empty its buffer after each byte of output
            // and the decompressor read the slave one byte at a time.
            for (size_t bufLen : {1u, 8192u}) {
                const std::string packed = PackBzip2(*data, writeStep, 1, bufLen);
                for (size_t readStep : {7u, 65536u}) {
                    EXPECT_EQ(UnpackBzip2(packed, readStep, bufLen), *data)
                        << writeStep << " " << bufLen << " " << readStep;
                }
            }
        }
    }
    // Writes, reads and buffer of one byte each, over only 3000 bytes so the slowest path stays
    // short.
    EXPECT_EQ(UnpackBzip2(PackBzip2(Bzip2Text().substr(0, 3000), 1), 1, 1), Bzip2Text().substr(0, 3000));
}

TEST(TBZipStream, PeerReadsWhatWeWrite) {
    for (int blockSize : {1, 6, 9}) {
        int status = 0;
        EXPECT_EQ(RunPeer("bzip2 -dc", PackBzip2(Bzip2Text(), 10000, blockSize), &status), Bzip2Text()) << blockSize;
        EXPECT_EQ(status, 0);
    }
    int status = 0;
    EXPECT_EQ(RunPeer("bzip2 -dc", PackBzip2(""), &status), "");
    EXPECT_EQ(status, 0);
}

TEST(TBZipStream, WeReadPeerStreamsBackToBack) {
    const std::string second = NBlockCodecs::NTesting::MakeLogText(50000, 6);
    int status = 0;
    const std::string one = RunPeer("bzip2 -c -1", Bzip2Text(), &status);
    ASSERT_EQ(status, 0);
    const std::string two = RunPeer("bzip2 -c -9", second, &status);
    ASSERT_EQ(status, 0);
    const std::string empty = RunPeer("bzip2 -c", "", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(UnpackBzip2(one), Bzip2Text());
    EXPECT_EQ(UnpackBzip2(one + two), Bzip2Text() + second);
    // Empty peer streams placed between and before real ones must add nothing; reads of 333 bytes
    // through a 100-byte buffer cross the stream boundaries.
    EXPECT_EQ(UnpackBzip2(empty + two + empty + one, 333, 100), second + Bzip2Text());
    // The peer reads our streams back to back as well.
    EXPECT_EQ(RunPeer("bzip2 -dc", PackBzip2(second) + PackBzip2(Bzip2Text()), &status), second + Bzip2Text());
}

TEST(TBZipStream, FinishTwiceIsHarmlessAndAWriteAfterFinishThrows) {
    EXPECT_EQ(UnpackBzip2(FinishTwiceThenWrite<TBZipCompressError, TBZipCompress>(
                  "can not write to finished bzip stream", 6, size_t(8192))),
              "abc");
}

TEST(TBZipStream, DestructorFinishesTheStream) {
    EXPECT_EQ(UnpackBzip2(CompressBy<TBZipCompress>(Bzip2Text(), 1 << 20, false, 6, size_t(8192))), Bzip2Text());
}

TEST(TBZipStream, CompressorWithoutRoomFailsInsteadOfLooping) {
    TStringSink sink;
    {
        // A zero-length buffer leaves no room for output. The write fails with the library's
        // result and avail_out 0, then Finish fails. The second Finish does nothing, because the
        // first one already released the impl.
        TBZipCompress out(&sink, 1, 0);
        EXPECT_THAT([&] { out.Write(Bzip2Text().data(), Bzip2Text().size()); },
                    ThrowsMessage<TBZipCompressError>(HasSubstr("bzip error(-2, 0)")));
        EXPECT_THAT([&] { out.Finish(); }, ThrowsMessage<TBZipCompressError>(HasSubstr("bzip error(-1, 0)")));
        out.Finish();
    }
    {
        TBZipCompress out(&sink, 6, 0);
        EXPECT_THAT([&] { out.Finish(); }, ThrowsMessage<TBZipCompressError>(HasSubstr("bzip error(-1, 0)")));
    }
    { TBZipCompress destroyedUnfinished(&sink, 6, 0); }
    // No case wrote anything to the sink, and destroying an unfinished stream without room threw
    // nothing.
    EXPECT_TRUE(sink.Text.empty());
}

TEST(TBZipStream, BadParametersThrowInitErrors) {
    TStringSink sink;
    // Block sizes 10 and 0 are outside 1 to 9, so the library refuses to initialise.
    EXPECT_THAT([&] { TBZipCompress(&sink, 10, 8192); },
                ThrowsMessage<TBZipCompressError>(HasSubstr("can not init bzip engine")));
    EXPECT_THAT([&] { TBZipCompress(&sink, 0, 8192); },
                ThrowsMessage<TBZipCompressError>(HasSubstr("can not init bzip engine")));
}

TEST(TBZipStream, BadInputThrowsOrEndsCleanly) {
    const std::string packed = PackBzip2(Bzip2Text(), 1 << 20, 1);
    // Cut short: what was decoded, then the end, without an error.
    for (size_t len : {size_t(0), size_t(3), packed.size() / 2, packed.size() - 1}) {
        const std::string got = UnpackBzip2(packed.substr(0, len), 4096);
        EXPECT_EQ(got, Bzip2Text().substr(0, got.size())) << len;
    }
    // The cases are: garbage after a whole stream, 100 bytes of 0xff, the BZh9 signature followed
    // by junk, and a copy whose bytes 100 to 199 are overwritten with 0x55. Each must throw "bzip
    // error".
    for (const std::string& bad :
         {packed + "garbage", std::string(100, '\xff'), std::string("BZh9") + std::string(100, 'x'),
          packed.substr(0, 100) + std::string(100, '\x55') + packed.substr(200)}) {
        EXPECT_THAT([&] { UnpackBzip2(bad, 4096); }, ThrowsMessage<TBZipDecompressError>(HasSubstr("bzip error")))
            << bad.size();
    }
}

TEST(TBZipStream, DamagedInputEndsOrThrowsNeverCrashes) {
    const std::string packed = PackBzip2(Bzip2Text().substr(0, 30000), 1 << 20, 1);
    const size_t most =
        ReadDamagedCopies<TBZipDecompressError, TBZipDecompress>(DamagedCopies(packed, 2, 100), size_t(512));
    // The value returned for the damaged copies must stay within 16 MiB (1 << 24).
    EXPECT_LE(most, size_t(1) << 24);
}

TEST(TBZipStream, ReadsTheSlaveInBufferSizedSteps) {
    TScriptedInput input(PackBzip2(Bzip2Text()));
    TBZipDecompress in(&input, 1000);
    EXPECT_EQ(ReadBy(in, 1 << 20), Bzip2Text());
    // Each read the decompressor makes from the slave must ask for exactly its 1000-byte buffer.
    for (size_t read : input.Reads) {
        EXPECT_EQ(read, 1000u);
    }
}
