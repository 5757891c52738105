/*
 * Registers zstd06_ codecs, one per level from 1 to NZstd06::MaxLevel. They write frames with the
 * in-tree NZstd06 encoder and read them with the 0.6 decoder of the linked libzstd, declared here
 * by hand. Results in both directions go through CheckZstd06, which throws with the operation's
 * name and a 0.6-style message for any error code. Decoding first checks the frame magic, uses a
 * fresh decoder context freed on every path, and requires exactly the length the codec base
 * expects.
 */
#include <memory>

#include <zstd.h>
#include <zstd_errors.h>

#include "library/cpp/blockcodecs/codecs/families.h"
#include "library/cpp/blockcodecs/codecs/legacy_zstd06/zstd06_encoder.h"
#include "library/cpp/blockcodecs/codecs/level_name.h"
#include "library/cpp/blockcodecs/core/common.h"

// The 0.6 decoder inside Debian's static libzstd, which ships no header for it.
extern "C" {
// An opaque context type: only pointers to it are used.
struct ZSTDv06_DCtx_s;
typedef struct ZSTDv06_DCtx_s ZSTDv06_DCtx;
ZSTDv06_DCtx* ZSTDv06_createDCtx(void);
size_t ZSTDv06_freeDCtx(ZSTDv06_DCtx* dctx);
size_t ZSTDv06_decompressDCtx(ZSTDv06_DCtx* dctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize);
unsigned ZSTDv06_isError(size_t code);
}

namespace NBlockCodecs {
    namespace {
        constexpr TStringBuf Zstd06Source = "library/cpp/blockcodecs/codecs/legacy_zstd06/legacy_zstd06";

        // The 0.6 library's names for its errors; the decoder reports them
        // with the current library's codes.
        const char* Zstd06ErrorName(size_t ret) noexcept {
            // Both parameter codes share one message. Codes missing from this table get the
            // fallback text.
            switch (ZSTD_getErrorCode(ret)) {
                case ZSTD_error_no_error:
                    return "No error detected";
                case ZSTD_error_GENERIC:
                    return "Error (generic)";
                case ZSTD_error_prefix_unknown:
                    return "Unknown frame descriptor";
                case ZSTD_error_frameParameter_unsupported:
                    return "Unsupported frame parameter";
                case ZSTD_error_parameter_unsupported:
                case ZSTD_error_parameter_outOfBound:
                    return "Compression parameter is out of bound";
                case ZSTD_error_init_missing:
                    return "Context should be init first";
                case ZSTD_error_memory_allocation:
                    return "Allocation error : not enough memory";
                case ZSTD_error_stage_wrong:
                    return "Operation not authorized at current processing stage";
                case ZSTD_error_dstSize_tooSmall:
                    return "Destination buffer is too small";
                case ZSTD_error_srcSize_wrong:
                    return "Src size incorrect";
                case ZSTD_error_corruption_detected:
                    return "Corrupted block detected";
                case ZSTD_error_tableLog_tooLarge:
                    return "tableLog requires too much memory : unsupported";
                case ZSTD_error_maxSymbolValue_tooLarge:
                    return "Unsupported max Symbol Value : too large";
                case ZSTD_error_maxSymbolValue_tooSmall:
                    return "Specified maxSymbolValue is too small";
                case ZSTD_error_dictionary_corrupted:
                    return "Dictionary is corrupted";
                default:
                    return "Unspecified error code";
            }
        }

        size_t CheckZstd06(size_t ret, const char* operation) {
            // Returns ret unchanged on success, so a call can wrap the size the caller needs.
            if (ZSTDv06_isError(ret)) {
                throw TThrowLocation{Zstd06Source, 20} + kexception()
                    << operation << " zstd error: " << Zstd06ErrorName(ret);
            }
            return ret;
        }

        // The 0.6 library refuses other magics up front; the decoder kept in
        // today's libzstd calls them corruption.
        bool HasZstd06Magic(const TStringBuf& payload) noexcept {
            if (payload.size() < 4) {
                return true;  // too short to tell: the decoder reports it
            }
            const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
            // 26 b5 2f fd is the encoder's FrameMagic, 0xFD2FB526, written least significant byte
            // first.
            return bytes[0] == 0x26 && bytes[1] == 0xb5 && bytes[2] == 0x2f && bytes[3] == 0xfd;
        }

        struct TZstd06DCtxDeleter {
            // Lets a unique_ptr free the context on every exit, including when CheckZstd06 throws.
            void operator()(ZSTDv06_DCtx* ctx) const noexcept { ZSTDv06_freeDCtx(ctx); }
        };

        class TZStd06Codec: public TAddLengthCodec<TZStd06Codec> {
        public:
            explicit TZStd06Codec(int level) : Level(level), Name(LevelName("zstd06_", level)) {}

            TStringBuf CodecName() const override { return Name; }

            static ui64 DoMaxCompressedLength(ui64 len) noexcept { return NZstd06::CompressBound(len); }

            ui64 DoCompress(const TStringBuf& in, void* payload) const {
                const size_t written =
                    NZstd06::Compress(payload, DoMaxCompressedLength(in.size()), in.data(), in.size(), Level);
                // The encoder returns 0 only when it runs out of room, so that result is passed on
                // as the dstSize_tooSmall code.
                return CheckZstd06(written ? written : static_cast<size_t>(-ZSTD_error_dstSize_tooSmall), "compress");
            }

            // A block yields at most 128 KiB and takes 4 bytes at least (an RLE block).
            static ui64 DoDecodeRoom(const TStringBuf& payload, ui64) noexcept {
                // 1 << 15 is 131072 / 4: the largest block output over the smallest block input.
                return ExpansionRoom(payload.size() + 4, 1 << 15, 0);
            }

            void DoDecompress(const TStringBuf& payload, void* out, ui64 len, ui64 room) const {
                // A foreign magic is reported as an unknown frame descriptor before the decoder
                // runs.
                if (!HasZstd06Magic(payload)) {
                    CheckZstd06(static_cast<size_t>(-ZSTD_error_prefix_unknown), "decompress");
                }
                std::unique_ptr<ZSTDv06_DCtx, TZstd06DCtxDeleter> ctx(ZSTDv06_createDCtx());
                // A failed context allocation goes through the same check as a memory error. The
                // decoder writes at most room bytes.
                const size_t ret = ctx ? ZSTDv06_decompressDCtx(ctx.get(), out, room, payload.data(), payload.size())
                                       : static_cast<size_t>(-ZSTD_error_memory_allocation);
                CheckZstd06(ret, "decompress");
                // Any other size within room, short or long, is a decompression error naming both
                // sizes.
                if (ret != len) {
                    throw TThrowLocation{Zstd06Source, 38} + TDecompressError(len, ret);
                }
            }

        private:
            const int Level;
            const TString Name;
        };
    }  // namespace

    void RegisterZStd06Codecs() {
        // Level 0 is not registered, matching the encoder table's unused entry 0.
        for (int level = 1; level <= NZstd06::MaxLevel; ++level) {
            RegisterCodec(MakeHolder<TZStd06Codec>(level));
        }
    }
}  // namespace NBlockCodecs
