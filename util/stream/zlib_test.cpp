/*
 * Tests TZLibCompress and TZLibDecompress against each other, against the gzip command, against a
 * peer script run under python3, and against zlib's compress2. Sample builds repeatable text,
 * Compress writes it in uneven pieces and always finishes, and Drain and Decompress read it back
 * in fixed steps. Same compares large strings without printing them. TPeerTest gives each test its
 * own temporary folder, in which shell commands run between the files "in" and "out". Several
 * tests compare exact exception texts, so they depend on the messages the streams throw.
 */
#include "util/stream/zlib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/mman.h>
#include <zlib.h>

#include "util/stream/mem.h"
#include "util/stream/str.h"
#include "util/stream/testing/scripted_input.h"
#include "util/stream/testing/string_sink.h"
#include "util/system/testing/program_path.h"
#include "util/system/testing/temp_dir.h"

namespace {
    // Builds the same text for the same len on every run, mostly words with an occasional
    // arbitrary byte; a len of 0 gives an empty string.
    std::string Sample(size_t len) {
        std::string text;
        unsigned state = 12345;
        while (text.size() < len) {
            // Unsigned arithmetic wraps, so this step is well defined and repeats identically on
            // every run.
            state = state * 1103515245 + 12345;
            const char* words[] = {"secret ", "token ", "stream ", "zlib\n", "deflate ", "gzip "};
            text += words[(state >> 16) % 6];
            // On roughly one pass in seven it adds a byte taken from the top bits, which may be
            // zero or above 0x7F, so the data is not plain text.
            if ((state >> 8) % 7 == 0) {
                text.push_back(static_cast<char>(state >> 24));
            }
        }
        // The last word may overshoot, so the text is cut to exactly len.
        text.resize(len);
        return text;
    }

    std::string Compress(const std::string& data, ZLib::StreamType type, TStringBuf dict = {},
                         size_t bufLen = 8192) {
        TStringSink sink;
        TZLibCompress out(TZLibCompressOptions{&sink, type, 6, bufLen, dict});
        // Uneven pieces, so that several writes meet several buffer flushes.
        for (size_t pos = 0; pos < data.size();) {
            // Piece sizes grow with the position, capped by what is left. Starting at pos 0 this
            // writes 1 byte, then 2 at pos 1, 4 at pos 3 and 8 at pos 7.
            const size_t n = std::min<size_t>(data.size() - pos, 1 + pos % 9973);
            out.Write(data.data() + pos, n);
            pos += n;
        }
        out.Finish();
        return std::string(sink.Text.data(), sink.Text.size());
    }

    // Reads everything with reads of `step` bytes.
    std::string Drain(IInputStream& in, size_t step = 4096) {
        std::string result;
        std::string buf(step, 0);
        // Stops at the first read that returns 0, which the decompressor gives both at the end and
        // after a truncated input.
        while (const size_t got = in.Read(buf.data(), step)) {
            result.append(buf.data(), got);
        }
        return result;
    }

    std::string Decompress(const std::string& data, ZLib::StreamType type, TStringBuf dict = {},
                           bool concatenated = true) {
        TMemoryInput input(data.data(), data.size());
        // A TStringBuf in third place cannot become the size_t buffer length, so this picks the
        // constructor taking an IZeroCopyInput, and the memory input lends its bytes.
        TZLibDecompress in(&input, type, dict);
        in.SetConcatenatedMembers(concatenated);
        return Drain(in);
    }

    class TPeerTest: public ::testing::Test {
    protected:
        // Runs a shell command from the test folder with `input` in the file "in"
        // and returns what it left in the file "out".
        std::string Run(const std::string& command, const std::string& input, int* status = nullptr) {
            Dir.Write("in", input);
            // The parentheses let the command be a chain such as "gzip -c a && gzip -9 -c b", with
            // one redirection for the whole chain; stderr goes to the file "err" so it stays out
            // of the test output.
            const std::string full = "cd '" + Dir.Path("") + "' && (" + command + ") < in > out 2>err";
            const int rc = std::system(full.c_str());
            // When a status pointer is given the caller judges the exit code; otherwise any
            // nonzero code fails the test.
            if (status) {
                *status = rc;
            } else {
                EXPECT_EQ(rc, 0) << command;
            }
            std::ifstream file(Dir.Path("out"), std::ios::binary);
            std::stringstream out;
            out << file.rdbuf();
            return out.str();
        }

