#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <zstd.h>

#include "library/cpp/blockcodecs/codecs/testing/codec_helpers.h"
#include "library/cpp/blockcodecs/codecs/testing/corpus.h"
#include "library/cpp/blockcodecs/core/common.h"
#include "util/generic/exception.h"

namespace {
    using namespace NBlockCodecs;
    using namespace NBlockCodecs::NTesting;

    std::string Join(const TVector<TStringBuf>& names) {
        std::string joined;
        for (TStringBuf name : names) {
            joined += joined.empty() ? "" : " ";
            joined.append(name.data(), name.size());
        }
        return joined;
    }

    std::string WithPrefix(ui64 prefix, const std::string& payload) {
        std::string block(8, '\0');
        WriteBlockPrefix(block.data(), prefix);
        return block + payload;
    }

    std::string Payload(const std::string& block) {
        return block.substr(8);
    }

    TEST(CodecNames, AllNamesAndAliasesAreRegisteredAtLoad) {
        const char* const expected =
            "brotli_1 brotli_10 brotli_11 brotli_2 brotli_3 brotli_4 brotli_5 brotli_6 brotli_7 brotli_8 brotli_9 "
            "bzip2 bzip2-1 bzip2-2 bzip2-3 bzip2-4 bzip2-5 bzip2-6 bzip2-7 bzip2-8 bzip2-9 fastlz fastlz-0 fastlz-1 "
            "fastlz-2 lz4 lz4-fast-fast lz4-fast-safe lz4-fast10-fast lz4-fast10-safe lz4-fast11-fast lz4-fast11-safe "
            "lz4-fast12-fast lz4-fast12-safe lz4-fast13-fast lz4-fast13-safe lz4-fast14-fast lz4-fast14-safe "
            "lz4-fast15-fast lz4-fast15-safe lz4-fast16-fast lz4-fast16-safe lz4-fast17-fast lz4-fast17-safe "
            "lz4-fast18-fast lz4-fast18-safe lz4-fast19-fast lz4-fast19-safe lz4-fast20-fast lz4-fast20-safe "
            "lz4-hc-fast lz4-hc-safe lz4fast lz4hc lzma lzma-0 lzma-1 lzma-2 lzma-3 lzma-4 lzma-5 lzma-6 lzma-7 "
            "lzma-8 lzma-9 null snappy zlib zlib-0 zlib-1 zlib-2 zlib-3 zlib-4 zlib-5 zlib-6 zlib-7 zlib-8 zlib-9 "
            "zstd06_1 zstd06_10 zstd06_11 zstd06_12 zstd06_13 zstd06_14 zstd06_15 zstd06_16 zstd06_17 zstd06_18 "
            "zstd06_19 zstd06_2 zstd06_20 zstd06_21 zstd06_22 zstd06_3 zstd06_4 zstd06_5 zstd06_6 zstd06_7 zstd06_8 "
            "zstd06_9 zstd08_1 zstd08_10 zstd08_11 zstd08_12 zstd08_13 zstd08_14 zstd08_15 zstd08_16 zstd08_17 "
            "zstd08_18 zstd08_19 zstd08_2 zstd08_20 zstd08_21 zstd08_22 zstd08_3 zstd08_4 zstd08_5 zstd08_6 zstd08_7 "
            "zstd08_8 zstd08_9 zstd_1 zstd_10 zstd_11 zstd_12 zstd_13 zstd_14 zstd_15 zstd_16 zstd_17 zstd_18 zstd_19 "
            "zstd_2 zstd_20 zstd_21 zstd_22 zstd_3 zstd_4 zstd_5 zstd_6 zstd_7 zstd_8 zstd_9";
        const TVector<TStringBuf> names = ListCodecNames();
        EXPECT_EQ(names.size(), 144u);
        EXPECT_EQ(Join(names), expected);
        EXPECT_EQ(DistinctCodecNames().size(), 113u);
    }

    TEST(CodecNames, AliasesFindTheirCodecs) {
        const struct {
            const char* Alias;
            const char* Codec;
        } aliases[] = {
            {"bzip2", "bzip2-6"},
            {"fastlz", "fastlz-0"},
            {"lzma", "lzma-5"},
            {"zlib", "zlib-6"},
            {"lz4", "lz4-fast14-safe"},
            {"lz4-fast-safe", "lz4-fast14-safe"},
            {"lz4fast", "lz4-fast14-fast"},
            {"lz4-fast-fast", "lz4-fast14-fast"},
            {"lz4hc", "lz4-hc-safe"},
            {"zstd_7", "zstd08_7"},
            {"zstd_22", "zstd08_22"},
        };
        for (const auto& a : aliases) {
            EXPECT_EQ(CodecByName(a.Alias), CodecByName(a.Codec)) << a.Alias;
            EXPECT_EQ(CodecByName(a.Alias)->CodecName(), a.Codec);
        }
        for (const char* name : {"brotli", "zstd", "zstd06", "zstd08", "lz4-fast9-safe", "lz4-fast21-fast", "brotli_0",
                                 "bzip2-0", "zstd08_0", "zstd06_23", "ZLIB", "zlib "}) {
            EXPECT_THROW(CodecByName(name), TNotFound) << name;
        }
    }

