/*
 * Tests the core registry with only "null" and TCopyCodec linked. TCopyCodec's payload is the
 * input verbatim, so the tests can see TAddLengthCodec's 8-byte little-endian prefix, its
 * short-block errors and the exact error texts. Registrations made in one test stay for the rest
 * of the process, so each test uses its own codec names.
 */
#include "library/cpp/blockcodecs/core/codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "library/cpp/blockcodecs/codecs/testing/codec_helpers.h"
#include "library/cpp/blockcodecs/core/common.h"

// This binary links the core alone: the registry holds "null" and what the
// tests register here.
namespace {
    using namespace NBlockCodecs;
    using NBlockCodecs::NTesting::ErrorOf;

    // Payload = the input itself; counts how often the library part runs.
    class TCopyCodec: public TAddLengthCodec<TCopyCodec> {
    public:
        explicit TCopyCodec(TStringBuf name) : Name_(name) {}

        TStringBuf CodecName() const override { return Name_; }

        // The three spare bytes make the bound visible: EncodeBound adds the 8-byte prefix, so an
        // empty input gives 11 and "abcd" gives 15.
        static ui64 DoMaxCompressedLength(ui64 len) noexcept { return len + 3; }

        ui64 DoCompress(const TStringBuf& in, void* payload) const {
            std::memcpy(payload, in.data(), in.size());
            return in.size();
        }

        // A verbatim copy cannot expand, so the room is just the payload size.
        static ui64 DoDecodeRoom(const TStringBuf& payload, ui64) noexcept { return payload.size(); }

        void DoDecompress(const TStringBuf& payload, void* out, ui64 len, ui64) const {
            // The counter is mutable because the hook is const. It shows whether the framing
            // reached the payload hook at all.
            ++Decodes;
            if (payload.size() != len) {
                // This gives the prefix-versus-payload mismatch a TDecompressError carrying both
                // lengths.
                throw TThrowLocation{"test/copy", 1} + TDecompressError(len, payload.size());
            }
            std::memcpy(out, payload.data(), len);
        }

        mutable int Decodes = 0;

    private:
        std::string Name_;
    };

    TEST(CodecRegistry, FindsNullAndRefusesUnknownNamesExactly) {
        const ICodec* null = CodecByName("null");
        EXPECT_EQ(null->CodecName(), "null");
        const TVector<TStringBuf> names = ListCodecNames();
        EXPECT_NE(std::find(names.begin(), names.end(), TStringBuf("null")), names.end());

        const struct {
            TStringBuf Name;
            std::string Message;
        } unknown[] = {
            {"ZLIB", "library/cpp/blockcodecs/core/codecs:34: can not found ZLIB codec"},
            {"null ", "library/cpp/blockcodecs/core/codecs:34: can not found null  codec"},
            {"", "library/cpp/blockcodecs/core/codecs:34: can not found  codec"},
        };
        // Lookup is by exact bytes: case, a trailing space and the empty name all miss, and each
        // message repeats the name as given.
        for (const auto& c : unknown) {
            EXPECT_THROW(CodecByName(c.Name), TNotFound);
            EXPECT_EQ(ErrorOf([&] { CodecByName(c.Name); }), c.Message);
        }
    }

    TEST(CodecRegistry, NullCodecCopiesWithoutPrefix) {
        const ICodec* null = CodecByName("null");
        char out[8] = {};
        EXPECT_EQ(null->EncodeBound("abc"), 3u);
        EXPECT_EQ(null->Encode("abc", out), 3u);
        EXPECT_EQ(std::string(out, 3), "abc");
        EXPECT_EQ(null->DecodedSize("abc"), 3u);
        EXPECT_EQ(null->Decode("xyz", out), 3u);
        EXPECT_EQ(std::string(out, 3), "xyz");
        // Empty TStringBufs exercise the null-pointer guard in TNullCodec::Encode.
        EXPECT_EQ(null->Encode(TStringBuf(), out), 0u);
        EXPECT_EQ(null->Decode(TStringBuf(), out), 0u);
    }

    TEST(CodecRegistry, AliasesHoldCodecsAndRefuseMissingTargets) {
        auto first = MakeHolder<TCopyCodec>("copy-1");
        const ICodec* firstPtr = first.get();
        RegisterCodec(std::move(first));
        RegisterAlias("copy-alias", "copy-1");
        // An alias of an alias is resolved at registration, so "copy" holds the first codec
        // directly.
        RegisterAlias("copy", "copy-alias");
        EXPECT_EQ(CodecByName("copy"), firstPtr);
        EXPECT_EQ(CodecByName("copy")->CodecName(), "copy-1");

        // A newer codec under the same name takes the name, not the aliases.
        auto second = MakeHolder<TCopyCodec>("copy-1");
        const ICodec* secondPtr = second.get();
        RegisterCodec(std::move(second));
        EXPECT_EQ(CodecByName("copy-1"), secondPtr);
        // The aliases keep pointing at the first codec, which the registry still owns.
        EXPECT_EQ(CodecByName("copy"), firstPtr);

        const size_t before = ListCodecNames().size();
        EXPECT_EQ(ErrorOf([] { RegisterAlias("dangling", "no-such-codec"); }),
                  "library/cpp/blockcodecs/core/codecs:34: can not found no-such-codec codec");
        // A failed alias adds no name, not even "dangling".
        EXPECT_EQ(ListCodecNames().size(), before);
        EXPECT_THROW(CodecByName("dangling"), TNotFound);
        EXPECT_THROW(CodecByName("no-such-codec"), TNotFound);

        const TVector<TStringBuf> names = ListCodecNames();
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
        // Re-registering overwrote the map entry, so "copy-1" is listed once.
        EXPECT_EQ(std::count(names.begin(), names.end(), TStringBuf("copy-1")), 1);
    }

