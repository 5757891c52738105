/*
 * Registers brotli block codecs, one per level. TBrotliCodec supplies the Do* hooks of its
 * TAddLengthCodec base: one-shot compression at its level, a bound on compressed size, a room
 * estimate for decoding, and one-shot decompression checked against the expected length.
 */
#include <array>
#include <memory>
#include <new>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "library/cpp/blockcodecs/codecs/families.h"
#include "library/cpp/blockcodecs/codecs/level_name.h"
#include "library/cpp/blockcodecs/core/common.h"

namespace NBlockCodecs {
    namespace {
        constexpr TStringBuf BrotliSource = "library/cpp/blockcodecs/codecs/brotli/brotli";

        struct TStateDeleter {
            void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
        };

        class TBrotliCodec: public TAddLengthCodec<TBrotliCodec> {
        public:
            explicit TBrotliCodec(int level) : Level(level), Name(LevelName("brotli_", level)) {}

            TStringBuf CodecName() const override { return Name; }

            static ui64 DoMaxCompressedLength(ui64 len) noexcept { return BrotliEncoderMaxCompressedSize(len); }

            ui64 DoCompress(const TStringBuf& in, void* payload) const {
                // Offer the payload's real room: the buffer ends there.
                size_t written = DoMaxCompressedLength(in.size());
                // The 22 is the log2 window size, a 4 MiB window, and generic mode makes no
                // assumption about the input.
                const bool ok = BrotliEncoderCompress(Level, 22, BROTLI_MODE_GENERIC, in.size(),
                                                      reinterpret_cast<const uint8_t*>(in.data()), &written,
                                                      static_cast<uint8_t*>(payload));
                if (!ok) {
                    throw TThrowLocation{BrotliSource, 35} + kexception() << "internal brotli error during compression";
                }
                return written;
            }

            // A few bytes can make 16 MiB, so a far claim is measured: the
            // payload is decoded once into a scratch window and counted.
            static ui64 DoDecodeRoom(const TStringBuf& payload, ui64 len) {
                // A claim no larger than PlainClaim of the payload size is taken as the room
                // without decoding.
                if (len <= PlainClaim(payload.size())) {
                    return len;
                }
                std::unique_ptr<BrotliDecoderState, TStateDeleter> state(
                    BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
                if (!state) {
                    throw std::bad_alloc();
                }
                std::array<uint8_t, 1 << 14> scratch;
                size_t inLeft = payload.size();
                const uint8_t* in = reinterpret_cast<const uint8_t*>(payload.data());
                size_t total = 0;
                BrotliDecoderResult ret = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
                // Each pass reuses the scratch window, since only the count in total matters. The
                // loop stops once the stream ends, fails or wants more input, or once total
                // reaches len, so the decoding done is about len plus at most one window.
                while (ret == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && total < len) {
                    size_t outLeft = scratch.size();
                    uint8_t* next = scratch.data();
                    ret = BrotliDecoderDecompressStream(state.get(), &inLeft, &in, &outLeft, &next, &total);
                }
                // For example, a claim of 16 MiB whose payload decodes to 100 bytes gives a room
                // of 101. DoDecompress then writes 100, and the mismatch with len is raised as a
                // TDecompressError rather than a huge allocation.
                return total + 1;
            }

            void DoDecompress(const TStringBuf& payload, void* out, ui64 len, ui64 room) const {
                // The room goes in as the output limit and comes out as the number of bytes
                // actually decoded.
                size_t written = room;
                const BrotliDecoderResult ret =
                    BrotliDecoderDecompress(payload.size(), reinterpret_cast<const uint8_t*>(payload.data()), &written,
                                            static_cast<uint8_t*>(out));
                if (ret != BROTLI_DECODER_RESULT_SUCCESS) {
                    throw TThrowLocation{BrotliSource, 45} + kexception()
                        << "internal brotli error during decompression";
                }
                // Catches a payload that decodes completely but to a size other than the stored
                // length.
                if (written != len) {
                    throw TThrowLocation{BrotliSource, 47} + TDecompressError(len, written);
                }
            }

        private:
            const int Level;
            const TString Name;
        };
    }  // namespace

    void RegisterBrotliCodecs() {
        // Eleven codecs, for levels 1 to 11, each named by LevelName with the "brotli_" prefix.
        for (int level = 1; level <= 11; ++level) {
            RegisterCodec(MakeHolder<TBrotliCodec>(level));
        }
    }
}  // namespace NBlockCodecs
