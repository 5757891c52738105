#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library/cpp/blockcodecs/codecs/testing/codec_helpers.h"
#include "library/cpp/blockcodecs/codecs/testing/corpus.h"
#include "library/cpp/blockcodecs/core/common.h"
#include "util/system/sanitizers.h"

namespace {
    using namespace NBlockCodecs;
    using namespace NBlockCodecs::NTesting;

#if defined(VESKLER_ADDRESS_SANITIZER)
    constexpr bool Sanitized = true;
#else
    constexpr bool Sanitized = false;
#endif

    // The codecs that also take the 1 MiB inputs under the sanitizers: every
    // family with its fastest and slowest level and its default.
    const std::set<std::string> LargeSample = {
        "null",        "snappy",    "brotli_1", "brotli_11", "bzip2-1",         "bzip2-9",         "fastlz-0",
        "fastlz-1",    "fastlz-2",  "zstd06_1", "zstd06_22", "lz4-fast14-fast", "lz4-fast14-safe", "lz4-hc-fast",
        "lz4-hc-safe", "lzma-0",    "lzma-5",   "lzma-9",    "zlib-0",          "zlib-6",          "zlib-9",
        "zstd08_1",    "zstd08_22",
    };

    struct TInput {
        std::string Name;
        std::string Data;
    };

    // The inputs of one row of the table: the small ones together, each large
    // one alone so that no single test runs long.
    std::vector<TInput> Inputs(const std::string& row) {
        if (row == "small") {
            return {
                {"empty", ""},
                {"one byte", "x"},
                {"64 KiB text", MakeLogText(64 << 10)},
                {"64 KiB random", MakeRandomBytes(64 << 10)},
                {"64 KiB repetitive", MakeRepetitiveBytes(64 << 10)},
            };
        }
        if (row == "text_1MiB") {
            return {{row, MakeLogText(1 << 20, 2)}};
        }
        if (row == "random_1MiB") {
            return {{row, MakeRandomBytes(1 << 20, 2)}};
        }
        if (row == "one_byte_8MiB") {
            // Each family's furthest expansion: a decoder's room must hold it.
            return {{row, std::string(8 << 20, 'v')}};
        }
        return {{row, MakeRepetitiveBytes(1 << 20, 2)}};
    }

    class TRoundTrip: public testing::TestWithParam<std::tuple<std::string, std::string>> {};

    TEST_P(TRoundTrip, DecodesWhatItEncodes) {
        const auto& [name, row] = GetParam();
        const ICodec& codec = *CodecByName(name);
        for (const TInput& input : Inputs(row)) {
            const std::string block = EncodeBlock(codec, input.Data);
            ASSERT_LE(block.size(), codec.EncodeBound(input.Data)) << input.Name;
            ASSERT_EQ(codec.DecodedSize(block), input.Data.size()) << input.Name;
            ASSERT_TRUE(DecodeBlock(codec, block) == input.Data) << input.Name;
        }
    }

    // Under the sanitizers the 1 MiB rows run for the sample only.
    std::vector<std::string> LargeRowCodecs() {
        std::vector<std::string> names = DistinctCodecNames();
        if (Sanitized) {
            std::erase_if(names, [](const std::string& name) { return !LargeSample.count(name); });
        }
        return names;
    }

    std::string Identifier(std::string name) {
        for (char& c : name) {
            c = c == '-' ? '_' : c;
        }
        return name;
    }

    std::string TestName(const testing::TestParamInfo<std::string>& info) {
        return Identifier(info.param);
    }