    TEST(BlockFrame, WritesAndChecksTheLengthPrefix) {
        const TCopyCodec codec("copy-frame");
        EXPECT_EQ(codec.EncodeBound(TStringBuf()), 11u);
        EXPECT_EQ(codec.EncodeBound("abcd"), 15u);

        std::string block(codec.EncodeBound("\x01\x02\x03"), '\0');
        block.resize(codec.Encode("\x01\x02\x03", block.data()));
        // The prefix 3 is followed by seven zero bytes, then the payload, with nothing added after
        // it.
        EXPECT_EQ(block, std::string("\x03\0\0\0\0\0\0\0\x01\x02\x03", 11));
        EXPECT_EQ(codec.DecodedSize(block), 3u);
        EXPECT_EQ(codec.CheckedDecodedSize(block), 3u);

        // The buffer is prefilled with 'x', so eight zero bytes prove the prefix was written and
        // no payload followed.
        std::string empty(codec.EncodeBound(TStringBuf()), 'x');
        empty.resize(codec.Encode(TStringBuf(), empty.data()));
        EXPECT_EQ(empty, std::string(8, '\0'));

        // The prefix is little-endian on every host, and any value passes the guard.
        const std::string huge("\x01\x02\x03\x04\x05\x06\x07\x88", 8);
        // The bytes 01 to 88 read little-endian give 0x8807060504030201, which passes because the
        // registry's limit is the maximum ui64.
        EXPECT_EQ(codec.CheckedDecodedSize(huge), 0x8807060504030201ULL);
    }

    TEST(BlockFrame, ShortBlocksAndEmptyPrefixes) {
        const TCopyCodec codec("copy-short");
        char out[16];
        // Blocks of 0 to 7 bytes cannot hold the 8-byte prefix and fail before any payload hook
        // runs.
        for (size_t len = 0; len < 8; ++len) {
            const std::string block(len, '\0');
            EXPECT_THROW(codec.DecodedSize(block), TDataError);
            EXPECT_EQ(ErrorOf([&] { codec.Decode(block, out); }),
                      "library/cpp/blockcodecs/core/common:67: too small input");
        }
        // A zero prefix decodes to nothing without looking at the payload.
        EXPECT_EQ(codec.Decode(std::string(8, '\0') + "garbage", out), 0u);
        EXPECT_EQ(codec.Decodes, 0);
        // A prefix without a payload reaches the codec's own check.
        EXPECT_THROW(codec.Decode(std::string("\x05\0\0\0\0\0\0\0", 8), out), TDecompressError);
        EXPECT_EQ(codec.Decodes, 1);
    }

    TEST(CodecErrors, TextComesBeforeTheLocationForLibraryFailures) {
        const struct {
            std::string Got;
            std::string Expected;
        } cases[] = {
            {ErrorOf([] {
                 throw TThrowLocation{"library/cpp/blockcodecs/codecs/zlib/zlib", 32} + TCompressError(-3);
             }),
             "cannot compress (errcode -3)library/cpp/blockcodecs/codecs/zlib/zlib:32: "},
            {ErrorOf([] {
                 throw TThrowLocation{"library/cpp/blockcodecs/codecs/zlib/zlib", 43} + TDecompressError(7);
             }),
             "cannot decompress (errcode 7)library/cpp/blockcodecs/codecs/zlib/zlib:43: "},
            {ErrorOf([] {
                 throw TThrowLocation{"library/cpp/blockcodecs/codecs/zlib/zlib", 47} + TDecompressError(10, 9);
             }),
             "broken input (expected len: 10, got: 9)library/cpp/blockcodecs/codecs/zlib/zlib:47: "},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.Got, c.Expected);
        }
        // Catching TDataError covers both compress and decompress failures, and every codec error
        // is also a kexception.
        static_assert(std::is_base_of_v<TDataError, TCompressError>);
        static_assert(std::is_base_of_v<TDataError, TDecompressError>);
        static_assert(std::is_base_of_v<TCodecError, TNotFound>);
        static_assert(std::is_base_of_v<kexception, TCodecError>);
    }
}  // namespace