        std::string Peer(const std::string& args, const std::string& input, int* status = nullptr) {
            // The arguments are a mode word, then the window bits and, if there is one, the
            // dictionary in hex, as the dictionary test builds them.
            return Run("/usr/bin/python3 " + ProgramRelativePath(ZLIB_PEER) + " " + args, input, status);
        }

        // gtest constructs the fixture anew for each test, so every test gets a fresh folder.
        TTempDir Dir;
    };

    // Equality without printing megabytes on failure.
    ::testing::AssertionResult Same(const std::string& got, const std::string& expected) {
        if (got == expected) {
            return ::testing::AssertionSuccess();
        }
        // If one string is a prefix of the other, pos ends at the shorter length.
        size_t pos = 0;
        while (pos < got.size() && pos < expected.size() && got[pos] == expected[pos]) {
            ++pos;
        }
        return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                             << ", first difference at " << pos;
    }

    std::string Hex(TStringBuf bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char ch : bytes) {
            // High nibble first, so the byte 0x3A becomes "3a".
            hex.push_back(digits[ch >> 4]);
            hex.push_back(digits[ch & 15]);
        }
        return hex;
    }
}  // namespace

TEST_F(TPeerTest, GzipReadsWhatTheStreamWrites) {
    // An empty stream, a single byte, and enough data to flush the buffer many times.
    for (size_t len : {size_t(0), size_t(1), size_t(100000)}) {
        const std::string data = Sample(len);
        const std::string packed = Compress(data, ZLib::GZip);
        // A gzip header takes 10 bytes, even for empty input.
        ASSERT_GE(packed.size(), 10u);
        EXPECT_EQ(static_cast<unsigned char>(packed[9]), 3u);  // the operating-system byte: Unix
        EXPECT_TRUE(Same(Run("gzip -dc", packed), data)) << len;
    }
}

TEST_F(TPeerTest, TheStreamReadsWhatGzipWrites) {
    const std::string first = Sample(70000);
    const std::string second = "second member\n";
    Dir.Write("a", first);
    Dir.Write("b", second);
    // The input is empty because gzip reads the file "a" itself; "both" is two gzip members, the
    // second at level 9.
    const std::string one = Run("gzip -c a", "");
    const std::string both = Run("gzip -c a && gzip -9 -c b", "");
    for (ZLib::StreamType type : {ZLib::Auto, ZLib::GZip}) {
        EXPECT_TRUE(Same(Decompress(one, type), first));
        EXPECT_TRUE(Same(Decompress(both, type), first + second));
        // Only the first member when concatenation is off; then the end.
        EXPECT_TRUE(Same(Decompress(both, type, {}, false), first));
    }
    // The plain-input form with its own buffer reads the same.
    TScriptedInput plain(both, 1000);
    // A 300-byte buffer and 777-byte reads share no factor, so refills and reads end at varied
    // offsets, including inside the member boundary.
    TZLibDecompress in(&plain, ZLib::Auto, 300);
    EXPECT_TRUE(Same(Drain(in, 777), first + second));

    // With concatenation off the stream says whether it took bytes past the
    // member, and takes no more once the member has ended.
    for (const bool followed : {false, true}) {
        // With "one" nothing follows the member; with "both" the second member follows it.
        TScriptedInput input(followed ? both : one, 1000);
        TZLibDecompress member(&input, ZLib::Auto, 300);
        member.SetConcatenatedMembers(false);
        EXPECT_TRUE(Same(Drain(member, 777), first));
        const size_t left = input.Left();
        char byte;
        // After the member's end, a further read returns 0 and takes nothing from the input.
        EXPECT_EQ(member.Read(&byte, 1), 0u);
        EXPECT_EQ(input.Left(), left);
        // Expects true whenever a second member follows, because the buffer refills pull in bytes
        // beyond the first member's end.
        EXPECT_EQ(member.ReadPastMember(), followed);
    }
}