    TEST(CodecBounds, EveryPrefixedBoundIsTheLibraryBoundPlusEight) {
        const struct {
            const char* Codec;
            ui64 Len;
            ui64 Bound;
        } cases[] = {
            {"zlib-6", 0, 21},
            {"zlib-6", 100000, 100000 + 24 + 6 + 0 + 21},
            {"bzip2-9", 0, 136},
            {"bzip2-9", 1000, 2136},
            {"brotli_5", 0, 10},
            {"brotli_5", 100000, 100000 + 4 * 6 + 6 + 8},
            {"fastlz-1", 0, 136},
            {"fastlz-1", 100000, 105008},
            {"lz4-fast10-fast", 0, 16 + 8},
            {"lz4-hc-safe", 1000, 1000 + 3 + 16 + 8},
            {"zstd08_1", 0, ZSTD_compressBound(0) + 8},
            {"zstd08_1", 1 << 20, ZSTD_compressBound(1 << 20) + 8},
            {"zstd06_1", 0, 532},
            {"zstd06_1", 1000, 1000 + 7 + 532},
            {"snappy", 0, 32},
            {"snappy", 600, 32 + 600 + 100},
            // Raised so that incompressible input always fits the encoder.
            {"lzma-5", 0, 128 + 5 + 8},
            {"lzma-5", 3000, 3000 + 1000 + 128 + 5 + 8},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(CodecByName(c.Codec)->EncodeBound(std::string(c.Len, 'a')), c.Bound) << c.Codec << " " << c.Len;
        }
        const TStringBuf huge(nullptr, 2147483648ULL);
        EXPECT_THROW(CodecByName("lz4")->EncodeBound(huge), TBadCastException);
        EXPECT_THROW(CodecByName("lz4-hc-fast")->EncodeBound(huge), TBadCastException);
    }

    TEST(CodecBlocks, EmptyInputsKeepAZeroPrefix) {
        for (const std::string& name : DistinctCodecNames()) {
            const ICodec& codec = *CodecByName(name);
            const std::string block = EncodeBlock(codec, "");
            EXPECT_EQ(codec.DecodedSize(block), 0u) << name;
            EXPECT_EQ(DecodeBlock(codec, block), "") << name;
            if (name != "null" && name != "snappy") {
                EXPECT_EQ(block.substr(0, 8), std::string(8, '\0')) << name;
                // The payload is never read for a zero prefix.
                EXPECT_EQ(DecodeBlock(codec, std::string(8, '\0') + "\xff\xfe garbage"), "") << name;
            }
        }
        EXPECT_EQ(EncodeBlock(*CodecByName("snappy"), ""), std::string(1, '\0'));
        EXPECT_EQ(EncodeBlock(*CodecByName("lz4"), "").size(), 9u);
    }

    TEST(CodecBlocks, SameBlocksFromPoliciesThatShareACompressor) {
        const std::string text = MakeLogText(20000);
        const std::string fast = EncodeBlock(*CodecByName("lz4-fast10-fast"), text);
        EXPECT_EQ(EncodeBlock(*CodecByName("lz4-fast20-safe"), text), fast);
        const std::string hc = EncodeBlock(*CodecByName("lz4-hc-safe"), text);
        EXPECT_EQ(EncodeBlock(*CodecByName("lz4-hc-fast"), text), hc);
        EXPECT_NE(hc, fast);
        for (const char* name : {"lz4-fast14-safe", "lz4-fast14-fast", "lz4-hc-safe", "lz4-hc-fast"}) {
            EXPECT_EQ(DecodeBlock(*CodecByName(name), hc), text);
            EXPECT_EQ(DecodeBlock(*CodecByName(name), fast), text);
        }
        // fastlz-0 picks level 1 below 64 KiB and level 2 from there; either reads both.
        const std::string small = MakeLogText(65535);
        const std::string large = MakeLogText(65536);
        EXPECT_EQ(EncodeBlock(*CodecByName("fastlz-0"), small), EncodeBlock(*CodecByName("fastlz-1"), small));
        EXPECT_EQ(EncodeBlock(*CodecByName("fastlz-0"), large), EncodeBlock(*CodecByName("fastlz-2"), large));
        EXPECT_EQ(DecodeBlock(*CodecByName("fastlz-1"), EncodeBlock(*CodecByName("fastlz-2"), small)), small);
        EXPECT_EQ(DecodeBlock(*CodecByName("fastlz-2"), EncodeBlock(*CodecByName("fastlz-1"), large)), large);
    }

