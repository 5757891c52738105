#pragma once

// A compressor for the frame format of zstd release 0.6 (magic FD2FB526):
// frames that the 0.6 decoder reads, with compressed blocks (Huffman or raw
// literals, LZ sequences under FSE tables) and a stored block wherever
// compression does not pay. The level (1 to 22) chooses the effort.
//
//   TString frame(NZstd06::CompressBound(data.size()), '\0');
//   frame.resize(NZstd06::Compress(frame.data(), frame.size(), data.data(), data.size(), 1));

#include <cstddef>

namespace NZstd06 {
    inline constexpr int MaxLevel = 22;

    // The most bytes Compress writes for `len` input bytes.
    constexpr size_t CompressBound(size_t len) noexcept {
        return len + (len >> 7) + 524;
    }

    // Writes one frame holding the input and its size. Levels below 1 mean 1,
    // above MaxLevel mean MaxLevel. Returns the frame's size, or 0 when `room`
    // is too small (CompressBound(len) is always enough). Throws std::bad_alloc
    // when the match finder's tables cannot be had.
    size_t Compress(void* dst, size_t room, const void* src, size_t len, int level);
}  // namespace NZstd06