TEST_F(TPeerTest, ZlibStreamsWithAndWithoutADictionary) {
    const std::string data = Sample(50000);
    const std::string dict = "secret token stream deflate gzip zlib";
    struct TCase {
        ZLib::StreamType Type;
        // zlib's windowBits convention: 15 for a zlib header, a negative value for raw deflate,
        // and 31 (15 + 16) for gzip.
        int WindowBits;
        std::string Dict;
    };
    const TCase cases[] = {
        {ZLib::ZLib, 15, ""},
        {ZLib::ZLib, 15, dict},
        {ZLib::Raw, -15, ""},
        {ZLib::Raw, -15, dict},
        {ZLib::GZip, 31, ""},
    };
    for (const TCase& c : cases) {
        const std::string args = std::to_string(c.WindowBits) + (c.Dict.empty() ? "" : " " + Hex(c.Dict));
        SCOPED_TRACE(args);
        // First the peer decompresses what the stream wrote, then the stream decompresses what the
        // peer wrote.
        EXPECT_TRUE(Same(Peer("decompress " + args, Compress(data, c.Type, c.Dict)), data));
        const std::string packed = Peer("compress " + args, data);
        EXPECT_TRUE(Same(Decompress(packed, c.Type, c.Dict), data));
        // Auto only recognises zlib and gzip headers, so raw data is never tried with it.
        if (c.Type == ZLib::ZLib) {
            EXPECT_TRUE(Same(Decompress(packed, ZLib::Auto, c.Dict), data));
        }
    }
}

TEST(TZLibDecompressTest, AWrongOrMissingDictionaryIsRefused) {
    const std::string dict = "the shared dictionary";
    const std::string packed = Compress(Sample(1000), ZLib::ZLib, dict);
    // An empty TStringBuf gives no dictionary, yet the data needs one; both cases are refused.
    for (TStringBuf wrong : {TStringBuf("another dictionary"), TStringBuf()}) {
        try {
            Decompress(packed, ZLib::ZLib, wrong);
            FAIL() << "no exception";
        } catch (const TZLibDecompressorError& err) {
            EXPECT_STREQ(err.what(), "util/stream/zlib:155: can not set inflate dictionary");
        }
    }
    try {
        // gzip with a dictionary is refused as soon as compression starts.
        Compress("x", ZLib::GZip, dict);
        FAIL() << "no exception";
    } catch (const TZLibCompressorError& err) {
        EXPECT_STREQ(err.what(), "util/stream/zlib:219: can not set deflate dictionary");
    }
}

TEST(TZLibDecompressTest, TruncatedDataYieldsWhatWasDecodedThenTheEnd) {
    const std::string data = Sample(200000);
    for (ZLib::StreamType type : {ZLib::ZLib, ZLib::GZip, ZLib::Raw}) {
        const std::string packed = Compress(data, type);
        // The cuts give an empty input, an input ending inside the header, one ending in mid-data,
        // and one lacking only the last trailer byte.
        for (size_t cut : {size_t(0), size_t(5), packed.size() / 3, packed.size() - 1}) {
            const std::string got = Decompress(packed.substr(0, cut), type);
            // Whatever comes back must be a prefix of the original.
            EXPECT_TRUE(Same(got, data.substr(0, got.size()))) << int(type) << " cut " << cut;
            EXPECT_LE(got.size(), data.size());
        }
    }
}

