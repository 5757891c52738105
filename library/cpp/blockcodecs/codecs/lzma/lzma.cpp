#include <cstdlib>

extern "C" {
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
}

#include "library/cpp/blockcodecs/codecs/families.h"
#include "library/cpp/blockcodecs/codecs/level_name.h"
#include "library/cpp/blockcodecs/core/common.h"

namespace NBlockCodecs {
    namespace {
        constexpr TStringBuf LzmaSource = "library/cpp/blockcodecs/codecs/lzma/lzma";

        void* LzmaAlloc(void*, size_t size) {
            return size ? std::malloc(size) : nullptr;
        }

        void LzmaFree(void*, void* address) {
            std::free(address);
        }

        ISzAlloc Allocator = {&LzmaAlloc, &LzmaFree};

        class TLzmaCodec: public TAddLengthCodec<TLzmaCodec> {
        public:
            explicit TLzmaCodec(int level) : Level(level), Name(LevelName("lzma-", level)) {}

            TStringBuf CodecName() const override { return Name; }

            // Properties plus a stream room that holds even incompressible
            // input: the range coder may spend a little more than 8 bits a byte.
            static ui64 DoMaxCompressedLength(ui64 len) noexcept { return len + len / 3 + 128 + LZMA_PROPS_SIZE; }

            ui64 DoCompress(const TStringBuf& in, void* payload) const {
                CLzmaEncProps props;
                LzmaEncProps_Init(&props);
                props.level = Level;
                props.dictSize = 0;
                props.lc = -1;
                props.lp = -1;
                props.pb = -1;
                props.fb = -1;
                props.numThreads = -1;

                Byte* const properties = static_cast<Byte*>(payload);
                SizeT propertiesSize = LZMA_PROPS_SIZE;
                // The encoder stops with SZ_ERROR_OUTPUT_EOF at the end of this room.
                SizeT written = DoMaxCompressedLength(in.size()) - LZMA_PROPS_SIZE;
                const SRes ret =
                    LzmaEncode(properties + LZMA_PROPS_SIZE, &written, reinterpret_cast<const Byte*>(in.data()),
                               in.size(), &props, properties, &propertiesSize, 0, nullptr, &Allocator, &Allocator);
                if (ret != SZ_OK) {
                    throw TThrowLocation{LzmaSource, 34} + TCompressError(ret);
                }
                return LZMA_PROPS_SIZE + written;
            }

            // A rep match of 273 bytes costs at least 14 decisions of about 0.022
            // bits each (the most likely a probability gets): under 8000 bytes a
            // byte, and the range coder holds 5 bytes ahead.
            static ui64 DoDecodeRoom(const TStringBuf& payload, ui64) noexcept {
                return ExpansionRoom(payload.size() + 8, 1 << 14, 0);
            }

            void DoDecompress(const TStringBuf& payload, void* out, ui64 len, ui64 room) const {
                if (payload.size() <= LZMA_PROPS_SIZE) {
                    throw TThrowLocation{LzmaSource, 42} + TDataError() << "broken lzma stream";
                }
                const Byte* const properties = reinterpret_cast<const Byte*>(payload.data());
                const SizeT streamSize = payload.size() - LZMA_PROPS_SIZE;
                SizeT written = room;
                SizeT consumed = streamSize;
                ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
                // Finishing at the end, where the output is full, the decoder
                // takes an end marker there (other encoders write one) and
                // refuses a stream that goes on past the prefix.
                SRes ret = LzmaDecode(static_cast<Byte*>(out), &written, properties + LZMA_PROPS_SIZE, &consumed,
                                      properties, LZMA_PROPS_SIZE, LZMA_FINISH_END, &status, &Allocator);
                // Without a marker the decoder stops when the output is full and
                // the range coder sits at zero, which it may also do with symbols
                // still to come: only a stream read to its last byte is whole.
                if (ret == SZ_OK && consumed != streamSize) {
                    ret = SZ_ERROR_DATA;
                }
                if (ret != SZ_OK) {
                    throw TThrowLocation{LzmaSource, 53} + TDecompressError(ret);
                }
                if (written != len) {
                    throw TThrowLocation{LzmaSource, 57} + TDecompressError(len, written);
                }
            }

        private:
            const int Level;
            const TString Name;
        };
    }  // namespace

    void RegisterLzmaCodecs() {
        for (int level = 0; level <= 9; ++level) {
            RegisterCodec(MakeHolder<TLzmaCodec>(level));
        }
        RegisterAlias("lzma", "lzma-5");
    }
}  // namespace NBlockCodecs