    std::string RowName(const testing::TestParamInfo<std::tuple<std::string, std::string>>& info) {
        return Identifier(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
    }

    INSTANTIATE_TEST_SUITE_P(AllCodecs, TRoundTrip,
                             testing::Combine(testing::ValuesIn(DistinctCodecNames()), testing::Values("small")),
                             RowName);
    INSTANTIATE_TEST_SUITE_P(Large, TRoundTrip,
                             testing::Combine(testing::ValuesIn(LargeRowCodecs()),
                                              testing::Values("text_1MiB", "random_1MiB", "repetitive_1MiB")),
                             RowName);

    INSTANTIATE_TEST_SUITE_P(Furthest, TRoundTrip,
                             testing::Combine(testing::ValuesIn(LargeSample), testing::Values("one_byte_8MiB")),
                             RowName);

    // Truncations, bit flips, overwritten bytes and changed prefixes of good
    // blocks: every decoder answers with an error or some bytes, within the
    // buffer it was given.
    class TFuzz: public testing::TestWithParam<std::string> {};

    TEST_P(TFuzz, BrokenBlocksFailCleanly) {
        const ICodec& codec = *CodecByName(GetParam());
        std::mt19937 rng(12345);
        const std::string sources[] = {MakeLogText(3000, 7), MakeRepetitiveBytes(2000, 7), MakeRandomBytes(300, 7)};
        for (const std::string& source : sources) {
            const std::string block = EncodeBlock(codec, source);
            for (int round = 0; round < 150; ++round) {
                std::string broken = block;
                switch (round % 4) {
                    case 0:
                        broken.resize(rng() % broken.size());
                        break;
                    case 1:
                        for (int flips = 1 + rng() % 3; flips > 0; --flips) {
                            broken[rng() % broken.size()] ^= static_cast<char>(1 << (rng() % 8));
                        }
                        break;
                    case 2:
                        for (int bytes = 1 + rng() % 4; bytes > 0; --bytes) {
                            broken[(broken.size() > 8 ? 8 : 0) +
                                   rng() % (broken.size() > 8 ? broken.size() - 8 : broken.size())] =
                                static_cast<char>(rng());
                        }
                        break;
                    case 3:
                        if (broken.size() >= 8 && GetParam() != "null" && GetParam() != "snappy") {
                            const ui64 prefix = ReadBlockPrefix(broken.data());
                            const ui64 changes[] = {prefix + 1, prefix ? prefix - 1 : 1, prefix / 2, prefix * 3 + 17};
                            WriteBlockPrefix(broken.data(), changes[rng() % 4]);
                        }
                        break;
                }
                try {
                    const ui64 size = codec.DecodedSize(broken);
                    if (size > (1 << 20)) {
                        continue;  // a caller would not hand out such a buffer for a 4 KiB block
                    }
                    std::vector<char> out(size);
                    const ui64 written = codec.Decode(broken, out.data());
                    EXPECT_LE(written, size);
                } catch (const TCodecError&) {
                } catch (const kexception&) {
                }
            }
        }
    }

    INSTANTIATE_TEST_SUITE_P(AllCodecs, TFuzz, testing::ValuesIn(DistinctCodecNames()), TestName);

    // The same block announcing another decoded size.
    std::string WithDecodedSize(const std::string& codec, const std::string& block, ui64 size) {
        if (codec != "snappy") {
            std::string changed = block;
            WriteBlockPrefix(changed.data(), size);
            return changed;
        }
        size_t varint = 0;
        while (static_cast<unsigned char>(block[varint]) & 0x80) {
            ++varint;
        }
        std::string changed;
        for (; size >= 0x80; size >>= 7) {
            changed += static_cast<char>(0x80 | (size & 0x7f));
        }
        changed += static_cast<char>(size);
        return changed + block.substr(varint + 1);
    }

    // A block decodes to exactly the size it announces, using all of its
    // payload: announcing one byte more or one less than the content is
    // refused, whatever the input. (A size of 0 means empty whatever the
    // payload holds, so the inputs have at least 2 bytes.)
    class TSizeOffByOne: public testing::TestWithParam<std::string> {};

    // From level 6 up, an LZMA encoder sets up a hundred megabytes and more of
    // match-finder state for every block, however short: up to a second a
    // block, two under AddressSanitizer. Their blocks differ from level 5's
    // only in the encoder and go through the same size checks and decoder,
    // which level 5 runs with every input: these levels take every third
    // input, which still has each kind of data.
    bool Sampled(const std::string& name) {
        return name.starts_with("lzma-") && name.back() >= '6';
    }

    TEST_P(TSizeOffByOne, IsRefused) {
        const std::string& name = GetParam();
        const ICodec& codec = *CodecByName(name);
        std::vector<std::string> inputs = {std::string("\0\0\x36\0\0", 5), "ab", std::string(2, '\0')};
        for (unsigned seed = 1; inputs.size() < 16; ++seed) {
            const size_t size = 2 + seed * 37 % 120;
            inputs.push_back(seed % 4 == 0   ? MakeLogText(size, seed)
                             : seed % 4 == 1 ? MakeRepetitiveBytes(size, seed)
                             : seed % 4 == 2 ? MakeRandomBytes(size, seed)
                                             : MakeSparseBytes(size, seed));
        }
        for (unsigned seed = 1; inputs.size() < 28; ++seed) {
            inputs.push_back(MakeSparseBytes(2 + seed * 11 % 60, seed + 100));
        }
        for (size_t i = 0; i < inputs.size(); i += Sampled(name) ? 3 : 1) {
            const std::string& data = inputs[i];
            const std::string block = EncodeBlock(codec, data);
            for (const ui64 size : {data.size() + 1, data.size() - 1}) {
                const std::string changed = WithDecodedSize(name, block, size);
                ASSERT_EQ(codec.DecodedSize(changed), size);
                EXPECT_NE(ErrorOf([&] { DecodeBlock(codec, changed); }), "no error")
                    << data.size() << " bytes announced as " << size;
            }
        }
    }

    // "null" announces no size: its block is the data.
    std::vector<std::string> SizedCodecs() {
        std::vector<std::string> names = DistinctCodecNames();
        std::erase(names, "null");
        return names;
    }

    INSTANTIATE_TEST_SUITE_P(AllCodecs, TSizeOffByOne, testing::ValuesIn(SizedCodecs()), TestName);

    TEST(CodecThreads, OneCodecServesEightThreadsAtOnce) {
        const std::string input = MakeLogText(48 << 10, 5);
        for (const char* name : {"brotli_5", "bzip2-6", "fastlz-0", "zstd06_3", "lz4-hc-safe", "lz4", "lzma-3",
                                 "snappy", "zlib-6", "zstd08_3"}) {
            const ICodec& codec = *CodecByName(name);
            const std::string expected = EncodeBlock(codec, input);
            std::vector<int> same(8, 0);
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < 3; ++i) {
                        const std::string block = EncodeBlock(codec, input);
                        same[t] += block == expected && DecodeBlock(codec, block) == input;
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            EXPECT_EQ(same, std::vector<int>(8, 3)) << name;
        }
    }
}  // namespace
