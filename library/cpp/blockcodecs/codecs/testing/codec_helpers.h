#pragma once

// Encoding and decoding through a codec into std::string, for the tests.

#include <string>
#include <vector>

#include "library/cpp/blockcodecs/core/codecs.h"

namespace NBlockCodecs::NTesting {
    inline std::string EncodeBlock(const ICodec& codec, const std::string& data) {
        std::string block(codec.EncodeBound(data), '\0');
        block.resize(codec.Encode(data, block.data()));
        return block;
    }

    // Decodes into a buffer of exactly the announced size, so that a decoder
    // writing past it shows under AddressSanitizer.
    inline std::string DecodeBlock(const ICodec& codec, const std::string& block) {
        const ui64 size = codec.CheckedDecodedSize(block);
        std::vector<char> out(size);
        const ui64 written = codec.Decode(block, out.data());
        return std::string(out.data(), written);
    }

    // The codec names that are not aliases: 113 with the null codec.
    inline std::vector<std::string> DistinctCodecNames() {
        std::vector<std::string> names;
        for (TStringBuf name : ListCodecNames()) {
            if (CodecByName(name)->CodecName() == name) {
                names.emplace_back(name);
            }
        }
        return names;
    }

    // What a call throws, or "no error".
    template <typename TFunc>
    std::string ErrorOf(TFunc&& func) {
        try {
            func();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
}  // namespace NBlockCodecs::NTesting
