// Any bytes through the coded stream reader: it ends cleanly or throws its
// error, never reads outside its buffers, and yields at most 128 MiB per
// block it read. The first byte picks the slave's step, the read size and
// whether the reader expects a codec.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "library/cpp/blockcodecs/core/stream.h"
#include "util/stream/testing/scripted_input.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned char control = data[0];
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    TScriptedInput slave(stream, control & 0x80 ? 1 + control % 13 : stream.size() + 1);
    NBlockCodecs::TDecodedInput reader(&slave, control & 0x40 ? NBlockCodecs::CodecByName("zlib-6") : nullptr);
    std::vector<char> buf(1 + (control & 0x3f) * 97);
    size_t total = 0;
    const size_t limit = (stream.size() / 10 + 1) * (size_t(128) << 20);
    try {
        while (const size_t n = reader.Read(buf.data(), buf.size())) {
            total += n;
            if (total > limit) {
                std::fprintf(stderr, "%zu bytes out of %zu bytes of stream\n", total, stream.size());
                std::abort();
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
