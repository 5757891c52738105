// Arbitrary bytes to the LZMA decompressor, header included: decoded bytes,
// its own error or the end; never a crash, a hang or unbounded output.

#include <cstddef>
#include <cstdint>
#include <string>

#include "library/cpp/streams/lzma/lzma.h"
#include "library/cpp/streams/testing/filter_helpers.h"
#include "util/generic/exception.h"
#include "util/stream/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryInput input(data, size);
    std::string got;
    try {
        TLzmaDecompress in(&input);
        NStreamsTesting::ReadBy(in, 1 + size % 5000, got, 16 << 20);
    } catch (const kexception&) {
    }
    return 0;
}
