#include "library/cpp/blockcodecs/core/stream.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "library/cpp/blockcodecs/codecs/testing/codec_helpers.h"
#include "library/cpp/blockcodecs/codecs/testing/corpus.h"
#include "library/cpp/blockcodecs/codecs/testing/peer_fixture.h"
#include "util/stream/mem.h"
#include "util/stream/testing/scripted_input.h"
#include "util/system/sanitizers.h"
#include "util/system/testing/heap.h"
#include "util/system/testing/program_path.h"

namespace {
    using namespace NBlockCodecs;
    using namespace NBlockCodecs::NTesting;

    // Keeps every write apart, so a test sees how a stream cut its output; can
    // be told to fail the next write.
    class TRecordingOutput: public IOutputStream {
    public:
        std::vector<std::string> Writes;
        bool FailNext = false;

        std::string All() const {
            std::string all;
            for (const std::string& write : Writes) {
                all += write;
            }
            return all;
        }

    protected:
        void DoWrite(const void* buf, size_t len) override {
            if (FailNext) {
                FailNext = false;
                throw kexception() << "slave failed";
            }
            Writes.emplace_back(static_cast<const char*>(buf), len);
        }
    };

    std::string Header(ui16 id, ui64 size) {
        std::string header;
        header += static_cast<char>(id & 0xff);
        header += static_cast<char>(id >> 8);
        for (int i = 0; i < 8; ++i) {
            header += static_cast<char>(size >> (8 * i));
        }
        return header;
    }

    std::string Block(const char* codec, const std::string& data) {
        const std::string block = EncodeBlock(*CodecByName(codec), data);
        return Header(CodecId(*CodecByName(codec)), block.size()) + block;
    }

    std::string Encode(const ICodec* codec, size_t blockSize, const std::string& data) {
        TRecordingOutput out;
        TCodedOutput coded(&out, codec, blockSize);
        coded.Write(data.data(), data.size());
        coded.Finish();
        return out.All();
    }

    std::string DecodeAll(const std::string& stream, const ICodec* expected = nullptr) {
        TMemoryInput in(stream.data(), stream.size());
        TDecodedInput decoded(&in, expected);
        return std::string(decoded.ReadAll());
    }

    std::string DecodeError(const std::string& stream, const ICodec* expected = nullptr) {
        return ErrorOf([&] { DecodeAll(stream, expected); });
    }

    TEST(CodedStreamIds, AreMadeFromTheReportedName) {
        EXPECT_EQ(CodecId(*CodecByName("null")), 54476);
        EXPECT_EQ(CodecId(*CodecByName("snappy")), 50986);
        EXPECT_EQ(CodecId(*CodecByName("zlib-6")), 41057);
        EXPECT_EQ(CodecId(*CodecByName("lz4")), CodecId(*CodecByName("lz4-fast14-safe")));

        // One id per distinct codec, so the table that maps ids back holds 113.
        std::set<ui16> ids;
        for (const std::string& name : DistinctCodecNames()) {
            ids.insert(CodecId(*CodecByName(name)));
        }
        EXPECT_EQ(DistinctCodecNames().size(), 113u);
        EXPECT_EQ(ids.size(), 113u);
    }