    // Each family's answer to broken blocks: its class and its words.
    TEST(CodecErrors, EachFamilyRefusesBrokenBlocksInItsOwnWords) {
        const std::string text = MakeLogText(1000);
        const std::string ten = "0123456789";
        const ICodec& zlib = *CodecByName("zlib-6");
        const ICodec& zstd08 = *CodecByName("zstd08_3");
        const ICodec& zstd06 = *CodecByName("zstd06_3");
        const std::string zlibBlock = EncodeBlock(zlib, ten);
        const std::string zstdBlock = EncodeBlock(zstd08, ten);
        const std::string zstd06Block = EncodeBlock(zstd06, ten);
        const std::string lzmaBlock = EncodeBlock(*CodecByName("lzma-5"), text);
        const std::string lz4Block = EncodeBlock(*CodecByName("lz4"), text);
        char bigOut[4096];

        const struct {
            const char* Codec;
            std::string Block;
            std::string Message;
        } cases[] = {
            {"zlib-6", WithPrefix(9, Payload(zlibBlock)),
             "cannot decompress (errcode -5)library/cpp/blockcodecs/codecs/zlib/zlib:43: "},
            {"zlib-6", WithPrefix(11, Payload(zlibBlock)),
             "broken input (expected len: 11, got: 10)library/cpp/blockcodecs/codecs/zlib/zlib:47: "},
            {"zlib-6", zlibBlock.substr(0, 8 + 4),
             "cannot decompress (errcode -3)library/cpp/blockcodecs/codecs/zlib/zlib:43: "},
            {"bzip2-6", WithPrefix(5, ""),
             "cannot decompress (errcode -7)library/cpp/blockcodecs/codecs/bzip/bzip:41: "},
            {"brotli_4", WithPrefix(5, "\xff\xff"),
             "library/cpp/blockcodecs/codecs/brotli/brotli:45: internal brotli error during decompression"},
            {"lzma-5", WithPrefix(5, std::string("\x5d\0\0\x10\0", 5)),
             "library/cpp/blockcodecs/codecs/lzma/lzma:42: broken lzma stream"},
            {"lzma-5", WithPrefix(5, std::string("\x5d\0\0\x10\0\0\0\0", 8)),
             "cannot decompress (errcode 6)library/cpp/blockcodecs/codecs/lzma/lzma:53: "},
            {"lzma-5", WithPrefix(1001, Payload(lzmaBlock)),
             "cannot decompress (errcode 6)library/cpp/blockcodecs/codecs/lzma/lzma:53: "},
            {"fastlz-0", WithPrefix(5, ""), "library/cpp/blockcodecs/codecs/fastlz/fastlz:37: can not decompress"},
            {"lz4-fast14-safe", WithPrefix(1001, Payload(lz4Block)),
             "broken input (expected len: 1001, got: 1000)library/cpp/blockcodecs/codecs/lz4/lz4:61: "},
            {"lz4-fast14-safe", WithPrefix(5, ""),
             "cannot decompress (errcode -1)library/cpp/blockcodecs/codecs/lz4/lz4:61: "},
            {"lz4-fast14-fast", lz4Block.substr(0, 500),
             "broken input (expected len: 1000, got: 668)library/cpp/blockcodecs/codecs/lz4/lz4:48: "},
            {"zstd08_3", WithPrefix(11, Payload(zstdBlock)),
             "broken input (expected len: 11, got: 10)library/cpp/blockcodecs/codecs/zstd/zstd:38: "},
            {"zstd08_3", WithPrefix(9, Payload(zstdBlock)),
             "library/cpp/blockcodecs/codecs/zstd/zstd:20: decompress zstd error: Destination buffer is too small"},
            {"zstd08_3", zstd06Block,
             "library/cpp/blockcodecs/codecs/zstd/zstd:20: decompress zstd error: Unknown frame descriptor"},
            {"zstd06_3", zstdBlock,
             "library/cpp/blockcodecs/codecs/legacy_zstd06/legacy_zstd06:20: decompress zstd error: Unknown frame "
             "descriptor"},
            {"zstd06_3", WithPrefix(11, Payload(zstd06Block)),
             "broken input (expected len: 11, got: 10)library/cpp/blockcodecs/codecs/legacy_zstd06/legacy_zstd06:38: "},
            {"snappy", "\x80", "cannot decompress (errcode 0)library/cpp/blockcodecs/codecs/snappy/snappy:18: "},
            {"snappy", "", "cannot decompress (errcode 0)library/cpp/blockcodecs/codecs/snappy/snappy:18: "},
            {"snappy", "\x80\x80\x80\x80\x10",
             "cannot decompress (errcode 0)library/cpp/blockcodecs/codecs/snappy/snappy:18: "},
            {"snappy", "\x05\x00", "cannot decompress (errcode 0)library/cpp/blockcodecs/codecs/snappy/snappy:38: "},
        };
        for (const auto& c : cases) {
            const ICodec& codec = *CodecByName(c.Codec);
            EXPECT_EQ(ErrorOf([&] {
                          ASSERT_LE(codec.DecodedSize(c.Block), sizeof(bigOut));
                          codec.Decode(c.Block, bigOut);
                      }),
                      c.Message)
                << c.Codec;
        }
    }
}  // namespace
