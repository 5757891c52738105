#pragma once

// The FastLZ block format, levels 1 and 2: literal runs of up to 32 bytes and
// back references; the top three bits of the first byte name the level, and
// the decoder reads both levels.
//
//   TString block(FastLZBound(data.size()), '\0');
//   block.resize(FastLZCompress(2, data.data(), data.size(), block.data()));

#include <cstddef>

namespace NFastLZ {
    // The most bytes FastLZCompress writes for `len` input bytes.
    size_t FastLZBound(size_t len) noexcept;

    // Encodes at level 1 (distances up to 8192) or 2 (up to 73727, long match
    // lengths); `out` holds FastLZBound(len) bytes. Returns the block size;
    // an empty input gives an empty block.
    size_t FastLZCompress(int level, const void* in, size_t len, void* out) noexcept;

    // Decodes a block into at most `room` bytes. Returns the number of bytes
    // written, or 0 for a malformed block (unknown level, an instruction cut
    // short, a reference before the output's start, or more output than `room`).
    // Never reads or writes outside the two buffers.
    size_t FastLZDecompress(const void* in, size_t len, void* out, size_t room) noexcept;
}  // namespace NFastLZ
