// Speed of the coded block stream beside its codec alone, over "zstd08_1",
// "lz4" and "snappy" with 32 KiB blocks (the "z-" content encodings' size) on
// log-like text:
//   - TCodedOutput fed 64 KiB pieces against the codec's Encode called on the
//     same 32 KiB blocks, each block written behind its 10-byte header to the
//     same kind of sink;
//   - TDecodedInput lending the decoded blocks against the codec's Decode
//     called on the same blocks of the same stream.
// Each pair runs several times, alternating which goes first; the best time
// of each counts. "cost" is what the stream adds to its codec (target < 5 %).
//
//   build/bench/coded_stream_bench [size in MiB, default 64]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "library/cpp/blockcodecs/codecs/testing/corpus.h"
#include "library/cpp/blockcodecs/core/stream.h"
#include "util/stream/mem.h"

namespace {
    constexpr size_t BlockSize = 32768;
    constexpr size_t Piece = 64 << 10;
    constexpr size_t HeaderSize = 10;

    using NBench::Check;
    using NBench::TSink;

    void Compare(const std::string& name, size_t bytes, const std::function<void()>& stream,
                 const std::function<void()>& codec) {
        const NBench::TBestTimes best = NBench::BestOfAlternating(stream, codec, 6);
        const double mb = bytes / 1e6;
        std::printf("%-28s stream %8.1f MB/s   codec %8.1f MB/s   ratio %.3f   cost %+5.1f %%\n", name.c_str(),
                    mb / best.Subject, mb / best.Baseline, best.Baseline / best.Subject,
                    100.0 * (best.Subject - best.Baseline) / best.Baseline);
    }

    void WriteHeader(char* out, ui16 id, ui64 size) {
        out[0] = static_cast<char>(id);
        out[1] = static_cast<char>(id >> 8);
        for (int i = 0; i < 8; ++i) {
            out[2 + i] = static_cast<char>(size >> (8 * i));
        }
    }

    ui64 ReadSize(const char* header) {
        ui64 size = 0;
        for (int i = 0; i < 8; ++i) {
            size |= static_cast<ui64>(static_cast<unsigned char>(header[2 + i])) << (8 * i);
        }
        return size;
    }

    void Run(const char* name, const std::string& text) {
        const NBlockCodecs::ICodec* codec = NBlockCodecs::CodecByName(name);
        const ui16 id = NBlockCodecs::CodecId(*codec);

        TSink streamOut;
        TSink codecOut;
        streamOut.Data.reserve(text.size() + text.size() / 8 + 4096);
        codecOut.Data.reserve(streamOut.Data.capacity());
        std::vector<char> scratch(HeaderSize + codec->EncodeBound(TStringBuf(text.data(), BlockSize)));
        Compare(
            std::string(name) + " encode", text.size(),
            [&] {
                streamOut.Data.clear();
                NBlockCodecs::TCodedOutput out(&streamOut, codec, BlockSize);
                for (size_t pos = 0; pos < text.size(); pos += Piece) {
                    out.Write(text.data() + pos, std::min(Piece, text.size() - pos));
                }
                out.Finish();
            },
            [&] {
                codecOut.Data.clear();
                for (size_t pos = 0;; pos += BlockSize) {
                    const TStringBuf block(text.data() + pos, std::min(BlockSize, text.size() - pos));
                    const ui64 size = codec->Encode(block, scratch.data() + HeaderSize);
                    WriteHeader(scratch.data(), id, size);
                    codecOut.Write(scratch.data(), HeaderSize + size);
                    if (block.empty()) {
                        break;
                    }
                }
            });
        Check(streamOut.Data == codecOut.Data, "encoded bytes");
        const std::string packed = streamOut.Data;

        // Both sides leave each decoded block in a buffer of their own and
        // fold its bytes into a sum; what they decoded is compared once after.
        ui64 streamSum = 0;
        ui64 codecSum = 0;
        auto fold = [](const char* data, size_t len) {
            ui64 sum = 0;
            for (size_t i = 0; i < len; i += 64) {
                sum += static_cast<unsigned char>(data[i]);
            }
            return sum + len;
        };
        std::vector<char> decoded(BlockSize);
        Compare(
            std::string(name) + " decode", text.size(),
            [&] {
                TMemoryInput input(packed.data(), packed.size());
                NBlockCodecs::TDecodedInput in(&input, codec);
                streamSum = 0;
                const void* chunk = nullptr;
                while (const size_t got = in.Next(&chunk)) {
                    streamSum += fold(static_cast<const char*>(chunk), got);
                }
            },
            [&] {
                std::vector<char> block;
                codecSum = 0;
                for (size_t at = 0; at < packed.size();) {
                    const ui64 size = ReadSize(packed.data() + at);
                    // Copied out of the stream, as the reader copies it from its slave.
                    block.assign(packed.data() + at + HeaderSize, packed.data() + at + HeaderSize + size);
                    at += HeaderSize + size;
                    const ui64 got = codec->Decode(TStringBuf(block.data(), block.size()), decoded.data());
                    codecSum += fold(decoded.data(), got);
                }
            });
        Check(streamSum == codecSum, "decoded sums");
        TMemoryInput input(packed.data(), packed.size());
        Check(TStringBuf(NBlockCodecs::TDecodedInput(&input, codec).ReadAll()) == TStringBuf(text), "decoded bytes");
    }
}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const std::string text = NBlockCodecs::NTesting::MakeLogText(mib << 20);
    std::printf("coded stream beside its codec alone, %zu MiB of log text, %zu-byte blocks\n", mib, BlockSize);
    for (const char* name : {"zstd08_1", "lz4", "snappy"}) {
        Run(name, text);
    }
    return 0;
}