TEST(TZLibDecompressTest, RawDataEndingInsideZlibIsReadToTheLastByte) {
    // Long runs: a few input bytes stand for many output bytes, so the last
    // input byte is taken long before the last output byte comes out.
    const std::string data = std::string(100000, 'a') + "tail" + std::string(70000, 'b');
    for (ZLib::StreamType type : {ZLib::Raw, ZLib::ZLib, ZLib::GZip}) {
        const std::string packed = Compress(data, type);
        // One-byte reads force many calls per output run; 65536-byte reads ask for more than one
        // call usually gives.
        for (size_t step : {size_t(1), size_t(100), size_t(65536)}) {
            TMemoryInput input(packed.data(), packed.size());
            TZLibDecompress in(&input, type);
            EXPECT_TRUE(Same(Drain(in, step), data)) << int(type) << " step " << step;
        }
    }
}

// zlib counts in 32 bits: a read or an input chunk of 4 GiB or more reaches
// it in portions below 4 GiB. The regions are reserved, and only the pages
// that are written are ever backed.
TEST(TZLibDecompressTest, ReadsAndChunksOfFourGibibytesAndMoreArePortioned) {
    // 2^32 + 5 bytes, just past what a 32-bit count holds.
    constexpr size_t Huge = (size_t(1) << 32) + 5;
    const auto reserve = [](size_t len) {
        void* mem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return mem == MAP_FAILED ? nullptr : static_cast<char*>(mem);
    };
    const std::string data = Sample(5000);
    const std::string packed = Compress(data, ZLib::ZLib);
    ASSERT_GT(packed.size(), 5u);

    // A read of exactly 4 GiB.
    char* out = reserve(Huge);
    ASSERT_NE(out, nullptr);
    TMemoryInput small(packed.data(), packed.size());
    TZLibDecompress whole(&small, ZLib::ZLib);
    size_t got = 0;
    // The first read asks for exactly 2^32 bytes, which cut to 32 bits would be 0.
    while (const size_t n = whole.Read(out + got, (size_t(1) << 32) - got)) {
        got += n;
        // Stops a decoder that keeps producing bytes.
        ASSERT_LE(got, data.size());
    }
    EXPECT_TRUE(Same(std::string(out, got), data));
    munmap(out, Huge);

    // One lent chunk of 4 GiB + 5 bytes: the stream, then zeros never reached.
    char* in = reserve(Huge);
    ASSERT_NE(in, nullptr);
    // Only the packed bytes are written, so all the pages after them stay zero and unbacked.
    std::memcpy(in, packed.data(), packed.size());
    // A chunk length of 2^32 + 5 would look like 5 bytes if cut to 32 bits.
    TMemoryInput huge(in, Huge);
    TZLibDecompress first(&huge, ZLib::ZLib);
    // Reading ends at the member's end, so the zeros after it are never decoded.
    first.SetConcatenatedMembers(false);
    EXPECT_TRUE(Same(Drain(first), data));
    munmap(in, Huge);
}

TEST(TZLibDecompressTest, CorruptDataThrows) {
    std::string packed = Compress(Sample(10000), ZLib::ZLib);
    packed[0] = 0x79;  // not a zlib header
    try {
        Decompress(packed, ZLib::ZLib);
        FAIL() << "no exception";
    } catch (const TZLibDecompressorError& err) {
        EXPECT_STREQ(err.what(), "util/stream/zlib:143: inflate error(incorrect header check)");
    }
    std::string gz = Compress(Sample(10000), ZLib::GZip);
    gz[gz.size() - 5] ^= 1;  // the length in the trailer
    // The data itself decodes, and the damaged length is caught only when the trailer is checked.
    EXPECT_THROW(Decompress(gz, ZLib::GZip), TZLibDecompressorError);
}

