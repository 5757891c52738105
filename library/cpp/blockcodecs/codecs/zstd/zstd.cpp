/*
 * Provides codecs zstd08_1 to zstd08_22 behind TAddLengthCodec's length prefix, each also
 * reachable as zstd_N. Compression is one ZSTD_compress call at the codec's level. Decompression
 * first accepts only current-format frames, then uses a fresh context per call with the caller's
 * room as capacity, and requires exactly the prefixed length. CheckZstd turns every zstd error
 * code into a kexception that names the operation and zstd's error name.
 */
#include <memory>

#include <zstd.h>
#include <zstd_errors.h>

#include "library/cpp/blockcodecs/codecs/families.h"
#include "library/cpp/blockcodecs/codecs/level_name.h"
#include "library/cpp/blockcodecs/core/common.h"

namespace NBlockCodecs {
    namespace {
        constexpr TStringBuf ZstdSource = "library/cpp/blockcodecs/codecs/zstd/zstd";

        // Returns `ret` unchanged when it is not an error code, so callers can use the result
        // directly as a size.
        size_t CheckZstd(size_t ret, const char* operation) {
            if (ZSTD_isError(ret)) {
                const char* name = ZSTD_getErrorName(ret);
                throw TThrowLocation{ZstdSource, 20} + kexception()
                    << operation << " zstd error: " << (name ? name : "(null)");
            }
            return ret;
        }

        struct TDCtxDeleter {
            void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
        };

        bool HasCurrentFrameMagic(const TStringBuf& payload) noexcept {
            if (payload.size() < 4) {
                return true;  // too short to tell: the library reports it
            }
            const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
            // bytes[3] is widened to ui32 before the 24-bit shift. A promoted int would overflow
            // for a top byte of 0x80 or more.
            const ui32 magic = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<ui32>(bytes[3]) << 24;
            return magic == ZSTD_MAGICNUMBER;
        }

        class TZStd08Codec: public TAddLengthCodec<TZStd08Codec> {
        public:
            explicit TZStd08Codec(int level) : Level(level), Name(LevelName("zstd08_", level)) {}

            TStringBuf CodecName() const override { return Name; }

            static ui64 DoMaxCompressedLength(ui64 len) noexcept { return ZSTD_compressBound(len); }

            ui64 DoCompress(const TStringBuf& in, void* payload) const {
                // The capacity is the same bound the caller sized the payload buffer with.
                return CheckZstd(ZSTD_compress(payload, DoMaxCompressedLength(in.size()), in.data(), in.size(), Level),
                                 "compress");
            }

            // A block yields at most 128 KiB and takes 4 bytes at least (an RLE block).
            static ui64 DoDecodeRoom(const TStringBuf& payload, ui64) noexcept {
                // 128 KiB divided by 4 bytes is 32768, which is 1 << 15.
                return ExpansionRoom(payload.size() + 4, 1 << 15, 0);
            }

            void DoDecompress(const TStringBuf& payload, void* out, ui64 len, ui64 room) const {
                // The library would also read legacy frames; those belong to the zstd06 codecs.
                if (!HasCurrentFrameMagic(payload)) {
                    // This builds zstd's own unknown-prefix error code and passes it through
                    // CheckZstd, so a legacy frame fails with the same message format as any
                    // library error.
                    CheckZstd(static_cast<size_t>(-ZSTD_error_prefix_unknown), "decompress");
                }
                // A fresh context per call keeps the codec stateless for concurrent callers. The
                // unique_ptr frees it even when a check below throws.
                std::unique_ptr<ZSTD_DCtx, TDCtxDeleter> ctx(ZSTD_createDCtx());
                // A failed allocation is reported as zstd's memory-allocation error rather than
                // dereferencing null.
                const size_t ret = ctx ? ZSTD_decompressDCtx(ctx.get(), out, room, payload.data(), payload.size())
                                       : static_cast<size_t>(-ZSTD_error_memory_allocation);
                CheckZstd(ret, "decompress");
                // On success ret is the decoded size, which must match the length prefix exactly.
                if (ret != len) {
                    throw TThrowLocation{ZstdSource, 38} + TDecompressError(len, ret);
                }
            }

        private:
            const int Level;
            const TString Name;
        };
    }  // namespace

    void RegisterZStd08Codecs() {
        for (int level = 1; level <= 22; ++level) {
            const TString name = LevelName("zstd08_", level);
            RegisterCodec(MakeHolder<TZStd08Codec>(level));
            // The alias follows its target's registration, since RegisterAlias needs the target to
            // be findable already.
            RegisterAlias(LevelName("zstd_", level), name);
        }
    }
}  // namespace NBlockCodecs
