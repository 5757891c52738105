#include <brotli/decode.h>
#include <brotli/encode.h>

#include "library/cpp/blockcodecs/codecs/families.h"
#include "library/cpp/blockcodecs/codecs/level_name.h"
#include "library/cpp/blockcodecs/core/common.h"

namespace NBlockCodecs {
    namespace {
        constexpr TStringBuf Source = "library/cpp/blockcodecs/codecs/brotli/brotli";

        class TBrotliCodec: public TAddLengthCodec<TBrotliCodec> {
        public:
            explicit TBrotliCodec(int level) : Level(level), Name(LevelName("brotli_", level)) {}

            TStringBuf CodecName() const override { return Name; }

            static ui64 DoMaxCompressedLength(ui64 len) noexcept { return BrotliEncoderMaxCompressedSize(len); }

            ui64 DoCompress(const TStringBuf& in, void* payload) const {
                // Offer the payload's real room: the buffer ends there.
                size_t written = DoMaxCompressedLength(in.size());
                const bool ok = BrotliEncoderCompress(Level, 22, BROTLI_MODE_GENERIC, in.size(),
                                                      reinterpret_cast<const uint8_t*>(in.data()), &written,
                                                      static_cast<uint8_t*>(payload));
                if (!ok) {
                    throw TThrowLocation{Source, 35} + kexception() << "internal brotli error during compression";
                }
                return written;
            }

            void DoDecompress(const TStringBuf& payload, void* out, ui64 len) const {
                size_t written = len;
                const BrotliDecoderResult ret =
                    BrotliDecoderDecompress(payload.size(), reinterpret_cast<const uint8_t*>(payload.data()), &written,
                                            static_cast<uint8_t*>(out));
                if (ret != BROTLI_DECODER_RESULT_SUCCESS) {
                    throw TThrowLocation{Source, 45} + kexception() << "internal brotli error during decompression";
                }
                if (written != len) {
                    throw TThrowLocation{Source, 47} + TDecompressError(len, written);
                }
            }

        private:
            const int Level;
            const TString Name;
        };
    }  // namespace

    void RegisterBrotliCodecs() {
        for (int level = 1; level <= 11; ++level) {
            RegisterCodec(MakeHolder<TBrotliCodec>(level));
        }
    }
}  // namespace NBlockCodecs