    TEST(CodedOutput, WritesTheExactBlocks) {
        const ICodec* null = CodecByName("null");
        const std::string end = Header(54476, 0);
        ASSERT_EQ(end, std::string("\xcc\xd4\0\0\0\0\0\0\0\0", 10));

        {
            // Nothing written: the end block alone.
            TRecordingOutput out;
            TCodedOutput(&out, null, 4).Finish();
            EXPECT_EQ(out.Writes, std::vector<std::string>{end});
        }
        {
            // One block size of data: the full block at once, the end block at finish.
            TRecordingOutput out;
            TCodedOutput coded(&out, null, 4);
            coded.Write("abcd", 4);
            EXPECT_EQ(out.Writes, std::vector<std::string>{Header(54476, 4) + "abcd"});
            coded.Finish();
            EXPECT_EQ(out.Writes, (std::vector<std::string>{Header(54476, 4) + "abcd", end}));
        }
        {
            // Flush: nothing pending writes nothing; then the pending bytes
            // alone, and finish adds only the end block. Finishing again and
            // the destructor add nothing.
            TRecordingOutput out;
            {
                TCodedOutput coded(&out, null, 8);
                coded.Flush();
                EXPECT_TRUE(out.Writes.empty());
                coded.Write("hello", 5);
                coded.Flush();
                coded.Flush();
                coded.Finish();
                coded.Finish();
                coded.Flush();
            }
            EXPECT_EQ(out.Writes, (std::vector<std::string>{Header(54476, 5) + "hello", end}));
        }
        {
            // A write spanning blocks; the destructor finishes.
            TRecordingOutput out;
            { TCodedOutput(&out, null, 3).Write("abcdefgh", 8); }
            EXPECT_EQ(out.Writes, (std::vector<std::string>{Header(54476, 3) + "abc", Header(54476, 3) + "def",
                                                            Header(54476, 2) + "gh", end}));
        }
        {
            // Another codec's end block encodes zero bytes but is not empty.
            const ICodec* zlib = CodecByName("zlib-6");
            TRecordingOutput out;
            TCodedOutput(&out, zlib, 4).Finish();
            ASSERT_EQ(out.Writes.size(), 1u);
            const std::string block = EncodeBlock(*zlib, "");
            EXPECT_EQ(out.Writes[0], Header(41057, block.size()) + block);
            EXPECT_EQ(std::string(out.Writes[0], 10, 8), std::string(8, '\0'));
        }
    }

    TEST(CodedOutput, RefusesBlockSizeZeroAndWritesAfterFinish) {
        TRecordingOutput out;
        EXPECT_THROW(TCodedOutput(&out, CodecByName("null"), 0), TBadArgumentException);
        EXPECT_TRUE(out.Writes.empty());

        TCodedOutput coded(&out, CodecByName("null"), 4);
        coded.Write("ab", 2);
        coded.Finish();
        const std::vector<std::string> finished = out.Writes;
        // Neither a write that would stay pending nor one that fills a block.
        for (const std::string data : {"x", "abcdefgh"}) {
            const std::string error = ErrorOf([&] { coded.Write(data.data(), data.size()); });
            EXPECT_EQ(error.find("library/cpp/blockcodecs/core/stream:"), 0u) << error;
            EXPECT_NE(error.find(": write to a finished coded stream"), std::string::npos) << error;
        }
        // Writing nothing loses nothing.
        const IOutputStream::TWritePart empty{"", 0};
        EXPECT_NO_THROW(coded.Write(&empty, 1));
        EXPECT_EQ(out.Writes, finished);
    }

    TEST(CodedOutput, KeepsTheBytesOfAFailedBlock) {
        const ICodec* null = CodecByName("null");
        TRecordingOutput out;
        TCodedOutput coded(&out, null, 4);
        out.FailNext = true;
        EXPECT_EQ(ErrorOf([&] { coded.Write("abcdef", 6); }), "slave failed");
        coded.Write("XY", 2);
        coded.Finish();
        // "ef" was never taken: the write threw before it.
        EXPECT_EQ(DecodeAll(out.All()), "abcdXY");

        // A failed finish still closes the stream.
        TRecordingOutput failing;
        TCodedOutput closed(&failing, null, 4);
        closed.Write("ab", 2);
        failing.FailNext = true;
        EXPECT_EQ(ErrorOf([&] { closed.Finish(); }), "slave failed");
        closed.Finish();
        EXPECT_TRUE(failing.Writes.empty());
        EXPECT_THROW(closed.Write("c", 1), kexception);
    }

