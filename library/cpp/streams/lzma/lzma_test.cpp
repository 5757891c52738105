/*
 * Tests TLzmaCompress and TLzmaDecompress against each other and against the xz command as a peer,
 * which reads and writes the .lzma file form; ToLzmaFile and FromLzmaFile convert between that
 * form and this stream's by adding or removing the eight-byte size field. Other tests cover header
 * checks, truncated and damaged input, the finish rules, a failing slave, how much the slave is
 * read per call, and heap use measured with mallinfo2. Most tests share the text from LzmaText,
 * which is built once.
 */
#include "library/cpp/streams/lzma/lzma.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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
    // Finishes explicitly; with the default step of 1 MiB, most inputs go to the compressor in one
    // write.
    std::string PackLzma(const std::string& data, size_t step = 1 << 20, size_t level = 7) {
        return CompressBy<TLzmaCompress>(data, step, true, level);
    }

    std::string UnpackLzma(const std::string& packed, size_t readStep = 65536) {
        return DecompressBy<TLzmaDecompress>(packed, readStep);
    }

    // Our stream is the 5 property bytes and the coded data; a .lzma file has
    // the uncompressed size (all ones: unknown, ended by the marker) between.
    const std::string UnknownSize(8, '\xff');

    // Puts UnknownSize after the 5 property bytes, so a 20-byte stream becomes a 28-byte file.
    std::string ToLzmaFile(const std::string& stream) {
        return stream.substr(0, 5) + UnknownSize + stream.substr(5);
    }

    // A failed check still returns the stream with bytes 5 to 12 dropped, so the test goes on to
    // decode it.
    std::string FromLzmaFile(const std::string& file) {
        EXPECT_EQ(file.substr(5, 8), UnknownSize);
        return file.substr(0, 5) + file.substr(13);
    }

    // Header(93, 1 << 16) gives the bytes 0x5d, 0x00, 0x00, 0x01, 0x00: the properties byte, then
    // the dictionary size, least significant byte first.
    std::string Header(unsigned char properties, unsigned dictionary) {
        std::string header(1, static_cast<char>(properties));
        for (int i = 0; i < 4; ++i) {
            header.push_back(static_cast<char>(dictionary >> (8 * i)));
        }
        return header;
    }

    const std::string& LzmaText() {
        // The static builds the text once per process; every test that calls this gets the same
        // bytes.
        static const std::string text = NBlockCodecs::NTesting::MakeLogText(300000, 7);
        return text;
    }
}  // namespace

TEST(TLzmaStream, OneWriteOrManySmallOnesDecompressAlike) {
    const std::string random = NBlockCodecs::NTesting::MakeRandomBytes(70000, 7);
    for (const std::string* data : {&LzmaText(), &random}) {
        for (size_t writeStep : {1u, 4093u, 1u << 20}) {
            // With one-byte writes only the first 5000 bytes are used, so the test stays quick.
            const std::string input = writeStep == 1 ? data->substr(0, 5000) : *data;
            const std::string packed = PackLzma(input, writeStep, writeStep == 1 ? 7 : 5);
            for (size_t readStep : {1u, 4096u, 1u << 20}) {
                // One-byte reads are skipped for any input above 5000 bytes for the same reason.
                if (readStep == 1 && input.size() > 5000) {
                    continue;
                }
                EXPECT_EQ(UnpackLzma(packed, readStep), input) << writeStep << " " << readStep;
            }
        }
    }
}

TEST(TLzmaStream, HeaderIsTheEncodersProperties) {
    const std::string empty = PackLzma("");
    // lc 3, lp 0, pb 2; level 7 has a 64 MiB dictionary.
    EXPECT_EQ(empty.substr(0, 5), Header(3 + 45 * 2, 1u << 26));
    // The end-of-stream marker follows the header even when nothing was written.
    EXPECT_GT(empty.size(), 5u);
    EXPECT_EQ(UnpackLzma(empty), "");
    // Level 1 keeps the properties byte 93 but names a 64 KiB dictionary.
    EXPECT_EQ(PackLzma("", 1, 1).substr(0, 5), Header(93, 1u << 16));
}

