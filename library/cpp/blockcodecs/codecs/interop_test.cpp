// Blocks against independent peers: the payload of every library-backed codec
// is what the library writes when called directly, and the peers (Python's
// modules and Debian's command-line tools) read the payloads back.

#include <gtest/gtest.h>

#include <string>

#include <brotli/encode.h>
#include <bzlib.h>
#include <lz4.h>
#include <lz4hc.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>
extern "C" {
#include <lzma/LzmaEnc.h>
}

#include "library/cpp/blockcodecs/codecs/testing/codec_helpers.h"
#include "library/cpp/blockcodecs/codecs/testing/corpus.h"
#include "library/cpp/blockcodecs/codecs/testing/peer_fixture.h"
#include "library/cpp/blockcodecs/core/common.h"
#include "util/system/testing/program_path.h"

namespace {
    using namespace NBlockCodecs;
    using namespace NBlockCodecs::NTesting;

    // Inputs are built once and shared by every test. This one is 100000 bytes of log-like text.
    const std::string& Text() {
        static const std::string text = MakeLogText(100000, 9);
        return text;
    }

    // 20000 random bytes, which compressors mostly store.
    const std::string& Noise() {
        static const std::string noise = MakeRandomBytes(20000, 9);
        return noise;
    }

    std::string PayloadOf(const char* codec, const std::string& data) {
        // Drops the 8-byte prefix holding the decoded size, the one WriteBlockPrefix writes. What
        // remains is exactly what the library produced.
        return EncodeBlock(*CodecByName(codec), data).substr(8);
    }

