/*
 * Registers nine bzip2 block codecs, one per level 1 to 9, and the alias bzip2 for level 6, each
 * built on TAddLengthCodec. Compression hands the whole input to bzlib in one buffer-to-buffer
 * call. Decompression first sizes the output room. When the claimed length is larger than
 * PlainClaim allows, it measures the room with a trial decode. It then decodes into that room and
 * checks the result against the claim. Both directions refuse lengths that do not fit the 32-bit
 * counters bzlib uses.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <new>

#include <bzlib.h>

#include "library/cpp/blockcodecs/codecs/families.h"
#include "library/cpp/blockcodecs/codecs/level_name.h"
#include "library/cpp/blockcodecs/core/common.h"
#include "util/generic/cast.h"

namespace NBlockCodecs {
    namespace {
        constexpr TStringBuf BzipSource = "library/cpp/blockcodecs/codecs/bzip/bzip";

        class TBZipCodec: public TAddLengthCodec<TBZipCodec> {
        public:
            explicit TBZipCodec(int level) : Level(level), Name(LevelName("bzip2-", level)) {}

            TStringBuf CodecName() const override { return Name; }

            // The bound is twice the input plus 128; with the 8-byte prefix, 1000 bytes give 2136,
            // as the tests check.
            static ui64 DoMaxCompressedLength(ui64 len) noexcept { return 2 * len + 128; }

            ui64 DoCompress(const TStringBuf& in, void* payload) const {
                // bzip2 counts in 32 bits: a longer input would be cut short
                // under a prefix that still names all of it.
                if (in.size() > std::numeric_limits<unsigned int>::max()) {
                    throw TThrowLocation{BzipSource, 30} + TCompressError(BZ_PARAM_ERROR);
                }
                // Capacity starts at the bound, clamped to 32 bits; bzlib overwrites it with the
                // byte count it actually produced.
                unsigned int written = static_cast<unsigned int>(
                    std::min<ui64>(DoMaxCompressedLength(in.size()), std::numeric_limits<unsigned int>::max()));
                // The level is bzlib's block size in 100 kB units; verbosity is 0 and the work
                // factor 30.
                const int ret =
                    BZ2_bzBuffToBuffCompress(static_cast<char*>(payload), &written, const_cast<char*>(in.data()),
                                             static_cast<unsigned int>(in.size()), Level, 0, 30);
                if (ret != BZ_OK) {
                    throw TThrowLocation{BzipSource, 30} + TCompressError(ret);
                }
                return written;
            }

            // A block of about 40 bytes can make 45 MiB, so a far claim is
            // measured: the payload is decoded once into a scratch window and
            // counted.
            static ui64 DoDecodeRoom(const TStringBuf& payload, ui64 len) {
                // A claim within PlainClaim of the payload size is taken as the room without any
                // decoding.
                if (len <= PlainClaim(payload.size())) {
                    return len;
                }
                bz_stream stream{};
                if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
                    throw std::bad_alloc();
                }
                // Releases the decoder state on every return path out of the loop below.
                struct TEnd {
                    bz_stream& Stream;
                    ~TEnd() { BZ2_bzDecompressEnd(&Stream); }
                } end{stream};
                std::array<char, 1 << 14> scratch;
                stream.next_in = const_cast<char*>(payload.data());
                // Only the first 2^32-1 bytes of a longer payload are fed to the trial decode.
                stream.avail_in = static_cast<unsigned int>(
                    std::min<ui64>(payload.size(), std::numeric_limits<unsigned int>::max()));
                ui64 total = 0;
                int ret = BZ_OK;
                // The loop stops at stream end, at any bzlib error, or once the count reaches the
                // claim, so at most one scratch window past len is decoded.
                while (ret == BZ_OK && total < len) {
                    stream.next_out = scratch.data();
                    stream.avail_out = scratch.size();
                    ret = BZ2_bzDecompress(&stream);
                    const ui64 made = scratch.size() - stream.avail_out;
                    total += made;
                    // BZ_OK with no output and no input left means a truncated stream; without
                    // this break the loop would never end.
                    if (ret == BZ_OK && made == 0 && stream.avail_in == 0) {
                        break;
                    }
                }
                // One past the count: a payload that decodes to 10 bytes under a claim of a
                // million gets a room of 11, so the real decode fits and then fails the written !=
                // len check.
                return total + 1;
            }

            void DoDecompress(const TStringBuf& payload, void* out, ui64 len, ui64 room) const {
                // bzip2 counts the output in 32 bits.
                CheckedNarrowToUi32(len);
                // The room, not len, caps what bzlib may write into out.
                unsigned int written = static_cast<unsigned int>(room);
                const int ret =
                    BZ2_bzBuffToBuffDecompress(static_cast<char*>(out), &written, const_cast<char*>(payload.data()),
                                               static_cast<unsigned int>(payload.size()), 0, 0);
                if (ret != BZ_OK) {
                    throw TThrowLocation{BzipSource, 41} + TDecompressError(ret);
                }
                // bzlib can finish short of the claim without an error, so the count is compared
                // with len.
                if (written != len) {
                    throw TThrowLocation{BzipSource, 45} + TDecompressError(len, written);
                }
            }

        private:
            const int Level;
            const TString Name;
        };
    }  // namespace

    void RegisterBZipCodecs() {
        // The names come out as bzip2-1 through bzip2-9.
        for (int level = 1; level <= 9; ++level) {
            RegisterCodec(MakeHolder<TBZipCodec>(level));
        }
        RegisterAlias("bzip2", "bzip2-6");
    }
}  // namespace NBlockCodecs
