#pragma once

// The length-prefixed block shared by every codec but "null" and "snappy":
//
//   offset 0, 8 bytes: decoded length, unsigned little-endian
//   offset 8:          the library's encoding of the input (the payload)
//
// A concrete codec derives from TAddLengthCodec<itself> and supplies
//   ui64 DoMaxCompressedLength(ui64 len) const;                      // payload bound
//   ui64 DoCompress(const TStringBuf& in, void* payload) const;      // payload size
//   void DoDecompress(const TStringBuf& payload, void* out, ui64 len) const;
// DoDecompress is called only for len > 0 and throws when the payload does not
// decode to exactly len bytes.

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

        ui64 Decode(const TStringBuf& block, void* out) const override {
            CheckBlockSize(block.size());
            const ui64 len = ReadBlockPrefix(block.data());
            if (len == 0) {
                return 0;
            }
            Self().DoDecompress(TStringBuf(block.data() + BlockPrefixSize, block.size() - BlockPrefixSize), out, len);
            return len;
        }

    private:
        const TCodec& Self() const noexcept { return static_cast<const TCodec&>(*this); }
    };
}  // namespace NBlockCodecs
