/*
 * Checks the FastLZ block format three ways. Hand-written blocks of both levels must decode to
 * known bytes, and malformed blocks must decode to nothing. Log text, random, repetitive and zero
 * inputs of sizes near the format's limits must round-trip at both levels within FastLZBound.
 */
#include "library/cpp/blockcodecs/codecs/fastlz/fastlz_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/cpp/blockcodecs/codecs/testing/corpus.h"

namespace {
    using namespace NFastLZ;

    std::string FromHex(const std::string& hex) {
        std::string bytes;
        // Takes two hex digits every three characters, so "03 41 " gives bytes 03 and 41. The
        // trailing space is optional.
        for (size_t i = 0; i + 1 < hex.size(); i += 3) {
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        return bytes;
    }

    // Decodes into a heap buffer of exactly `room` bytes.
    std::string Decode(const std::string& block, size_t room) {
        std::vector<char> out(room);
        const size_t size = FastLZDecompress(block.data(), block.size(), out.data(), room);
        // A decoder result of 0 gives an empty string, which the malformed-block test relies on.
        return std::string(out.data(), size);
    }

    TEST(FastLZBlock, DecodesTheFormatsVectors) {
        const struct {
            std::string Block;
            std::string Decoded;
        } cases[] = {
            {"03 41 42 43 44 20 02 ", "ABCDBCD"},          {"00 61 40 00 ", "aaaaa"},
            {"01 61 62 e0 00 01 ", "abababababa"},         {"20 61 40 00 ", "aaaaa"},
            {"20 61 e0 ff 04 00 ", std::string(269, 'a')},
        };
        for (const auto& c : cases) {
            // Each vector must decode the same with exactly enough room and with spare room.
            EXPECT_EQ(Decode(FromHex(c.Block), c.Decoded.size()), c.Decoded) << c.Block;
            EXPECT_EQ(Decode(FromHex(c.Block), c.Decoded.size() + 10), c.Decoded) << c.Block;
        }
        // The far form of level 2: three bytes from 8192 back.
        std::string prefix = NBlockCodecs::NTesting::MakeRandomBytes(8192);
        std::string block;
        for (size_t i = 0; i < prefix.size(); i += 32) {
            // A control byte of 31 is a literal run of 32 bytes, so 256 runs copy the 8192 random
            // bytes.
            block += static_cast<char>(31);
            block += prefix.substr(i, 32);
        }
        // Sets the level 2 mark in the first control byte.
        block[0] |= 0x20;
        // 3f is length 3 with high offset bits 31. Then ff selects the far form, and 00 00 adds 0,
        // giving offset 8191 and distance 8192.
        block += FromHex("3f ff 00 00 ");
        EXPECT_EQ(Decode(block, 8195), prefix + prefix.substr(0, 3));
    }

    TEST(FastLZBlock, MalformedBlocksDecodeToNothing) {
        const struct {
            std::string Block;
            size_t Room;
        } cases[] = {
            {"", 10},                      // nothing to decode
            {"03 41 42 ", 10},             // run cut short
            {"00 61 40 ", 10},             // match without its offset byte
            {"00 61 40 01 ", 10},          // reference before the output's start
            {"01 61 62 e0 ", 20},          // long match without its length
            {"20 61 e0 ff ", 300},         // level 2 length bytes cut short
            {"20 61 3f ff 00 ", 300},      // far offset cut short
            {"40 61 ", 10},                // level 3 does not exist
            {"03 41 42 43 44 20 02 ", 6},  // more output than room
            {"03 41 42 43 44 ", 3},        // run larger than room
        };
        for (const auto& c : cases) {
            // Every case must return 0. For example, "03 41 42 43 44 20 02" with room 6 fails
            // because 4 literals leave only 2 bytes for a 3-byte match.
            EXPECT_EQ(Decode(FromHex(c.Block), c.Room), "") << c.Block;
        }
    }

    TEST(FastLZBlock, BothLevelsRoundTripWithinTheBound) {
        using namespace NBlockCodecs::NTesting;
        // Sizes sit around the 32-byte run limit, the 8192-byte near distance, and beyond 65536
        // and 73727.
        for (size_t size : {1, 2, 3, 4, 5, 31, 32, 33, 100, 8191, 8192, 8193, 70000, 200000}) {
            for (const std::string& data :
                 {MakeLogText(size), MakeRandomBytes(size), MakeRepetitiveBytes(size), std::string(size, '\0')}) {
                for (int level : {1, 2}) {
                    std::string block(FastLZBound(size), '\0');
                    block.resize(FastLZCompress(level, data.data(), size, block.data()));
                    ASSERT_LE(block.size(), FastLZBound(size));
                    // The level mark lives in the first byte's top three bits.
                    EXPECT_EQ(static_cast<unsigned char>(block[0]) >> 5, level - 1);
                    ASSERT_EQ(Decode(block, size), data) << level << " " << size;
                }
            }
        }
        // Level 2 reaches back further than level 1 can.
        const std::string chunk = MakeRandomBytes(20000);
        const std::string twice = chunk + chunk;
        std::string one(FastLZBound(twice.size()), '\0');
        std::string two(FastLZBound(twice.size()), '\0');
        one.resize(FastLZCompress(1, twice.data(), twice.size(), one.data()));
        two.resize(FastLZCompress(2, twice.data(), twice.size(), two.data()));
        // Level 1 cannot reach the copy 20000 bytes back, so with literal overhead the block ends
        // up larger than its input.
        EXPECT_GT(one.size(), twice.size());
        // Level 2's far form reaches 20000 bytes back, so the second copy costs only a small share
        // of its size.
        EXPECT_LT(two.size(), chunk.size() + chunk.size() / 10);
    }
}  // namespace
