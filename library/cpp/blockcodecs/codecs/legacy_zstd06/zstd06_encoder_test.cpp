/*
 * Tests the legacy 0.6 frame encoder: at level one its output for a few inputs must match fixed
 * bytes, and every frame must decode back to its input with both the v0.6 reader and the current
 * zstd library. The local Compress helper sizes a buffer with CompressBound and trims it to the
 * returned length. ExpectDecodes is the common check after each encode. Other tests cover many
 * sizes and levels, compression ratios, stored blocks for random data, and a refusal when the
 * destination is too small.
 */
#include "library/cpp/blockcodecs/codecs/legacy_zstd06/zstd06_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zstd.h>

#include "library/cpp/blockcodecs/codecs/testing/corpus.h"
#include "util/system/sanitizers.h"

extern "C" {
size_t ZSTDv06_decompress(void* dst, size_t dstCapacity, const void* src, size_t srcSize);
unsigned ZSTDv06_isError(size_t code);
const char* ZSTDv06_getErrorName(size_t code);
}

namespace {
    using namespace NBlockCodecs::NTesting;

    std::string Compress(const std::string& data, int level) {
        std::string frame(NZstd06::CompressBound(data.size()), '\0');
        // Because CompressBound always suffices, the returned size is the frame's length, and the
        // resize drops the unused tail.
        frame.resize(NZstd06::Compress(frame.data(), frame.size(), data.data(), data.size(), level));
        return frame;
    }

    std::string Hex(const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : bytes) {
            if (!hex.empty()) {
                hex += ' ';
            }
            // Each byte becomes two lowercase digits, high nibble first: for 0xfd, 0xfd >> 4 is
            // 15, giving 'f', and 0xfd & 15 is 13, giving 'd'.
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        return hex;
    }

    // Decodes with both of Debian's readers of 0.6 frames, into a buffer of
    // exactly the content size and into a larger one.
    void ExpectDecodes(const std::string& frame, const std::string& data, const std::string& what) {
        for (size_t extra : {size_t(0), size_t(64)}) {
            // The extra element beyond the capacity passed to the decoders keeps the vector
            // non-empty even for empty data with no slack.
            std::vector<char> out(data.size() + extra + 1);
            const size_t legacy = ZSTDv06_decompress(out.data(), data.size() + extra, frame.data(), frame.size());
            ASSERT_FALSE(ZSTDv06_isError(legacy)) << what << ": " << ZSTDv06_getErrorName(legacy);
            ASSERT_EQ(std::string(out.data(), legacy), data) << what;
            // The same buffer is reused, so this decode overwrites the first one's output before
            // it is compared.
            const size_t current = ZSTD_decompress(out.data(), data.size() + extra, frame.data(), frame.size());
            ASSERT_FALSE(ZSTD_isError(current)) << what << ": " << ZSTD_getErrorName(current);
            ASSERT_EQ(std::string(out.data(), current), data) << what;
        }
    }

    TEST(Zstd06Encoder, WritesTheKnownFramesAtLevelOne) {
        const struct {
            std::string Input;
            std::string Frame;
        } cases[] = {
            {"", "26 b5 2f fd 07 c0 00 00"},
            {"hello", "26 b5 2f fd 40 05 40 00 05 68 65 6c 6c 6f c0 00 00"},
            {"abcabcabcabcabcabcabc0123456789",
             "26 b5 2f fd 40 1f 00 00 13 8d 61 62 63 30 31 32 33 34 35 36 37 38 39 01 00 7a 6e 08 c0 00 00"},
            {"xyyyyyABBBBBCDDDDD0123456789",
             "26 b5 2f fd 40 1c 00 00 17 90 78 79 41 42 43 44 30 31 32 33 34 35 36 37 38 39 03 54 02 00 01 01 c0 00 "
             "00"},
        };
        for (const auto& c : cases) {
            const std::string frame = Compress(c.Input, 1);
            EXPECT_EQ(Hex(frame), c.Frame) << c.Input;
            ExpectDecodes(frame, c.Input, c.Input);
        }
    }

#if defined(VESKLER_ADDRESS_SANITIZER)
    // Every strategy of the match finder, without the hour of all levels.
    const std::vector<int> Levels = {1, 3, 5, 8, 22};
#else
    // An immediately invoked lambda builds the full list 1 through MaxLevel.
    const std::vector<int> Levels = [] {
        std::vector<int> levels;
        for (int level = 1; level <= NZstd06::MaxLevel; ++level) {
            levels.push_back(level);
        }
        return levels;
    }();
#endif

    TEST(Zstd06Encoder, FramesDecodeAtEveryLevelAndSize) {
        const size_t sizes[] = {1, 2, 7, 8, 9, 31, 64, 255, 256, 1000, 65791, 65792, 131072, 131073, 300000};
        for (size_t size : sizes) {
            const std::string inputs[] = {MakeLogText(size, 3), MakeRandomBytes(size, 3), MakeRepetitiveBytes(size, 3),
                                          std::string(size, 'z')};
            for (int level : Levels) {
                // For example, level 7 at size 300000 is skipped, level 10 is kept because 10 % 5
                // is 0, levels 1 to 3 always run, and size 65792 runs at every level because the
                // test is strictly greater.
                if (level > 3 && level % 5 != 0 && size > 65792) {
                    continue;  // the large sizes at a sample of the slower levels
                }
                for (const std::string& input : inputs) {
                    const std::string frame = Compress(input, level);
                    // The bound must hold for every kind of input, random bytes included.
                    ASSERT_LE(frame.size(), NZstd06::CompressBound(input.size()));
                    ExpectDecodes(frame, input, "level " + std::to_string(level) + " size " + std::to_string(size));
                }
            }
        }
    }

    TEST(Zstd06Encoder, CompressesAndStoresWhatDoesNotCompress) {
        const std::string text = MakeLogText(1 << 20);
        const std::string fast = Compress(text, 1);
        const std::string best = Compress(text, 19);
        // For 1 MiB of text, level one may write at most 1048576 * 40 / 100 = 419430 bytes.
        EXPECT_LE(fast.size(), text.size() * 40 / 100);
        EXPECT_LT(best.size(), fast.size());

        // Random bytes go into stored blocks: the frame grows by headers only.
        const std::string noise = MakeRandomBytes(1 << 20);
        // The allowance is 8 * 3 + 16 = 40 bytes over the 1048576 input bytes.
        EXPECT_LE(Compress(noise, 1).size(), noise.size() + 8 * 3 + 16);
    }

    TEST(Zstd06Encoder, RefusesATooSmallDestination) {
        const std::string text = MakeLogText(10000);
        const std::string frame = Compress(text, 3);
        // One byte short of the real frame must give 0 rather than a truncated frame.
        std::string out(frame.size() - 1, '\0');
        EXPECT_EQ(NZstd06::Compress(out.data(), out.size(), text.data(), text.size(), 3), 0u);
        // The empty input's frame in the table above is 8 bytes, so 4 bytes of room cannot hold
        // it.
        EXPECT_EQ(NZstd06::Compress(out.data(), 4, "", 0, 3), 0u);
    }
}  // namespace
