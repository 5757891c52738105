/*
 * Compresses one fixed text in each of the three stream types, then decodes 600 randomly truncated
 * and bit-flipped copies per type, expecting each read loop to end with bytes or a
 * TZLibDecompressorError, and at least one copy per type to throw.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "util/stream/mem.h"
#include "util/stream/testing/string_sink.h"
#include "util/stream/zlib.h"

// Truncated and bit-flipped compressed data: the decompressor returns bytes
// or throws its own error, and never reads or writes out of bounds.
TEST(TZLibDecompressFuzzTest, DamagedInputsNeverCrash) {
    std::mt19937 rng(20240611);
    std::string data;
    for (int i = 0; i < 20000; ++i) {
        // Every 17th byte is random and the rest cycle through 'a' to 'e', so the text compresses
        // well yet still has varied literals.
        data.push_back(static_cast<char>(i % 17 == 0 ? rng() : 'a' + i % 5));
    }
    for (ZLib::StreamType type : {ZLib::ZLib, ZLib::GZip, ZLib::Raw}) {
        TStringSink sink;
        {
            TZLibCompress out(&sink, type);
            out.Write(data.data(), data.size());
        }
        const std::string packed(sink.Text.data(), sink.Text.size());
        size_t failures = 0;
        for (int round = 0; round < 600; ++round) {
            // The cut keeps anywhere from 0 bytes to all of them; up to three single-bit flips
            // follow.
            std::string damaged = packed.substr(0, rng() % (packed.size() + 1));
            const int flips = static_cast<int>(rng() % 4);
            for (int i = 0; i < flips && !damaged.empty(); ++i) {
                damaged[rng() % damaged.size()] ^= static_cast<char>(1 << (rng() % 8));
            }
            TMemoryInput input(damaged.data(), damaged.size());
            // Odd rounds name the type; even rounds let the header decide.
            TZLibDecompress in(&input, round % 2 ? type : ZLib::Auto);
            char buf[1000];
            size_t total = 0;
            try {
                while (const size_t got = in.Read(buf, 1 + rng() % sizeof(buf))) {
                    total += got;
                    // Caps the output at a hundred times the original, so a decoder that keeps
                    // producing bytes fails instead of hanging.
                    ASSERT_LT(total, 100u * data.size());
                }
            } catch (const TZLibDecompressorError&) {
                ++failures;
            }
        }
        EXPECT_GT(failures, 0u) << int(type);
    }
}
