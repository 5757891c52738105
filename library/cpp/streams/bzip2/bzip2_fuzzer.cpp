// Arbitrary bytes to the bzip2 decompressor: decoded bytes, its own error or
// the end; never a crash, a hang or unbounded output.

#include <cstddef>
#include <cstdint>
#include <string>

#include "library/cpp/streams/bzip2/bzip2.h"
#include "library/cpp/streams/testing/filter_helpers.h"
#include "util/stream/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryInput input(data, size);
    // Small buffers and reads as well, from the input's length.
    TBZipDecompress in(&input, 1 + size % 8192);
    std::string got;
    try {
        NStreamsTesting::ReadBy(in, 1 + size % 5000, got, 16 << 20);
    } catch (const TBZipDecompressError&) {
    }
    return 0;
}