    TEST_F(TPeers, ZlibPayloadsAreZlibStreams) {
        // zlib level 0 stores without compressing, so that case checks only the stream framing.
        for (int level : {0, 1, 6, 9}) {
            const std::string name = "zlib-" + std::to_string(level);
            for (const std::string& data : {Text(), Noise(), std::string()}) {
                std::string direct(compressBound(data.size()), '\0');
                uLongf size = direct.size();
                // The codec's payload must equal compress2's output at the same level byte for
                // byte, not merely decode to the same data.
                ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(direct.data()), &size,
                                    reinterpret_cast<const Bytef*>(data.data()), data.size(), level),
                          Z_OK);
                direct.resize(size);
                const std::string payload = PayloadOf(name.c_str(), data);
                EXPECT_EQ(payload, direct) << name;
                Write("in", payload);
                // An independent inflater, the peer script, must read the payload back to the
                // original.
                EXPECT_EQ(Peer(std::string(Python) + " " + ProgramRelativePath(PEER_SCRIPT) + " zlib-inflate in out"), data) << name;
            }
        }
    }

    TEST_F(TPeers, Bzip2PayloadsAreBzip2Streams) {
        for (int level : {1, 6, 9}) {
            const std::string name = "bzip2-" + std::to_string(level);
            for (const std::string& data : {Text(), Noise()}) {
                std::string direct(2 * data.size() + 128, '\0');
                unsigned int size = direct.size();
                // The block size in 100k units follows the level, with verbosity 0 and bzlib's
                // default work factor of 30.
                ASSERT_EQ(BZ2_bzBuffToBuffCompress(direct.data(), &size, const_cast<char*>(data.data()), data.size(),
                                                   level, 0, 30),
                          BZ_OK);
                direct.resize(size);
                const std::string payload = PayloadOf(name.c_str(), data);
                EXPECT_EQ(payload, direct) << name;
                Write("in.bz2", payload);
                EXPECT_EQ(Peer("bzip2 -dc in.bz2 > out"), data) << name;
            }
        }
    }

    TEST_F(TPeers, BrotliPayloadsAreBrotliStreams) {
        for (int quality : {1, 5, 11}) {
            const std::string name = "brotli_" + std::to_string(quality);
            for (const std::string& data : {Text(), Noise(), std::string()}) {
                std::string direct(BrotliEncoderMaxCompressedSize(data.size()), '\0');
                size_t size = direct.size();
                // The settings the codec must reproduce: quality from the name, a 22-bit window
                // and generic mode.
                ASSERT_TRUE(BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, data.size(),
                                                  reinterpret_cast<const uint8_t*>(data.data()), &size,
                                                  reinterpret_cast<uint8_t*>(direct.data())));
                direct.resize(size);
                const std::string payload = PayloadOf(name.c_str(), data);
                EXPECT_EQ(payload, direct) << name;
                Write("in.br", payload);
                EXPECT_EQ(Peer("brotli -dc in.br > out"), data) << name;
            }
        }
    }

    TEST_F(TPeers, LzmaPayloadsArePropertiesAndARawStream) {
        for (int level : {0, 5, 9}) {
            const std::string name = "lzma-" + std::to_string(level);
            for (const std::string& data : {Text(), Noise()}) {
                CLzmaEncProps props;
                LzmaEncProps_Init(&props);
                // Only the level differs from LzmaEncProps_Init's defaults.
                props.level = level;
                // Plain malloc and free, passed for both the small and big allocators.
                ISzAlloc alloc = {[](void*, size_t size) { return std::malloc(size); },
                                  [](void*, void* address) { std::free(address); }};
                std::string direct(data.size() * 2 + 1024, '\0');
                SizeT propsSize = 5;
                SizeT size = direct.size() - 5;
                // The properties go into the first 5 bytes and the stream after them. writeEndMark
                // is 0, so the stream ends without a marker.
                ASSERT_EQ(LzmaEncode(reinterpret_cast<Byte*>(direct.data()) + 5, &size,
                                     reinterpret_cast<const Byte*>(data.data()), data.size(), &props,
                                     reinterpret_cast<Byte*>(direct.data()), &propsSize, 0, nullptr, &alloc, &alloc),
                          SZ_OK);
                // The payload is the 5 property bytes followed by size bytes of stream.
                direct.resize(5 + size);
                const std::string payload = PayloadOf(name.c_str(), data);
                EXPECT_EQ(payload, direct) << name;

                // The .lzma file: properties, the 64-bit size, the stream.
                std::string file = payload.substr(0, 5);
                for (int i = 0; i < 8; ++i) {
                    // Byte i carries bits 8i to 8i+7, so the size is written least significant
                    // byte first.
                    file += static_cast<char>(static_cast<ui64>(data.size()) >> (8 * i));
                }
                file += payload.substr(5);
                Write("in.lzma", file);
                EXPECT_EQ(Peer("xz --format=lzma -dc in.lzma > out"), data) << name;
            }
        }
    }

    // xz writes .lzma files of unknown size, whose stream ends with an end
    // marker: a block made of their properties and stream decodes, the marker
    // lying exactly where the output is full; a size one off is refused.
    TEST_F(TPeers, LzmaStreamsWithAnEndMarkerAreRead) {
        const ICodec& codec = *CodecByName("lzma");
        for (const char* preset : {"-0", "-6", "-9e"}) {
            for (const std::string& data :
                 {Text(), Noise(), MakeSparseBytes(300, 9), std::string("\0\0\x36\0\0", 5), std::string("x")}) {
                Write("in", data);
                // xz writes a .lzma file: 5 property bytes, an 8-byte size, then the stream.
                const std::string file = Peer(std::string("xz --format=lzma -c ") + preset + " in > out");
                ASSERT_GT(file.size(), 13u) << file;
                ASSERT_EQ(file.substr(5, 8), std::string(8, '\xff')) << "the size field must be unknown";
                // Removing the 8 size bytes leaves properties plus the marked stream, the shape of
                // a codec payload.
                const std::string payload = file.substr(0, 5) + file.substr(13);
                std::string block(8, '\0');
                // The prefix holds the true decoded size, so the end marker arrives exactly as the
                // output fills.
                WriteBlockPrefix(block.data(), data.size());
                block += payload;
                EXPECT_TRUE(DecodeBlock(codec, block) == data) << preset << " " << data.size();
                // Both neighbours of the true size must produce some message other than "no
                // error".
                for (const ui64 size : {data.size() + 1, data.size() - 1}) {
                    if (size == 0) {
                        continue;  // an empty block whatever the payload
                    }
                    WriteBlockPrefix(block.data(), size);
                    EXPECT_NE(ErrorOf([&] { DecodeBlock(codec, block); }), "no error") << preset << " " << size;
                }
            }
        }
    }

    TEST_F(TPeers, Lz4PayloadsAreLz4Blocks) {
        for (const std::string& data : {Text(), Noise()}) {
            std::string fast(LZ4_compressBound(data.size()), '\0');
            // LZ4's default fast compressor, whose output both lz4 and lz4-fast17-fast must
            // reproduce.
            fast.resize(LZ4_compress_default(data.data(), fast.data(), data.size(), fast.size()));
            std::string hc(LZ4_compressBound(data.size()), '\0');
            // The HC compressor at level 9, which lz4-hc-fast must reproduce.
            hc.resize(LZ4_compress_HC(data.data(), hc.data(), data.size(), hc.size(), 9));
            EXPECT_EQ(PayloadOf("lz4-fast17-fast", data), fast);
            EXPECT_EQ(PayloadOf("lz4", data), fast);
            EXPECT_EQ(PayloadOf("lz4-hc-fast", data), hc);
            for (const std::string& payload : {fast, hc}) {
                Write("in", payload);
                // A raw LZ4 block carries no size, so the peer is given the decoded size.
                EXPECT_EQ(Peer(std::string(Python) + " " + ProgramRelativePath(PEER_SCRIPT) + " lz4-block-decompress in out " +
                               std::to_string(data.size())),
                          data);
            }
        }
    }

    TEST_F(TPeers, SnappyBlocksAreRawSnappy) {
        for (const std::string& data : {Text(), Noise(), std::string()}) {
            std::string direct;
            snappy::Compress(data.data(), data.size(), &direct);
            // The whole block, not PayloadOf's suffix, equals snappy's output, so this codec adds
            // no size prefix.
            const std::string block = EncodeBlock(*CodecByName("snappy"), data);
            EXPECT_EQ(block, direct);
            Write("in", block);
            EXPECT_EQ(Peer(std::string(Python) + " " + ProgramRelativePath(PEER_SCRIPT) + " snappy-raw-decompress in out"), data);
        }
    }

    TEST_F(TPeers, ZstdPayloadsAreZstdFrames) {
        for (int level : {1, 3, 19}) {
            const std::string name = "zstd08_" + std::to_string(level);
            for (const std::string& data : {Text(), Noise(), std::string()}) {
                std::string direct(ZSTD_compressBound(data.size()), '\0');
                // zstd08_ payloads must be exactly the current library's one-shot frames at the
                // same level.
                direct.resize(ZSTD_compress(direct.data(), direct.size(), data.data(), data.size(), level));
                const std::string payload = PayloadOf(name.c_str(), data);
                EXPECT_EQ(payload, direct) << name;
                Write("in.zst", payload);
                EXPECT_EQ(Peer("zstd -q -dc in.zst > out"), data) << name;
            }
        }
    }

    // Our own 0.6 frames: the zstd tool and the current library read them too.
    TEST_F(TPeers, Zstd06PayloadsAreReadByOtherDecoders) {
        // These levels cover the in-tree encoder's fast, greedy, lazy and lazy2 strategies, and
        // its largest windows.
        for (int level : {1, 2, 3, 5, 9, 16, 22}) {
            const std::string name = "zstd06_" + std::to_string(level);
            // 300000 bytes span three 128 KiB blocks, so the frames hold several blocks.
            for (const std::string& data : {Text(), Noise(), MakeRepetitiveBytes(300000, 4), std::string()}) {
                const std::string payload = PayloadOf(name.c_str(), data);
                Write("in.zst", payload);
                EXPECT_EQ(Peer("zstd -q -dc in.zst > out"), data) << name;
                std::string out(data.size() + 1, '\0');
                // The current library's own decoder must also read the 0.6 frame, given exactly
                // the data's size as capacity.
                const size_t size = ZSTD_decompress(out.data(), data.size(), payload.data(), payload.size());
                ASSERT_FALSE(ZSTD_isError(size)) << name << ": " << ZSTD_getErrorName(size);
                EXPECT_EQ(out.substr(0, size), data) << name;
            }
        }
    }
}  // namespace
