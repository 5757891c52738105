// Every decoder on any bytes: the first byte picks one of the 113 codecs, the
// rest is the block. A block either fails with an exception or decodes to at
// most the size it announces, inside a buffer of exactly the room the codec
// asks for it (at most that size, less for a claim its bytes cannot make);
// the sanitizers see any access outside the block or the buffer.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "library/cpp/blockcodecs/codecs/testing/codec_helpers.h"

namespace {
    // Larger rooms are skipped: a caller would not hand out such a buffer for
    // a block of a few kilobytes, and the fuzzer must not either.
    constexpr ui64 MaxDecoded = 4 << 20;

    const std::vector<std::string>& Names() {
        static const std::vector<std::string> names = NBlockCodecs::NTesting::DistinctCodecNames();
        return names;
    }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string& name = Names()[data[0] % Names().size()];
    const NBlockCodecs::ICodec& codec = *NBlockCodecs::CodecByName(name);
    const TStringBuf block(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const ui64 decoded = codec.CheckedDecodedSize(block);
        const ui64 room = codec.DecodeRoom(block);
        if (room > decoded) {
            std::fprintf(stderr, "%s asks %llu bytes of room for a block announcing %llu\n", name.c_str(),
                         static_cast<unsigned long long>(room), static_cast<unsigned long long>(decoded));
            std::abort();
        }
        if (room > MaxDecoded) {
            return 0;
        }
        std::vector<char> out(room);
        const ui64 written = codec.Decode(block, out.data());
        if (written > room) {
            std::fprintf(stderr, "%s wrote %llu bytes into a room of %llu\n", name.c_str(),
                         static_cast<unsigned long long>(written), static_cast<unsigned long long>(room));
            std::abort();
        }
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s ran out of memory on a block of %zu bytes\n", name.c_str(), block.size());
        std::abort();
    } catch (const std::exception&) {
        // The codec's own refusal.
    }
    return 0;
}
