#include <climits>

#include <lz4.h>
#include <lz4hc.h>

#include "library/cpp/blockcodecs/codecs/families.h"
#include "library/cpp/blockcodecs/codecs/level_name.h"
#include "library/cpp/blockcodecs/core/common.h"
#include "util/generic/cast.h"

namespace NBlockCodecs {
    namespace {
        constexpr TStringBuf Lz4Source = "library/cpp/blockcodecs/codecs/lz4/lz4";

        // lz4 counts in signed 32 bits; a larger count can only be a broken block.
        int ClampToInt(ui64 value) noexcept {
            return value > INT_MAX ? INT_MAX : static_cast<int>(value);
        }

        struct TLz4Base {};

        struct TLz4FastCompress {
            static int Compress(const TStringBuf& in, char* payload, int room) {
                return LZ4_compress_default(in.data(), payload, static_cast<int>(in.size()), room);
            }
        };

        struct TLz4BestCompress {
            static int Compress(const TStringBuf& in, char* payload, int room) {
                return LZ4_compress_HC(in.data(), payload, static_cast<int>(in.size()), room, 9);
            }
        };

        // Both decoders are bounded by the payload and the output: a block
        // must decode to exactly its prefix, or it fails with the error (and
        // at the line) of its policy. lz4's length-driven entry would read past
        // a payload from outside, so the "-fast" policy keeps only its name and
        // its error; it refuses what that entry refuses, a block whose content
        // runs past the prefix included.
        void DecompressBounded(const TStringBuf& payload, void* out, ui64 len, ui64 room, int line) {
            const int ret = LZ4_decompress_safe(payload.data(), static_cast<char*>(out), ClampToInt(payload.size()),
                                                ClampToInt(room));
            if (ret < 0) {
                throw TThrowLocation{Lz4Source, line} + TDecompressError(ret);
            }
            // A short block would leave part of the output unwritten.
            if (static_cast<ui64>(ret) != len) {
                throw TThrowLocation{Lz4Source, line} + TDecompressError(len, ret);
            }
        }

        struct TLz4FastDecompress {
            static void Decompress(const TStringBuf& payload, void* out, ui64 len, ui64 room) {
                DecompressBounded(payload, out, len, room, 48);
            }
        };

        struct TLz4SafeDecompress {
            static void Decompress(const TStringBuf& payload, void* out, ui64 len, ui64 room) {
                DecompressBounded(payload, out, len, room, 61);
            }
        };

        template <typename TCompress, typename TDecompress>
        class TLz4Codec: public TAddLengthCodec<TLz4Codec<TCompress, TDecompress>>,
                         public TLz4Base,
                         public TCompress,
                         public TDecompress {
        public:
            explicit TLz4Codec(TString name) : Name(std::move(name)) {}

            TStringBuf CodecName() const override { return Name; }

            static ui64 DoMaxCompressedLength(ui64 len) { return LZ4_compressBound(CheckedNarrowToInt(len)); }

            ui64 DoCompress(const TStringBuf& in, void* payload) const {
                const int room = LZ4_compressBound(CheckedNarrowToInt(in.size()));
                const int written = TCompress::Compress(in, static_cast<char*>(payload), room);
                // lz4 writes at least one byte, or 0 for an input above its
                // maximum: a block of the prefix alone would never decode.
                if (written <= 0) {
                    throw TThrowLocation{Lz4Source, 33} + TCompressError(written);
                }
                return written;
            }

            // A sequence's token and offset give at most 19 bytes, each further
            // length byte 255 more.
            static ui64 DoDecodeRoom(const TStringBuf& payload, ui64) noexcept {
                return ExpansionRoom(payload.size(), 255, 19);
            }

            void DoDecompress(const TStringBuf& payload, void* out, ui64 len, ui64 room) const {
                TDecompress::Decompress(payload, out, len, room);
            }

        private:
            const TString Name;
        };
    }  // namespace

    void RegisterLz4Codecs() {
        for (int n = 10; n <= 20; ++n) {
            const TString fast = LevelName("lz4-fast", n);
            RegisterCodec(MakeHolder<TLz4Codec<TLz4FastCompress, TLz4FastDecompress>>(TString(fast) += "-fast"));
            RegisterCodec(MakeHolder<TLz4Codec<TLz4FastCompress, TLz4SafeDecompress>>(TString(fast) += "-safe"));
        }
        RegisterCodec(MakeHolder<TLz4Codec<TLz4BestCompress, TLz4FastDecompress>>("lz4-hc-fast"));
        RegisterCodec(MakeHolder<TLz4Codec<TLz4BestCompress, TLz4SafeDecompress>>("lz4-hc-safe"));
        RegisterAlias("lz4-fast-safe", "lz4-fast14-safe");
        RegisterAlias("lz4-fast-fast", "lz4-fast14-fast");
        RegisterAlias("lz4", "lz4-fast-safe");
        RegisterAlias("lz4fast", "lz4-fast-fast");
        RegisterAlias("lz4hc", "lz4-hc-safe");
    }
}  // namespace NBlockCodecs
