/*
 * Provides the "snappy" codec, whose block is raw snappy output with no extra prefix; the decoded
 * length comes from snappy's own leading varint. Decode checks that claim against DecodeRoom
 * before RawUncompress runs, so a buffer sized by DecodeRoom is never overrun.
 */
#include <algorithm>

#include <snappy.h>

#include "library/cpp/blockcodecs/codecs/families.h"
#include "library/cpp/blockcodecs/core/common.h"

namespace NBlockCodecs {
    namespace {
        constexpr TStringBuf SnappySource = "library/cpp/blockcodecs/codecs/snappy/snappy";

        // snappy's own block: a base-128 varint of the decoded length, then the data.
        class TSnappyCodec: public ICodec {
        public:
            ui64 DecodedSize(const TStringBuf& block) const override {
                ui64 value = 0;
                // Reads at most five bytes, seven bits each, lowest group first, and stops at the
                // first byte whose top bit is clear. For example, 0x96 0x01 gives 0x16 | 1 << 7 =
                // 150. A block that ends first, or has no end byte within five, throws.
                for (size_t i = 0; i < 5 && i < block.size(); ++i) {
                    const ui64 byte = static_cast<unsigned char>(block[i]);
                    value |= (byte & 0x7f) << (7 * i);
                    if (!(byte & 0x80)) {
                        // Five groups can carry 35 bits, but a length above 32 bits is refused
                        // like a truncated varint.
                        if (value > 0xffffffffULL) {
                            break;
                        }
                        return value;
                    }
                }
                throw TThrowLocation{SnappySource, 18} + TDecompressError(0);
            }

            ui64 EncodeBound(const TStringBuf& in) const override { return snappy::MaxCompressedLength(in.size()); }

            ui64 Encode(const TStringBuf& in, void* out) const override {
                static const char nothing = 0;
                size_t written = 0;
                // An empty TStringBuf may carry a null pointer, so snappy is handed a static byte
                // instead.
                snappy::RawCompress(in.data() ? in.data() : &nothing, in.size(), static_cast<char*>(out), &written);
                return written;
            }

            // A copy takes 3 bytes for 64 at most; the decoder writes the whole
            // claim, so a larger one is refused before it starts.
            ui64 DecodeRoom(const TStringBuf& block) const override {
                return std::min(DecodedSize(block), ExpansionRoom(block.size(), 22, 0));
            }

            ui64 Decode(const TStringBuf& block, void* out) const override {
                const ui64 len = DecodedSize(block);
                // If the claim passes the first test, it fits in DecodeRoom, so RawUncompress,
                // which writes the whole claim, stays inside `out`. A false return means the body
                // is corrupt.
                if (len > DecodeRoom(block) ||
                    !snappy::RawUncompress(block.data(), block.size(), static_cast<char*>(out))) {
                    throw TThrowLocation{SnappySource, 38} + TDecompressError(0);
                }
                return len;
            }

            TStringBuf CodecName() const override { return "snappy"; }
        };
    }  // namespace

    void RegisterSnappyCodec() {
        RegisterCodec(MakeHolder<TSnappyCodec>());
    }
}  // namespace NBlockCodecs
