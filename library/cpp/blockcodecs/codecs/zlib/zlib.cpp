/*
 * Provides codecs zlib-0 to zlib-9, each running compress2 at its own level, plus the alias "zlib"
 * for level 6. The Do* hooks handle only the payload that follows TAddLengthCodec's length prefix.
 * Decoding is bounded by the caller's room and must reproduce exactly the prefixed length.
 */
#include <zlib.h>

#include "library/cpp/blockcodecs/codecs/families.h"
#include "library/cpp/blockcodecs/codecs/level_name.h"
#include "library/cpp/blockcodecs/core/common.h"

namespace NBlockCodecs {
    namespace {
        constexpr TStringBuf ZlibSource = "library/cpp/blockcodecs/codecs/zlib/zlib";

        class TZLibCodec: public TAddLengthCodec<TZLibCodec> {
        public:
            explicit TZLibCodec(int level) : Name(LevelName("zlib-", level)), Level(level) {}

            TStringBuf CodecName() const override { return Name; }

            // compressBound, written out so it holds for any 64-bit length.
            static ui64 DoMaxCompressedLength(ui64 len) noexcept {
                // This is zlib's compressBound formula. For len 4096 it gives 4096 + 1 + 0 + 0 +
                // 13 = 4110.
                return len + (len >> 12) + (len >> 14) + (len >> 25) + 13;
            }

            ui64 DoCompress(const TStringBuf& in, void* payload) const {
                // The real room, so zlib can never write past the caller's buffer.
                uLongf written = DoMaxCompressedLength(in.size());
                const int ret = compress2(static_cast<Bytef*>(payload), &written,
                                          reinterpret_cast<const Bytef*>(in.data()), in.size(), Level);
                if (ret != Z_OK) {
                    throw TThrowLocation{ZlibSource, 32} + TCompressError(ret);
                }
                return written;
            }

            // A deflate length code of 258 bytes and its distance take two bits at least.
            static ui64 DoDecodeRoom(const TStringBuf& payload, ui64) noexcept {
                // 1032 = 258 × 4, which is the most output a single input byte can account for at
                // two bits per 258 bytes.
                return ExpansionRoom(payload.size(), 1032, 0);
            }

            void DoDecompress(const TStringBuf& payload, void* out, ui64 len, ui64 room) const {
                // The capacity is the room, not the claimed length, so a stream that runs long
                // stops at the buffer's end and is caught by the check below.
                uLongf written = room;
                uLong consumed = payload.size();
                const int ret = uncompress2(static_cast<Bytef*>(out), &written,
                                            reinterpret_cast<const Bytef*>(payload.data()), &consumed);
                if (ret != Z_OK) {
                    throw TThrowLocation{ZlibSource, 43} + TDecompressError(ret);
                }
                // A stream that decodes cleanly but to another length is refused with both
                // numbers, as in "expected len: 10, got: 9".
                if (written != len) {
                    throw TThrowLocation{ZlibSource, 47} + TDecompressError(len, written);
                }
            }

        private:
            const TString Name;
            const int Level;
        };
    }  // namespace

    void RegisterZLibCodecs() {
        // The alias comes after the loop because RegisterAlias throws unless "zlib-6" is already
        // registered.
        for (int level = 0; level <= 9; ++level) {
            RegisterCodec(MakeHolder<TZLibCodec>(level));
        }
        RegisterAlias("zlib", "zlib-6");
    }
}  // namespace NBlockCodecs
