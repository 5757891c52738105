/*
 * Checks the codec registry end to end. It covers which names and aliases exist, the size bounds
 * each codec reports, empty inputs, identical blocks from codecs that share a compressor, and the
 * exact error each family raises on broken, cut or oversized blocks. Blocks are real encodings
 * from EncodeBlock, altered through WithPrefix and Payload, which split a block at its 8-byte
 * length prefix. Errors are compared whole through ErrorOf, or by their two ends through Matches.
 * Prefixes far above the data decode into THugeOutput, so the refusals show without allocating
 * gigabytes.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <string>

#include <zstd.h>

#include "library/cpp/blockcodecs/codecs/testing/codec_helpers.h"
#include "library/cpp/blockcodecs/codecs/testing/corpus.h"
#include "library/cpp/blockcodecs/core/common.h"
#include "util/generic/exception.h"

namespace {
    using namespace NBlockCodecs;
    using namespace NBlockCodecs::NTesting;

    // Names are joined by single spaces in the given order, with none leading or trailing, so the
    // result compares against one literal.
    std::string Join(const TVector<TStringBuf>& names) {
        std::string joined;
        for (TStringBuf name : names) {
            joined += joined.empty() ? "" : " ";
            joined.append(name.data(), name.size());
        }
        return joined;
    }

    // WriteBlockPrefix writes any value into the 8-byte prefix and the payload is appended
    // unchanged, so a block can claim a length its payload does not hold.
    std::string WithPrefix(ui64 prefix, const std::string& payload) {
        std::string block(8, '\0');
        WriteBlockPrefix(block.data(), prefix);
        return block + payload;
    }

    // Drops the 8-byte prefix; meaningful only for prefixed codecs, not for null or snappy.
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
        // There are 144 registered names and 113 distinct codecs, so 31 of the names are aliases
        // resolving to a codec registered under another name.
        EXPECT_EQ(names.size(), 144u);
        // The list comes back in plain string order, which is why brotli_10 sits before brotli_2
        // and bzip2 before bzip2-1.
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
            // An alias yields the very same codec object, whose CodecName is the target's name,
            // not the alias.
            EXPECT_EQ(CodecByName(a.Alias), CodecByName(a.Codec)) << a.Alias;
            EXPECT_EQ(CodecByName(a.Alias)->CodecName(), a.Codec);
        }
        // Bare family names, levels just outside each range, a different case and a trailing space
        // all fail lookup with TNotFound.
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
        // EncodeBound takes the input itself, so each case encodes Len bytes of 'a'. bzip2-9 at
        // 1000 gives 2*1000+128, plus 8 for the prefix, 2136. snappy carries its own varint and
        // has no prefix, so it gives 32+600+600/6 = 732 at 600.
        for (const auto& c : cases) {
            EXPECT_EQ(CodecByName(c.Codec)->EncodeBound(std::string(c.Len, 'a')), c.Bound) << c.Codec << " " << c.Len;
        }
        // The view has no data, only a length of 2^31. lz4's bound refuses it with
        // TBadCastException because that length does not narrow to the int the library counts in.
        const TStringBuf huge(nullptr, 2147483648ULL);
        EXPECT_THROW(CodecByName("lz4")->EncodeBound(huge), TBadCastException);
        EXPECT_THROW(CodecByName("lz4-hc-fast")->EncodeBound(huge), TBadCastException);
    }

    TEST(CodecBlocks, EmptyInputsKeepAZeroPrefix) {
        // Every distinct codec must round-trip the empty string.
        for (const std::string& name : DistinctCodecNames()) {
            const ICodec& codec = *CodecByName(name);
            const std::string block = EncodeBlock(codec, "");
            EXPECT_EQ(codec.DecodedSize(block), 0u) << name;
            EXPECT_EQ(DecodeBlock(codec, block), "") << name;
            // null and snappy write no 8-byte prefix, so the zero-prefix checks apply only to the
            // other codecs.
            if (name != "null" && name != "snappy") {
                EXPECT_EQ(block.substr(0, 8), std::string(8, '\0')) << name;
                // The payload is never read for a zero prefix.
                EXPECT_EQ(DecodeBlock(codec, std::string(8, '\0') + "\xff\xfe garbage"), "") << name;
            }
        }
        // snappy's empty block is its length varint alone, one zero byte; lz4's is the prefix plus
        // one byte of payload.
        EXPECT_EQ(EncodeBlock(*CodecByName("snappy"), ""), std::string(1, '\0'));
        EXPECT_EQ(EncodeBlock(*CodecByName("lz4"), "").size(), 9u);
    }

    TEST(CodecBlocks, SameBlocksFromPoliciesThatShareACompressor) {
        const std::string text = MakeLogText(20000);
        // Accelerations 10 and 20 under either policy give identical blocks, as do the two hc
        // policies, and all four lz4 codecs decode both kinds.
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
        // 65535 and 65536 straddle fastlz-0's switch, so each is compared with the level it should
        // pick.
        const std::string large = MakeLogText(65536);
        EXPECT_EQ(EncodeBlock(*CodecByName("fastlz-0"), small), EncodeBlock(*CodecByName("fastlz-1"), small));
        EXPECT_EQ(EncodeBlock(*CodecByName("fastlz-0"), large), EncodeBlock(*CodecByName("fastlz-2"), large));
        // Decoding across fastlz levels holds in both directions.
        EXPECT_EQ(DecodeBlock(*CodecByName("fastlz-1"), EncodeBlock(*CodecByName("fastlz-2"), small)), small);
        EXPECT_EQ(DecodeBlock(*CodecByName("fastlz-2"), EncodeBlock(*CodecByName("fastlz-1"), large)), large);
    }

    // Each family's answer to broken blocks: its class and its words.
    TEST(CodecErrors, EachFamilyRefusesBrokenBlocksInItsOwnWords) {
        // Ten bytes give small blocks whose prefix can be moved by one either way; the 1000-byte
        // text gives lzma and lz4 blocks long enough to cut.
        const std::string text = MakeLogText(1000);
        const std::string ten = "0123456789";
        const ICodec& zlib = *CodecByName("zlib-6");
        const ICodec& zstd08 = *CodecByName("zstd08_3");
        const ICodec& zstd06 = *CodecByName("zstd06_3");
        const std::string zlibBlock = EncodeBlock(zlib, ten);
        const std::string zstdBlock = EncodeBlock(zstd08, ten);
        // The zstd08 and zstd06 blocks are fed to each other's decoder, and each refuses the
        // other's frame as an unknown descriptor.
        const std::string zstd06Block = EncodeBlock(zstd06, ten);
        const std::string lzmaBlock = EncodeBlock(*CodecByName("lzma-5"), text);
        const std::string lz4Block = EncodeBlock(*CodecByName("lz4"), text);
        // Every size announced in the table must stay under this buffer, which the ASSERT_LE
        // inside the lambda checks before decoding.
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
             "cannot decompress (errcode -479)library/cpp/blockcodecs/codecs/lz4/lz4:48: "},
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
        // Messages are the exception's text followed by a source and location tag. A zlib block of
        // 10 bytes claiming 11 reports expected 11, got 10 at zlib:47. Claiming 9 leaves zlib
        // short of room, so it reports its own code -5 at zlib:43.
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

    // An output buffer as long as a block's prefix says, for prefixes far above
    // what the block holds: address space only, the pages a decoder does not
    // touch are never backed.
    class THugeOutput {
    public:
        // The size is 8 GiB plus 1 MiB. It stays above the largest prefix decoded into it, 2^32 +
        // 1000, and above the 2^32 + 1 byte input view built on it.
        static constexpr ui64 Size = (ui64(1) << 33) + (ui64(1) << 20);

        // Anonymous private pages with MAP_NORESERVE take only address space; a failed mapping
        // leaves MAP_FAILED, which Data turns into nullptr for the tests to assert on.
        THugeOutput()
            : Data_(mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
        // Unmaps only a mapping that succeeded.
        ~THugeOutput() {
            if (Data_ != MAP_FAILED) {
                munmap(Data_, Size);
            }
        }

        char* Data() const { return Data_ == MAP_FAILED ? nullptr : static_cast<char*>(Data_); }

    private:
        void* Data_;
    };

    // A message that starts with `Begins` and ends with `Ends`: library error
    // codes in the middle may differ between library builds.
    struct TExpectedError {
        std::string Begins;
        std::string Ends;
    };

    ::testing::AssertionResult Matches(const std::string& message, const TExpectedError& expected) {
        // The size check keeps the two ends from overlapping: with Begins "ab" and Ends "bc", the
        // message "abc" passes the first two tests but fails the third.
        if (message.starts_with(expected.Begins) && message.ends_with(expected.Ends) &&
            message.size() >= expected.Begins.size() + expected.Ends.size()) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "got \"" << message << "\", expected \"" << expected.Begins << "...\" + \"" << expected.Ends << "\"";
    }

    // Every prefixed family against blocks of a 1000-byte input whose prefix
    // is changed or whose payload is cut: each fails with its own error, and
    // nothing is written beyond what the payload can hold.
    TEST(CodecErrors, WrongPrefixesAndCutPayloadsFailInEachFamilysWords) {
        const THugeOutput huge;
        ASSERT_NE(huge.Data(), nullptr);
        const std::string text = MakeLogText(1000, 4);
        // 2^32 is the first prefix that does not fit 32 bits. FourPlus adds the real length, so a
        // decoder that dropped the high bits would see exactly 1000 and succeed.
        const ui64 four = ui64(1) << 32;
        // This is the family's length mismatch after a decode that succeeded, where the full 1000
        // bytes came out.
        auto broken = [](const char* source, ui64 expected) {
            return TExpectedError{"broken input (expected len: " + std::to_string(expected) + ", got: 1000",
                                  std::string(")library/cpp/blockcodecs/codecs/") + source + ": "};
        };
        // Only the code's leading characters are pinned, for lz4 just the minus sign.
        auto code = [](const char* begins, const char* source) {
            return TExpectedError{std::string("cannot decompress (errcode ") + begins,
                                  std::string(")library/cpp/blockcodecs/codecs/") + source + ": "};
        };
        auto located = [](const char* text) {
            return TExpectedError{std::string("library/cpp/blockcodecs/codecs/") + text, ""};
        };
        // bzip2 refuses 2^32 and above before bzlib runs, since the claim does not narrow to a
        // 32-bit count.
        const TExpectedError badCast = {"util/generic/cast:", "to 'unsigned int', loss of data"};
        // brotli and fastlz give one message whatever went wrong, so their cases repeat it.
        const TExpectedError brotli = located("brotli/brotli:45: internal brotli error during decompression");
        const TExpectedError fastlz = located("fastlz/fastlz:37: can not decompress");

        const struct {
            const char* Codec;
            // Prefix + 1, prefix - 1, 2^32, 2^32 + the real length.
            TExpectedError Above, Below, Four, FourPlus;
            // The prefix alone, and half of the payload.
            TExpectedError NoPayload, HalfPayload;
        } cases[] = {
            {"zlib-6", broken("zlib/zlib:47", 1001), code("-5", "zlib/zlib:43"), broken("zlib/zlib:47", four),
             broken("zlib/zlib:47", four + 1000), code("-3", "zlib/zlib:43"), code("-3", "zlib/zlib:43")},
            {"bzip2-6", broken("bzip/bzip:45", 1001), code("-8", "bzip/bzip:41"), badCast, badCast,
             code("-7", "bzip/bzip:41"), code("-7", "bzip/bzip:41")},
            {"brotli_4", broken("brotli/brotli:47", 1001), brotli, broken("brotli/brotli:47", four),
             broken("brotli/brotli:47", four + 1000), brotli, brotli},
            {"lzma-5", code("6", "lzma/lzma:53"), code("1", "lzma/lzma:53"), code("6", "lzma/lzma:53"),
             code("6", "lzma/lzma:53"), located("lzma/lzma:42: broken lzma stream"), code("6", "lzma/lzma:53")},
            {"fastlz-0", fastlz, fastlz, fastlz, fastlz, fastlz, fastlz},
            {"lz4-fast14-fast", broken("lz4/lz4:48", 1001), code("-", "lz4/lz4:48"), broken("lz4/lz4:48", four),
             broken("lz4/lz4:48", four + 1000), code("-", "lz4/lz4:48"), code("-", "lz4/lz4:48")},
            {"lz4-hc-safe", broken("lz4/lz4:61", 1001), code("-", "lz4/lz4:61"), broken("lz4/lz4:61", four),
             broken("lz4/lz4:61", four + 1000), code("-", "lz4/lz4:61"), code("-", "lz4/lz4:61")},
            {"zstd08_3",
             broken("zstd/zstd:38", 1001),
             located("zstd/zstd:20: decompress zstd error: Destination buffer is too small"),
             broken("zstd/zstd:38", four),
             broken("zstd/zstd:38", four + 1000),
             {"broken input (expected len: 1000, got: 0)library/cpp/blockcodecs/codecs/zstd/zstd:38: ", ""},
             located("zstd/zstd:20: decompress zstd error: Src size is incorrect")},
            {"zstd06_3", broken("legacy_zstd06/legacy_zstd06:38", 1001),
             located("legacy_zstd06/legacy_zstd06:20: decompress zstd error: Destination buffer is too small"),
             broken("legacy_zstd06/legacy_zstd06:38", four), broken("legacy_zstd06/legacy_zstd06:38", four + 1000),
             located("legacy_zstd06/legacy_zstd06:20: decompress zstd error: Src size incorrect"),
             located("legacy_zstd06/legacy_zstd06:20: decompress zstd error: Src size incorrect")},
        };
        for (const auto& c : cases) {
            const ICodec& codec = *CodecByName(c.Codec);
            // Each codec encodes the same 1000-byte text, and its payload is reused under each
            // wrong prefix.
            const std::string block = EncodeBlock(codec, text);
            const std::string payload = Payload(block);
            const struct {
                std::string Block;
                const TExpectedError& Error;
            } variants[] = {
                {WithPrefix(1001, payload), c.Above},
                {WithPrefix(999, payload), c.Below},
                {WithPrefix(four, payload), c.Four},
                {WithPrefix(four + 1000, payload), c.FourPlus},
                {WithPrefix(1000, ""), c.NoPayload},
                {WithPrefix(1000, payload.substr(0, payload.size() / 2)), c.HalfPayload},
            };
            for (const auto& v : variants) {
                // The claimed size must fit the mapping; otherwise a decoder trusting it could
                // write outside the buffer.
                const ui64 size = codec.CheckedDecodedSize(v.Block);
                ASSERT_LE(size, THugeOutput::Size);
                // The exact size where it is small, so that a write past it shows.
                std::vector<char> exact(size <= 1000 ? size : 0);
                // Prefixes of 999, 1000 and the cut payloads use the exact vector; 1001 and above
                // use the mapping.
                char* out = size <= 1000 ? exact.data() : huge.Data();
                EXPECT_TRUE(Matches(ErrorOf([&] { codec.Decode(v.Block, out); }), v.Error))
                    << c.Codec << " prefix " << size << " payload " << v.Block.size() - 8;
            }
        }
    }

    // The frame's checks before any library runs, for every prefixed codec.
    TEST(CodecErrors, ShortBlocksAndHugePrefixesAreTheFramesToJudge) {
        // An all-ones prefix is the largest a block can claim.
        const ui64 largest = std::numeric_limits<ui64>::max();
        for (const std::string& name : DistinctCodecNames()) {
            if (name == "null" || name == "snappy") {
                continue;
            }
            const ICodec& codec = *CodecByName(name);
            char out[8];
            // Blocks of 0 to 7 bytes cannot hold the prefix. The frame refuses them at common:67
            // for both size and decode, before any codec runs.
            for (size_t len = 0; len < 8; ++len) {
                const std::string block(len, '\x01');
                EXPECT_EQ(ErrorOf([&] { codec.DecodedSize(block); }),
                          "library/cpp/blockcodecs/core/common:67: too small input")
                    << name;
                EXPECT_EQ(ErrorOf([&] { codec.Decode(block, out); }),
                          "library/cpp/blockcodecs/core/common:67: too small input")
                    << name;
            }
            // A zero prefix decodes to nothing without reading past the prefix, so an 8-byte out
            // is enough.
            EXPECT_EQ(codec.Decode(std::string(8, '\0'), out), 0u) << name;
            // The registry's limit on decoded sizes is all ones: the guard passes
            // every prefix, and the caller's allocation is what refuses it.
            EXPECT_EQ(codec.CheckedDecodedSize(WithPrefix(largest, "")), largest) << name;
        }
    }

    // snappy's length varint against what the block holds.
    TEST(CodecErrors, SnappyLengthsThatDisagreeWithTheBlock) {
        const THugeOutput huge;
        ASSERT_NE(huge.Data(), nullptr);
        const ICodec& snappy = *CodecByName("snappy");
        const std::string block = EncodeBlock(snappy, MakeLogText(1000, 4));
        ASSERT_EQ(block.substr(0, 2), "\xe8\x07");  // 1000
        // The body follows the two-byte varint 0xe8 0x07, which is 0x68 + 7*128 = 104 + 896 =
        // 1000.
        const std::string body = block.substr(2);
        const struct {
            std::string Block;
            ui64 Size;
            std::string Message;
        } cases[] = {
            {"\xe9\x07" + body, 1001, "cannot decompress (errcode 0)library/cpp/blockcodecs/codecs/snappy/snappy:38: "},
            {"\xe7\x07" + body, 999, "cannot decompress (errcode 0)library/cpp/blockcodecs/codecs/snappy/snappy:38: "},
            {"\xff\xff\xff\xff\x0f" + body, 0xffffffffULL,
             "cannot decompress (errcode 0)library/cpp/blockcodecs/codecs/snappy/snappy:38: "},
            {"\x80\x80\x80\x80\x10" + body, 0,
             "cannot decompress (errcode 0)library/cpp/blockcodecs/codecs/snappy/snappy:18: "},
            {"\xe8\x07" + body.substr(0, body.size() / 2), 1000,
             "cannot decompress (errcode 0)library/cpp/blockcodecs/codecs/snappy/snappy:38: "},
        };
        for (const auto& c : cases) {
            // A zero Size marks the varint that overflows 32 bits, where DecodedSize is not
            // checked. That case fails at snappy:18 like other malformed varints. The rest fail at
            // snappy:38 once decoding disagrees with the length.
            if (c.Size) {
                EXPECT_EQ(snappy.DecodedSize(c.Block), c.Size);
            }
            // Sizes above 1000, here only 0xffffffff, decode into the mapping.
            std::vector<char> exact(c.Size <= 1000 ? c.Size : 0);
            char* out = c.Size <= 1000 ? exact.data() : huge.Data();
            EXPECT_EQ(ErrorOf([&] { snappy.Decode(c.Block, out); }), c.Message) << c.Size;
        }
    }

    // Inputs longer than the library can count: refused, not cut short under
    // a prefix that names all of them (the input is untouched address space).
    TEST(CodecErrors, InputsBeyondTheLibrarysLengthsAreRefused) {
        const THugeOutput huge;
        ASSERT_NE(huge.Data(), nullptr);
        char out[64];
        // This is one byte over lz4's largest input, 0x7E000000. Its bound is the 8-byte prefix
        // alone, and Encode refuses rather than compress into 64 bytes.
        const TStringBuf aboveLz4(huge.Data(), 2113929217);
        for (const char* name : {"lz4-fast14-safe", "lz4-hc-fast"}) {
            EXPECT_EQ(CodecByName(name)->EncodeBound(aboveLz4), 8u);
            EXPECT_EQ(ErrorOf([&] { CodecByName(name)->Encode(aboveLz4, out); }),
                      "cannot compress (errcode 0)library/cpp/blockcodecs/codecs/lz4/lz4:33: ")
                << name;
        }
        // 2^32 + 1 bytes trips the 32-bit guard in bzip2's DoCompress, which throws
        // BZ_PARAM_ERROR, shown as -2.
        const TStringBuf aboveBzip2(huge.Data(), (ui64(1) << 32) + 1);
        EXPECT_EQ(ErrorOf([&] { CodecByName("bzip2-1")->Encode(aboveBzip2, out); }),
                  "cannot compress (errcode -2)library/cpp/blockcodecs/codecs/bzip/bzip:30: ");
    }
}  // namespace
