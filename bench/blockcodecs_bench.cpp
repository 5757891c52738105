// Speed of the block codecs: per family at its default level, MB/s of encode
// and decode through the codec beside the library called directly with the
// same buffers, on 16 MiB of log-like text and 16 MiB of binary records.
//
//   build/bench/blockcodecs_bench [size in MiB]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <bzlib.h>
// The baseline of the "-fast" decoders is lz4's length-driven entry.
#define LZ4_DISABLE_DEPRECATE_WARNINGS
#include <lz4.h>
#include <lz4hc.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>
extern "C" {
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
// Declared here with C linkage, the legacy 0.6 decoder is the direct call that the "zstd06_1"
// family's decoding is measured against.
size_t ZSTDv06_decompress(void* dst, size_t dstCapacity, const void* src, size_t srcSize);
}

#include "library/cpp/blockcodecs/codecs/testing/corpus.h"
#include "library/cpp/blockcodecs/core/codecs.h"

namespace {
    using TOp = std::function<size_t()>;

    // The allocator that LzmaEncode takes as both of its allocators and LzmaDecode as its one; a
    // request of zero bytes yields null without calling malloc.
    ISzAlloc LzmaAllocator = {[](void*, size_t size) { return size ? std::malloc(size) : nullptr; },
                              [](void*, void* address) { std::free(address); }};

    // Records that a binary log or a columnar file holds: counters, ids,
    // small floats and flags, with some repetition but no text.
    std::string MakeBinaryRecords(size_t size) {
        // A fixed seed, so every run builds the same bytes and the codec and its direct call see
        // identical input.
        std::mt19937 rng(3);
        std::string data;
        // The last record can carry the string past `size` by less than one record before the
        // final resize trims it.
        data.reserve(size + 64);
        unsigned long long timestamp = 1765557436000000ULL;
        while (data.size() < size) {
            struct {
                unsigned long long Timestamp;
                unsigned Id;
                unsigned short Kind;
                unsigned short Flags;
                float Value;
                unsigned Random;
            } record;
            // Timestamps rise by 0 to 999 a record, so neighbouring records share their high bytes
            // and leave the codecs some repetition.
            timestamp += rng() % 1000;
            record.Timestamp = timestamp;
            record.Id = rng() % 5000;
            record.Kind = static_cast<unsigned short>(rng() % 12);
            // One record in four carries the flag pair 0x8001, the rest carry 1.
            record.Flags = static_cast<unsigned short>(rng() % 4 == 0 ? 0x8001 : 1);
            record.Value = static_cast<float>(rng() % 10000) / 100.0f;
            record.Random = rng();
            // The record's raw bytes go in as laid out in memory, padding and host byte order
            // included.
            data.append(reinterpret_cast<const char*>(&record), sizeof(record));
        }
        data.resize(size);
        return data;
    }