    TEST(DecodedInput, RefusesBadStreamsWithTheirErrors) {
        const std::string null = Header(54476, 3) + "abc";
        // An id that no codec has.
        std::set<ui16> ids;
        for (const std::string& name : DistinctCodecNames()) {
            ids.insert(CodecId(*CodecByName(name)));
        }
        ui16 unknown = 0;
        while (ids.count(unknown)) {
            ++unknown;
        }
        std::string forged = Block("zlib-6", "xyz");
        forged.replace(10, 8, std::string("\x01\x00\x00\x08\x00\x00\x00\x00", 8));  // 134217729

        const struct {
            const char* Name;
            std::string Stream;
            const char* Expected;
            std::string Error;
        } cases[] = {
            {"empty slave", "", nullptr,
             "util/stream/input:77: Failed to read required number of bytes from stream! Expected: 10, gained: 0!"},
            {"header cut", Header(54476, 3).substr(0, 7), nullptr,
             "util/stream/input:77: Failed to read required number of bytes from stream! Expected: 10, gained: 7!"},
            {"payload cut", null.substr(0, 12), nullptr,
             "util/stream/input:77: Failed to read required number of bytes from stream! Expected: 3, gained: 2!"},
            // A payload read in steps reports the whole payload, not the step.
            {"payload of 100000 cut at 10", Header(54476, 100000) + std::string(10, 'p'), nullptr,
             "util/stream/input:77: Failed to read required number of bytes from stream! Expected: 100000, gained: 10!"},
            {"payload of 300000 cut at 200001", Header(54476, 300000) + std::string(200001, 'p'), nullptr,
             "util/stream/input:77: Failed to read required number of bytes from stream! Expected: 300000, gained: "
             "200001!"},
            {"payload of 1 GiB missing", Header(54476, 1073741824), nullptr,
             "util/stream/input:77: Failed to read required number of bytes from stream! Expected: 1073741824, "
             "gained: 0!"},
            {"no end block", null, nullptr,
             "util/stream/input:77: Failed to read required number of bytes from stream! Expected: 10, gained: 0!"},
            {"over 1 GiB", Header(54476, 1073741825) + "abc", nullptr,
             "library/cpp/blockcodecs/core/stream:190: block size exceeds 1 GiB"},
            {"unknown id", Header(unknown, 3) + "abc", nullptr,
             "library/cpp/blockcodecs/core/stream:51: can not find codec by id " + std::to_string(unknown)},
            {"zlib-5 for zlib-6", Block("zlib-5", "abc"), "zlib-6",
             "library/cpp/blockcodecs/core/stream:201: incorrect stream codec"},
            {"fast lz4 for lz4", Block("lz4-fast14-fast", "abc"), "lz4",
             "library/cpp/blockcodecs/core/stream:201: incorrect stream codec"},
            {"decodes to 128 MiB + 1", forged, nullptr, "library/cpp/blockcodecs/core/stream:205: broken stream"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            EXPECT_EQ(DecodeError(c.Stream, c.Expected ? CodecByName(c.Expected) : nullptr), c.Error);
        }
        // A codec's own error passes through unchanged.
        const std::string block = std::string("\x03\0\0\0\0\0\0\0", 8) + std::string(20, 'z');
        const std::string zlibError = ErrorOf([&] { DecodeBlock(*CodecByName("zlib-6"), block); });
        EXPECT_NE(zlibError.find("cannot decompress"), std::string::npos) << zlibError;
        EXPECT_EQ(DecodeError(Header(41057, block.size()) + block), zlibError);
    }

    TEST(DecodedInput, ChecksTheSizesAtTheirLimits) {
        // 1 GiB passes the check and is then read for.
        TScriptedInput exact(Header(54476, 1073741824) + "abc");
        TDecodedInput reader(&exact);
        EXPECT_NE(ErrorOf([&] { reader.ReadAll(); }).find("Failed to read required number of bytes"),
                  std::string::npos);
        // One byte more fails before anything after the header is read.
        TScriptedInput over(Header(54476, 1073741825) + "abc");
        TDecodedInput refusing(&over);
        EXPECT_NE(ErrorOf([&] { refusing.ReadAll(); }).find("block size exceeds 1 GiB"), std::string::npos);
        EXPECT_EQ(over.Left(), 3u);

        // An unknown id fails after its payload has been read.
        TScriptedInput unknown(Header(1, 3) + "abcdef");
        TDecodedInput unknownReader(&unknown);
        EXPECT_NE(ErrorOf([&] { unknownReader.ReadAll(); }).find("can not find codec by id 1"), std::string::npos);
        EXPECT_EQ(unknown.Left(), 3u);

        // A block that decodes to exactly 128 MiB is decoded.
        std::string stream;
        {
            const std::string big(134217728, 'v');
            stream = Block("zstd08_1", big) + Block("zstd08_1", "");
        }
        TMemoryInput in(stream.data(), stream.size());
        TDecodedInput decoded(&in);
        size_t total = 0;
        bool same = true;
        const void* chunk = nullptr;
        while (const size_t n = decoded.Next(&chunk)) {
            same = same &&
                   std::string_view(static_cast<const char*>(chunk), n).find_first_not_of('v') == std::string::npos;
            total += n;
        }
        EXPECT_EQ(total, 134217728u);
        EXPECT_TRUE(same);
    }

    // 18 bytes that name "zlib-6" and announce a 128 MiB payload: the reader
    // holds about what arrived, not what was announced.
    TEST(DecodedInput, HoldsWhatArrivedNotWhatWasAnnounced) {
        TScriptedInput liar(Header(41057, 134217728) + std::string(8, 'x'));
        TDecodedInput reader(&liar);
        const size_t before = HeapInUse();
        EXPECT_EQ(ErrorOf([&] { reader.ReadAll(); }),
                  "util/stream/input:77: Failed to read required number of bytes from stream! Expected: 134217728, "
                  "gained: 8!");
        EXPECT_LT(HeapInUse(), before + (1u << 20));
    }

    // `block` with its decoded size changed to `claim`.
    std::string WithClaim(const ICodec& codec, const std::string& block, ui64 claim) {
        std::string prefix;
        size_t old = 8;
        if (codec.CodecName() == "snappy") {
            for (old = 0; static_cast<unsigned char>(block[old]) & 0x80; ++old) {
            }
            ++old;
            for (; claim >= 0x80; claim >>= 7) {
                prefix += static_cast<char>(claim | 0x80);
            }
            prefix += static_cast<char>(claim);
        } else {
            for (int i = 0; i < 8; ++i) {
                prefix += static_cast<char>(claim >> (8 * i));
            }
        }
        return prefix + block.substr(old);
    }

    // A block of a few bytes that claims 128 MiB, in every codec: the reader
    // passes on the codec's own error and reserves about what the bytes can
    // make, not the claim.
    TEST(DecodedInput, ReservesWhatABlockCanMakeNotWhatItClaims) {
        constexpr ui64 claim = 134217728;
        void* room = mmap(nullptr, claim, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(room, MAP_FAILED);
        for (const std::string& name : DistinctCodecNames()) {
            const ICodec& codec = *CodecByName(name);
            if (name == "null") {
                continue;  // its block is its data: nothing to claim
            }
            const std::string blocks[] = {WithClaim(codec, EncodeBlock(codec, "a few bytes"), claim),
                                          WithClaim(codec, EncodeBlock(codec, ""), claim) + "\x01\x02\x03\x04"};
            for (const std::string& block : blocks) {
                const std::string own = ErrorOf([&] { codec.Decode(block, room); });
                const std::string stream = Header(CodecId(codec), block.size()) + block;
                TMemoryInput in(stream.data(), stream.size());
                TDecodedInput reader(&in);
                const size_t before = HeapInUse();
                EXPECT_EQ(ErrorOf([&] { reader.ReadAll(); }), own) << name;
                EXPECT_NE(own, "no error") << name;
                // A zstd block makes up to 32 KiB a byte: the most these can.
                EXPECT_LT(HeapInUse(), before + (4u << 20)) << name;
            }
        }
        munmap(room, claim);
    }

    // A huge announced payload costs memory only as its bytes arrive.
    TEST(DecodedInput, ReadsPayloadsInBoundedSteps) {
        TScriptedInput liar(Header(54476, 1073741824) + std::string(100, 'x'));
        TDecodedInput reader(&liar);
        EXPECT_NE(ErrorOf([&] { reader.ReadAll(); }).find("Failed to read required number of bytes"),
                  std::string::npos);
        for (size_t len : liar.Reads) {
            EXPECT_LE(len, 65536u);
        }

        // A payload of many steps arrives whole, also from a slave that
        // hands out little at a time.
        const std::string data = MakeLogText(700000, 4);
        const std::string stream = Encode(CodecByName("null"), 1 << 20, data);
        TScriptedInput slow(stream, 1000);
        TDecodedInput slowReader(&slow);
        EXPECT_TRUE(std::string(slowReader.ReadAll()) == data);
    }

    TEST(DecodedInput, EndsAtEndHeadersAndEmptyBlocks) {
        // An end header ends the stream for good: what follows is never read.
        const std::string ended = Block("null", "ab") + Header(54476, 0) + Block("null", "cd");
        TMemoryInput in(ended.data(), ended.size());
        TDecodedInput decoded(&in);
        EXPECT_EQ(std::string(decoded.ReadAll()), "ab");
        EXPECT_EQ(std::string(decoded.ReadAll()), "");
        EXPECT_EQ(in.Avail(), Block("null", "cd").size());

        // A block that decodes to nothing ends the data only; reading on
        // reaches the next block.
        const std::string twice =
            Block("zlib-6", "ab") + Block("zlib-6", "") + Block("zlib-6", "cd") + Block("zlib-6", "");
        TMemoryInput in2(twice.data(), twice.size());
        TDecodedInput decoded2(&in2, CodecByName("zlib-6"));
        EXPECT_EQ(std::string(decoded2.ReadAll()), "ab");
        EXPECT_EQ(std::string(decoded2.ReadAll()), "cd");
        EXPECT_THROW(decoded2.ReadAll(), kexception);
    }

    TEST(DecodedInput, ReadsManyBlocksOneByteAtATime) {
        const std::string data = MakeLogText(50000, 5);
        for (const char* name : {"zstd08_1", "null", "snappy"}) {
            SCOPED_TRACE(name);
            const std::string stream = Encode(CodecByName(name), 4096, data);
            TScriptedInput slave(stream, 7);
            TDecodedInput reader(&slave, CodecByName(name));
            std::string got;
            char byte;
            while (reader.Read(&byte, 1)) {
                got += byte;
            }
            EXPECT_TRUE(got == data);
            EXPECT_EQ(slave.Left(), 0u);
        }
    }

    // Every codec, block sizes 1, 4096 and 32768, over text, random and
    // repetitive data: one stream per block size with one block of each kind
    // (and a short last block at 4096). Kept to a few blocks per stream: LZMA
    // at its high levels sets up tens of megabytes of state per block.
    class TCodedRoundTrip: public testing::TestWithParam<std::string> {};

    // LZMA from level 6 up, where such a block takes up to a second (two
    // under AddressSanitizer), takes the 4096 row only: the stream's handling
    // of each block size is the same with every codec, and those levels'
    // blocks go through the decoder that level 5 runs in every row.
    std::vector<size_t> BlockSizes(const std::string& name) {
        if (name.starts_with("lzma-") && name.back() >= '6') {
            return {4096};
        }
        return {1, 4096, 32768};
    }

    TEST_P(TCodedRoundTrip, DecodesWhatItWrites) {
        const ICodec* codec = CodecByName(GetParam());
        for (size_t blockSize : BlockSizes(GetParam())) {
            const std::string data = MakeLogText(blockSize, 3) + MakeRandomBytes(blockSize, 3) +
                                     MakeRepetitiveBytes(blockSize, 3) + MakeLogText(blockSize == 4096 ? 100 : 0, 4);
            const std::string stream = Encode(codec, blockSize, data);
            ASSERT_TRUE(DecodeAll(stream, codec) == data) << "block size " << blockSize;
        }
    }

    std::string TestName(const testing::TestParamInfo<std::string>& info) {
        std::string name = info.param;
        for (char& c : name) {
            c = c == '-' ? '_' : c;
        }
        return name;
    }

    INSTANTIATE_TEST_SUITE_P(AllCodecs, TCodedRoundTrip, testing::ValuesIn(DistinctCodecNames()), TestName);

    // Truncations, bit flips, overwritten bytes and garbage: every read ends
    // with an error or a clean end, never more bytes than blocks announce.
    TEST(DecodedInput, SurvivesBrokenStreams) {
        const std::string source = MakeLogText(9000, 8) + MakeRandomBytes(3000, 8);
        std::mt19937 rng(4242);
        for (const char* name : {"null", "snappy", "zlib-6", "lz4-fast14-fast", "lz4-fast14-safe", "zstd08_1",
                                 "zstd06_1", "brotli_4", "bzip2-6", "lzma-5", "fastlz-2"}) {
            SCOPED_TRACE(name);
            const std::string good = Encode(CodecByName(name), 4096, source);
            for (int round = 0; round < 200; ++round) {
                std::string broken = good;
                switch (round % 4) {
                    case 0:
                        broken.resize(rng() % broken.size());
                        break;
                    case 1:
                        for (int flips = 1 + rng() % 3; flips; --flips) {
                            broken[rng() % broken.size()] ^= static_cast<char>(1 << (rng() % 8));
                        }
                        break;
                    case 2:
                        for (size_t at = rng() % broken.size(), n = 1 + rng() % 16; n && at < broken.size(); --n) {
                            broken[at++] = static_cast<char>(rng());
                        }
                        break;
                    default:
                        broken = MakeRandomBytes(rng() % 64, round);
                        if (round % 8 == 3 && broken.size() >= 2) {
                            // Garbage behind a known id.
                            broken[0] = good[0];
                            broken[1] = good[1];
                        }
                }
                TScriptedInput slave(broken, 1 + rng() % 5000);
                TDecodedInput reader(&slave, rng() % 2 ? CodecByName(name) : nullptr);
                std::string got;
                try {
                    char buf[777];
                    while (const size_t n = reader.Read(buf, 1 + rng() % sizeof(buf))) {
                        got.append(buf, n);
                        ASSERT_LE(got.size(), (128u << 20)) << "round " << round;
                    }
                } catch (const std::exception&) {
                }
            }
        }
    }

    // The stream format against a Python writer and reader of its own.
    class TCodedStreamPeer: public TPeers {
    protected:
        std::string StreamPeer(const std::string& args) const {
            return Peer(std::string(Python) + " " + ProgramRelativePath(STREAM_PEER) + " " + args);
        }
    };

    TEST_F(TCodedStreamPeer, ReadsWhatThePeerWritesAndTheOtherWayRound) {
        const std::string data = MakeLogText(20000, 6) + MakeRandomBytes(5000, 6);
        Write("data", data);
        for (const char* name : {"null", "zlib-1", "zlib-6", "zlib-9"}) {
            for (size_t blockSize : {size_t(1000), size_t(4096), size_t(32768)}) {
                SCOPED_TRACE(std::string(name) + ", block size " + std::to_string(blockSize));
                const std::string theirs =
                    StreamPeer(std::string("write ") + name + " " + std::to_string(blockSize) + " data out");
                EXPECT_TRUE(DecodeAll(theirs, CodecByName(name)) == data);

                const std::string ours = Encode(CodecByName(name), blockSize, data);
                Write("ours", ours);
                EXPECT_TRUE(StreamPeer("read ours out") == data);
                if (std::string(name) == "null") {
                    EXPECT_TRUE(ours == theirs);
                }
            }
        }
        // The empty stream both ways.
        Write("data", "");
        EXPECT_EQ(StreamPeer("write null 4 data out"), std::string("\xcc\xd4\0\0\0\0\0\0\0\0", 10));
        Write("ours", Encode(CodecByName("zlib-6"), 4, ""));
        EXPECT_EQ(StreamPeer("read ours out"), "");
    }
}  // namespace
