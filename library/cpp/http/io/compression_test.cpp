/*
 * Tests the HTTP content-coding factory: the names BestCodecs lists and their order, that each
 * listed name encodes and decodes the same text, which spellings FindEncoder and FindDecoder
 * accept, and interchange with the gzip, brotli, bzip2 and python3 zlib command-line tools run
 * through RunPeer. The helpers dereference the factory's lookups directly, so they assume the name
 * given is registered.
 */
#include "library/cpp/http/io/compression.h"

#include <gtest/gtest.h>

#include "library/cpp/blockcodecs/core/codecs.h"
#include "library/cpp/streams/testing/filter_helpers.h"
#include "util/stream/mem.h"
#include "util/stream/str.h"

namespace {
    const TCompressionCodecFactory& Factory() {
        return TCompressionCodecFactory::Instance();
    }

    // 3000 pairs whose keys repeat every 97 values (i = 100 gives "field3=value&"), so the text is
    // long and compressible enough to exercise each codec past a trivial block.
    const std::string Text = [] {
        std::string text;
        for (int i = 0; i < 3000; ++i) {
            text += "field" + std::to_string(i % 97) + "=value&";
        }
        return text;
    }();

    // Finish runs before out is read, so whatever the encoder still holds is in the returned
    // bytes.
    std::string Encode(TStringBuf name, const std::string& text) {
        TString out;
        TStringOutput sink(out);
        THolder<IOutputStream> encoder = (*Factory().FindEncoder(name))(&sink);
        encoder->Write(text.data(), text.size());
        encoder->Finish();
        return std::string(out.data(), out.size());
    }

    // A decoder failure leaves as an exception; WeReadWhatPeersWrite and LzmaDecoderNeedsItsHeader
    // rely on that.
    std::string Decode(TStringBuf name, const std::string& data) {
        TMemoryInput in(data.data(), data.size());
        THolder<IInputStream> decoder = (*Factory().FindDecoder(name))(&in);
        const TString out = decoder->ReadAll();
        return std::string(out.data(), out.size());
    }

    // The command gets input on stdin and its stdout is returned; a non-zero exit status fails the
    // test with the command but the output is still returned.
    std::string Peer(const std::string& command, const std::string& input) {
        int status = 0;
        std::string out = NStreamsTesting::RunPeer(command, input, &status);
        EXPECT_EQ(status, 0) << command;
        return out;
    }
}  // namespace

// Expected order: the seven fixed names, then every block codec name prefixed "z-", with names
// beginning zstd06 or zstd08 left out.
TEST(CompressionCodecFactoryTest, BestCodecsOrder) {
    TVector<TString> want = {"gzip", "deflate", "br", "x-gzip", "x-deflate", "k-bzip2", "k-lzma"};
    bool zstdUnderscore = false;
    for (TStringBuf name : NBlockCodecs::ListCodecNames()) {
        if (name.size() >= 6 && (name.StartsWith("zstd06") || name.StartsWith("zstd08"))) {
            continue;
        }
        zstdUnderscore = zstdUnderscore || name.StartsWith("zstd_");
        want.push_back(TString("z-") + name);
    }
    // Guards against the block codec list holding no zstd_ codec, which would let the z- part of
    // the comparison pass while covering no zstd codecs.
    EXPECT_TRUE(zstdUnderscore);
    const TVector<TStringBuf>& best = Factory().BestCodecs();
    ASSERT_EQ(best.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(best[i], want[i].View()) << i;
    }
    for (TStringBuf name : best) {
        EXPECT_FALSE(name.StartsWith("z-zstd06") || name.StartsWith("z-zstd08")) << name;
    }
    // Instance hands out one shared object.
    EXPECT_EQ(&Factory(), &TCompressionCodecFactory::Instance());
}

TEST(CompressionCodecFactoryTest, EveryNameRoundTrips) {
    for (TStringBuf name : Factory().BestCodecs()) {
        EXPECT_EQ(Decode(name, Encode(name, Text)), Text) << name;
    }
}

// Content-coding names are case-insensitive (RFC 9110 8.4.1); "lz4" decodes
// only.
TEST(CompressionCodecFactoryTest, NamesInAnyCase) {
    for (TStringBuf name : {"GZIP", "Gzip", "X-Deflate", "BR", "Z-LZ4"}) {
        EXPECT_NE(Factory().FindDecoder(name), nullptr) << name;
        EXPECT_NE(Factory().FindEncoder(name), nullptr) << name;
    }
    EXPECT_NE(Factory().FindDecoder("LZ4"), nullptr);
    EXPECT_EQ(Factory().FindEncoder("lz4"), nullptr);
    // Lookup trims nothing: "gzip " with a trailing blank is not found, and neither are the
    // excluded zstd variants.
    for (TStringBuf name : {"identity", "z-zstd08_1", "z-zstd06_1", "", "gzip "}) {
        EXPECT_EQ(Factory().FindDecoder(name), nullptr) << name;
        EXPECT_EQ(Factory().FindEncoder(name), nullptr) << name;
    }
}

TEST(CompressionCodecFactoryTest, PeersReadWhatWeWrite) {
    struct TCase {
        TStringBuf Name;
        std::string Decoder;
    };
    // The "deflate" peer uses zlib.decompress, so what the deflate encoder writes must carry the
    // zlib wrapper.
    const TCase cases[] = {
        {"gzip", "gzip -dc"},
        {"x-gzip", "gzip -dc"},
        {"deflate", "/usr/bin/python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))'"},
        {"br", "brotli -dc"},
        {"k-bzip2", "bzip2 -dc"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Peer(c.Decoder, Encode(c.Name, Text)), Text) << c.Name;
    }
}

TEST(CompressionCodecFactoryTest, WeReadWhatPeersWrite) {
    const std::string gzip = Peer("gzip -c", Text);
    const std::string zlib =
        Peer("/usr/bin/python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'", Text);
    // Each of the four names reads both the gzip and the zlib format.
    for (TStringBuf name : {"gzip", "deflate", "x-gzip", "x-deflate"}) {
        EXPECT_EQ(Decode(name, gzip), Text) << name;
        EXPECT_EQ(Decode(name, zlib), Text) << name;
    }
    EXPECT_EQ(Decode("br", Peer("brotli -c", Text)), Text);
    EXPECT_EQ(Decode("k-bzip2", Peer("bzip2 -c", Text)), Text);
    // "deflate" as some servers send it: raw, without the zlib wrapper.
    const std::string raw = Peer(
        "/usr/bin/python3 -c 'import sys, zlib; c = zlib.compressobj(6, zlib.DEFLATED, -15); "
        "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())'",
        Text);
    EXPECT_EQ(Decode("deflate", raw), Text);
    EXPECT_EQ(Decode("x-deflate", raw), Text);
    EXPECT_ANY_THROW(Decode("gzip", raw));
}

TEST(CompressionCodecFactoryTest, LzmaDecoderNeedsItsHeader) {
    try {
        Decode("k-lzma", "abcd");
        ADD_FAILURE();
    } catch (const kexception& exc) {
        // Only the end of the message is compared, since it begins with a location prefix.
        EXPECT_TRUE(TStringBuf(exc.what()).EndsWith(":404: can't read lzma header")) << exc.what();
    }
}