    // MB/s of `bytes` for one run of at least a quarter second.
    double Speed(const TOp& op, size_t bytes) {
        // Runs `op` back to back until a quarter second has passed; the clock is read after each
        // run, so there is always at least one. The result is bytes * runs / seconds / 1e6:
        // 16777216 bytes done 10 times in 0.5 s gives about 335.5 MB/s. What `op` returns is not
        // used.
        const auto start = std::chrono::steady_clock::now();
        size_t runs = 0;
        double seconds = 0;
        do {
            op();
            ++runs;
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (seconds < 0.25);
        return static_cast<double>(bytes) * runs / seconds / 1e6;
    }

    // Best MB/s of the codec and of the direct call (0 without one), measured
    // in alternating runs so that a busy machine slows both alike.
    std::pair<double, double> SpeedBeside(const TOp& codec, const TOp& direct, size_t bytes) {
        // Three rounds, each taking the codec and then the direct call, keep the best of each;
        // with an empty `direct`, `theirs` stays 0.
        double ours = 0;
        double theirs = 0;
        for (int round = 0; round < 3; ++round) {
            ours = std::max(ours, Speed(codec, bytes));
            if (direct) {
                theirs = std::max(theirs, Speed(direct, bytes));
            }
        }
        return {ours, theirs};
    }

    struct TFamily {
        // The name handed to CodecByName and printed in the first column.
        const char* Codec;
        // Direct library calls into `payload` (encode) and from it (decode);
        // null for the formats that are ours.
        std::function<size_t(const std::string& in, char* payload, size_t room)> Encode;
        std::function<size_t(const char* payload, size_t size, char* out, size_t len)> Decode;
    };

    std::vector<TFamily> Families() {
        return {
            {"zlib-6",
             [](const std::string& in, char* out, size_t room) {
                 // zlib reads the room from `size` and writes the compressed length back into it.
                 uLongf size = room;
                 compress2(reinterpret_cast<Bytef*>(out), &size, reinterpret_cast<const Bytef*>(in.data()), in.size(),
                           6);
                 return static_cast<size_t>(size);
             },
             [](const char* p, size_t n, char* out, size_t len) {
                 uLongf size = len;
                 // uncompress2 takes the payload length and reports how much of it was consumed.
                 uLong consumed = n;
                 uncompress2(reinterpret_cast<Bytef*>(out), &size, reinterpret_cast<const Bytef*>(p), &consumed);
                 return static_cast<size_t>(size);
             }},
            {"bzip2-6",
             [](const std::string& in, char* out, size_t room) {
                 unsigned int size = room;
                 // Block size 6 (×100 KB), verbosity 0, work factor 30.
                 BZ2_bzBuffToBuffCompress(out, &size, const_cast<char*>(in.data()), in.size(), 6, 0, 30);
                 return static_cast<size_t>(size);
             },
             [](const char* p, size_t n, char* out, size_t len) {
                 unsigned int size = len;
                 BZ2_bzBuffToBuffDecompress(out, &size, const_cast<char*>(p), n, 0, 0);
                 return static_cast<size_t>(size);
             }},
            {"brotli_4",
             [](const std::string& in, char* out, size_t room) {
                 size_t size = room;
                 // Quality 4 with a 2^22-byte window.
                 BrotliEncoderCompress(4, 22, BROTLI_MODE_GENERIC, in.size(),
                                       reinterpret_cast<const uint8_t*>(in.data()), &size,
                                       reinterpret_cast<uint8_t*>(out));
                 return size;
             },
             [](const char* p, size_t n, char* out, size_t len) {
                 size_t size = len;
                 BrotliDecoderDecompress(n, reinterpret_cast<const uint8_t*>(p), &size,
                                         reinterpret_cast<uint8_t*>(out));
                 return size;
             }},
            {"lzma-5",
             [](const std::string& in, char* out, size_t room) {
                 CLzmaEncProps props;
                 LzmaEncProps_Init(&props);
                 props.level = 5;
                 SizeT propsSize = 5;
                 // The payload is a 5-byte properties header followed by the stream, so the stream
                 // gets the room less those 5 bytes.
                 SizeT size = room - 5;
                 LzmaEncode(reinterpret_cast<Byte*>(out) + 5, &size, reinterpret_cast<const Byte*>(in.data()),
                            in.size(), &props, reinterpret_cast<Byte*>(out), &propsSize, 0, nullptr, &LzmaAllocator,
                            &LzmaAllocator);
                 return 5 + size;
             },
             [](const char* p, size_t n, char* out, size_t len) {
                 SizeT size = len;
                 // The properties are read back from the payload's first 5 bytes and the stream
                 // from the bytes after them.
                 SizeT consumed = n - 5;
                 ELzmaStatus status;
                 LzmaDecode(reinterpret_cast<Byte*>(out), &size, reinterpret_cast<const Byte*>(p) + 5, &consumed,
                            reinterpret_cast<const Byte*>(p), 5, LZMA_FINISH_ANY, &status, &LzmaAllocator);
                 return static_cast<size_t>(size);
             }},
            {"lz4-fast14-safe",
             [](const std::string& in, char* out, size_t room) {
                 return static_cast<size_t>(LZ4_compress_default(in.data(), out, in.size(), room));
             },
             [](const char* p, size_t n, char* out, size_t len) {
                 return static_cast<size_t>(LZ4_decompress_safe(p, out, n, len));
             }},
            {"lz4-fast14-fast", nullptr,
             [](const char* p, size_t, char* out, size_t len) {
                 // The length-driven entry ignores the payload size and is given only the decoded
                 // length.
                 return static_cast<size_t>(LZ4_decompress_fast(p, out, len));
             }},
            {"lz4-hc-safe",
             [](const std::string& in, char* out, size_t room) {
                 return static_cast<size_t>(LZ4_compress_HC(in.data(), out, in.size(), room, 9));
             },
             [](const char* p, size_t n, char* out, size_t len) {
                 return static_cast<size_t>(LZ4_decompress_safe(p, out, n, len));
             }},
            {"snappy",
             [](const std::string& in, char* out, size_t) {
                 // snappy takes no room; it reports the compressed size through `size`.
                 size_t size = 0;
                 snappy::RawCompress(in.data(), in.size(), out, &size);
                 return size;
             },
             [](const char* p, size_t n, char* out, size_t len) {
                 snappy::RawUncompress(p, n, out);
                 // RawUncompress reports no size, so the expected length is returned.
                 return len;
             }},
            {"zstd08_3",
             [](const std::string& in, char* out, size_t room) {
                 return ZSTD_compress(out, room, in.data(), in.size(), 3);
             },
             [](const char* p, size_t n, char* out, size_t len) {
                 // A context is made and freed on every call, so its cost is part of the direct
                 // decode time.
                 ZSTD_DCtx* ctx = ZSTD_createDCtx();
                 const size_t size = ZSTD_decompressDCtx(ctx, out, len, p, n);
                 ZSTD_freeDCtx(ctx);
                 return size;
             }},
            {"zstd06_1", nullptr,
             [](const char* p, size_t n, char* out, size_t len) { return ZSTDv06_decompress(out, len, p, n); }},
            {"fastlz-0", nullptr, nullptr},
            {"fastlz-2", nullptr, nullptr},
        };
    }

    void Run(const char* corpus, const std::string& input) {
        // 1048576 bytes is one MiB.
        std::printf("\n%s, %.1f MiB\n", corpus, input.size() / 1048576.0);
        std::printf("%-16s %7s %10s %10s %7s %10s %10s %7s  %s\n", "codec", "ratio", "enc MB/s", "direct", "enc %",
                    "dec MB/s", "direct", "dec %", "target");
        for (const TFamily& family : Families()) {
            const NBlockCodecs::ICodec& codec = *NBlockCodecs::CodecByName(family.Codec);
            // The codec writes into `block`, sized by its EncodeBound, both once here and on every
            // timed encode.
            std::vector<char> block(codec.EncodeBound(input));
            // One encode up front gives the size and the block that the codec and the direct
            // decoder both read during timing.
            const size_t blockSize = codec.Encode(input, block.data());
            const TStringBuf encoded(block.data(), blockSize);
            std::vector<char> out(input.size());
            // snappy has no prefix; the others keep their payload after 8 bytes.
            const size_t skip = std::string_view(family.Codec) == "snappy" ? 0 : 8;

            // Output is checked against the input before any timing, and the run stops with exit
            // code 1 on a mismatch.
            if (codec.Decode(encoded, out.data()) != input.size() ||
                std::memcmp(out.data(), input.data(), input.size()) != 0) {
                std::printf("%s: decoded bytes differ\n", family.Codec);
                std::exit(1);
            }

            // The direct encoder writes into a buffer of its own, so it never overwrites the block
            // that the decoders read.
            std::vector<char> payload(block.size());
            TOp encodeDirect;
            if (family.Encode) {
                // Captures by reference; `family`, `input` and `payload` outlive the timing calls
                // below.
                encodeDirect = [&] { return family.Encode(input, payload.data(), payload.size()); };
            }
            TOp decodeDirect;
            if (family.Decode) {
                decodeDirect = [&] {
                    // The direct decoder gets the codec's block without its prefix, so both decode
                    // the same payload into the same `out`.
                    return family.Decode(block.data() + skip, blockSize - skip, out.data(), input.size());
                };
            }
            const auto [enc, encDirect] =
                SpeedBeside([&] { return codec.Encode(input, block.data()); }, encodeDirect, input.size());
            const auto [dec, decDirect] =
                SpeedBeside([&] { return codec.Decode(encoded, out.data()); }, decodeDirect, input.size());
            // With no direct call the percentage is 0, which is also what gets printed.
            auto percent = [](double ours, double direct) { return direct > 0 ? 100.0 * ours / direct : 0.0; };
            // Encoded size as a percent of input: 16 MiB packed into 4 MiB gives 25.0.
            const double ratio = 100.0 * blockSize / input.size();
            // The targets: library-backed codecs at 95 % of the direct call or
            // more, FastLZ decoding at 500 MB/s, our zstd06 encoder at level 1 at
            // 100 MB/s and 40 % of the log text.
            const std::string_view name = family.Codec;
            bool met = true;
            if (name.starts_with("fastlz")) {
                // Only decoding speed counts for fastlz, against a fixed 500 MB/s.
                met = dec >= 500;
            } else if (name == "zstd06_1") {
                // The ratio bound holds only for the log text; on binary records only encode speed
                // and decoding against the legacy decoder count.
                met = enc >= 100 && (std::string_view(corpus) != "log text" || ratio <= 40) &&
                      percent(dec, decDirect) >= 95;
            } else {
                // A family without a direct encoder has encDirect 0 and is judged on decoding
                // alone.
                met = (!encDirect || percent(enc, encDirect) >= 95) && percent(dec, decDirect) >= 95;
            }
            std::printf("%-16s %6.1f%% %10.1f %10.1f %6.1f%% %10.1f %10.1f %6.1f%%  %s\n", family.Codec, ratio, enc,
                        encDirect, percent(enc, encDirect), dec, decDirect, percent(dec, decDirect),
                        met ? "met" : "MISSED");
        }
    }
}  // namespace

int main(int argc, char** argv) {
    // Size in MiB from the first argument, 16 by default; `mib << 20` turns it into bytes, 16
    // giving 16777216.
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    std::printf("direct = the library called with the same buffers; a 0 means no direct call exists\n");
    std::printf("(fastlz and the zstd06 encoder are ours; zstd06 decodes with libzstd's 0.6 decoder;\n");
    std::printf(" the lz4 \"-fast\" decoder is bounded, beside lz4's length-driven entry)\n");
    // Both corpora are built at the same byte size, so their rows are comparable.
    Run("log text", NBlockCodecs::NTesting::MakeLogText(mib << 20));
    Run("binary records", MakeBinaryRecords(mib << 20));
    return 0;
}