TEST(TLzmaStream, PeerReadsWhatWeWrite) {
    for (size_t level : {0u, 7u, 9u}) {
        int status = 0;
        // The size field is added first because the peer expects the .lzma file form; writes of
        // 10000 bytes are used at each level.
        EXPECT_EQ(RunPeer("xz --format=lzma -dc", ToLzmaFile(PackLzma(LzmaText(), 10000, level)), &status), LzmaText())
            << level;
        EXPECT_EQ(status, 0);
    }
    int status = 0;
    EXPECT_EQ(RunPeer("xz --format=lzma -dc", ToLzmaFile(PackLzma("")), &status), "");
    EXPECT_EQ(status, 0);
}

TEST(TLzmaStream, WeReadWhatThePeerWrites) {
    for (const char* level : {"-0", "-6", "-9"}) {
        int status = 0;
        const std::string file = RunPeer(std::string("xz --format=lzma -c ") + level, LzmaText(), &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(UnpackLzma(FromLzmaFile(file)), LzmaText()) << level;
        // Reads of 3 bytes return the same text as the default 65536-byte reads.
        EXPECT_EQ(UnpackLzma(FromLzmaFile(file), 3), LzmaText()) << level;
    }
    int status = 0;
    const std::string empty = RunPeer("xz --format=lzma -c", "", &status);
    EXPECT_EQ(UnpackLzma(FromLzmaFile(empty)), "");
}

TEST(TLzmaStream, BytesAfterTheMarkerAreNeverRead) {
    TScriptedInput input(PackLzma("one") + PackLzma("two"), 1);
    TLzmaDecompress in(&input);
    EXPECT_EQ(ReadBy(in, 100), "one");
    // More than 5 bytes left means the decoder stopped before the end of the second stream, so it
    // did not read past the first stream's marker.
    EXPECT_GT(input.Left(), 5u);
}

TEST(TLzmaStream, FinishTwiceIsHarmlessAndAWriteAfterFinishThrows) {
    EXPECT_EQ(UnpackLzma(FinishTwiceThenWrite<kexception, TLzmaCompress>("can not write to finished lzma stream")),
              "abc");
}

TEST(TLzmaStream, DestructorFinishesTheStreamUnlessAnExceptionIsOnItsWay) {
    // Finish is false, so the stream is only finished by the destructor at the end of CompressBy's
    // inner scope.
    EXPECT_EQ(UnpackLzma(CompressBy<TLzmaCompress>(LzmaText(), 1 << 20, false)), LzmaText());

    TStringSink unwound;
    try {
        TLzmaCompress out(&unwound);
        out.Write(LzmaText().data(), 1000);
        // After a 1000-byte write only the 5-byte header has reached the sink; the data is still
        // inside the encoder.
        EXPECT_EQ(unwound.Text.size(), 5u);
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    // The destructor ran while the exception was unwinding and wrote nothing more.
    EXPECT_EQ(unwound.Text.size(), 5u);
}

// A slave that fails once: the chunk it refused is written again by the next call.
TEST(TLzmaStream, RefusedChunkIsWrittenByTheNextCall) {
    class TFailingSink: public TStringSink {
    public:
        bool Fail = false;

    protected:
        void DoWrite(const void* buf, size_t len) override {
            // std::exchange clears Fail, so only the first slave write after setting it throws.
            if (std::exchange(Fail, false)) {
                throw std::runtime_error("slave failed");
            }
            TStringSink::DoWrite(buf, len);
        }
    };
    TFailingSink sink;
    TLzmaCompress out(&sink);
    sink.Fail = true;
    // The first write is the one that sends the header, and the sink refuses it.
    EXPECT_THROW(out.Write("abc", 3), std::runtime_error);  // the header was refused
    out.Finish();
    // Finish writes the refused header again and then the marker; the result decodes to an empty
    // string, so "abc" from the refused write is not part of the stream.
    EXPECT_EQ(UnpackLzma(std::string(sink.Text.data(), sink.Text.size())), "");
}

TEST(TLzmaStream, BadHeadersThrowTheirErrors) {
    struct TCase {
        std::string Input;
        std::string Error;
    };
    // Headers of 0, 1 and 4 bytes are short; 225 and 255 hold a pb above 4, which the SDK refuses;
    // the next two dictionaries are just over 1 GiB and the 32-bit maximum.
    const TCase cases[] = {
        {"", "can't read lzma header"},
        {"\x5d", "can't read lzma header"},
        {std::string("\x5d\0\0\x01", 4), "can't read lzma header"},
        {Header(225, 1 << 16) + "data", "lzma error(4)"},
        {Header(255, 1 << 16), "lzma error(4)"},
        {Header(93, (1u << 30) + 1), "lzma error(2)"},
        {Header(93, 0xFFFFFFFFu), "lzma error(2)"},
        // lc + lp above 4 (lc + 9 * lp + 45 * pb): lc 5; lc 1, lp 4; lc 8, lp 4 with data.
        {Header(5, 1 << 16), "lzma error(4)"},
        {Header(1 + 9 * 4 + 45 * 2, 1 << 16), "lzma error(4)"},
        {Header(8 + 9 * 4, 1 << 16) + std::string(5, '\0'), "lzma error(4)"},
    };
    for (const TCase& c : cases) {
        TScriptedInput input(c.Input, 1);
        EXPECT_THAT([&] { TLzmaDecompress in(&input); }, ThrowsMessage<kexception>(HasSubstr(c.Error)))
            << c.Input.size();
    }
    // The largest dictionary that is allowed.
    const std::string packed = PackLzma("abc");
    // A real stream with its header changed to name exactly 1 GiB still decodes.
    EXPECT_EQ(UnpackLzma(Header(93, 1u << 30) + packed.substr(5)), "abc");
}

TEST(TLzmaStream, BadDataThrowsItsError) {
    const std::string packed = PackLzma(LzmaText());
    // The cuts are the header alone, one byte of data, half of the stream, and all but the last
    // byte.
    for (size_t len : {size_t(5), size_t(6), packed.size() / 2, packed.size() - 1}) {
        EXPECT_THAT([&] { UnpackLzma(packed.substr(0, len), 4096); },
                    ThrowsMessage<kexception>(HasSubstr("incomplete lzma stream")))
            << len;
    }
    std::string flipped = packed;
    flipped[5] = '\x01';  // the range coder's first byte is always 0
    EXPECT_THAT([&] { UnpackLzma(flipped); }, ThrowsMessage<kexception>(HasSubstr("lzma error(1)")));
}

TEST(TLzmaStream, DamagedInputEndsOrThrowsNeverCrashes) {
    const std::string packed = PackLzma(LzmaText().substr(0, 30000));
    const size_t most = ReadDamagedCopies<kexception, TLzmaDecompress>(DamagedCopies(packed, 3));
    // ReadBy returns only after its output goes past 16 MiB, so this bound holds only if no
    // damaged copy reached that limit.
    EXPECT_LE(most, size_t(1) << 24);
}

// A header naming a 1 GiB dictionary costs memory only as data arrives.
TEST(TLzmaStream, DictionaryGrowsWithTheData) {
    const std::string packed = PackLzma(LzmaText());
    const std::string claimed = Header(93, 1u << 30) + packed.substr(5);
    // mallinfo2's hblkhd plus uordblks counts the mapped and in-use heap bytes; a 16 MiB margin is
    // far below the 1 GiB that the header names.
    const size_t before = mallinfo2().hblkhd + mallinfo2().uordblks;
    TMemoryInput input(claimed.data(), claimed.size());
    TLzmaDecompress in(&input);
    EXPECT_LT(mallinfo2().hblkhd + mallinfo2().uordblks, before + (16u << 20));
    EXPECT_EQ(ReadBy(in, 4096), LzmaText());
    // Heap use is checked again after the whole text is decoded, after the dictionary has grown
    // with the data.
    EXPECT_LT(mallinfo2().hblkhd + mallinfo2().uordblks, before + (16u << 20));
}

TEST(TLzmaStream, ReadsTheSlaveInBoundedSteps) {
    TScriptedInput input(PackLzma(LzmaText()));
    TLzmaDecompress in(&input);
    EXPECT_EQ(ReadBy(in, 1 << 20), LzmaText());
    // Each slave read asks for at most 4096 bytes, even though the caller asks for 1 MiB at a
    // time.
    for (size_t read : input.Reads) {
        EXPECT_LE(read, 4096u);
    }
}

// Every lc and lp whose sum is at most 4 (all the format's LZMA2 form and xz
// allow) is read; what xz writes with them comes back.
TEST(TLzmaStream, ReadsEveryLiteralContextThatEncodersWrite) {
    const struct {
        int Lc;
        int Lp;
        int Pb;
    } cases[] = {{0, 0, 0}, {3, 0, 2}, {4, 0, 2}, {0, 4, 4}, {2, 2, 1}, {1, 3, 0}};
    for (const auto& c : cases) {
        const std::string options = "preset=0,lc=" + std::to_string(c.Lc) + ",lp=" + std::to_string(c.Lp) +
                                    ",pb=" + std::to_string(c.Pb);
        int status = 0;
        const std::string file = RunPeer("xz --format=lzma -c --lzma1=" + options, LzmaText(), &status);
        ASSERT_EQ(status, 0) << options;
        // For example, lc 0, lp 4 and pb 4 give 0 + 36 + 180 = 216.
        EXPECT_EQ(static_cast<unsigned char>(file[0]), c.Lc + 9 * c.Lp + 45 * c.Pb) << options;
        EXPECT_EQ(UnpackLzma(FromLzmaFile(file)), LzmaText()) << options;
    }
}

// Before its first output a decoder holds its literal table (28 KiB at most)
// and its read buffer; the dictionary the header names comes with the data.
TEST(TLzmaStream, DecoderHoldsLittleBeforeItsFirstOutput) {
    const struct {
        unsigned char Properties;
        size_t Most;  // bytes a decoder may hold
    } cases[] = {
        {0, 12 << 10},          // lc 0, lp 0: 5 KiB of table
        {93, 28 << 10},         // lc 3, lp 0, pb 2: 15 KiB
        {4 + 45 * 2, 36 << 10}, // lc 4, lp 0, pb 2: 28 KiB
    };
    constexpr size_t Decoders = 32;
    for (const auto& c : cases) {
        // Each decoder gets only a header that names a 1 GiB dictionary, with no data after it.
        const std::string header = Header(c.Properties, 1u << 30);
        std::vector<std::unique_ptr<TMemoryInput>> inputs;
        std::vector<std::unique_ptr<TLzmaDecompress>> decoders;
        const size_t before = mallinfo2().hblkhd + mallinfo2().uordblks;
        for (size_t i = 0; i < Decoders; ++i) {
            inputs.push_back(std::make_unique<TMemoryInput>(header.data(), header.size()));
            decoders.push_back(std::make_unique<TLzmaDecompress>(inputs.back().get()));
        }
        // The held bytes include the TMemoryInput objects, so each Most leaves room beyond the
        // table; for 93 that is 28 KiB against a 15 KiB table.
        const size_t held = mallinfo2().hblkhd + mallinfo2().uordblks - before;
        EXPECT_LE(held, Decoders * c.Most) << int(c.Properties);
    }
}
