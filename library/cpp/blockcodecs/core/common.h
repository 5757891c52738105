#pragma once

// The length-prefixed block shared by every codec but "null" and "snappy":
//
//   offset 0, 8 bytes: decoded length, unsigned little-endian
//   offset 8:          the library's encoding of the input (the payload)
//
// A concrete codec derives from TAddLengthCodec<itself> and supplies
//   ui64 DoMaxCompressedLength(ui64 len) const;                      // payload bound
//   ui64 DoCompress(const TStringBuf& in, void* payload) const;      // payload size
//   ui64 DoDecodeRoom(const TStringBuf& payload, ui64 len) const;    // see below
//   void DoDecompress(const TStringBuf& payload, void* out, ui64 len, ui64 room) const;
// DoDecodeRoom returns at least the most bytes the payload can decode to (or
// at least len): a bound on the family's expansion, one more than a real
// limit, so that a decoder given this room never fills it on a short block and
// fails as it would with all of len. DoDecompress is called only for len > 0,
// writes at most room bytes and throws when the payload does not decode to
// exactly len bytes.

#include <algorithm>
#include <cstring>

#include "library/cpp/blockcodecs/core/codecs.h"

namespace NBlockCodecs {
    inline constexpr size_t BlockPrefixSize = 8;

    // Throws TDataError "too small input" for a block shorter than the prefix.
    void CheckBlockSize(ui64 size);

    inline ui64 ReadBlockPrefix(const char* block) noexcept {
        ui64 value = 0;
        for (size_t i = 0; i < BlockPrefixSize; ++i) {
            value |= static_cast<ui64>(static_cast<unsigned char>(block[i])) << (8 * i);
        }
        return value;
    }

    inline void WriteBlockPrefix(void* out, ui64 value) noexcept {
        unsigned char* bytes = static_cast<unsigned char*>(out);
        for (size_t i = 0; i < BlockPrefixSize; ++i) {
            bytes[i] = static_cast<unsigned char>(value >> (8 * i));
        }
    }

    // The room for a payload of `size` bytes in a family that expands a byte
    // of payload into at most `ratio` bytes, plus `extra`, with one to spare.
    constexpr ui64 ExpansionRoom(ui64 size, ui64 ratio, ui64 extra) noexcept {
        return size * ratio + extra + 1;
    }

    // The most a family that can expand far further takes on trust: ordinary
    // data stays below it, and a larger claim is measured first.
    constexpr ui64 PlainClaim(ui64 size) noexcept {
        return size * 64 + (64 << 10);
    }

    template <typename TCodec>
    class TAddLengthCodec: public ICodec {
    public:
        ui64 DecodedSize(const TStringBuf& block) const override {
            CheckBlockSize(block.size());
            return ReadBlockPrefix(block.data());
        }

        ui64 EncodeBound(const TStringBuf& in) const override {
            return Self().DoMaxCompressedLength(in.size()) + BlockPrefixSize;
        }

        ui64 Encode(const TStringBuf& in, void* out) const override {
            // Libraries want a real pointer even for zero bytes.
            static const char nothing = 0;
            const TStringBuf input(in.data() ? in.data() : &nothing, in.size());
            WriteBlockPrefix(out, input.size());
            return Self().DoCompress(input, static_cast<char*>(out) + BlockPrefixSize) + BlockPrefixSize;
        }

        ui64 DecodeRoom(const TStringBuf& block) const override {
            const ui64 len = DecodedSize(block);
            return len ? std::min(len, Self().DoDecodeRoom(Payload(block), len)) : 0;
        }

        ui64 Decode(const TStringBuf& block, void* out) const override {
            const ui64 len = DecodedSize(block);
            if (len == 0) {
                return 0;
            }
            const TStringBuf payload = Payload(block);
            Self().DoDecompress(payload, out, len, std::min(len, Self().DoDecodeRoom(payload, len)));
            return len;
        }

    private:
        static TStringBuf Payload(const TStringBuf& block) noexcept {
            return TStringBuf(block.data() + BlockPrefixSize, block.size() - BlockPrefixSize);
        }

        const TCodec& Self() const noexcept { return static_cast<const TCodec&>(*this); }
    };
}  // namespace NBlockCodecs
