/*
 * Registers one FastLZ block codec per level from 0 to 2, plus a bare alias, each adapting the
 * length-prefixing codec base onto NFastLZ's encoder and decoder. Level 0 picks the encoder level
 * for each input. A decode succeeds only when the decoder yields exactly the length the base
 * expects.
 */
#include <climits>

#include "library/cpp/blockcodecs/codecs/families.h"
#include "library/cpp/blockcodecs/codecs/fastlz/fastlz_block.h"
#include "library/cpp/blockcodecs/codecs/level_name.h"
#include "library/cpp/blockcodecs/core/common.h"

namespace NBlockCodecs {
    namespace {
        constexpr TStringBuf FastlzSource = "library/cpp/blockcodecs/codecs/fastlz/fastlz";

        class TFastLZCodec: public TAddLengthCodec<TFastLZCodec> {
        public:
            explicit TFastLZCodec(int level) : Name(LevelName("fastlz-", level)), Level(level) {}

            TStringBuf CodecName() const override { return Name; }

            static ui64 DoMaxCompressedLength(ui64 len) noexcept { return NFastLZ::FastLZBound(len); }

            ui64 DoCompress(const TStringBuf& in, void* payload) const {
                // Level 0 picks by size: a 1000-byte input uses level 1 and a 100000-byte input
                // uses level 2, whose far references reach beyond 8192 bytes.
                const int level = Level ? Level : (in.size() < 65536 ? 1 : 2);
                return NFastLZ::FastLZCompress(level, in.data(), in.size(), payload);
            }

            // A level 1 match is at most 264 bytes from 3, a level 2 length byte adds 255.
            static ui64 DoDecodeRoom(const TStringBuf& payload, ui64) noexcept {
                return ExpansionRoom(payload.size(), 88 + 255, 0);
            }

            void DoDecompress(const TStringBuf& payload, void* out, ui64 len, ui64 room) const {
                // An empty or malformed payload decodes to 0 bytes, never to len.
                if (NFastLZ::FastLZDecompress(payload.data(), payload.size(), out, room) != len) {
                    // A short, corrupt or wrongly sized payload becomes a data error here instead
                    // of a truncated output.
                    throw TThrowLocation{FastlzSource, 37} + TDataError() << "can not decompress";
                }
            }

        private:
            const TString Name;
            const int Level;
        };
    }  // namespace

    void RegisterFastLZCodecs() {
        // Levels 0, 1 and 2 make three registered codecs.
        for (int level = 0; level <= 2; ++level) {
            RegisterCodec(MakeHolder<TFastLZCodec>(level));
        }
        // The bare name is an alias of the level 0 codec.
        RegisterAlias("fastlz", "fastlz-0");
    }
}  // namespace NBlockCodecs