TEST(TZLibCompressTest, BufferSizeAndTypeLimits) {
    const std::string data = Sample(30000);
    // 16 is the smallest buffer length the constructor accepts.
    EXPECT_TRUE(Same(Decompress(Compress(data, ZLib::ZLib, {}, 16), ZLib::ZLib), data));
    TStringSink sink;
    try {
        // One byte below the limit; this error is caught as the base kexception.
        TZLibCompress out(TZLibCompressOptions{&sink, ZLib::ZLib, 6, 15, {}});
        FAIL() << "no exception";
    } catch (const kexception& err) {
        EXPECT_STREQ(err.what(), "util/stream/zlib:341: ZLib buffer too small");
    }
    try {
        // The message gives the type's numeric value.
        TZLibCompress out(&sink, ZLib::Invalid);
        FAIL() << "no exception";
    } catch (const TZLibError& err) {
        EXPECT_STREQ(err.what(), "util/stream/zlib:196: invalid compression type: 4");
    }
    // Auto writes zlib; levels above 9 are 9.
    TStringSink zlibSink;
    {
        // Level 100 is taken as 9, and Auto writes zlib.
        TZLibCompress out(TZLibCompressOptions{&zlibSink, ZLib::Auto, 100, 8192, {}});
        out << data;
    }
    // 0x78 is the first zlib header byte for a 32 KiB window.
    EXPECT_EQ(zlibSink.Text[0], 0x78);
    EXPECT_TRUE(Same(Decompress(std::string(zlibSink.Text.data(), zlibSink.Text.size()), ZLib::ZLib), data));
}

TEST(TZLibCompressTest, FinishEndsTheStreamOnce) {
    TStringSink sink;
    TZLibCompress out(&sink, ZLib::GZip);
    out << "abc";
    out.Finish();
    // A copy of what the first Finish wrote.
    const TString finished = sink.Text;
    out.Finish();
    out.Flush();
    // A second Finish and a Flush after it add no bytes.
    EXPECT_EQ(sink.Text, finished);
    try {
        out << "more";
        FAIL() << "no exception";
    } catch (const TZLibCompressorError& err) {
        EXPECT_STREQ(err.what(), "util/stream/zlib:359: can not write to finished zlib stream");
    }
    // Auto recognises the gzip header.
    EXPECT_EQ(Decompress(std::string(finished.data(), finished.size()), ZLib::Auto), "abc");
}

TEST(TZLibCompressTest, FlushMakesEverythingWrittenReadable) {
    TStringSink sink;
    TZLibCompress out(&sink, ZLib::ZLib);
    out << "first part";
    EXPECT_TRUE(sink.Text.empty());  // still in the stream's buffer
    out.Flush();
    const std::string flushed(sink.Text.data(), sink.Text.size());
    // Without the end of the stream: a truncated stream, readable up to the flush.
    EXPECT_EQ(Decompress(flushed, ZLib::ZLib), "first part");
}

TEST(TZLibCompressTest, TheDestructorFinishesAndSwallowsSlaveFailures) {
    TStringSink sink;
    {
        // The destructor finishes this unfinished stream, so the raw data gets its end.
        TZLibCompress out(&sink, ZLib::Raw);
        out << "unfinished";
    }
    EXPECT_EQ(Decompress(std::string(sink.Text.data(), sink.Text.size()), ZLib::Raw), "unfinished");

    class TFailing: public IOutputStream {
    protected:
        // Every write throws, so the destructor's finish fails too, and it must swallow that
        // failure.
        void DoWrite(const void*, size_t) override { throw kexception() << "slave failed"; }
    } failing;
    EXPECT_NO_THROW({
        TZLibCompress out(&failing, ZLib::ZLib);
        out << "lost";
    });
}

TEST(TZLibCompressTest, OutputMatchesZlibCalledDirectly) {
    const std::string data = Sample(300000);
    // compressBound gives the worst-case size; the buffer is then shrunk to the length compress2
    // reports.
    std::string direct(compressBound(data.size()), 0);
    uLongf len = direct.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(direct.data()), &len,
                        reinterpret_cast<const Bytef*>(data.data()), data.size(), 6),
              Z_OK);
    direct.resize(len);
    // Expects byte-for-byte equality with compress2 at the same level 6, which holds only if the
    // uneven writes in Compress leave the deflate output unchanged.
    EXPECT_TRUE(Same(Compress(data, ZLib::ZLib), direct));
}
